// SPDX-License-Identifier: GPL-3.0-or-later
// The event loop and its connection table: the listener accepts, reads every
// byte of every connection without blocking, enforces the time limits, and
// hands a connection with a whole head or frame unit to a free worker.
#include "web/server/HttpServer.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/InstanceConfig.h"
#include "core/IntegerText.h"
#include "core/Status.h"
#include "params/PString.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "web/content/OldSamples.h"
#include "web/server/PlaceRule.h"
#include "web/server/ServerSupport.h"

namespace web {

using namespace server_support;

namespace {

constexpr int kWebWhiteParam = param_id::kWhitelist;
constexpr int kListenBacklog = 64;
// The list's entry of the listener's state; 0.0.0.9 is no client's address, the key of a client's entries.
constexpr int kListenMessageKey = 9;
constexpr milliseconds kPollInterval{250};
// A refused client's input is taken only for its short drain.
constexpr std::size_t kDrainLimit = 65536;
constexpr milliseconds kDrainTime{200};
// After the server's last word, what a client still sends is read and dropped
// for this long at most, up to this many bytes, so that the last word is read
// and not reset away (nginx's lingering close). The place is held meanwhile,
// never a worker.
constexpr milliseconds kLingerTime{5000};
constexpr std::size_t kLingerLimit = std::size_t{4} << 20;
constexpr int kAcceptsPerPass = 64;
// After a newcomer found no place, the listening socket rests this long or
// until a place frees, so that a crowd asking again at once is answered a
// batch a pass, not one newcomer a poll of the whole table.
constexpr milliseconds kFullTableRest{40};
// A port a move left serves on for a moment (a flip back finds it still there),
// then takes no newcomer while the handshakes under way end in its queue, which
// it accepts, and then it closes: no client it took is reset.
constexpr milliseconds kRetireServing{100};
constexpr milliseconds kRetireDraining{200};
// Control replies a client leaves unread beyond its socket's buffer; past this it is closed.
constexpr std::size_t kUnsentLimit = 65536;

// The 503 for a newcomer with no place, or a request that gives up its own.
// What the client sent is taken first, so the reply is not reset away by unread input.
void sendNoPlace(int socket) {
    char discard[4096];
    for (int i = 0; i < 16 && ::recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    [[maybe_unused]] const ssize_t n = ::send(socket, kNoPlace, sizeof kNoPlace - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(socket, SHUT_WR);
}

int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A listening socket that drops what opens a connection (SYN without ACK) and
// takes the rest: no newcomer joins its queue, a handshake under way ends
// there. False when it cannot be set; `drop` false takes the filter off.
bool dropNewcomers(int socket, bool drop) {
    if (!drop) {
        const int none = 0;
        return ::setsockopt(socket, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) == 0;
    }
    // The filter sees the TCP header first: byte 13 holds the flags.
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),  // SYN | ACK
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

void HttpServer::logWhitelistWarnings() {
    for (const std::string* line :
         {&whitelist_.droppedWarning(), &whitelist_.surplusWarning(), &whitelist_.openWarning()}) {
        if (!line->empty()) warn(*line);
    }
}

void HttpServer::refreshWhitelist() {
    Param* param = paramTree ? paramTree->getParam(kWebWhiteParam) : nullptr;
    auto* text = dynamic_cast<PString*>(param);
    if (!text) return;
    // The listener never waits for the settings lock: a request holds it for as long as it runs.
    if (whitelist_.refresh(valueTextWithoutSettingsLock(*text, 0).value_or(""))) logWhitelistWarnings();
}

void HttpServer::runHttpListener() {
    struct Exit {
        HttpServer& server;
        ~Exit() {
            // After a fault too: the port and the waiting clients are let go, and start returns.
            server.closeListenTable();
            server.noteFirstAttempt(false);
        }
    } guard{*this};
    if (port_ == 0 && !options_.anyFreePort) return;
    while (!stopRequested.load() && !listensNowhere_) {
        if (listenOnce()) {
            serveListenSocket();
            closeListenTable();
        }
        if (stopRequested.load() || listensNowhere_) break;
        // Wait before the next attempt; stop and a new port end the wait.
        pollfd p{wakeFd_, POLLIN, 0};
        const auto until = Clock::now() + options_.listenRetry;
        while (!stopRequested.load() && msUntil(until) > 0 && !portMoved()) {
            if (::poll(&p, 1, msUntil(until)) > 0) {
                uint64_t value;  // a freed worker's signal: taken so the wait goes on
                [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
            }
        }
    }
    if (listensNowhere_ && listenerNote) listenerNote(0);
}

// The value the listener reads as it is; a request's writes reach the listener
// through settleWebPort at its end.
std::optional<int> HttpServer::portParamValue() const {
    Param* param = paramTree ? paramTree->getParam(param_id::kWebPort) : nullptr;
    const std::optional<std::string> text = param ? valueTextWithoutSettingsLock(*param, 0) : std::nullopt;
    const std::optional<int64_t> value = text ? readIntegerText(*text).value : std::nullopt;
    if (!value || *value < 0 || *value > 65535) return std::nullopt;
    return int(*value);
}

// After a request that changed settings: whether the port it left is a new one,
// which the listener then takes as its own. The connections it keeps stay.
bool HttpServer::portMoved() {
    if (portCheck_.exchange(0) == 0) return false;
    const int wanted = settledPort_.load();
    if (wanted < 0 || wanted == portFollowed_) return false;
    portFollowed_ = wanted;
    port_ = wanted;
    listensNowhere_ = port_ == 0;
    listenFailureLogged_ = false;
    return true;
}

// A move, one attempt at a time: the new port listens before the old one lets
// go, so a port another holds never leaves the web interface unreachable.
void HttpServer::moveListener() {
    if (port_ == boundPort_.load()) {
        // Set back to the port it listens on: nothing moved, nothing to log, and
        // the list's word of a failed attempt gives way.
        movePending_ = false;
        if (listenWarningListed_ && config_)
            config_->statusRing().postKeyed(StatusOk, kListenMessageKey, "Web server stays on port {}", port_);
        listenWarningListed_ = false;
        return;
    }
    if (Clock::now() < moveAttemptAt_) return;
    int old = std::exchange(listenSocket_, -1);
    const int oldPort = boundPort_.load();
    Retiring* back = std::find_if(std::begin(retiring_), std::end(retiring_),
                                  [this](const Retiring& r) { return r.socket >= 0 && r.port == port_; });
    if (back != std::end(retiring_)) {
        // Back to a port it is leaving: that socket takes newcomers again.
        listenSocket_ = std::exchange(back->socket, -1);
        if (back->draining) dropNewcomers(listenSocket_, false);
        nowListening();
    } else if (!listenOnce()) {
        listenSocket_ = old;
        boundPort_.store(oldPort);
        moveAttemptAt_ = Clock::now() + options_.listenRetry;
        return;
    }
    retire(old, oldPort);
    if (config_) config_->logger().log(TessarelLogger::LevelInfo, "Web server moved to port {}", port_);
}

// The old port's socket, polled beside the new one until it closes; a free
// slot, or the one that has let go longest.
void HttpServer::retire(int socket, int port) {
    const auto sooner = [](const Retiring& a, const Retiring& b) {
        if ((a.socket < 0) != (b.socket < 0)) return a.socket < 0;
        return std::pair(!a.draining, a.until) < std::pair(!b.draining, b.until);
    };
    Retiring* slot = std::min_element(std::begin(retiring_), std::end(retiring_), sooner);
    finishRetiring(*slot);
    *slot = {socket, port, false, Clock::now() + kRetireServing};
}

// Each one's next step once its time has come: from serving to draining, from draining to closed.
void HttpServer::stepRetiring() {
    const auto now = Clock::now();
    for (Retiring& r : retiring_) {
        if (r.socket < 0 || now < r.until) continue;
        if (r.draining || !dropNewcomers(r.socket, true)) {
            finishRetiring(r);
            continue;
        }
        r.draining = true;
        r.until = now + kRetireDraining;
    }
}

void HttpServer::finishRetiring(Retiring& retiring) {
    if (retiring.socket < 0) return;
    while (acceptConnection(retiring.socket)) {
    }
    closeSocket(retiring.socket);
}

bool HttpServer::listenOnce() {
    // Not blocking: each pass accepts what waits and no more.
    listenSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (listenSocket_ >= 0) {
        setOption(listenSocket_, SOL_SOCKET, SO_REUSEADDR, 1);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        if (::bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listenSocket_, kListenBacklog) == 0) {
            nowListening();
            return true;
        }
    }
    const int error = errno;
    closeSocket(listenSocket_);
    if (!listenFailureLogged_) {
        // Once, in the log and the list; the attempts go on every few seconds.
        listenFailureLogged_ = true;
        const std::string text = "Web server cannot listen on port " + std::to_string(port_) + ": " +
                                 std::strerror(error) + "; trying again every " +
                                 std::to_string(std::max<long long>(1, options_.listenRetry.count() / 1000)) +
                                 " s";
        warn(text);
        if (config_) config_->statusRing().postKeyed(StatusWarning, kListenMessageKey, "{}", text);
        listenWarningListed_ = true;
    }
    noteFirstAttempt(false);
    return false;
}

// listenSocket_ listens: said on standard output, and a failure the list holds gives way.
void HttpServer::nowListening() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort_.store(ntohs(address.sin_port));
    noteFirstAttempt(true);
    if (listenWarningListed_ && config_) {
        config_->logger().log(TessarelLogger::LevelInfo, "Web server listens on port {} now", port_);
        config_->statusRing().postKeyed(StatusOk, kListenMessageKey, "Web server listens on port {} now", port_);
    }
    listenWarningListed_ = false;
    listenFailureLogged_ = false;
    movePending_ = false;
    if (listenerNote) listenerNote(boundPort_.load());
}

void HttpServer::closeListenTable() {
    {
        MutexLock hold(handBackMutex_);
        listenerWatching_ = false;
        for (Connection& connection : connections_) {
            if (connection.inWorker.load() == 0) closeConnection(connection);
        }
    }
    closeSocket(listenSocket_);
    for (Retiring& r : retiring_) closeSocket(r.socket);
    boundPort_.store(0);
}

void HttpServer::closeConnection(Connection& connection) {
    if (connection.phase == Phase::Parked) connection.wait.ring->unparkPoller();
    closeSocket(connection.socket);
    connection.phase = Phase::Free;
    connection.received = 0;
    connection.inputAt = 0;
    connection.drained = 0;
    connection.head.reset();
    connection.message.reset();
    connection.parkedMessage.reset();
    connection.unsent.clear();
    connection.state = HttpRequestState{};
    acceptRestUntil_ = {};
}

namespace {

// A client that leaves its output unread is reset when closed: what the
// kernel still holds for it is dropped at once, not kept while it does not read.
void resetOnClose(int socket) {
    const linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace

// Sends what the socket takes now and keeps the rest behind what already
// waits; false when the socket failed or the client left too much unread
// (then nothing is kept, and the connection is to end).
bool HttpServer::sendOrKeep(Connection& c, const uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (c.unsent.empty() && sent < size) {
        const ssize_t n = ::send(c.socket, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            return false;
        }
    }
    if (sent == size) return true;
    if (c.unsent.size() + (size - sent) > kUnsentLimit) {
        c.unsent.clear();
        resetOnClose(c.socket);
        return false;
    }
    if (c.unsent.empty()) c.unsentSince = Clock::now();
    try {
        c.unsent.insert(c.unsent.end(), data + sent, data + size);
    } catch (...) {
        c.unsent.clear();
        return false;
    }
    return true;
}

// What waits in the connection's output, as far as the socket takes it; false when the socket failed.
bool HttpServer::flushOutput(Connection& c) {
    while (!c.unsent.empty()) {
        const ssize_t n = ::send(c.socket, c.unsent.data(), c.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.unsent.erase(c.unsent.begin(), c.unsent.begin() + n);
    }
    if (c.phase == Phase::Closing) {
        // Its last reply is out: the sending side ends, and the input drains from now.
        ::shutdown(c.socket, SHUT_WR);
        c.deadline = Clock::now() + kLingerTime;
    }
    return true;
}

void HttpServer::makeReady(Connection& connection, Turn turn) {
    connection.phase = Phase::Ready;
    connection.turn = turn;
}

void HttpServer::handOver(Connection& connection, int worker) {
    WorkerSlot& slot = workers_[worker];
    connection.phase = Phase::Worker;
    connection.inWorker.store(1);
    {
        MutexLock lock(slot.mutex);
        slot.busy.store(1);
        slot.socket = connection.socket;
        slot.connection = &connection;
        slot.woken = true;
    }
    slot.wake.notifyOne();
}

bool HttpServer::acceptConnection(int listening) {
    // Before the accept: a fault here leaves no accepted socket behind.
    refreshWhitelist();
    sockaddr_in client{};
    socklen_t length = sizeof client;
    const int socket = ::accept4(listening, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC);
    if (socket < 0) return false;
    const uint32_t address = ntohl(client.sin_addr.s_addr);
    const bool allowed = whitelist_.isAllowed(address);
    Connection* place = nullptr;
    int sameAddress = 0;
    int refused = 0;
    for (Connection& c : connections_) {
        if (c.phase != Phase::Free) {
            // One closing after its last word no longer counts to its address's share.
            sameAddress += c.address == address && c.phase != Phase::Closing;
            refused += !c.allowed;
        } else if (!place && c.inWorker.load() == 0) {
            place = &c;
        }
    }
    // Answered at once, it holds no share: a free place only while its input drains, so the answer is read, not reset.
    const auto drainAnswered = [&](Connection* drain) {
        if (!drain) {
            ::close(socket);
            return true;
        }
        drain->phase = Phase::Closing;
        drain->allowed = allowed;
        drain->address = address;
        drain->socket = socket;
        drain->accepted = Clock::now();
        drain->deadline = drain->accepted + kDrainTime;
        drain->drained = 0;
        return true;
    };
    if (!allowed) {
        // Refused clients together hold few places.
        sendAccessDeniedPage(socket, address);
        return drainAnswered(refused < kRefusedPlaces ? place : nullptr);
    }
    // One address never takes more than its share of the places from the others.
    const bool overShare = sameAddress >= kPlacesPerAddress;
    if (!place && !overShare) {
        place = freePlaceFor(address, Clock::now());
        if (!place) acceptRestUntil_ = Clock::now() + kFullTableRest;
    }
    if (!place || overShare) {
        sendNoPlace(socket);
        return drainAnswered(place);
    }
    setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    const auto sendLimit = std::chrono::duration_cast<std::chrono::microseconds>(options_.sendTimeout);
    timeval tv{static_cast<time_t>(sendLimit.count() / 1000000), static_cast<suseconds_t>(sendLimit.count() % 1000000)};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    place->phase = Phase::Head;
    place->allowed = true;
    place->address = address;
    place->accepted = Clock::now();
    place->deadline = place->accepted + options_.headTimeout;
    place->socket = socket;
    place->received = 0;
    place->inputAt = 0;
    place->spoken = false;
    place->state = HttpRequestState{};
    place->state.clientAddress = address;
    return true;
}

void HttpServer::readHead(Connection& c) {
    if (!c.head) {
        c.head.reset(new (std::nothrow) char[kReceiveBufferSize]);
        if (!c.head) return closeConnection(c);
    }
    const ssize_t n =
        ::recv(c.socket, c.head.get() + c.received, static_cast<std::size_t>(kReceiveLimit - c.received), MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closeConnection(c);
        return;
    }
    if (n == 0) {
        // The client closed before its head ended: the part that came is served as its head; no byte, no reply.
        if (c.received == 0) return closeConnection(c);
        return headRead(c);
    }
    const int previous = c.received;
    c.received += static_cast<int>(n);
    c.head[c.received] = '\0';
    if (headEndFound(c.head.get(), previous, c.received) || c.received >= kReceiveLimit) headRead(c);
}

// Behind a proxy on this machine every client comes from loopback: the
// allow-list judges the client the proxy names, and sessions are that client's.
// What a client elsewhere says of itself is not asked.
void HttpServer::headRead(Connection& c) {
    using Kind = ForwardedClient::Kind;
    const ForwardedClient client =
        (c.address >> 24) == 127 ? forwardedClient(c.head.get(), c.received) : ForwardedClient{};
    if (client.kind != Kind::None) {
        refreshWhitelist();
        // An IPv6 client only where the list admits every address: no IPv4 entry names it.
        const bool admitted = client.kind == Kind::Address
                                  ? whitelist_.isAllowed(client.address)
                                  : client.kind == Kind::OtherIpv6 && whitelist_.admitsEveryAddress();
        if (!admitted) {
            if (client.kind == Kind::Address) {
                sendAccessDeniedPage(c.socket, client.address);
            } else {
                [[maybe_unused]] const ssize_t n = ::send(c.socket, kForwardedRefusal, sizeof kForwardedRefusal - 1,
                                                          MSG_DONTWAIT | MSG_NOSIGNAL);
                ::shutdown(c.socket, SHUT_WR);
            }
            // Answered: its input drains a while, so the answer is read, not reset.
            c.phase = Phase::Closing;
            c.allowed = false;
            c.deadline = Clock::now() + kDrainTime;
            c.drained = 0;
            return;
        }
        if (client.kind == Kind::Address) c.state.clientAddress = client.address;
    }
    makeReady(c, Turn::Head);
}

namespace {

// The close frame without a status, for a client whose frame stopped or that went silent.
void sendBareClose(int socket) {
    static constexpr uint8_t kClose[2] = {0x88, 0x00};
    [[maybe_unused]] const ssize_t n = ::send(socket, kClose, sizeof kClose, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

void HttpServer::readFrames(Connection& c, bool readable) {
    for (;;) {
        while (c.inputAt < c.received) {
            const bool midUnit = c.reader.midUnit();
            const std::size_t used = c.reader.feed(reinterpret_cast<const uint8_t*>(c.head.get()) + c.inputAt,
                                                   static_cast<std::size_t>(c.received - c.inputAt));
            c.inputAt += static_cast<int>(used);
            if (!midUnit && used > 0) c.unitStart = Clock::now();
            const FrameReader::Event event = c.reader.event();
            if (event == FrameReader::Event::None) break;
            if (event == FrameReader::Event::Ping) {
                // Its pong leaves through the connection's output: no worker waits for a client that does not read.
                uint8_t pong[2 + 125];
                if (!sendOrKeep(c, pong, c.reader.replyTo(pong))) return closeConnection(c);
            } else if (event != FrameReader::Event::Pong) {
                return makeReady(c, Turn::Frame);
            }
            // A ping or pong is taken here, as a turn of its own.
            c.spoken = true;
            if (!c.reader.inMessage()) c.lastTurn = Clock::now();
            c.reader.next();
        }
        c.inputAt = c.received = 0;
        if (!readable) return;
        readable = false;
        const ssize_t n = ::recv(c.socket, c.head.get(), static_cast<std::size_t>(kReceiveLimit), MSG_DONTWAIT);
        if (n > 0) {
            c.received = static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // The client ended or the connection failed, between messages or within one.
        sendBareClose(c.socket);
        return closeConnection(c);
    }
}

void HttpServer::drainClosing(Connection& c) {
    char discard[16384];
    const std::size_t limit = c.allowed ? kLingerLimit : kDrainLimit;
    for (;;) {
        const ssize_t n = ::recv(c.socket, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) {
            c.drained += static_cast<std::size_t>(n);
            if (c.drained < limit) continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        return closeConnection(c);
    }
}

void HttpServer::expire(Connection& c) {
    switch (c.phase) {
        case Phase::Head: return closeConnection(c);  // unanswered
        case Phase::Frames:
            sendBareClose(c.socket);
            if (!c.reader.midUnit()) return closeConnection(c);  // silent between messages
            // A frame that stopped: what the client still sends is taken for a while, so the close is not reset away.
            ::shutdown(c.socket, SHUT_WR);
            c.phase = Phase::Closing;
            c.deadline = Clock::now() + kLingerTime;
            c.drained = 0;
            return;
        case Phase::Parked: return makeReady(c, Turn::Resume);
        case Phase::Closing: return closeConnection(c);
        case Phase::Free:
        case Phase::Ready:
        case Phase::Worker: return;
    }
}

// Every place is in use: the place rule (PlaceRule.h) names the connection
// that gives way, from what each place is doing. None: nullptr, the newcomer is told 503.
HttpServer::Connection* HttpServer::freePlaceFor(uint32_t address, Clock::time_point now) {
    static_assert(kConnectionPlaces <= kMostPlaces);
    Place places[kConnectionPlaces];
    for (int i = 0; i < kConnectionPlaces; ++i) {
        const Connection& c = connections_[i];
        Place& p = places[i];
        p.address = c.address;
        p.movable = c.inWorker.load() == 0 && c.phase != Phase::Worker;
        p.since = c.accepted;
        if (c.phase == Phase::Free) {
            p.use = PlaceUse::Free;
        } else if (c.phase == Phase::Closing) {
            p.use = PlaceUse::Closing;
            p.since = c.deadline;
        } else if (!c.unsent.empty() || (c.phase != Phase::Head && c.phase != Phase::Frames) || !p.movable) {
            p.use = PlaceUse::Served;
        } else if (c.phase == Phase::Head) {
            p.use = PlaceUse::Head;
        } else {
            p.use = c.spoken ? PlaceUse::Socket : PlaceUse::SilentSocket;
            p.since = c.reader.midUnit() ? c.unitStart : c.lastTurn;
        }
    }
    const int place = placeToFree(places, kConnectionPlaces, address, now);
    if (place < 0) return nullptr;
    Connection* freed = &connections_[place];
    if (!freed->unsent.empty()) {
        resetOnClose(freed->socket);
    } else if (freed->state.upgraded || freed->phase == Phase::Frames) {
        sendBareClose(freed->socket);
    } else if (freed->phase != Phase::Closing) {
        // A request that gives way is told so, not closed unanswered.
        sendNoPlace(freed->socket);
    }
    closeConnection(*freed);
    return freed;
}

// Counts the workers each address holds, and the addresses that hold or wait
// for one; returns the share of one address. Room is kept for one address
// more, so that the addresses at work never take the last worker from one
// that comes next.
int HttpServer::tallyWorkers() {
    tally_.size = 0;
    for (const Connection& c : connections_) {
        if (c.inWorker.load() != 0) ++tally_[c.address];
        else if (c.phase == Phase::Ready) tally_[c.address];
    }
    return std::max(1, kWorkers / (tally_.size + 1));
}

// A ready connection could go to a worker now.
bool HttpServer::servable() {
    if (std::all_of(std::begin(workers_), std::end(workers_), [](const WorkerSlot& w) { return w.busy.load() != 0; })) {
        return false;
    }
    const int share = tallyWorkers();
    return std::any_of(std::begin(connections_), std::end(connections_), [&](const Connection& c) {
        return c.phase == Phase::Ready && c.unsent.empty() && tally_[c.address] < share;
    });
}

void HttpServer::sendAccessDeniedPage(int socket, uint32_t clientAddress) {
    char address[16] = {};
    const in_addr client{htonl(clientAddress)};
    if (!::inet_ntop(AF_INET, &client, address, sizeof address)) address[0] = '\0';
    char page[1700];
    const int n = std::snprintf(
        page, sizeof page, "%s%s%s%s%s",
        "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
        "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n<HTML><TITLE>Error</TITLE><BODY>"
        "<H1>Access denied.</H1>Your IP address is not whitelisted. Please add your IP address using the "
        "following format(comma or space separated for multiple entries):<BR/><BR/><TT>127.0.0.1</TT> Only "
        "from localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/><TT>172.22.16.0/24</TT> "
        "Subnet(anything that starts with 172.22.16.)<BR/> <TT>172.22.16/24</TT> Alternative notation<BR/> "
        "<TT>172.22.16.*</TT> Alternative notation<BR/><TT>127.0.0.1 192.168/16 203.0.113.7"
        "</TT> Example of a complete whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, regardless of the "
        "settings here.<BR/><BR/>"
        // Where the list is set, so that the refused know whom to ask and what to change.
        "The list is the setting \"Whitelist\" (4121), group \"Web interface\" on the page <TT>/st</TT>, "
        "set from a machine the list admits; or, with the program stopped, "
        "<TT>seed-settings --set 4121=\"127.0.0.1 ",
        address, "\"</TT> with the entries the list holds already.<BR/><BR/><b>Your IP address is: ", address,
        "</b><BR/></BODY></HTML>\r\n\r\n");
    // What the client sent is taken first: closing over unread input would reset the page away.
    char discard[4096];
    for (int i = 0; i < 16 && ::recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    // Never waits: what does not fit in the socket's buffer is dropped.
    if (n > 0) {
        [[maybe_unused]] const ssize_t sent = ::send(socket, page, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof page - 1),
                                                    MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::shutdown(socket, SHUT_WR);
}

// One pass of the listener's loop, step by step as the README's table of the
// loop names them: each connection is taken back, has its output sent, is woken
// or timed; then the poll, the reads, the hand-over and the accept.
void HttpServer::serveListenSocket() {
    PollSet set;
    {
        MutexLock hold(handBackMutex_);
        listenerWatching_ = true;
    }
    while (!stopRequested.load()) {
        if (portMoved()) {
            if (listensNowhere_) return;
            movePending_ = true;
            moveAttemptAt_ = Clock::now();
        }
        if (movePending_) moveListener();
        const auto begin = Clock::now();
        stepRetiring();
        set.count = 0;
        set.until = begin + kPollInterval;
        set.waiting = false;
        set.add(nullptr, wakeFd_, POLLIN);
        for (Connection& c : connections_) {
            if (c.inWorker.load() != 0) continue;
            if (c.phase == Phase::Worker) takeBack(c, begin);
            if (!sendOutput(c, begin, set)) continue;
            switch (c.phase) {
                case Phase::Free:
                case Phase::Worker: break;
                case Phase::Ready: set.waiting = true; break;
                case Phase::Parked: wakeParked(c, begin, set); break;
                case Phase::Head:
                case Phase::Frames:
                case Phase::Closing: watchDeadline(c, begin, set); break;
            }
        }
        // Polled with every place in use too: a newcomer may take a place from one that has done least.
        set.listenAt = -1;
        if (begin >= acceptRestUntil_) {
            set.listenAt = set.count;
            set.add(nullptr, listenSocket_, POLLIN);
        } else {
            set.until = std::min(set.until, acceptRestUntil_);
        }
        for (int r = 0; r < kRetiringPorts; ++r) {
            set.retiringAt[r] = retiring_[r].socket < 0 ? -1 : set.count;
            if (retiring_[r].socket < 0) continue;
            set.add(nullptr, retiring_[r].socket, POLLIN);
            set.until = std::min(set.until, retiring_[r].until);
        }
        if (waitForEvents(set) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopRequested.load()) return;
        readPolled(set);
        handOverReady();
        if (set.listenAt >= 0 && (set.fds[set.listenAt].revents & POLLIN)) acceptNewcomers(listenSocket_);
        for (int r = 0; r < kRetiringPorts; ++r) {
            if (set.retiringAt[r] >= 0 && (set.fds[set.retiringAt[r]].revents & POLLIN))
                acceptNewcomers(retiring_[r].socket);
        }
    }
}

// `Worker` ends: given back, the worker said what comes next.
void HttpServer::takeBack(Connection& c, Clock::time_point now) {
    c.phase = c.after;
    if (c.socket < 0) closeConnection(c);  // a worker ended it
    if (c.phase == Phase::Closing) {
        c.deadline = now + kLingerTime;
        c.drained = 0;
    }
    // The next block of samples wakes this loop; parked before the first look, so none is missed.
    if (c.phase == Phase::Parked) c.wait.ring->parkPoller(wakeFd_);
    if (c.phase == Phase::Frames && c.turn != Turn::Head) c.spoken = true;
    // Frames that came with the head or behind the last unit are read on.
    if (c.phase == Phase::Frames) readFrames(c, false);
}

// Output the client has not taken goes as its socket takes it, within the
// limit of one send; false when the connection needs nothing more this pass
// (closed, or ready with its turn after that output).
bool HttpServer::sendOutput(Connection& c, Clock::time_point now, PollSet& set) {
    if (c.unsent.empty() || c.phase == Phase::Free) return true;
    const auto due = c.unsentSince + options_.sendTimeout;
    if (now >= due) {
        resetOnClose(c.socket);
        closeConnection(c);
        return false;
    }
    set.until = std::min(set.until, due);
    if (c.phase == Phase::Closing) c.deadline = due;  // the drain begins once it is out
    if (c.phase != Phase::Ready) return true;
    set.add(&c, c.socket, POLLOUT);
    return false;
}

// `Parked`: a block of samples or the wait's end makes it ready.
void HttpServer::wakeParked(Connection& c, Clock::time_point now, PollSet& set) {
    if (c.wait.ring->blockSince(c.waitSeen) || now >= c.waitUntil) {
        c.wait.ring->unparkPoller();
        makeReady(c, Turn::Resume);
        set.waiting = true;
    } else {
        set.until = std::min(set.until, c.waitUntil);
    }
}

// `Head`, `Frames` and `Closing` end at their time limit; until then their input is polled.
void HttpServer::watchDeadline(Connection& c, Clock::time_point now, PollSet& set) {
    Clock::time_point deadline = c.deadline;
    if (c.phase == Phase::Frames) {
        // A frame must end in time; a WebSocket that stays silent is closed.
        deadline = c.reader.midUnit() ? c.unitStart + options_.frameTimeout : c.lastTurn + options_.idleTimeout;
    }
    if (now >= deadline) {
        expire(c);
        if (c.phase != Phase::Closing) return;
        deadline = c.deadline;
    }
    set.until = std::min(set.until, deadline);
    set.add(&c, c.socket, static_cast<short>(c.unsent.empty() ? POLLIN : POLLIN | POLLOUT));
}

// The poll, until the first event or deadline; at once when a ready connection
// can go to a worker. What poll returns.
int HttpServer::waitForEvents(PollSet& set) {
    // Ready connections that wait for their address's share wait for a worker to come back, which wakes the poll.
    if (set.waiting) set.waiting = servable();
    return ::poll(set.fds, static_cast<nfds_t>(set.count), set.waiting ? 0 : msUntil(set.until));
}

// The reads the poll found: the wake, then each connection's output and input by its phase.
void HttpServer::readPolled(PollSet& set) {
    if (set.fds[0].revents & POLLIN) {
        uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
    }
    for (int i = 1; i < set.count; ++i) {
        Connection* c = set.polled[i];
        if (!c || i == set.listenAt) continue;
        const short revents = set.fds[i].revents;
        if (!c->unsent.empty() && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && !flushOutput(*c)) {
            closeConnection(*c);
            continue;
        }
        if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        switch (c->phase) {
            case Phase::Head: readHead(*c); break;
            case Phase::Frames: readFrames(*c, true); break;
            case Phase::Closing: drainClosing(*c); break;
            case Phase::Free:
            case Phase::Parked:
            case Phase::Ready:
            case Phase::Worker: break;
        }
    }
}

// `Ready` ends: in turn from where the last scan stopped, each to the lowest
// free worker; a connection whose address holds its share of the workers
// waits here, not in a worker.
void HttpServer::handOverReady() {
    const int share = tallyWorkers();
    for (int k = 0; k < kConnectionPlaces; ++k) {
        const int place = (nextPlace_ + k) % kConnectionPlaces;
        Connection& c = connections_[place];
        if (c.phase != Phase::Ready || !c.unsent.empty()) continue;
        int& held = tally_[c.address];
        if (held >= share) continue;
        int worker = -1;
        for (int w = 0; w < kWorkers && worker < 0; ++w) {
            if (workers_[w].busy.load() == 0) worker = w;
        }
        if (worker < 0) break;
        handOver(c, worker);
        ++held;
        nextPlace_ = (place + 1) % kConnectionPlaces;
    }
}

// What waits at a listening socket, up to a pass's share.
void HttpServer::acceptNewcomers(int listening) {
    for (int i = 0; i < kAcceptsPerPass && acceptConnection(listening); ++i) {
    }
}

}  // namespace web
