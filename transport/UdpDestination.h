// SPDX-License-Identifier: GPL-3.0-or-later
// One destination of the stream: a UDP socket aimed at a resolved host and
// port, optionally bound to a local interface and marked for QoS. Created and
// configured on the sender's socket thread, then used by the send thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/LogThrottle.h"

struct addrinfo;
class TessarelInstanceConfig;

namespace platform {
class MonotonicClock;
}

namespace Networking {

// DSCP 56 (CS7) in the upper six bits: the networks between the encoder and
// its receivers classify the stream by this marking. RFC 4594 reserves CS7 for
// network control, so a network may re-mark it.
constexpr int kQosTrafficClass = 0xE0;

// Creates a socket like socket(2); replaceable so that a failure can be forced.
using SocketOpener = std::function<int(int domain, int type, int protocol)>;

// Resolves like getaddrinfo(3) and returns its codes; a replacement must hand
// back a list that freeaddrinfo(3) releases. Names are looked up on threads
// that may outlive the sender: a replacement holds what it uses.
using Resolver = std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** result)>;

// Whether text is a port a destination can use: a whole decimal number from
// 1 to 65535, digits only. Not 0, which the web port takes (the dialog's
// parsePortText) to mean that the server listens nowhere: a datagram needs a
// port to go to.
bool isValidPortText(std::string_view text) noexcept;

// "host:port", or "[host]:port" for an IPv6 address, as destinations are named
// in their reports.
std::string destinationName(std::string_view host, std::string_view port);

class SocketManager {
public:
    enum Family : int { FamilyUnresolved = 0, FamilyIPv4 = 1, FamilyIPv6 = 2 };

    explicit SocketManager(TessarelInstanceConfig* owner) noexcept : owner_(owner) {}
    // Closes the socket when it is open.
    virtual ~SocketManager();
    SocketManager(const SocketManager&) = delete;
    SocketManager& operator=(const SocketManager&) = delete;

    bool isBound() const noexcept { return bound_.load(std::memory_order_acquire); }
    bool isOpen() const noexcept { return open_.load(std::memory_order_acquire); }
    int family() const noexcept { return family_.load(std::memory_order_acquire); }
    int socketHandle() const noexcept { return socket_; }

protected:
    void closeSocket() noexcept;

    TessarelInstanceConfig* owner_;
    std::atomic<bool> bound_{false};
    std::atomic<bool> open_{false};
    std::atomic<int> family_{FamilyUnresolved};
    int socket_ = -1;
};

struct LookupAnswer;

class UdpDestination : public SocketManager {
public:
    static constexpr int kSendBufferBytes = 4000000;

    // The clock spaces the reports of repeated send failures.
    UdpDestination(TessarelInstanceConfig* config, const platform::MonotonicClock& clock) noexcept;
    ~UdpDestination() override;

    // getaddrinfo(host, port) (or resolve, when given) for datagram sockets of
    // any family; the first result decides the family. False when it fails,
    // when the port is not valid (never handed to the resolver), or when an
    // address list is already held. May be called again after a failure:
    // failures are reported at the first and then at most once a minute, and
    // a success after failures is reported too.
    bool resolveAddress(const std::string& host, const std::string& port, const Resolver& resolve = {});
    // The two halves of resolveAddress, for a lookup made elsewhere. Names the
    // destination and checks its port (false, reported, when it is not valid).
    bool nameDestination(const std::string& host, const std::string& port);
    // Takes a lookup's answer: keeps the list on success, else reports the
    // failure as resolveAddress does. False when it failed or a list is held.
    bool takeLookupAnswer(LookupAnswer answer);
    // A lookup that gave no answer in time, reported like a failed one.
    void reportLookupFailure(const std::string& reason);
    // Creates the socket of the resolved family (an IPv6 socket also sends to
    // IPv4 addresses) and sets its options; with qosRequest it is marked with
    // kQosTrafficClass. Failures are reported; a socket that cannot be created
    // leaves the destination closed.
    void createSocket(bool qosRequest, const SocketOpener& openSocket);
    void setSendBufferSize();
    // SO_BINDTODEVICE to the interface, then bind to its first address of the
    // socket's family, port 0.
    void bindToInterface(const std::string& name);

    // Send thread only: tries the resolved addresses in order until one takes
    // the datagram. Repeated failures are reported at most once a second.
    void sendToDestination(const uint8_t* data, int length);
    // When a datagram last left whole for this destination, in ns of the
    // clock; -1 while none has. Written by the send thread, read by any.
    int64_t lastSentNs() const noexcept { return lastSent_.load(std::memory_order_relaxed); }
    void noteSent(int64_t nowNs) noexcept { lastSent_.store(nowNs, std::memory_order_relaxed); }

    // Whether the sender may hand this destination's datagrams, with those of
    // others of the same sendKind, to one socket in one call (to the first
    // address): open, resolved and not bound to an interface. The others go
    // by sendToDestination.
    bool sharesSocket() const noexcept { return isOpen() && addresses_ != nullptr && !interfaceBound_; }
    // Destinations of one kind have sockets with the same options.
    int sendKind() const noexcept { return family() * 2 + (qosMarked_ ? 1 : 0); }
    const addrinfo* firstAddress() const noexcept { return addresses_; }
    // A send that took fewer bytes than asked, reported at most once a second.
    void reportPartialSend(size_t sent, int length);

private:
    void reportFailure(int severity, int level, const std::string& text, uint64_t more);
    bool setQosMarking();
    void reportSocketError(int severity, int level, const char* format, int error);

    TessarelInstanceConfig* config_;
    const platform::MonotonicClock* clock_;
    addrinfo* addresses_ = nullptr;
    std::string name_;  // host:port, set by resolveAddress
    bool resolveFailed_ = false;
    bool qosMarked_ = false;
    bool interfaceBound_ = false;  // asked for, whether or not it took
    std::atomic<bool> sendReport_{true};
    std::atomic<int64_t> lastSent_{-1};
    LogThrottle resolveFailures_{LogThrottle::kMinuteNs};
    LogThrottle sendErrors_;
    LogThrottle partialSends_;
    LogThrottle unresolvedSends_;
};

}  // namespace Networking
