// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/AddressLookup.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/CountingEvent.h"

namespace Networking {

// Resolves a host and port to datagram addresses, on the calling thread or on a detached one. The
// detached thread stores its answer under the mutex, then sets the flag, then posts the event, so
// a caller that sees answered() before take() gets the complete answer. Whichever side drops the
// last share of the lookup frees a list that was not taken.
LookupAnswer lookUpAddress(const std::string& host, const std::string& port, const Resolver& resolve) {
    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;
    LookupAnswer answer;
    errno = 0;
    answer.code = resolve ? resolve(host.c_str(), port.c_str(), &hints, &answer.addresses)
                          : getaddrinfo(host.c_str(), port.c_str(), &hints, &answer.addresses);
    answer.error = errno;
    // After a failure the list pointer has no dependable value, and the destructor would pass any
    // non-null one to freeaddrinfo.
    if (answer.code != 0) answer.addresses = nullptr;
    return answer;
}

std::shared_ptr<AddressLookup> AddressLookup::start(const std::string& host, const std::string& port, Resolver resolve,
                                                    std::shared_ptr<CountingEvent> answered) {
    std::shared_ptr<AddressLookup> lookup(new AddressLookup);
    // Never joined: a name server that does not answer must not hold the
    // sender's stop. The thread uses only what it holds.
    std::thread([lookup, host, port, resolve = std::move(resolve), answered = std::move(answered)] {
        pthread_setname_np(pthread_self(), "TRP.lookup");
        const LookupAnswer answer = lookUpAddress(host, port, resolve);
        {
            MutexLock lock(lookup->mutex_);
            lookup->answer_ = answer;
        }
        lookup->answered_.store(true, std::memory_order_release);
        answered->post(1);
    }).detach();
    return lookup;
}

AddressLookup::~AddressLookup() {
    if (answer_.addresses != nullptr) freeaddrinfo(answer_.addresses);
}

LookupAnswer AddressLookup::take() noexcept {
    MutexLock lock(mutex_);
    // Swapping in null passes ownership to the caller. A second call returns the same code and
    // error without a list.
    return std::exchange(answer_, LookupAnswer{answer_.code, answer_.error, nullptr});
}

}  // namespace Networking
