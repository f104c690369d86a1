// SPDX-License-Identifier: GPL-3.0-or-later
// The libjack calls below are defined in the program itself, so PortAudio's
// calls land here first; each forwards to libjack's own definition.
#include "soundcard/JackClientGuard.h"

#include <dlfcn.h>
#include <jack/jack.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Client {
    jack_client_t* client = nullptr;
    JackShutdownCallback handler = nullptr;
    void* argument = nullptr;
    bool lost = false;
};

struct Registry {
    std::mutex mutex;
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
    if (c->handler) c->handler(c->argument);
}

}  // namespace

namespace jackguard {

bool anyClientLost() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return std::any_of(r.clients.begin(), r.clients.end(), [](const auto& c) { return c->lost; });
}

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

}  // namespace jackguard

extern "C" {

void jack_on_shutdown(jack_client_t* client, JackShutdownCallback function, void* arg) {
    auto* real = next<void (*)(jack_client_t*, JackShutdownCallback, void*)>("jack_on_shutdown");
    if (real == nullptr) return;
    Client* c;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto owned = std::make_unique<Client>();
        owned->client = client;
        owned->handler = function;
        owned->argument = arg;
        c = owned.get();
        r.clients.push_back(std::move(owned));
    }
    real(client, onShutdown, c);
}

int jack_deactivate(jack_client_t* client) {
    auto* real = next<int (*)(jack_client_t*)>("jack_deactivate");
    const int result = real ? real(client) : -1;
    return result != 0 && isLost(client) ? 0 : result;
}

int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
    auto* real = next<int (*)(jack_client_t*, jack_port_t*)>("jack_port_unregister");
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
