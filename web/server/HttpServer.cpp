// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/HttpServer.h"
#include "web/server/ProgramRouter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "app/ExceptionReports.h"
#include "app/ModelCommon.h"
#include "core/InstanceConfig.h"
#include "core/Logger.h"
#include "core/Threads.h"
#include "params/PString.h"
#include "params/ParamTree.h"
#include "web/server/SessionRandom.h"

namespace web {

BoundedLock& globalSettingsMutex() {
    static BoundedLock lock;
    return lock;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWebWhiteParam = 4121;
constexpr int kListenBacklog = 64;
constexpr milliseconds kPollInterval{250};
constexpr milliseconds kUnservedPause{100};
constexpr std::size_t kDrainLimit = 65536;
constexpr milliseconds kDrainTime{200};

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void closeSocket(int& socket) {
    if (socket >= 0) ::close(socket);
    socket = -1;
}

void setOption(int socket, int level, int name, int value) {
    ::setsockopt(socket, level, name, &value, sizeof value);
}

constexpr char kServiceUnavailable[] =
    "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html\r\n\r\nServer busy";
constexpr uint8_t kServiceUnavailableFrame[] = {0x82, 0x02, 0x01, 0xF7};
constexpr char kForbidden[] = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";
constexpr char kUpgradeHead[] =
    "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Accept: ";

}  // namespace

// A worker's connection as the intake reads it: each receive waits within the
// limit of what it waits for, notes that the worker waits for client data (so
// the listener may reclaim it) and gives up when the server stops.
class HttpServer::SocketSource final : public ByteSource {
public:
    SocketSource(HttpServer& server, WorkerSlot& slot) : server_(server), slot_(slot) {}

    // Bytes to hand out before any receive.
    void preload(const char* bytes, std::size_t size) noexcept {
        early_ = bytes;
        earlySize_ = size;
    }

    long receive(uint8_t* into, std::size_t size, Wait wait) noexcept override {
        if (earlySize_ > 0 && size > 0) {
            const std::size_t n = std::min(size, earlySize_);
            std::memcpy(into, early_, n);
            early_ += n;
            earlySize_ -= n;
            if (wait == Wait::FrameStart) frameDeadline_ = Clock::now() + server_.options_.frameTimeout;
            return static_cast<long>(n);
        }
        Clock::time_point deadline;
        switch (wait) {
            case Wait::Head: deadline = slot_.acceptedAt + server_.options_.headTimeout; break;
            case Wait::FrameStart: deadline = Clock::now() + server_.options_.idleTimeout; break;
            case Wait::FrameRest: deadline = frameDeadline_; break;
        }
        for (;;) {
            if (server_.stopRequested.load()) return 0;
            const int left = msUntil(deadline);
            if (left == 0) {
                timedOut = true;
                return 0;
            }
            pollfd p{slot_.socket, POLLIN, 0};
            slot_.waitingSince.store(nowNs());
            const int ready = ::poll(&p, 1, left);
            slot_.waitingSince.store(0);
            if (ready < 0 && errno != EINTR) return -1;
            if (ready <= 0) continue;
            const ssize_t n = ::recv(slot_.socket, into, size, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0 && wait == Wait::FrameStart) frameDeadline_ = Clock::now() + server_.options_.frameTimeout;
            return n;
        }
    }

    void send(const uint8_t* data, std::size_t size) noexcept override {
        if (sendAll(slot_.socket, data, size) < 0) slot_.out->sendFailed = true;
    }

    bool timedOut = false;

private:
    HttpServer& server_;
    WorkerSlot& slot_;
    Clock::time_point frameDeadline_;
    const char* early_ = nullptr;
    std::size_t earlySize_ = 0;
};

HttpServer::HttpServer(std::shared_ptr<HttpRouter> router, ServerOptions options)
    : router_(router ? std::move(router) : makeProgramRouter()), options_(options) {
    for (WorkerSlot& slot : workers_) {
        slot.receiveBuffer.reset(new char[kReceiveBufferSize]);
        slot.early.reset(new char[kReceiveBufferSize]);
        slot.out = std::make_unique<OutputBuffer>();
        slot.deflate = std::make_unique<MessageDeflate>();
    }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::warn(const std::string& text) {
    if (config_) config_->logger().log(TessarelLogger::LevelWarning, "{}", text);
}

bool HttpServer::start(Application& application, int port, const char* allowed) {
    if (started_) return false;
    started_ = true;
    fillHelpTable(helpTable);
    paramTree = application.paramTree;
    model = static_cast<ModelCommon*>(application.model);
    config_ = model ? model->config.get() : nullptr;
    displays = DisplayState::create(config_ ? &config_->logger() : nullptr);

    // The caller's text ends with its call: keep a copy.
    whitelist_.parse(std::string_view(allowed ? allowed : "", allowed ? strnlen(allowed, IpWhitelist::kTextLength) : 0));
    logWhitelistWarnings();

    stopRequested.store(0);
    settingsDirty.store(0);
    if (port < 0 || port > 65535) {
        warn("Web server port " + std::to_string(port) + " is out of range (0 to 65535): not listening");
        port_ = 0;
    } else {
        port_ = port;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (WorkerSlot& slot : workers_) {
        slot.busy.store(0);
        slot.socket = -1;
        slot.woken = false;
    }
    // A thread that cannot start leaves its service absent; start goes on.
    auto startThread = [this](const char* name, std::function<void()> body) -> std::thread {
        try {
            if (!config_) return std::thread(std::move(body));
            return startInstanceThread(*config_, name, ThreadPriority::Lowest, std::move(body));
        } catch (const std::exception& e) {
            warn(std::string("Cannot start the thread ") + name + ": " + e.what());
            return std::thread();
        }
    };
    for (int i = 0; i < kWorkers; ++i) {
        workerThreads_[i] = startThread("HTTP Worker", [this, i] { httpWorkerThread(i); });
    }
    autoSaveThread_ = startThread("HTTP AutoSave", [this] {
        runServiceBody("HTTP AutoSave", [this] {
            runAutoSave({stopRequested, settingsDirty, autoSaveEvent_, paramTree, model, options_.autoSaveInterval,
                         options_.settingsLockTimeout, options_.saveSettings});
        });
    });
    listener_ = startThread("HTTP Server", [this] { runServiceBody("HTTP Server", [this] { runHttpListener(); }); });
    webReady.store(1);
    if (!listener_.joinable()) return false;
    std::unique_lock lock(startMutex_);
    startDone_.wait(lock, [this] { return firstAttemptDone_; });
    return listening_;
}

void HttpServer::stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    stopRequested.store(1);
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    for (WorkerSlot& slot : workers_) {
        std::lock_guard lock(slot.mutex);
        if (slot.socket >= 0) ::shutdown(slot.socket, SHUT_RDWR);
        slot.wake.notify_all();
    }
    auto join = [this](std::thread& thread) {
        if (config_) {
            joinThread(thread, config_->logger());
        } else if (thread.joinable()) {
            thread.join();
        }
    };
    join(listener_);
    // A save in progress ends first; the loop then sees the stop and writes nothing more.
    autoSaveEvent_.signal();
    join(autoSaveThread_);
    for (std::thread& thread : workerThreads_) join(thread);
    closeSocket(wakeFd_);
}

void HttpServer::markSettingsChanged(int instanceIndex) {
    if (instanceIndex != 0) return;
    settingsDirty.store(1);
    autoSaveEvent_.signal();
}

void HttpServer::noteFirstAttempt(bool listening) {
    {
        std::lock_guard lock(startMutex_);
        if (firstAttemptDone_) return;
        firstAttemptDone_ = true;
        listening_ = listening;
    }
    startDone_.notify_all();
}

// ---- listener ----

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
    if (whitelist_.refresh(text->text())) logWhitelistWarnings();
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
    while (!stopRequested.load()) {
        if (listenOnce()) {
            serveListenSocket();
            closeListenTable();
        }
        if (stopRequested.load()) break;
        // Wait before the next attempt; stop wakes the wait.
        pollfd p{wakeFd_, POLLIN, 0};
        const auto until = Clock::now() + options_.listenRetry;
        while (!stopRequested.load() && msUntil(until) > 0) {
            if (::poll(&p, 1, msUntil(until)) > 0) {
                uint64_t value;  // a freed worker's signal: taken so the wait goes on
                [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
            }
        }
    }
}

bool HttpServer::listenOnce() {
    listenSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listenSocket_ >= 0) {
        setOption(listenSocket_, SOL_SOCKET, SO_REUSEADDR, 1);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        if (::bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listenSocket_, kListenBacklog) == 0) {
            socklen_t length = sizeof address;
            ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length);
            boundPort_.store(ntohs(address.sin_port));
            noteFirstAttempt(true);
            listenFailureLogged_ = false;
            return true;
        }
    }
    const int error = errno;
    closeSocket(listenSocket_);
    if (!listenFailureLogged_) {
        listenFailureLogged_ = true;
        warn("Web server cannot listen on port " + std::to_string(port_) + ": " + std::strerror(error));
    }
    noteFirstAttempt(false);
    return false;
}

void HttpServer::closeListenTable() {
    for (int i = 1; i < listenCount_; ++i) closeSocket(listenTable_[i].socket);
    listenCount_ = 0;
    closeSocket(listenSocket_);
    boundPort_.store(0);
}

void HttpServer::handOver(int entry, int worker) {
    ListenEntry& e = listenTable_[entry];
    WorkerSlot& slot = workers_[worker];
    {
        std::lock_guard lock(slot.mutex);
        slot.busy.store(1);
        slot.socket = e.socket;
        slot.denied = e.allowed ? 0 : 1;
        slot.reclaimed = false;
        slot.acceptedAt = e.acceptedAt;
        if (!e.allowed) {
            const in_addr address{htonl(e.address)};
            if (!::inet_ntop(AF_INET, &address, slot.clientAddress, sizeof slot.clientAddress)) {
                slot.clientAddress[0] = '\0';
            }
        }
        slot.woken = true;
    }
    slot.wake.notify_one();
    e.socket = -1;  // the worker's now
}

void HttpServer::reclaimLongestWaiting() {
    const int64_t now = nowNs();
    const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.reclaimAfter).count();
    int longest = -1;
    int64_t longestSince = 0;
    for (int i = 0; i < kWorkers; ++i) {
        const int64_t since = workers_[i].waitingSince.load();
        if (since != 0 && now - since > limit && (longest < 0 || since < longestSince)) {
            longest = i;
            longestSince = since;
        }
    }
    if (longest < 0) return;
    WorkerSlot& slot = workers_[longest];
    std::lock_guard lock(slot.mutex);
    if (slot.socket >= 0 && !slot.reclaimed) {
        slot.reclaimed = true;
        ::shutdown(slot.socket, SHUT_RD);
    }
}

void HttpServer::serveListenSocket() {
    listenTable_[0] = ListenEntry{listenSocket_, false, 0, Clock::now()};
    listenCount_ = 1;
    pollfd fds[kListenEntries + 1];
    while (!stopRequested.load()) {
        // The nearest head deadline of a waiting connection bounds the wait.
        auto until = Clock::now() + kPollInterval;
        fds[0] = {wakeFd_, POLLIN, 0};
        for (int i = 0; i < listenCount_; ++i) {
            fds[i + 1] = {listenTable_[i].socket, POLLIN, 0};
            if (i > 0) until = std::min(until, listenTable_[i].acceptedAt + options_.headTimeout);
        }
        const int count = listenCount_;
        const int ready = ::poll(fds, static_cast<nfds_t>(count + 1), msUntil(until));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopRequested.load()) return;
        bool unserved = false;
        const auto now = Clock::now();
        // In table order, each to the lowest free worker.
        for (int i = 1; i < count; ++i) {
            const bool readable = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            const bool expired = now >= listenTable_[i].acceptedAt + options_.headTimeout;
            if (!readable && !expired) continue;
            if (expired && !readable && listenTable_[i].allowed) {
                // Silent past its limit: closed unanswered. A refused client still gets its page.
                closeSocket(listenTable_[i].socket);
                continue;
            }
            int worker = -1;
            for (int w = 0; w < kWorkers && worker < 0; ++w) {
                if (workers_[w].busy.load() == 0) worker = w;
            }
            if (worker < 0) {
                unserved = true;
                continue;
            }
            handOver(i, worker);
        }
        int kept = 1;
        for (int i = 1; i < count; ++i) {
            if (listenTable_[i].socket >= 0) listenTable_[kept++] = listenTable_[i];
        }
        listenCount_ = kept;
        if (fds[1].revents & POLLIN) {
            if (listenCount_ == kListenEntries) {
                unserved = true;
            } else {
                // Before the accept: a fault here leaves no accepted socket behind.
                refreshWhitelist();
                sockaddr_in client{};
                socklen_t length = sizeof client;
                const int socket =
                    ::accept4(listenSocket_, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC);
                if (socket >= 0) {
                    setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
                    const auto sendLimit = std::chrono::duration_cast<std::chrono::microseconds>(options_.sendTimeout);
                    timeval tv{static_cast<time_t>(sendLimit.count() / 1000000),
                               static_cast<suseconds_t>(sendLimit.count() % 1000000)};
                    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                    const uint32_t address = ntohl(client.sin_addr.s_addr);
                    listenTable_[listenCount_++] =
                        ListenEntry{socket, whitelist_.isAllowed(address), address, Clock::now()};
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
        }
        if (unserved && !stopRequested.load()) {
            reclaimLongestWaiting();
            pollfd p{wakeFd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(kUnservedPause.count()));
        }
    }
}

// ---- workers ----

void HttpServer::httpWorkerThread(int index) {
    sessionRandom();  // seeds this thread's generator once, not again after a fault
    bool first = true;
    runWorkerBody("HTTP Worker", [this, index, &first] {
        // Entered again after a fault: the connection of the faulted request is ended first.
        if (!first) recoverSlot(index);
        first = false;
        runHttpWorker(index);
    });
}

void HttpServer::recoverSlot(int index) {
    WorkerSlot& slot = workers_[index];
    {
        std::lock_guard lock(slot.mutex);
        slot.woken = false;
    }
    releaseConnection(index);
}

void HttpServer::releaseConnection(int index) {
    WorkerSlot& slot = workers_[index];
    {
        std::lock_guard lock(slot.mutex);
        closeSocket(slot.socket);
        slot.reclaimed = false;
    }
    slot.waitingSince.store(0);
    slot.busy.store(0);
    // A listener pausing because every worker was busy goes on at once.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void HttpServer::runHttpWorker(int index) {
    WorkerSlot& slot = workers_[index];
    for (;;) {
        {
            std::unique_lock lock(slot.mutex);
            slot.wake.wait(lock, [&] { return slot.woken || stopRequested.load() != 0; });
            slot.woken = false;
        }
        if (stopRequested.load()) {
            releaseConnection(index);
            return;
        }
        slot.out->reset();
        serveConnection(index);
        releaseConnection(index);
        if (stopRequested.load()) return;
    }
}

void HttpServer::endPlainReply(int socket) {
    // Closing with unread input would reset the connection and destroy the reply.
    ::shutdown(socket, SHUT_WR);
    uint8_t discard[4096];
    std::size_t drained = 0;
    const auto until = Clock::now() + kDrainTime;
    while (drained < kDrainLimit && !stopRequested.load()) {
        pollfd p{socket, POLLIN, 0};
        const int left = msUntil(until);
        if (left == 0 || ::poll(&p, 1, left) <= 0) break;
        const ssize_t n = ::recv(socket, discard, sizeof discard, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

void HttpServer::sendAccessDeniedPage(int index) {
    const int socket = workers_[index].socket;
    sendString(socket,
               "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
               "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n");
    sendString(socket, "<HTML><TITLE>Error</TITLE><BODY>");
    sendString(socket,
               "<H1>Access denied.</H1>Your IP address is not whitelisted. Please add your IP address using the "
               "following format(comma or space separated for multiple entries):<BR/><BR/><TT>127.0.0.1</TT> Only "
               "from localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/><TT>172.22.16.0/24</TT> "
               "Subnet(anything that starts with 172.22.16.)<BR/> <TT>172.22.16/24</TT> Alternative notation<BR/> "
               "<TT>172.22.16.*</TT> Alternative notation<BR/><TT>127.0.0.1 192.168/16 "
               "203.0.113.7"
               "</TT> Example of a complete whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, regardless of the "
               "settings here.<BR/><BR/>");
    sendString(socket, "<b>Your IP address is: ");
    sendString(socket, workers_[index].clientAddress);
    sendString(socket, "</b><BR/>");
    sendString(socket, "</BODY></HTML>\r\n\r\n");
}

bool HttpServer::handleWebSocketHandshake(int index, HttpRequestState& state, std::string_view key) {
    char accept[64];
    if (!webSocketAccept(key.data(), key.size(), accept)) return false;
    // The compression line, when the client offers it, goes between the accept value and the end.
    char extension[160] = "";
    if (workers_[index].deflate->ready()) {
        const char* buffer = workers_[index].receiveBuffer.get();
        acceptDeflateOffer(std::string_view(buffer, static_cast<std::size_t>(state.received)), state.link, extension);
    }
    char reply[sizeof kUpgradeHead + 64 + sizeof extension + 4];
    const int length = std::snprintf(reply, sizeof reply, "%s%s\r\n%s\r\n", kUpgradeHead, accept, extension);
    if (sendAll(workers_[index].socket, reply, static_cast<std::size_t>(length)) < 0) {
        workers_[index].out->sendFailed = true;
    }
    state.upgraded = true;
    return true;
}

void HttpServer::serveConnection(int index) {
    WorkerSlot& slot = workers_[index];
    char* buffer = slot.receiveBuffer.get();
    SocketSource source(*this, slot);
    HttpRequestState state;
    receiveRequest(source, buffer, state);
    bool cutShort;
    {
        std::lock_guard lock(slot.mutex);
        cutShort = !state.headComplete && (source.timedOut || slot.reclaimed);
    }
    if (slot.denied) {
        sendAccessDeniedPage(index);
        endPlainReply(slot.socket);
        return;
    }
    if (cutShort) return;  // a head that did not arrive in time is not answered
    if (const char* refusal = headRefusalHere(buffer, state)) {
        sendString(slot.socket, refusal);
        endPlainReply(slot.socket);
        return;
    }
    if (!parseRequestLine(buffer, state)) return;
    const std::string_view key = examineRequest(buffer, state);
    if ((state.fakeWebSocket || !key.empty()) && state.foreignOrigin) {
        sendString(slot.socket, kForbidden);
        endPlainReply(slot.socket);
        return;
    }
    if (!key.empty()) handleWebSocketHandshake(index, state, key);
    state.frameMode = state.upgraded || state.fakeWebSocket;
    state.closing = false;
    if (!state.frameMode) {
        state.hasMessage = false;
        runRequestCycle(index, state);
        endPlainReply(slot.socket);
        return;
    }
    // A client that sends frames without waiting for an answer to its head has them read first.
    const int headEnd = headLength(buffer, state.received);
    if (headEnd < state.received) {
        const std::size_t early = static_cast<std::size_t>(state.received - headEnd);
        std::memcpy(slot.early.get(), buffer + headEnd, early);
        source.preload(slot.early.get(), early);
    }
    while (!state.closing) {
        readWebSocketFrame(source, buffer, state, slot.deflate.get());
        runRequestCycle(index, state);
        if (slot.out->sendFailed) state.closing = true;
    }
    // The close frame must not be lost to a reset from bytes the reader refused unread.
    endPlainReply(slot.socket);
}

void HttpServer::runRequestCycle(int index, HttpRequestState& state) {
    WorkerSlot& slot = workers_[index];
    if (stopRequested.load()) state.closing = true;
    if (state.frameMode && !state.hasMessage) return;
    applyInstancePrefix(state);
    if (state.instanceIndex != 0 || !paramTree || !model) return;  // one instance: any other gets no reply
    state.paramTree = paramTree;
    state.model = model;
    const int socket = slot.socket;
    setOption(socket, IPPROTO_TCP, TCP_CORK, 1);
    struct Uncork {
        int socket;
        ~Uncork() { setOption(socket, IPPROTO_TCP, TCP_CORK, 0); }
    } uncork{socket};
    slot.out->deflate = state.link.deflate ? slot.deflate.get() : nullptr;
    slot.out->windowBits = state.link.windowBits;
    RouteContext context{*this, index, socket, state, *slot.out, slot.receiveBuffer.get()};
    if (!router_->needsRouteLocks(state.path)) {
        router_->routeRequest(context);
        return;
    }
    // Server lock, then the settings lock; released in reverse.
    BoundedLockHold server(serverMutex_, options_.serverLockTimeout);
    std::optional<BoundedLockHold> settings;
    if (server.held()) settings.emplace(globalSettingsMutex(), options_.settingsLockTimeout);
    if (!settings || !settings->held()) {
        // Never routed unlocked.
        if (state.upgraded) {
            SocketSource(*this, slot).send(kServiceUnavailableFrame, sizeof kServiceUnavailableFrame);
        } else {
            sendString(socket, kServiceUnavailable);
            state.closing = true;
        }
        return;
    }
    router_->routeRequest(context);
}

}  // namespace web
