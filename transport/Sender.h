// SPDX-License-Identifier: GPL-3.0-or-later
// The sending half of the packet transport: a 256-slot datagram queue filled
// by the packet builder, a send thread that paces the queue under the rate
// limit, drops late redundancy datagrams, protects each datagram and hands it
// to every UDP destination, and a socket thread that turns destination
// commands into destinations and keeps resolving the hosts that did not
// resolve yet. Host names are looked up on threads of their own (see
// AddressLookup.h), so commands never wait for a name server.
//
// Threads: one producer (the encode thread) calls enqueuePacket; any thread
// may queue destination commands; the send and socket threads belong to the
// sender and are joined by its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <vector>

#include "core/CountingEvent.h"
#include "core/LogThrottle.h"
#include "platform/Mutex.h"
#include "transport/AddressLookup.h"
#include "transport/Packet.h"
#include "transport/StreamProtector.h"
#include "transport/UdpDestination.h"

class TessarelInstanceConfig;

namespace platform {
class MonotonicClock;
}

namespace Networking {

struct PacketSlot {
    uint8_t data[TRP::kSlotBytes];
    uint32_t size;        // valid bytes in data
    int32_t priority;     // TRP::Priority
    int64_t enqueueTime;  // ns of the sender's monotonic clock, when offered
};

// A request to the socket thread to add or remove one destination.
struct DestinationCommand {
    std::string host;
    std::string port;           // decimal text
    std::string interfaceName;  // empty: no binding
    bool qosRequest = true;     // not read for a remove
    int32_t destinationId = -1; // -1: consumed or cancelled
    bool remove = false;

    // Empties the three texts.
    void clear();
};

// What tests and the benchmark may replace.
struct SenderOptions {
    // Time of the queue and the limiter; null: the system's monotonic clock.
    const platform::MonotonicClock* clock = nullptr;
    // The send thread's pacing sleep in ms; empty: a real sleep that the
    // destructor cuts short.
    std::function<void(int64_t ms)> sleepMs;
    // The socket thread's pause after each add: short, so that a hundred
    // destinations are all sending within a second of start.
    std::chrono::milliseconds addPause{10};
    // Socket creation; empty: socket(2).
    SocketOpener openSocket;
    // Name resolution; empty: getaddrinfo(3).
    Resolver resolve;
    // How often a destination whose host did not resolve is tried again.
    std::chrono::milliseconds resolveRetry{10000};
    // How long a lookup may go unanswered before it counts as failed.
    std::chrono::milliseconds resolveLimit{10000};
};

// The queue as the drop test sees it: count slots from readIndex on, taken
// modulo kQueueSlots.
struct QueueSnapshot {
    const PacketSlot* ring;
    uint32_t readIndex;
    uint32_t count;
};

// How long the newest queued datagram may wait, in ms: the time the limit
// needs for m blocks of payload at the bit rate, times 1.5, plus 50.99 ms.
// Single precision in a fixed order, as receivers expect.
int32_t allowedDelayMs(int32_t sampleRate, int32_t bitRate, int32_t m, uint32_t rateLimit) noexcept;

// Whether the head of the queue is to be dropped: when the newest datagram's
// deadline (its enqueue time plus the allowed delay) comes before the whole
// queue has drained at the limit. Only asked for a priority-0 head.
bool headIsLate(const QueueSnapshot& queue, int64_t nowNs, uint32_t rateLimit, int32_t m, int32_t bitRate,
                int32_t sampleRate) noexcept;

class Sender : public PacketSink {
public:
    static constexpr uint32_t kQueueSlots = 256;

    // Starts the send and socket threads.
    explicit Sender(TessarelInstanceConfig* config, SenderOptions options = {});
    // Stops and joins both threads; what is still queued is not sent.
    ~Sender() override;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // The producer's call: copies the datagram into the queue, or refuses it
    // (with a log line) when 256 are queued or it is longer than 4095 bytes.
    void enqueuePacket(const uint8_t* data, uint32_t size, TRP::Priority priority) override;

    // Hands a command to the socket thread; never refuses. An add receives
    // the next destination id, which is returned; ids are never reused. A
    // remove carries the id to remove and returns it (a negative id is
    // ignored). Commands run in the order given. Safe from any thread.
    int32_t queueDestinationCommand(DestinationCommand command);

    uint32_t queuedCount() const noexcept { return queuedCount_.load(std::memory_order_acquire); }
    // Commands not yet taken by the socket thread. The socket thread asks it
    // between resolved inserts, so that a remove waits for no row of them;
    // tests ask it to know that the commands have run.
    size_t pendingCommandCount() const;
    // For tests: these two.
    // Ids of the current destinations, newest first.
    std::vector<int32_t> destinationIds() const;
    // Ids of the destinations whose host has not resolved yet, oldest first.
    std::vector<int32_t> unresolvedIds() const;
    // The destination of id, or null (none, or a host that has not resolved).
    std::shared_ptr<UdpDestination> findDestination(int32_t id) const;
    // Since a datagram last left whole for destination id, in ns; empty while
    // none has, or when id is no destination (a host that did not resolve).
    std::optional<int64_t> datagramAgeNs(int32_t id) const;
    // Since the queue last refused a datagram for want of room, in ns; empty
    // while it never has. Safe from any thread.
    std::optional<int64_t> queueRefusalAgeNs() const;
    // Since protection last dropped a datagram for want of a valid key, in ns;
    // empty while it never has. Safe from any thread.
    std::optional<int64_t> keylessDropAgeNs() const noexcept { return encryptor_.keylessDropAgeNs(); }

protected:
    // The time of the queue, the limiter and the log spacing.
    const platform::MonotonicClock& clock() const noexcept { return *clock_; }

    TessarelInstanceConfig* config_;

private:
    struct DestinationEntry {
        int32_t id;
        std::shared_ptr<UdpDestination> destination;
    };
    // Destinations of one send kind, sent to in one sendmmsg call per
    // datagram through the socket of the oldest of them.
    struct SocketBatch {
        int socket = -1;
        std::vector<UdpDestination*> members;  // newest first, as in the list
        std::vector<mmsghdr> messages;         // one per member, all on io
        iovec io{};
    };
    // A destination kept while its host does not resolve: looked up now
    // (lookup, given up on at deadline) or tried again at nextTry.
    struct UnresolvedEntry {
        DestinationCommand command;
        std::shared_ptr<UdpDestination> destination;
        std::chrono::steady_clock::time_point nextTry;
        std::shared_ptr<AddressLookup> lookup;
        std::chrono::steady_clock::time_point deadline;
        std::vector<std::shared_ptr<AddressLookup>> givenUp;  // its own, past their deadline and unanswered
    };
    // The rows' lookups on their threads at once, those they gave up on
    // included: one per row is enough for the hundred rows.
    static constexpr size_t kMaxLookups = 128;
    // Lookups of rows that are gone run on beside them, up to this many, and
    // hold up no row's lookup; only beyond it does a start wait for one of
    // them to end, which bounds the threads at kMaxLookups + kMaxGoneLookups.
    static constexpr size_t kMaxGoneLookups = 128;

    void runSendThread();
    void runSocketThread();
    // Send thread: takes the oldest datagram, protects it and sends it to
    // every destination. Returns its queued size (the limiter's measure),
    // also when protection refused it; 0 when the queue is empty.
    uint32_t sendNextPacket();
    void dropHead() noexcept;
    void pace(int64_t ms);
    // False when nothing was inserted: the port is not valid (the command is
    // dropped) or the host did not resolve (kept among the unresolved).
    bool addDestination(const DestinationCommand& command);
    // Socket, options and interface for a resolved destination, then inserts it.
    void insertDestination(const DestinationCommand& command, std::shared_ptr<UdpDestination> destination);
    // Inserts the destinations whose lookups answered, gives up on lookups
    // past their deadline and starts the lookups that are due. Returns early
    // when a command waits after an insert.
    void serviceLookups();
    // When serviceLookups has something to do next; empty: only a post wakes it.
    std::optional<std::chrono::steady_clock::time_point> nextLookupEvent() const;
    // The rows' own lookups; whether one more may start now.
    size_t rowLookups() const noexcept;
    bool mayStartLookup() const noexcept;
    // The socket thread's own view of unresolved_: it alone changes the list
    // (under the lock, for the other readers), so it reads without the lock,
    // and changes an entry's lookup and times, which no other thread reads.
    std::vector<UnresolvedEntry>& ownUnresolved() noexcept NO_THREAD_SAFETY_ANALYSIS { return unresolved_; }
    const std::vector<UnresolvedEntry>& ownUnresolved() const noexcept NO_THREAD_SAFETY_ANALYSIS {
        return unresolved_;
    }
    bool takeCommand(DestinationCommand& command);
    void eraseDestination(int32_t id);
    // The batches and the destinations sent to one by one, from the list.
    void planSends() REQUIRES(destinationMutex_);
    void sendBatch(SocketBatch& batch, const uint8_t* data, uint32_t length) REQUIRES(destinationMutex_);
    void pauseAfterAdd();
    void stopThread(std::thread& thread, const std::atomic<bool>& finished, const char* name);

    const platform::MonotonicClock* clock_;
    SenderOptions options_;

    std::unique_ptr<PacketSlot[]> packetRing_;
    // Owned by the send thread.
    uint32_t readIndex_ = 0;
    // Owned by the encode thread.
    uint32_t writeIndex_ = 0;
    std::atomic<uint32_t> queuedCount_{0};
    static constexpr int64_t kNeverRefused = INT64_MIN;
    std::atomic<int64_t> refusedAt_{kNeverRefused};  // clock_ time of the last refusal for want of room
    // Owned by the send thread.
    std::unique_ptr<PacketSlot> sendSlot_;  // its copy; one byte of room for the check byte

    mutable Mutex destinationMutex_;
    std::forward_list<DestinationEntry> destinations_ GUARDED_BY(destinationMutex_);  // newest first
    // How the send thread reaches them; rebuilt with every change of the list.
    std::vector<SocketBatch> batches_ GUARDED_BY(destinationMutex_);
    std::vector<UdpDestination*> singles_ GUARDED_BY(destinationMutex_);

    // Changed by the socket thread alone (see ownUnresolved).
    mutable Mutex unresolvedMutex_;
    std::vector<UnresolvedEntry> unresolved_ GUARDED_BY(unresolvedMutex_);
    // Owned by the socket thread.
    std::vector<std::shared_ptr<AddressLookup>> abandoned_;  // unanswered, of rows removed or resolved

    mutable Mutex commandMutex_;
    std::deque<DestinationCommand> commands_ GUARDED_BY(commandMutex_);
    int32_t nextDestinationId_ GUARDED_BY(commandMutex_) = 0;

    std::atomic<bool> running_{true};
    CountingEvent packetEvent_;   // one post per queued datagram
    // One post per queued command and per answered lookup; shared with the
    // lookups, which may outlive the sender.
    std::shared_ptr<CountingEvent> commandEvent_ = std::make_shared<CountingEvent>();
    // Owned by the send thread.
    int32_t droppedCount_ = 0;

    // Lines that can repeat per datagram.
    LogThrottle queueFull_;
    LogThrottle oversize_;
    LogThrottle lateDrops_;
    LogThrottle clockJumps_;

    // Wakes the socket thread's pause and the real pacing sleep, and tells
    // the destructor that a thread has finished; guards no member (the flags
    // are atomics).
    Mutex stopMutex_;
    ConditionVariable stopCondition_;
    std::atomic<bool> sendThreadFinished_{false};
    std::atomic<bool> socketThreadFinished_{false};

    StreamEncryptor encryptor_;
    std::thread sendThread_;
    std::thread socketThread_;
};

}  // namespace Networking
