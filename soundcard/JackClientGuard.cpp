// SPDX-License-Identifier: GPL-3.0-or-later
// The libjack calls below are defined in the program itself, so PortAudio's
// calls land here first; each forwards to libjack's own definition.
#include "soundcard/JackClientGuard.h"

#include <dlfcn.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Client {
    jack_client_t* client = nullptr;
    JackShutdownCallback handler = nullptr;
    void* argument = nullptr;
    bool lost = false;
    // The caller's own graph-order callback, which ours passes on to.
    JackGraphOrderCallback graphOrder = nullptr;
    void* graphOrderArgument = nullptr;
    bool watching = false;  // our graph-order callback is set
    uint64_t reorders = 0;  // graph-order notices handled so far
    bool disconnected = false;
    uint64_t disconnectedAt = 0;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable reordered;
    // Never erased while the client lives: libjack keeps the pointer we give it.
    std::vector<std::unique_ptr<Client>> clients;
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

// Under the registry's lock.
Client* find(Registry& r, jack_client_t* client) {
    for (const auto& c : r.clients)
        if (c->client == client) return c.get();
    return nullptr;
}

Client& entry(Registry& r, jack_client_t* client) {
    if (Client* c = find(r, client)) return *c;
    auto owned = std::make_unique<Client>();
    owned->client = client;
    r.clients.push_back(std::move(owned));
    return *r.clients.back();
}

bool isLost(jack_client_t* client) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& c : r.clients)
        if (c->client == client && c->lost) return true;
    return false;
}

// libjack's shutdown thread: note the loss, then tell the host API.
void onShutdown(void* argument) {
    auto* c = static_cast<Client*>(argument);
    {
        std::lock_guard lock(registry().mutex);
        c->lost = true;
    }
    // No graph-order notice comes after this: end a wait for one.
    registry().reordered.notify_all();
    if (c->handler) c->handler(c->argument);
}

// libjack's notification thread: the server sends the latency notices of a
// graph change before its graph-order notice, so once this has run, the
// client's walk over its own port list for that change is over.
int onGraphOrder(void* argument) {
    auto* c = static_cast<Client*>(argument);
    JackGraphOrderCallback passOn;
    void* passOnArgument;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        ++c->reorders;
        passOn = c->graphOrder;
        passOnArgument = c->graphOrderArgument;
    }
    registry().reordered.notify_all();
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
    std::unique_lock lock(r.mutex);
    Client* c = find(r, client);
    if (c == nullptr || !c->disconnected) return;
    r.reordered.wait_for(lock, kLongest, [c] { return c->lost || c->reorders > c->disconnectedAt; });
    c->disconnected = false;
}

}  // namespace

namespace jackguard {

bool wakeLostClients() noexcept {
    std::vector<Client> lost;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& c : r.clients)
            if (c->lost && c->handler) lost.push_back(*c);
    }
    for (const Client& c : lost) c.handler(c.argument);
    return !lost.empty();
}

bool serverLost() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return std::any_of(r.clients.begin(), r.clients.end(), [](const auto& c) { return c->lost; });
}

}  // namespace jackguard

extern "C" {

void jack_on_shutdown(jack_client_t* client, JackShutdownCallback function, void* arg) {
    auto* real = next<void (*)(jack_client_t*, JackShutdownCallback, void*)>("jack_on_shutdown");
    if (real == nullptr) return;
    Client* c;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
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
        std::lock_guard lock(r.mutex);
        c = &entry(r, client);
    }
    const int result = real(client, onGraphOrder, c);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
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
        std::lock_guard lock(r.mutex);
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
        std::lock_guard lock(r.mutex);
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
        std::lock_guard lock(r.mutex);
        std::erase_if(r.clients, [client](const auto& c) { return c->client == client; });
    }
    return result != 0 && lost ? 0 : result;
}

}  // extern "C"
