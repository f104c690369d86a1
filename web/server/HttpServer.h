// SPDX-License-Identifier: GPL-3.0-or-later
// The web server: a listener thread with the IPv4 allow-list that reads every
// byte of every connection (ServerLoop.cpp), ten request workers that each
// serve one whole head or frame unit at a time (WorkerPool.cpp), and the
// request cycle under the server lock (RequestCycle.cpp). What a request does,
// and the web interface's state, are the router's.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/WebServerSeam.h"
#include "core/AlignedNew.h"
#include "core/BoundedLock.h"
#include "core/LogThrottle.h"
#include "params/SettingsLock.h"
#include "platform/Mutex.h"
#include "web/server/AutoSave.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/HttpRouter.h"
#include "web/server/IpWhitelist.h"
#include "web/server/MessageDeflate.h"
#include "web/server/RequestIntake.h"
#include "web/server/ServerLock.h"

class ModelCommon;
class ParamTree;
class TessarelInstanceConfig;

namespace web {

// Time limits of the server; tests shorten them.
struct ServerOptions {
    std::chrono::milliseconds headTimeout{10000};    // from accept to the end of the head
    std::chrono::milliseconds frameTimeout{10000};   // from a frame's first byte to its last
    std::chrono::milliseconds idleTimeout{60000};    // frame-mode silence before the close frame
    std::chrono::milliseconds sendTimeout{10000};    // one blocked send
    std::chrono::milliseconds replyTimeout{10000};   // a whole reply, after which the connection closes
    std::chrono::milliseconds serverLockTimeout{2000};
    std::chrono::milliseconds settingsLockTimeout{7500};
    std::chrono::milliseconds listenRetry{3000};     // between failed listen attempts
    std::chrono::milliseconds autoSaveInterval{30000};  // rest after the last web change before the save
    std::chrono::milliseconds autoSaveLimit{120000};    // from the first unsaved web change to its save
    SettingsSaver saveSettings;                      // empty: saveInstanceSettings
    // For tests: start with port 0 lets the kernel choose a free port, which
    // boundPort() then reports (without it, port 0 means nothing listens).
    bool anyFreePort = false;
};

class HttpServer final : public WebServerSeam, public AlignedNew<HttpServer> {
public:
    static constexpr int kWorkers = kRequestWorkers;
    // Connections the listener keeps (waiting for a head or between messages),
    // and how many of them one client address may hold.
    static constexpr int kConnectionPlaces = 256;
    static constexpr int kPlacesPerAddress = 32;
    // Refused clients, answered at accept, hold places together only while their input drains.
    static constexpr int kRefusedPlaces = 16;
    // Ports that moves left, each polled until it has let go; more moves than this
    // within that time end the oldest's at once.
    static constexpr int kRetiringPorts = 4;

    explicit HttpServer(std::shared_ptr<HttpRouter> router = nullptr, ServerOptions options = {});
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool start(Application& application, int port, const char* allowed) override;
    bool unsavedChanges() const override { return settingsDirty.load() != 0; }
    void stop() override;

    // After every settings change made through the web: sets the flag, then
    // wakes the autosave, so that its wait starts again. Only row 0 exists.
    void markSettingsChanged(int instanceIndex);
    // At the end of a request that changed settings, its locks still held: the
    // listener takes the web port as the request left it.
    void settleWebPort() REQUIRES(settingsLock());

    // The port the listener bound, 0 when none.
    int boundPort() const noexcept { return boundPort_.load(); }

    std::atomic<uint8_t> stopRequested{0};
    std::atomic<uint8_t> settingsDirty{0};
    std::atomic<uint8_t> webReady{0};

    // Instance row 0.
    ParamTree* paramTree = nullptr;
    ModelCommon* model = nullptr;

    ServerLock& serverLock() noexcept { return serverLock_; }
    const ServerOptions& options() const noexcept { return options_; }

private:
    // What a connection is doing. The listener alone reads and writes it;
    // a worker says what comes after its turn in `after`.
    enum class Phase : uint8_t {
        Free,     // no connection
        Head,     // the listener reads the head
        Frames,   // upgraded: the listener reads frames until a whole unit is in
        Parked,   // a message waits for its client's samples
        Ready,    // a whole head or unit waits for a worker
        Worker,   // a worker serves one turn
        Closing,  // writing shut: the listener reads and drops the input until the client ends or a limit, then closes
    };
    // What a worker's turn serves.
    enum class Turn : uint8_t { Head, Frame, Resume };

    // One client connection. The listener owns it while `inWorker` is clear;
    // a worker owns it for one turn (a head, or one unit) and gives it back.
    struct Connection {
        // Owned by the listener thread.
        Phase phase = Phase::Free;
        bool allowed = false;
        uint32_t address = 0;        // host order
        std::chrono::steady_clock::time_point accepted;   // a full table frees the oldest of an address first
        bool spoken = false;         // a WebSocket that sent a message or ping since its handshake
        std::chrono::steady_clock::time_point deadline;   // of the phase it is in
        std::chrono::steady_clock::time_point unitStart;  // the first byte of the frame being read
        std::size_t drained = 0;     // input taken while closing
        // Handed over with the connection.
        std::atomic<uint8_t> inWorker{0};
        Turn turn = Turn::Head;
        Phase after = Phase::Closing;  // set by the worker's hand-back
        int socket = -1;
        std::chrono::steady_clock::time_point lastTurn;  // the end of its last turn
        // The bytes the listener read: the head, then frames that wait for the reader.
        int received = 0;
        int inputAt = 0;               // where the reader goes on in `head`
        std::unique_ptr<char[]> head;
        FrameReader reader;            // the frames' reader, where it stopped
        std::unique_ptr<uint8_t[]> message;  // where the reader gathers a message
        HttpRequestState state;        // what its later turns keep: upgraded, test mode ...
        // A message parked until its client's samples come.
        std::unique_ptr<char[]> parkedMessage;
        // Control replies the socket did not take at once, sent as it takes them; since when they wait.
        std::vector<uint8_t> unsent;
        std::chrono::steady_clock::time_point unsentSince;
        SampleWait wait;
        uint32_t waitSeen = 0;
        std::chrono::steady_clock::time_point waitUntil;
        int parkedSize = 0;
        int parkedPath = 0;
    };

    // How a turn meets its wait for samples.
    enum class SampleWaiting { Park, Over };

    struct WorkerSlot {
        // Guards socket, woken and connection: the listener's hand-over and the
        // worker's hand-back write them under it, and stop reads socket under it
        // to shut the socket down without meeting its close.
        Mutex mutex;
        ConditionVariable wake;
        bool woken GUARDED_BY(mutex) = false;
        std::atomic<uint8_t> busy{0};
        int socket GUARDED_BY(mutex) = -1;
        Connection* connection GUARDED_BY(mutex) = nullptr;
        // The worker's own reads in its turn, between the hand-over and the
        // hand-back: nobody writes them meanwhile, so it reads without the mutex.
        int turnSocket() const NO_THREAD_SAFETY_ANALYSIS { return socket; }
        Connection* turnConnection() const NO_THREAD_SAFETY_ANALYSIS { return connection; }
        // Owned by the slot's worker thread.
        std::unique_ptr<char[]> receiveBuffer;
        std::unique_ptr<OutputBuffer> out;
        std::unique_ptr<MessageDeflate> deflate;  // this worker's permessage-deflate streams
        std::vector<uint8_t> reply;  // made under the locks, sent after them
    };

    class SocketSource;

    // Counts by client address, made afresh where they are needed.
    struct AddressTally {
        uint32_t address[kConnectionPlaces];
        int count[kConnectionPlaces];
        int size = 0;
        // The address's count, a new one at 0.
        int& operator[](uint32_t a) noexcept {
            for (int i = 0; i < size; ++i) {
                if (address[i] == a) return count[i];
            }
            address[size] = a;
            count[size] = 0;
            return count[size++];
        }
    };

    // The descriptors one pass of the listener polls, with the connection of
    // each (none for the wake and the listening sockets); the listener's alone.
    struct PollSet {
        pollfd fds[kConnectionPlaces + 2 + kRetiringPorts];
        Connection* polled[kConnectionPlaces + 2 + kRetiringPorts];
        int count = 0;
        int listenAt = 0;
        int retiringAt[kRetiringPorts];  // the ports moves left, while they let go (-1: none)
        std::chrono::steady_clock::time_point until;  // the poll's end: the nearest deadline
        bool waiting = false;                          // a whole head or unit waits for a worker
        void add(Connection* c, int socket, short events) noexcept {
            polled[count] = c;
            fds[count++] = {socket, events, 0};
        }
    };

    void runHttpListener();
    bool listenOnce();
    // The listener's loop and its steps, in the order of one pass.
    void serveListenSocket();
    void takeBack(Connection& connection, std::chrono::steady_clock::time_point now);
    bool sendOutput(Connection& connection, std::chrono::steady_clock::time_point now, PollSet& set);
    void wakeParked(Connection& connection, std::chrono::steady_clock::time_point now, PollSet& set);
    void watchDeadline(Connection& connection, std::chrono::steady_clock::time_point now, PollSet& set);
    int waitForEvents(PollSet& set);
    void readPolled(PollSet& set);
    void handOverReady();
    void acceptNewcomers(int listening);
    bool acceptConnection(int listening);
    void readHead(Connection& connection);
    void headRead(Connection& connection);
    void readFrames(Connection& connection, bool readable);
    void drainClosing(Connection& connection);
    void expire(Connection& connection);
    void makeReady(Connection& connection, Turn turn);
    static bool sendOrKeep(Connection& connection, const uint8_t* data, std::size_t size);
    bool flushOutput(Connection& connection);
    Connection* freePlaceFor(uint32_t address, std::chrono::steady_clock::time_point now);
    int tallyWorkers();
    bool servable();
    void sendAccessDeniedPage(int socket, uint32_t address);
    void closeConnection(Connection& connection);
    void handOver(Connection& connection, int worker);
    void refreshWhitelist();
    void logWhitelistWarnings();
    void closeListenTable();
    void noteFirstAttempt(bool listening);
    void nowListening();
    void wakeListener();
    std::optional<int> portParamValue() const;
    bool portMoved();
    void moveListener();
    struct Retiring;
    void retire(int socket, int port);
    void stepRetiring();
    void finishRetiring(Retiring& retiring);

    void httpWorkerThread(int index);
    void runHttpWorker(int index);
    void serveTurn(int index);
    void serveHead(int index, Connection& connection);
    bool runRequestCycle(int index, HttpRequestState& state, SampleWaiting waiting);
    bool park(int index, HttpRequestState& state, const SampleWait& wait);
    void resumeParked(int index, Connection& connection);
    bool handleWebSocketHandshake(int index, HttpRequestState& state, std::string_view key);
    void giveBack(int index);

    void warn(const std::string& text);
    // Refusals of one kind, logged at most once a minute with the count of those left out.
    void noteRefusal(LogThrottle& note, const char* what, const char* reason);
    LogThrottle originRefusals_{LogThrottle::kMinuteNs};
    LogThrottle hostRefusals_{LogThrottle::kMinuteNs};
    // The names a Host may give, read by a thread of their own.
    MachineNames machineNames_{"/etc/hosts", [this](const std::string& line) { warn(line); }};
    std::thread namesThread_;

    std::shared_ptr<HttpRouter> router_;
    ServerOptions options_;
    TessarelInstanceConfig* config_ = nullptr;
    int port_ = 0;
    std::atomic<int> boundPort_{0};
    bool started_ = false;
    bool stopped_ = false;
    int wakeFd_ = -1;

    // Owned by the listener thread.
    int listenSocket_ = -1;
    Connection connections_[kConnectionPlaces];
    int nextPlace_ = 0;  // where the next hand-over scan begins, so every ready connection gets its turn
    AddressTally tally_;
    std::chrono::steady_clock::time_point acceptRestUntil_{};  // the listening socket rests till then: no place
    IpWhitelist whitelist_;
    bool listenFailureLogged_ = false;  // for the port it tries now
    bool listenWarningListed_ = false;  // the message list holds a listen failure
    // The web port the listener follows: the port a request left when it ended
    // (settledPort_, -1 before any), with portCheck_ set; a new one moves it there.
    int portFollowed_ = -1;
    std::atomic<int> settledPort_{-1};
    std::atomic<uint8_t> portCheck_{0};
    std::atomic<uint8_t> settingsWritten_{0};  // by the request under way
    bool listensNowhere_ = false;
    bool movePending_ = false;  // the old port serves until the new one listens
    std::chrono::steady_clock::time_point moveAttemptAt_{};
    // The socket of a port a move left, until it closes: it serves on, then
    // drains (takes no newcomer, accepts what its clients sent before).
    struct Retiring {
        int socket = -1;
        int port = 0;
        bool draining = false;
        std::chrono::steady_clock::time_point until{};  // of its step
    };
    Retiring retiring_[kRetiringPorts];

    Mutex startMutex_;
    ConditionVariable startDone_;
    bool firstAttemptDone_ GUARDED_BY(startMutex_) = false;
    bool listening_ GUARDED_BY(startMutex_) = false;

    // Orders a worker's hand-back against the listener letting go of its table.
    Mutex handBackMutex_;
    bool listenerWatching_ GUARDED_BY(handBackMutex_) = false;
    ServerLock serverLock_;
    WorkerSlot workers_[kWorkers];
    AutoSaveEvent autoSaveEvent_;
    std::thread autoSaveThread_;
    std::thread listener_;
    std::thread workerThreads_[kWorkers];
};

}  // namespace web
