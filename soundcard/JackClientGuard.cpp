// SPDX-License-Identifier: GPL-3.0-or-later
// The libjack calls below are defined in the program itself, so PortAudio's
// calls land here first; each forwards to libjack's own definition.
#include "soundcard/JackClientGuard.h"

#include <dlfcn.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace {

// The registry's lock: ready before any constructor runs, and nothing to
// destroy at exit, so libjack's threads may take it at any time.
constinit Mutex registryMutex;
static_assert(std::is_trivially_destructible_v<Mutex>);

struct Client {
    jack_client_t* client GUARDED_BY(registryMutex) = nullptr;
    JackShutdownCallback handler GUARDED_BY(registryMutex) = nullptr;
    void* argument GUARDED_BY(registryMutex) = nullptr;
    bool lost GUARDED_BY(registryMutex) = false;
    // The caller's own graph-order callback, which ours passes on to.
    JackGraphOrderCallback graphOrder GUARDED_BY(registryMutex) = nullptr;
    void* graphOrderArgument GUARDED_BY(registryMutex) = nullptr;
    bool watching GUARDED_BY(registryMutex) = false;  // our graph-order callback is set
    uint64_t reorders GUARDED_BY(registryMutex) = 0;  // graph-order notices handled so far
    bool disconnected GUARDED_BY(registryMutex) = false;
    uint64_t disconnectedAt GUARDED_BY(registryMutex) = 0;
};

struct Registry {
    ConditionVariable reordered;
    // Never erased while the client lives: libjack keeps the pointer we give it.
    std::vector<std::unique_ptr<Client>> clients GUARDED_BY(registryMutex);
};

// Never destroyed: libjack's threads may still call in at exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

Client* find(Registry& r, jack_client_t* client) REQUIRES(registryMutex) {
    for (const auto& c : r.clients)
        if (c->client == client) return c.get();
    return nullptr;
}

Client& entry(Registry& r, jack_client_t* client) REQUIRES(registryMutex) {
    if (Client* c = find(r, client)) return *c;
    auto owned = std::make_unique<Client>();
    owned->client = client;
    r.clients.push_back(std::move(owned));
    return *r.clients.back();
}

bool isLost(jack_client_t* client) {
    Registry& r = registry();
    MutexLock lock(registryMutex);
    for (const auto& c : r.clients)
        if (c->client == client && c->lost) return true;
    return false;
}

// libjack's shutdown thread: note the loss, then tell the host API.
void onShutdown(void* argument) {
    auto* c = static_cast<Client*>(argument);
    JackShutdownCallback handler;
    void* handlerArgument;
    {
        MutexLock lock(registryMutex);
        c->lost = true;
        handler = c->handler;
        handlerArgument = c->argument;
    }
    // No graph-order notice comes after this: end a wait for one.
    registry().reordered.notifyAll();
    if (handler) handler(handlerArgument);
}

// libjack's notification thread: the server sends the latency notices of a
// graph change before its graph-order notice, so once this has run, the
// client's walk over its own port list for that change is over.
int onGraphOrder(void* argument) {
    auto* c = static_cast<Client*>(argument);
    JackGraphOrderCallback passOn;
    void* passOnArgument;
    {
        MutexLock lock(registryMutex);
        ++c->reorders;
        passOn = c->graphOrder;
        passOnArgument = c->graphOrderArgument;
    }
    registry().reordered.notifyAll();
    return passOn ? passOn(passOnArgument) : 0;
}

// libjack walks a client's port list in its notification thread for every
// latency notice, without a lock against the removal a port unregistration
// makes in the caller's thread; a removal during that walk crashes the
// program. PortAudio disconnects a stream's ports and then unregisters them
// at once, while the latency notices of the disconnection may be under way.
// The unregistration waits for them, a short while at most.
void awaitDisconnectNotices(jack_client_t* client) {
    constexpr auto kLongest = std::chrono::milliseconds(500);
    Registry& r = registry();
    const auto deadline = std::chrono::steady_clock::now() + kLongest;
    MutexLock lock(registryMutex);
    Client* c = find(r, client);
    if (c == nullptr || !c->disconnected) return;
    while (!c->lost && c->reorders <= c->disconnectedAt && r.reordered.waitUntil(lock, deadline)) {
    }
    c->disconnected = false;
}

}  // namespace

namespace jackguard {

bool wakeLostClients() noexcept {
    std::vector<std::pair<JackShutdownCallback, void*>> lost;
    {
        Registry& r = registry();
        MutexLock lock(registryMutex);
        for (const auto& c : r.clients)
            if (c->lost && c->handler) lost.emplace_back(c->handler, c->argument);
    }
    for (const auto& [handler, argument] : lost) handler(argument);
    return !lost.empty();
}

bool serverLost() noexcept {
    Registry& r = registry();
    MutexLock lock(registryMutex);
    return std::any_of(r.clients.begin(), r.clients.end(), [](const auto& c) REQUIRES(registryMutex) { return c->lost; });
}

}  // namespace jackguard

extern "C" {

void jack_on_shutdown(jack_client_t* client, JackShutdownCallback function, void* arg) {
    auto* real = next<void (*)(jack_client_t*, JackShutdownCallback, void*)>("jack_on_shutdown");
    if (real == nullptr) return;
    Client* c;
    {
        Registry& r = registry();
        MutexLock lock(registryMutex);
        c = &entry(r, client);
        c->handler = function;
        c->argument = arg;
    }
    real(client, onShutdown, c);
}

int jack_set_graph_order_callback(jack_client_t* client, JackGraphOrderCallback function, void* arg) {
    auto* real = next<int (*)(jack_client_t*, JackGraphOrderCallback, void*)>("jack_set_graph_order_callback");
    if (real == nullptr) return -1;
    Client* c;
    {
        Registry& r = registry();
        MutexLock lock(registryMutex);
        c = &entry(r, client);
    }
    const int result = real(client, onGraphOrder, c);
    MutexLock lock(registryMutex);
    if (result == 0) {
        c->graphOrder = function;
        c->graphOrderArgument = arg;
        c->watching = true;
    }
    return result;
}

int jack_activate(jack_client_t* client) {
    auto* real = next<int (*)(jack_client_t*)>("jack_activate");
    if (real == nullptr) return -1;
    bool watching;
    {
        Registry& r = registry();
        MutexLock lock(registryMutex);
        watching = entry(r, client).watching;
    }
    // Callbacks can be set only while the client is inactive.
    if (!watching) jack_set_graph_order_callback(client, nullptr, nullptr);
    return real(client);
}

int jack_port_disconnect(jack_client_t* client, jack_port_t* port) {
    auto* real = next<int (*)(jack_client_t*, jack_port_t*)>("jack_port_disconnect");
    const int result = real ? real(client, port) : -1;
    if (result == 0) {
        Registry& r = registry();
        MutexLock lock(registryMutex);
        if (Client* c = find(r, client); c != nullptr && c->watching) {
            c->disconnected = true;
            c->disconnectedAt = c->reorders;
        }
    }
    return result;
}

int jack_deactivate(jack_client_t* client) {
    auto* real = next<int (*)(jack_client_t*)>("jack_deactivate");
    const int result = real ? real(client) : -1;
    return result != 0 && isLost(client) ? 0 : result;
}

int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
    auto* real = next<int (*)(jack_client_t*, jack_port_t*)>("jack_port_unregister");
    awaitDisconnectNotices(client);
    const int result = real ? real(client, port) : -1;
    return result != 0 && isLost(client) ? 0 : result;
}

int jack_client_close(jack_client_t* client) {
    auto* real = next<int (*)(jack_client_t*)>("jack_client_close");
    const bool lost = isLost(client);
    const int result = real ? real(client) : -1;
    {
        // The client is gone now: its shutdown thread has ended with it.
        Registry& r = registry();
        MutexLock lock(registryMutex);
        std::erase_if(r.clients, [client](const auto& c) REQUIRES(registryMutex) { return c->client == client; });
    }
    return result != 0 && lost ? 0 : result;
}

}  // extern "C"
