// SPDX-License-Identifier: GPL-3.0-or-later
// What a request worker hands each turn to: the routes of the web interface.
#pragma once

#include <type_traits>
#include <utility>

#include "params/SettingsLock.h"
#include "web/server/ServerLock.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/RequestIntake.h"

class OldSamples;
namespace TessarelLogger {
class Logger;
}

namespace web {

// The server's request workers; a turn's context names its worker by index.
inline constexpr int kRequestWorkers = 10;

// What a turn waits for before it takes the route locks: a block of samples
// written since the client's last wait, for at most OldSamples::kClientWaitMs.
struct SampleWait {
    OldSamples* ring = nullptr;  // null: nothing to wait for
    int client = 0;
};

class HttpServer;
class WebInterfaceState;

// One turn of one connection, as the router sees it.
struct RouteContext {
    HttpServer& server;
    int worker;
    HttpRequestState& state;  // path, instance row, mode flags
    Reply& reply;             // what the route answers goes here, never to the socket
    char* receiveBuffer;      // kReceiveBufferSize bytes; the path lies inside
    bool samplesAwaited = false;  // the wait for fresh samples is over
    // The web interface's state, set by the router that owns it before its routes run.
    WebInterfaceState* webState = nullptr;
};

// A function object called only under the server lock and the settings lock
// (the route locks): the lock checks see the requirement at every call.
template <typename Signature>
class RouteLocked;

template <typename Result, typename... Args>
class RouteLocked<Result(Args...)> : private SettingsLocked<Result(Args...)> {
    using Settings = SettingsLocked<Result(Args...)>;

public:
    RouteLocked() = default;
    template <typename Function>
        requires(!std::is_same_v<std::decay_t<Function>, RouteLocked>)
    RouteLocked(Function function)
        : Settings(typename Settings::Checked{}, Settings::template stored<Held>(std::move(function))) {}
    using Settings::operator bool;
    Result operator()(Args... args) const REQUIRES(serverLock, settingsLock()) {
        return Settings::operator()(std::forward<Args>(args)...);
    }

private:
    // The stored function's call, analysed with both route locks held: a
    // function that needs a third lock is refused here.
    template <typename Function>
    struct Held {
        Function function;
        Result operator()(Args... args) REQUIRES(serverLock, settingsLock()) {
            return function(std::forward<Args>(args)...);
        }
    };
};

class HttpRouter {
public:
    virtual ~HttpRouter() = default;
    // At the server's start, before any of its threads runs.
    virtual void start(TessarelLogger::Logger*) {}
    // Whether the turn for this path runs under the server lock and the settings lock.
    virtual bool needsRouteLocks(const char* path) const = 0;
    // Asked before a turn that needs the route locks, without them: what the
    // turn waits for, which the server waits for holding neither a lock nor a worker.
    virtual SampleWait sampleWait(RouteContext&) { return {}; }
    // Writes the answer into the context's reply, for a path that
    // needsRouteLocks does not name; no lock is held.
    virtual void routeRequest(RouteContext& context) = 0;
    // The same for a path that needsRouteLocks names, under the route locks,
    // which the request cycle takes. A router whose routes need nothing of
    // the locks' state may leave it to routeRequest.
    virtual void routeLockedRequest(RouteContext& context) REQUIRES(serverLock, settingsLock()) {
        routeRequest(context);
    }
};

}  // namespace web
