// SPDX-License-Identifier: GPL-3.0-or-later
// The server's life: start, the threads it runs, stop.
#include "web/server/HttpServer.h"
#include "web/server/ProgramRouter.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "app/ExceptionReports.h"
#include "app/ModelCommon.h"
#include "core/InstanceConfig.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "core/Threads.h"
#include "params/Param.h"
#include "web/server/ServerSupport.h"

namespace web {

using namespace server_support;

// Brings the web server up and takes it down, once per object, and carries word of settings
// changes to the listener. start readies the allow-list, the wake descriptor and the worker slots
// before it launches the threads that use them, then waits for the listener's first attempt,
// reported through noteFirstAttempt. stop raises stopRequested, wakes or unblocks the threads and
// joins them before it closes what they share. In between, a settings write goes through
// markSettingsChanged and, at the request's end, settleWebPort, which wakes the listener only for
// a port that differs.
HttpServer::HttpServer(std::shared_ptr<HttpRouter> router, ServerOptions options)
    : router_(router ? std::move(router) : makeProgramRouter()), options_(options) {
    for (WorkerSlot& slot : workers_) {
        slot.receiveBuffer.reset(new char[kReceiveBufferSize]);
        slot.out = std::make_unique<OutputBuffer>();
        slot.deflate = std::make_unique<MessageDeflate>();
    }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::warn(const std::string& text) {
    if (config_) config_->logger().log(TessarelLogger::LevelWarning, "{}", text);
}

void HttpServer::noteRefusal(LogThrottle& note, const char* what, const char* reason) {
    uint64_t more = 0;
    if (!note.take(platform::MonotonicClock::system().nowNs(), more)) return;
    warn(LogThrottle::withCount(std::string(what) + " refused: " + reason, more, "like it in the last minute"));
}

// Only the first call does anything: started_ stays set after stop, so a stopped server does not
// start again. False also stands for a listener thread that could not start or a first attempt
// that failed; other threads may be running then, and stop still has to end them.
bool HttpServer::start(Application& application, int port, const char* allowed) {
    if (started_) return false;
    started_ = true;
    paramTree = application.paramTree;
    model = static_cast<ModelCommon*>(application.model);
    config_ = model ? model->config.get() : nullptr;
    router_->start(config_ ? &config_->logger() : nullptr);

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
    // The port setting as it stands is the baseline for settleWebPort: with 8080 here, a request
    // that leaves 8080 moves nothing. Without a value, -1 differs from every real port.
    portFollowed_ = portParamValue().value_or(-1);
    settledPort_.store(portFollowed_);
    // Non-blocking, so a wake-up never holds up the thread that sends it.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (WorkerSlot& slot : workers_) {
        MutexLock lock(slot.mutex);
        slot.busy.store(0);
        slot.socket = -1;
        slot.connection = nullptr;
        slot.woken = false;
    }
    // A thread that cannot start leaves its service absent; start goes on.
    auto startThread = [this](const char* name, std::function<void()> body) -> std::thread {
        try {
            if (!config_) return std::thread(std::move(body));
            return startInstanceThread(*config_, name, ThreadPriority::Lowest, std::move(body));
        } catch (const std::exception& e) {
            warn(std::string("Cannot start the thread ") + name + ": " + e.what());
            // An empty thread is not joinable, which is how start finds out below that the
            // listener is absent.
            return std::thread();
        }
    };
    for (int i = 0; i < kWorkers; ++i) {
        workerThreads_[i] = startThread("HTTP Worker", [this, i] { httpWorkerThread(i); });
    }
    autoSaveThread_ = startThread("HTTP AutoSave", [this] {
        runServiceBody("HTTP AutoSave", [this] {
            runAutoSave({stopRequested, settingsDirty, autoSaveEvent_, paramTree, model, options_.autoSaveInterval,
                         options_.settingsLockTimeout, options_.saveSettings, options_.autoSaveLimit});
        });
    });
    // Read once on this thread, so a first reading is done before the listener starts.
    machineNames_.refresh();
    namesThread_ = startThread("HTTP Names", [this] {
        runServiceBody("HTTP Names", [this] { machineNames_.watch(std::chrono::seconds(1)); });
    });
    listener_ = startThread("HTTP Server", [this] { runServiceBody("HTTP Server", [this] { runHttpListener(); }); });
    webReady.store(1);
    // Without the thread there is no first attempt to wait for, and the wait below would not end.
    if (!listener_.joinable()) return false;
    MutexLock lock(startMutex_);
    while (!firstAttemptDone_) startDone_.wait(lock);
    return listening_;
}

void HttpServer::stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    // Set before any wake-up, so that a thread woken by one finds it.
    stopRequested.store(1);
    wakeListener();
    for (WorkerSlot& slot : workers_) {
        MutexLock lock(slot.mutex);
        // Shutting down ends a blocked send or read but keeps the descriptor open for the worker
        // that still uses it. The slot's mutex keeps the number from being closed and reused in
        // the meantime.
        if (slot.socket >= 0) ::shutdown(slot.socket, SHUT_RDWR);
        slot.wake.notifyAll();
    }
    auto join = [this](std::thread& thread) {
        if (config_) {
            joinThread(thread, config_->logger());
        } else if (thread.joinable()) {
            thread.join();
        }
    };
    join(listener_);
    machineNames_.stopWatching();
    join(namesThread_);
    // A save in progress ends first; the loop then sees the stop and writes nothing more.
    autoSaveEvent_.signal();
    join(autoSaveThread_);
    for (std::thread& thread : workerThreads_) join(thread);
    // What a worker gave back after the listener ended.
    for (Connection& connection : connections_) closeConnection(connection);
    // Closed after the joins, because a worker ending its request can still write to it through
    // settleWebPort.
    closeSocket(wakeFd_);
}

void HttpServer::markSettingsChanged(int instanceIndex) {
    if (instanceIndex != 0) return;
    settingsDirty.store(1);
    autoSaveEvent_.signal();
    // The change may be the web port's: the listener looks once the request has ended.
    settingsWritten_.store(1);
}

void HttpServer::settleWebPort() {
    if (settingsWritten_.exchange(0) == 0) return;
    // Read as the request leaves it: a port it wrote on the way (0 among them) is none to move to.
    const std::optional<int> port = portParamValue();
    // The exchange stores the new port and yields the one before: from 8080 to 9090 goes on, a
    // second 9090 returns. An absent port leaves the settled one untouched.
    if (!port || settledPort_.exchange(*port) == *port) return;
    portCheck_.store(1);
    wakeListener();
}

void HttpServer::wakeListener() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // The write adds 1 to the eventfd's counter, so several wake-ups before the listener reads
    // merge into one. It can only be refused for a full counter, which is readable anyway, so the
    // result is ignored.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void HttpServer::noteFirstAttempt(bool listening) {
    {
        MutexLock lock(startMutex_);
        // Only the first report counts; later attempts do not change what start returns.
        if (firstAttemptDone_) return;
        firstAttemptDone_ = true;
        listening_ = listening;
    }
    startDone_.notifyAll();
}

}  // namespace web
