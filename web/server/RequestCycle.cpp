// SPDX-License-Identifier: GPL-3.0-or-later
// The request cycle of one turn: the head and its WebSocket handshake, a
// whole frame unit, or a parked message; the wait for samples before the
// locks, the route under the server and settings locks, the reply after them.
#include "web/server/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "params/SettingsLock.h"
#include "web/content/FixedReplies.h"
#include "web/content/OldSamples.h"
#include "web/server/ServerSupport.h"
#include "web/server/WebSocketHandshake.h"

namespace web {

using namespace server_support;

namespace {

constexpr uint8_t kServiceUnavailableFrame[] = {0x82, 0x02, 0x01, 0xF7};
constexpr char kUpgradeHead[] =
    "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Accept: ";

}  // namespace

// A worker's way to its client. It reads nothing: the listener read the
// head and the frames.
class HttpServer::SocketSource final : public ByteSource {
public:
    explicit SocketSource(WorkerSlot& slot) : slot_(slot) {}

    long receive(uint8_t*, std::size_t) noexcept override { return 0; }

    // Control replies leave through the connection's output, never waiting on the client.
    void send(const uint8_t* data, std::size_t size) noexcept override {
        if (!sendOrKeep(*slot_.turnConnection(), data, size)) slot_.out->sendFailed = true;
    }

private:
    WorkerSlot& slot_;
};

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
    const SendDeadline until = Clock::now() + options_.replyTimeout;
    if (sendAll(workers_[index].turnSocket(), reply, static_cast<std::size_t>(length), until) < 0) {
        workers_[index].out->sendFailed = true;
    }
    state.upgraded = true;
    return true;
}

// One turn: a head, one whole unit of frames, or a parked message.
void HttpServer::serveTurn(int index) {
    WorkerSlot& slot = workers_[index];
    Connection& connection = *slot.turnConnection();
    HttpRequestState& state = connection.state;
    switch (connection.turn) {
        case Turn::Resume: return resumeParked(index, connection);
        case Turn::Head: return serveHead(index, connection);
        case Turn::Frame: break;
    }
    SocketSource source(slot);
    takeFrameUnit(connection.reader, source, slot.receiveBuffer.get(), state, slot.deflate.get());
    connection.reader.next();
    runRequestCycle(index, state, SampleWaiting::Park);
    if (slot.out->sendFailed) state.closing = true;
}

// Keeps the message in the connection and gives the worker back; false when
// it cannot be kept (then the turn waits where it is).
bool HttpServer::park(int index, HttpRequestState& state, const SampleWait& wait) {
    WorkerSlot& slot = workers_[index];
    Connection& c = *slot.turnConnection();
    const char* buffer = slot.receiveBuffer.get();
    const std::ptrdiff_t pathAt = state.path - buffer;
    if (pathAt < 0 || pathAt >= static_cast<std::ptrdiff_t>(kReceiveBufferSize)) return false;
    const std::size_t size = static_cast<std::size_t>(pathAt) + std::strlen(state.path) + 1;
    c.parkedMessage.reset(new (std::nothrow) char[kReceiveBufferSize]);
    if (!c.parkedMessage) return false;
    std::memcpy(c.parkedMessage.get(), buffer, size);
    c.parkedSize = static_cast<int>(size);
    c.parkedPath = static_cast<int>(pathAt);
    c.wait = wait;
    c.waitSeen = wait.ring->seenBlocks(wait.client);
    c.waitUntil = Clock::now() + milliseconds(OldSamples::kClientWaitMs);
    return true;
}

void HttpServer::resumeParked(int index, Connection& connection) {
    WorkerSlot& slot = workers_[index];
    HttpRequestState& state = connection.state;
    char* buffer = slot.receiveBuffer.get();
    std::memcpy(buffer, connection.parkedMessage.get(), static_cast<std::size_t>(connection.parkedSize));
    state.path = buffer + connection.parkedPath;
    connection.parkedMessage.reset();
    connection.wait.ring->endClientWait(connection.wait.client);
    runRequestCycle(index, state, SampleWaiting::Over);
    if (!state.frameMode || slot.out->sendFailed) state.closing = true;
}

void HttpServer::serveHead(int index, Connection& connection) {
    WorkerSlot& slot = workers_[index];
    char* buffer = slot.receiveBuffer.get();
    HttpRequestState& state = connection.state;
    // The head as the listener read it.
    state.received = connection.received;
    std::memcpy(buffer, connection.head.get(), static_cast<std::size_t>(state.received));
    buffer[state.received] = '\0';
    state.headComplete = headEndFound(buffer, 0, state.received);
    state.closing = true;  // unless it turns out to be a WebSocket
    // A refusal of HEAD is its head alone.
    const bool headOnly = isHeadRequest(buffer);
    const auto refuse = [&](const char* refusal, std::size_t length) {
        if (headOnly) length = replyHeadLength(refusal, length);
        sendAll(slot.turnSocket(), refusal, length, Clock::now() + options_.replyTimeout);
    };
    char reason[kReasonSize];
    if (const char* refusal = machineNames_.refusal(buffer, state)) {
        if (isMisdirectedReply(refusal)) {
            misdirectedReason(buffer, state, reason);
            noteRefusal(hostRefusals_, "Request", reason);
        }
        return refuse(refusal, std::strlen(refusal));
    }
    if (!parseRequestLine(buffer, state)) return;
    const WebSocketUpgrade upgrade = examineRequest(buffer, state);
    if (state.foreignOrigin) {
        // Refused here with what did not match, so the page can say why; the routes refuse the same again.
        const bool socket = state.fakeWebSocket || upgrade.asked();
        HttpRequestState routed = state;
        applyInstancePrefix(routed);
        if (socket || router_->needsRouteLocks(routed.path)) {
            foreignReason(buffer, state, reason);
            noteRefusal(originRefusals_, socket ? "WebSocket" : "Request", reason);
            char reply[sizeof kForbiddenReply + kReasonSize + 2];
            const int n = std::snprintf(reply, sizeof reply, "%s %s.", kForbiddenReply, reason);
            return refuse(reply, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof reply - 1));
        }
    }
    if (upgrade.asked() && upgrade.verdict != WebSocketUpgrade::Verdict::Upgrade) {
        // Asked for and not valid: refused, and nothing is routed.
        char refusal[256];
        return refuse(refusal, upgradeRefusal(upgrade, refusal));
    }
    if (upgrade.asked()) handleWebSocketHandshake(index, state, upgrade.key);
    state.frameMode = state.upgraded || state.fakeWebSocket;
    state.closing = false;
    if (!state.frameMode) {
        state.hasMessage = false;
        if (!runRequestCycle(index, state, SampleWaiting::Park)) return;
        state.closing = true;
        return;
    }
    // The listener reads the frames from here on, those that came with the head first.
    // A compressed message is gathered as it came, within its own bound.
    connection.message.reset(
        new (std::nothrow) uint8_t[state.link.deflate ? MessageDeflate::kInputSize : kReceiveBufferSize]);
    if (!connection.message || slot.out->sendFailed) {
        state.closing = true;
        return;
    }
    uint8_t* store = connection.message.get();
    connection.reader.begin(store, kMessageLimit, state.link.deflate ? store : nullptr, MessageDeflate::kInputSize,
                            state.fakeWebSocket);
    connection.inputAt = headLength(buffer, state.received);
}

// False when the turn parked its message until its samples come.
bool HttpServer::runRequestCycle(int index, HttpRequestState& state, SampleWaiting waiting) {
    WorkerSlot& slot = workers_[index];
    if (stopRequested.load()) state.closing = true;
    if (state.frameMode && !state.hasMessage) return true;
    applyInstancePrefix(state);
    if (state.instanceIndex != 0 || !paramTree || !model) return true;  // one instance: any other gets no reply
    state.paramTree = paramTree;
    state.model = model;
    const int socket = slot.turnSocket();
    setOption(socket, IPPROTO_TCP, TCP_CORK, 1);
    struct Uncork {
        int socket;
        ~Uncork() { setOption(socket, IPPROTO_TCP, TCP_CORK, 0); }
    } uncork{socket};
    slot.out->deflate = state.link.deflate ? slot.deflate.get() : nullptr;
    slot.out->windowBits = state.link.windowBits;
    if (!router_->needsRouteLocks(state.path)) {
        // No lock is held: the reply goes out as it is made, within its time.
        Reply reply = Reply::streamed(socket, *slot.out, state.upgraded, Clock::now() + options_.replyTimeout);
        if (state.headOnly && !state.frameMode) reply.dropBody();
        RouteContext context{*this, index, state, reply, slot.receiveBuffer.get()};
        router_->routeRequest(context);
        return true;
    }
    slot.reply.clear();
    Reply reply = Reply::gathered(slot.reply, *slot.out, state.upgraded);
    if (state.headOnly && !state.frameMode) reply.dropBody();
    RouteContext context{*this, index, state, reply, slot.receiveBuffer.get()};
    // What the route waits for (fresh samples) is waited for before the locks, parked without a worker.
    context.samplesAwaited = waiting == SampleWaiting::Over;
    if (!context.samplesAwaited) {
        if (const SampleWait wait = router_->sampleWait(context); wait.ring) {
            if (wait.ring->blockSince(wait.ring->seenBlocks(wait.client))) {
                wait.ring->endClientWait(wait.client);
            } else if (!stopRequested.load() && park(index, state, wait)) {
                return false;
            } else {
                wait.ring->waitForClientChange(wait.client);
            }
            context.samplesAwaited = true;
        }
    }
    {
        // Never routed unlocked.
        const auto refuse = [&] {
            if (state.upgraded) {
                SocketSource(slot).send(kServiceUnavailableFrame, sizeof kServiceUnavailableFrame);
            } else {
                const SendDeadline until = Clock::now() + options_.replyTimeout;
                const std::size_t length = sizeof kServiceUnavailable - 1;
                sendAll(socket, kServiceUnavailable,
                        state.headOnly ? replyHeadLength(kServiceUnavailable, length) : length, until);
                state.closing = true;
            }
            return true;
        };
        // Server lock, then the settings lock; released in reverse.
        if (!serverLock_.lockWithin(options_.serverLockTimeout)) return refuse();
        ServerLockHold server(serverLock_, std::adopt_lock);
        if (!settingsLock().lockWithin(options_.settingsLockTimeout)) return refuse();
        BoundedLockHold settings(settingsLock(), std::adopt_lock);
        // The router runs the routes that needsRouteLocks names, which require both locks.
        router_->routeLockedRequest(context);
        settleWebPort();
    }
    // Sent with the locks let go, so a slow reader delays only itself.
    if (!reply.sendGathered(socket, Clock::now() + options_.replyTimeout)) slot.out->sendFailed = true;
    return true;
}

}  // namespace web
