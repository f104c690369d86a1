// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/UdpDestination.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/InstanceConfig.h"
#include "core/SystemInfo.h"
#include "platform/Clock.h"
#include "transport/AddressLookup.h"
#include "transport/NetworkInterfaces.h"

namespace Networking {

namespace {


// Resolves a host and port to an address list, opens a UDP socket for it and sends datagrams
// through that socket. takeLookupAnswer stores the list and its family, from which createSocket
// picks the socket's domain, so the lookup has to come first; bindToInterface in turn needs the
// open socket. sendToDestination walks the stored list for each datagram. The open, bound and
// family states are atomics that other threads can read, while the list itself is a plain pointer
// owned by the destination. Repeating failures pass through throttles before they are reported.
template <typename... Args>
void postAndLog(TessarelInstanceConfig* config, int severity, int level, const char* format, const Args&... args) {
    config->statusRing().post(severity, format, args...);
    config->logger().log(level, format, args...);
}

// Linux rejects option values shorter than an int.
bool setIntOption(int socket, int level, int name, int value) noexcept {
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

// Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match and
// fec0 does not.
bool isLinkLocal(const in6_addr& address) noexcept {
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

}  // namespace

bool isValidPortText(std::string_view text) noexcept {
    // Five digits at most keep value at or below 99999, so the sum cannot overflow. Leading zeros
    // pass: "00080" is port 80.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// A colon in the host is what marks it as IPv6; the brackets keep its colons apart from the
// port's, so "::1" and "5004" give "[::1]:5004".
std::string destinationName(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

SocketManager::~SocketManager() {
    closeSocket();
}

void SocketManager::closeSocket() noexcept {
    if (socket_ >= 0) ::close(socket_);
    // Forgetting the descriptor makes a second call harmless; otherwise it could close an
    // unrelated file that has since been given the same number.
    socket_ = -1;
    open_.store(false, std::memory_order_release);
}

// Both the configuration and the clock are kept as pointers and not owned, so they must outlive
// the destination.
UdpDestination::UdpDestination(TessarelInstanceConfig* config, const platform::MonotonicClock& clock) noexcept
    : SocketManager(config), config_(config), clock_(&clock) {}

// Frees only the address list; the base class destructor runs afterwards and closes the socket.
UdpDestination::~UdpDestination() {
    if (addresses_ != nullptr) freeaddrinfo(addresses_);
    addresses_ = nullptr;
}

// The format takes the error's text first and its number second. Callers pass errno as an
// argument, so it is read before any logging can change it.
void UdpDestination::reportSocketError(int severity, int level, const char* format, int error) {
    postAndLog(config_, severity, level, format, getSystemErrorText(error), error);
}

bool UdpDestination::resolveAddress(const std::string& host, const std::string& port, const Resolver& resolve) {
    // Checked before naming, so a refused second call leaves the name of the address in use
    // untouched.
    if (addresses_ != nullptr) return false;
    if (!nameDestination(host, port)) return false;
    return takeLookupAnswer(lookUpAddress(host, port, resolve));
}

bool UdpDestination::nameDestination(const std::string& host, const std::string& port) {
    // Set ahead of the port check because the refusal below quotes it.
    name_ = destinationName(host, port);
    // getaddrinfo takes numbers beyond 65535 and wraps them into another port.
    if (!isValidPortText(port)) {
        postAndLog(config_, StatusError, TessarelLogger::LevelError,
                   "Destination {} has no valid port: a port is a whole number from 1 to 65535", name_);
        return false;
    }
    return true;
}

void UdpDestination::reportLookupFailure(const std::string& reason) {
    // Set even when the throttle keeps the report back, so that a later success is still
    // announced.
    resolveFailed_ = true;
    uint64_t more = 0;
    if (resolveFailures_.take(clock_->nowNs(), more)) {
        reportFailure(StatusError, TessarelLogger::LevelError,
                      fmt::format("Failed getting address info for {}: {}", name_, reason), more);
    }
}

// Takes ownership of the answer's list: it is either kept until destruction or, when one is
// already held, freed here without touching the family in use.
bool UdpDestination::takeLookupAnswer(LookupAnswer answer) {
    if (addresses_ != nullptr) {
        if (answer.addresses != nullptr) freeaddrinfo(answer.addresses);
        return false;
    }
    if (answer.code != 0) {
        // EAI_SYSTEM only says that a system call failed; the cause is the errno value carried in
        // the answer.
        reportLookupFailure(answer.code == EAI_SYSTEM ? getSystemErrorText(answer.error)
                                                      : std::string(gai_strerror(answer.code)));
        return false;
    }
    if (resolveFailed_) {
        config_->logger().log(TessarelLogger::LevelInfo, "Destination {} resolved; sending to it", name_);
        resolveFailed_ = false;
    }
    addresses_ = answer.addresses;
    // Stored after the list, with release order, so a thread that reads this family through
    // family() also sees the list pointer.
    family_.store(addresses_->ai_family == AF_INET6 ? FamilyIPv6 : FamilyIPv4, std::memory_order_release);
    return true;
}

void UdpDestination::createSocket(bool qosRequest, const SocketOpener& openSocket) {
    auto open = [&](int domain) {
        // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process starts.
        const int fd = openSocket ? openSocket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                                  : ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // No option calls on a socket that does not exist: the destination
            // stays closed and its datagrams are discarded with one warning.
            reportSocketError(StatusError, TessarelLogger::LevelError, "Failed to create socket: {} ({})", errno);
        }
        return fd;
    };

    socket_ = open(family() == FamilyIPv4 ? AF_INET : AF_INET6);
    if (socket_ < 0) return;
    // Turned off, the option lets one IPv6 socket reach IPv4 hosts through mapped addresses such
    // as ::ffff:192.0.2.1. Linux accepts the change only before the socket is bound.
    if (family() == FamilyIPv6 && !setIntOption(socket_, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
        reportSocketError(StatusWarning, TessarelLogger::LevelWarning,
                          "IPV6_V6ONLY cannot be turned off, switching to IPV4 only. Error {} ({})", errno);
        // Must come before socket_ is overwritten, or the IPv6 descriptor would leak.
        closeSocket();
        family_.store(FamilyIPv4, std::memory_order_release);
        socket_ = open(AF_INET);
        if (socket_ < 0) return;
    }
    // Published once the choice of family is settled. Options that fail from here on are reported
    // but leave the destination open.
    open_.store(true, std::memory_order_release);

    if (!setIntOption(socket_, SOL_SOCKET, SO_REUSEADDR, 1))
        reportSocketError(StatusError, TessarelLogger::LevelError, "Failed to enable SO_REUSEADDR {} ({})", errno);
    // Without this option Linux refuses datagrams to a broadcast address.
    if (!setIntOption(socket_, SOL_SOCKET, SO_BROADCAST, 1))
        reportSocketError(StatusError, TessarelLogger::LevelError, "Failed to enable SO_BROADCAST {} ({})", errno);
    setSendBufferSize();
    // Without the request the marking stays 0, as on a fresh socket.
    if (qosRequest) qosMarked_ = setQosMarking();
}

void UdpDestination::setSendBufferSize() {
    // The kernel doubles the value and caps it at net.core.wmem_max without
    // telling; only a refusal is reported.
    if (!setIntOption(socket_, SOL_SOCKET, SO_SNDBUF, kSendBufferBytes)) {
        // Saved first, since the calls that build and post the report may change errno.
        const int error = errno;
        postAndLog(config_, StatusError, TessarelLogger::LevelError,
                   "Failed to set socket send buffer size to {} bytes: {} ({})", kSendBufferBytes,
                   getSystemErrorText(error), error);
    }
}

// The result becomes qosMarked_, which sendKind() adds to twice the family: a marked IPv6 socket
// is kind 5, an unmarked one kind 4. After a failed IPv6 option the IPv4 one is skipped, so the
// first error is the one logged.
bool UdpDestination::setQosMarking() {
    bool ok = true;
    int error = 0;
    if (family() == FamilyIPv6 && !setIntOption(socket_, IPPROTO_IPV6, IPV6_TCLASS, kQosTrafficClass)) {
        ok = false;
        error = errno;
    }
    // On a dual-stack socket IP_TOS covers the IPv4 datagrams it sends.
    if (ok && !setIntOption(socket_, IPPROTO_IP, IP_TOS, kQosTrafficClass)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        config_->logger().log(TessarelLogger::LevelWarning, "Failed to enable QoS: {} ({})", getSystemErrorText(error),
                              error);
    }
    return ok;
}

void UdpDestination::bindToInterface(const std::string& name) {
    // Set before any check, so even a failed request keeps this destination out of sharesSocket()
    // and its datagrams go through its own socket.
    interfaceBound_ = true;
    if (!isOpen()) {
        postAndLog(config_, StatusWarning, TessarelLogger::LevelWarning, "Socket not open, cannot bind to interface");
        return;
    }
    const bool ipv6 = family() == FamilyIPv6;
    const InterfaceInfo info = NetworkInterfaceList(config_).findInterfaceByName(name, ipv6);
    if (info.interfaceIndex == -1) {
        postAndLog(config_, StatusError, TessarelLogger::LevelError, "Failed to bind to interface {}, interface not found",
                   name);
        return;
    }
    const std::string addressText = (ipv6 ? info.ipv6Text : info.ipv4Text).substr(0, 65);

    // Linux routes by destination: the address bind alone only sets the
    // source address, so the device binding makes the datagrams leave through
    // the chosen interface.
    if (setsockopt(socket_, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), socklen_t(name.size())) != 0) {
        // The address bind below is still tried after this failure, so isBound() speaks for the
        // address alone.
        const int error = errno;
        postAndLog(config_, StatusError, TessarelLogger::LevelError, "Failed to bind to {}/{}: {} ({})", name,
                   addressText, getSystemErrorText(error), error);
    }

    // Large enough and aligned for either family; zeroing it leaves the fields not set below, such
    // as the flow information, at 0.
    sockaddr_storage local{};
    socklen_t length = 0;
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&local);
        address->sin6_family = AF_INET6;
        address->sin6_port = 0;
        // Text that does not parse falls back to the unspecified address, which leaves the source
        // address to the kernel.
        if (inet_pton(AF_INET6, addressText.c_str(), &address->sin6_addr) != 1) address->sin6_addr = in6_addr{};
        // The text carries no scope; a link-local address needs its interface.
        if (isLinkLocal(address->sin6_addr)) address->sin6_scope_id = uint32_t(info.interfaceIndex);
        length = sizeof(sockaddr_in6);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&local);
        address->sin_family = AF_INET;
        address->sin_port = 0;
        if (inet_pton(AF_INET, addressText.c_str(), &address->sin_addr) != 1) address->sin_addr.s_addr = 0;
        length = sizeof(sockaddr_in);
    }
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), length) == 0) {
        config_->logger().log(TessarelLogger::LevelInfo, "UDP destination now bound to {} / {}", name, addressText);
        bound_.store(true, std::memory_order_release);
    } else {
        const int error = errno;
        postAndLog(config_, StatusError, TessarelLogger::LevelError, "Failed to bind to {}/{}: {} ({})", name,
                   addressText, getSystemErrorText(error), error);
    }
}

// The finished text is passed as an argument rather than as the format, so braces in it are not
// read as placeholders.
void UdpDestination::reportFailure(int severity, int level, const std::string& text, uint64_t more) {
    postAndLog(config_, severity, level, "{}", LogThrottle::withCount(text, more, "failures"));
}

void UdpDestination::sendToDestination(const uint8_t* data, int length) {
    if (!isOpen()) {
        // The exchange yields true once, so a closed socket is logged for its first datagram and
        // then stays quiet until a send finds the socket open and rearms the flag.
        if (sendReport_.exchange(false, std::memory_order_relaxed))
            config_->logger().log(TessarelLogger::LevelWarning, "Discarding packets to send, socket is not open");
        return;
    }
    sendReport_.store(true, std::memory_order_relaxed);
    uint64_t more = 0;
    if (addresses_ == nullptr) {
        if (unresolvedSends_.take(clock_->nowNs(), more)) {
            config_->logger().log(TessarelLogger::LevelWarning, "{}",
                                  LogThrottle::withCount("Trying to send data to invalid UDP destination", more));
        }
        return;
    }
    // Starting at -1 lets the loop enter and marks failure if no address accepts. A result of 0
    // counts as accepted, which suits an empty datagram.
    ssize_t sent = -1;
    int error = 0;
    for (const addrinfo* address = addresses_; address != nullptr && sent < 0; address = address->ai_next) {
        sent = ::sendto(socket_, data, size_t(length), MSG_NOSIGNAL, address->ai_addr, address->ai_addrlen);
        // Overwritten by each failed address, so the report gives the last one's error.
        if (sent < 0) error = errno;
    }
    if (sent < 0) {
        if (sendErrors_.take(clock_->nowNs(), more)) {
            reportFailure(StatusWarning, TessarelLogger::LevelWarning,
                          fmt::format("Error sending data to socket {}! {} ({})", name_, getSystemErrorText(error), error),
                          more);
        }
    } else if (sent < length) {
        reportPartialSend(size_t(sent), length);
    } else {
        // Reached only when the whole datagram was taken; failed and partial sends leave
        // lastSentNs() as it was.
        noteSent(clock_->nowNs());
    }
}

void UdpDestination::reportPartialSend(size_t sent, int length) {
    uint64_t more = 0;
    // Has its own throttle, so a run of send errors does not use up the report of a partial send.
    if (partialSends_.take(clock_->nowNs(), more)) {
        reportFailure(StatusError, TessarelLogger::LevelError,
                      fmt::format("Packet only sent partially - sent {} of {} bytes", sent, length), more);
    }
}

}  // namespace Networking
