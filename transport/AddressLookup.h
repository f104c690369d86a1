// SPDX-License-Identifier: GPL-3.0-or-later
// One host-name lookup on a detached thread of its own, so that no thread of
// the sender ever waits for a name server: the socket thread takes the answer
// once it is there, or gives up on it. The lookup's thread holds a share of
// the state, so an answer that comes after the sender has gone (or after the
// row was removed) is freed by that thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/Mutex.h"
#include "transport/UdpDestination.h"

struct addrinfo;
class CountingEvent;

namespace Networking {

// What a resolver answered: its code, errno when the code is EAI_SYSTEM, and
// the list on success (owned by whoever took it, released with freeaddrinfo).
struct LookupAnswer {
    int code = 0;
    int error = 0;
    addrinfo* addresses = nullptr;
};

// getaddrinfo(3) (or resolve, when given) for datagram sockets of any family.
LookupAnswer lookUpAddress(const std::string& host, const std::string& port, const Resolver& resolve);

class AddressLookup {
public:
    // Starts the lookup on a detached thread, which posts answered once the
    // answer is in. Throws std::system_error when no thread can be started.
    static std::shared_ptr<AddressLookup> start(const std::string& host, const std::string& port, Resolver resolve,
                                                std::shared_ptr<CountingEvent> answered);
    // Frees a list nobody took.
    ~AddressLookup();
    AddressLookup(const AddressLookup&) = delete;
    AddressLookup& operator=(const AddressLookup&) = delete;

    bool answered() const noexcept { return answered_.load(std::memory_order_acquire); }
    // Only once answered: hands the answer over, list included.
    LookupAnswer take() noexcept;

private:
    AddressLookup() = default;

    Mutex mutex_;
    LookupAnswer answer_ GUARDED_BY(mutex_);
    std::atomic<bool> answered_{false};
};

}  // namespace Networking
