// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/Sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/InstanceConfig.h"
#include "core/LogLimited.h"
#include "core/Threads.h"
#include "platform/Clock.h"

namespace Networking {

namespace {

// This bounds the wait before a warning is logged, not the stop itself: the join that follows has
// no time limit. Each of the two threads gets its own two seconds.
constexpr auto kStopWait = std::chrono::milliseconds(2000);
// Shared by the log line and the status ring entry, so both carry the same text and take the same
// single argument.
constexpr const char* kQueueFullText = "Could not put packet of {} bytes in buffer - rate limiter buffer full!";

// An address needs no name server: it is taken on the socket thread.
bool isAddressLiteral(const std::string& host) noexcept {
    // Sized for the 16 bytes of an IPv6 address, which also covers the 4 bytes of IPv4. The parsed
    // bytes are thrown away; what counts is the return value 1. inet_pton takes no scope suffix,
    // so "fe80::1%eth0" counts as a name here.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

// The id and the remove flag stay as they are, so a remove can shed its texts and still be carried
// out.
void DestinationCommand::clear() {
    host.clear();
    port.clear();
    interfaceName.clear();
}

// Worked example: sampleRate 48000, bitRate 128, m 10 and rateLimit 32000 give a = 0.0425 and b =
// 128000, so c goes 1280000, 54400, then 0.2125 after the division by 256000, 318.75 after the
// factor 1500, and 369.74 at the end, returned as 369. Regrouping the steps can change the
// rounding and with it the whole millisecond.
int32_t allowedDelayMs(int32_t sampleRate, int32_t bitRate, int32_t m, uint32_t rateLimit) noexcept {
    const float a = 2040.0f / float(sampleRate);
    const float b = float(bitRate) * 1000.0f;
    float c = float(m) * b;
    c = c * a;
    const float e = float(rateLimit) * 8.0f;
    c = c / e;
    c = c * 1500.0f;
    c = c + 50.99f;
    // A rate, limit or sample rate that makes no sense must not make the
    // conversion undefined: out of range means "never late" or "always late".
    if (std::isnan(c)) return 50;
    // 2147483520 is the largest float below 2^31, as floats of this size lie 128 apart. Infinity
    // from a zero divisor ends here too. NaN has to be caught first, because it fails both
    // comparisons and would reach the cast.
    if (c >= 2147483520.0f) return INT32_MAX;
    if (c <= -2147483520.0f) return INT32_MIN;
    return int32_t(c);
}

// Example at 32000 bytes per second with 369 ms allowed and a tail queued just now: 100 datagrams
// of 1000 bytes need 3125 ms to drain, so the head is late; 10 of them need 312.5 ms, so it is
// not. Datagrams of both priorities count towards the drain time.
bool headIsLate(const QueueSnapshot& queue, int64_t nowNs, uint32_t rateLimit, int32_t m, int32_t bitRate,
                int32_t sampleRate) noexcept {
    // An empty queue has no tail, and count - 1 would wrap around. A limit of zero would be a
    // division by zero below.
    if (queue.count == 0 || rateLimit == 0) return false;
    uint64_t queuedBytes = 0;
    for (uint32_t i = 0; i < queue.count; ++i) queuedBytes += queue.ring[(queue.readIndex + i) % Sender::kQueueSlots].size;
    const PacketSlot& tail = queue.ring[(queue.readIndex + queue.count - 1) % Sender::kQueueSlots];
    const int64_t allowedNs = int64_t(allowedDelayMs(sampleRate, bitRate, m, rateLimit)) * 1000000;
    // A full queue of 256 slots at one byte per second comes to about 10^15 ns, which still fits
    // in 64 bits.
    const int64_t drainNs = int64_t(double(queuedBytes) / double(rateLimit) * 1000000000.0);
    return tail.enqueueTime + allowedNs < nowNs + drainNs;
}

// config is dereferenced here and used by both threads, so it must be valid and outlive the
// sender. The clock is picked from the parameter before that is moved into options_; this rests on
// clock_ being declared before options_ in the class.
Sender::Sender(TessarelInstanceConfig* config, SenderOptions options)
    : config_(config),
      clock_(options.clock != nullptr ? options.clock : &platform::MonotonicClock::system()),
      options_(std::move(options)),
      packetRing_(std::make_unique<PacketSlot[]>(kQueueSlots)),
      sendSlot_(std::make_unique<PacketSlot>()),
      encryptor_(config) {
    // Everything the threads use exists before they start; affinity and
    // priority come from the configuration's normal setting.
    sendThread_ = startInstanceThread(*config_, "TRP.send", ThreadPriority::Normal, [this] { runSendThread(); });
    // If the second thread cannot start, the destructor does not run, as the object was never
    // completed. The send thread must be ended here, since destroying a joinable std::thread
    // terminates the process.
    try {
        socketThread_ =
            startInstanceThread(*config_, "TRP.socket", ThreadPriority::Normal, [this] { runSocketThread(); });
    } catch (...) {
        running_.store(false);
        // The queue is still empty at this point, so the send thread can be asleep on this event
        // and needs the post to see the cleared flag.
        packetEvent_.post(1);
        joinThread(sendThread_, config_->logger());
        throw;
    }
}

Sender::~Sender() {
    // The flag has to be cleared before the posts and the notification below: a thread woken
    // earlier would find it still set and go back to waiting.
    running_.store(false, std::memory_order_seq_cst);
    // A post stays in the count, so a thread between its running test and
    // its wait cannot miss it; both test running right after waking.
    packetEvent_.post(1);
    commandEvent_->post(1);
    {
        // The empty locked section closes a gap. A thread that tested running_ under this mutex
        // before the store is either already waiting, and gets the notification, or still holds
        // the mutex, and is waited for here.
        MutexLock lock(stopMutex_);
    }
    stopCondition_.notifyAll();
    stopThread(sendThread_, sendThreadFinished_, "send");
    stopThread(socketThread_, socketThreadFinished_, "socket");

    // Declared outside the locked block so that the destinations are released after the mutex is.
    // Planning again on the empty list clears the raw pointers in batches_ and singles_.
    std::forward_list<DestinationEntry> released;
    {
        MutexLock lock(destinationMutex_);
        released.swap(destinations_);
        planSends();
    }
}

// Waits up to kStopWait for the thread's finished flag, then joins in either case. The lock must
// be released before the join, because the ending thread takes stopMutex_ to set that flag.
void Sender::stopThread(std::thread& thread, const std::atomic<bool>& finished, const char* name) {
    bool inTime;
    {
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        MutexLock lock(stopMutex_);
        // The deadline is a fixed point in time, so a wake-up meant for another waiter does not
        // lengthen the wait. The flag is read again afterwards, as it may have been set just as
        // the time ran out.
        while (!finished.load(std::memory_order_acquire) && stopCondition_.waitUntil(lock, deadline)) {
        }
        inTime = finished.load(std::memory_order_acquire);
    }
    // Never detached: the thread uses this object until it returns.
    if (!inTime) config_->logger().log(TessarelLogger::LevelWarning, "Waiting for the {} thread to finish", name);
    joinThread(thread, config_->logger());
}

// ------------------------------------------------------------------ queue

void Sender::enqueuePacket(const uint8_t* data, uint32_t size, TRP::Priority priority) {
    // Nothing is ever cut: a cut datagram is corrupt at every receiver, and
    // protection needs one byte of room in the slot.
    if (size > TRP::kMaxDatagramBytes) {
        // An oversized datagram leaves refusedAt_ alone, so queueRefusalAgeNs reports a full queue
        // and not this case.
        logLimited(config_->logger(), oversize_, clock_->nowNs(), TessarelLogger::LevelError,
                   "Packet of {} bytes is too large for the send queue", size);
        return;
    }
    // The producer alone raises the count, so room seen here cannot vanish before the slot is
    // written. The acquire pairs with the send thread's decrement, which comes after it has
    // finished with the slot.
    if (queuedCount_.load(std::memory_order_acquire) >= kQueueSlots) {
        const int64_t now = clock_->nowNs();
        refusedAt_.store(now, std::memory_order_release);
        // Lost datagrams are an alarm: the list's entry counts each line of the log.
        if (logLimited(config_->logger(), queueFull_, now, TessarelLogger::LevelCritical, kQueueFullText, size))
            config_->statusRing().post(StatusCritical, kQueueFullText, size);
        return;
    }
    PacketSlot& slot = packetRing_[writeIndex_];
    // The size test keeps a possibly null data pointer away from memcpy when there is nothing to
    // copy.
    if (size > 0) std::memcpy(slot.data, data, size);
    slot.size = size;
    slot.priority = int32_t(priority);
    slot.enqueueTime = clock_->nowNs();
    writeIndex_ = (writeIndex_ + 1) % kQueueSlots;
    // The slot is complete before the send thread can count it.
    queuedCount_.fetch_add(1, std::memory_order_release);
    // Posted after the count was raised, so the send thread finds the datagram when it wakes. One
    // post stands for one datagram, which is why that thread handles at most one per wake-up.
    packetEvent_.post(1);
}

// Send thread only, as it moves readIndex_. Lowering the count is what hands the slot back to the
// producer, so it comes last.
void Sender::dropHead() noexcept {
    if (queuedCount_.load(std::memory_order_acquire) == 0) return;
    readIndex_ = (readIndex_ + 1) % kQueueSlots;
    queuedCount_.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<int64_t> Sender::queueRefusalAgeNs() const {
    const int64_t at = refusedAt_.load(std::memory_order_acquire);
    // Tested before the subtraction, which would overflow with INT64_MIN.
    if (at == kNeverRefused) return std::nullopt;
    return std::max<int64_t>(0, clock_->nowNs() - at);
}

// The datagram is copied to sendSlot_ and its queue slot freed before protection and sending, so
// the producer gets the room back without waiting for the network. Protection then works in place
// on the copy, which has space for the added byte.
uint32_t Sender::sendNextPacket() {
    if (queuedCount_.load(std::memory_order_acquire) == 0) return 0;
    PacketSlot& slot = *sendSlot_;
    const PacketSlot& head = packetRing_[readIndex_];
    slot.size = head.size;
    slot.priority = head.priority;
    slot.enqueueTime = head.enqueueTime;
    std::memcpy(slot.data, head.data, head.size);
    readIndex_ = (readIndex_ + 1) % kQueueSlots;
    // The slot has been copied out before the producer may reuse it.
    queuedCount_.fetch_sub(1, std::memory_order_acq_rel);

    // 0: protection is on and refused the datagram; nothing is sent, but the
    // limiter still counts it, so pacing does not change.
    const uint32_t length = encryptor_.protectPacket(slot.data, slot.size);
    if (length > 0) {
        // Held over all sends of this datagram. singles_ and batches_ hold raw pointers, and the
        // lock keeps the socket thread from removing a destination while one is in use.
        MutexLock lock(destinationMutex_);
        for (UdpDestination* destination : singles_) destination->sendToDestination(slot.data, int(length));
        for (SocketBatch& batch : batches_) sendBatch(batch, slot.data, length);
    }
    return slot.size;
}

// sendmmsg may stop early, and an error return concerns the first message it was given. With five
// members, a call that sends two advances done to 2; if the next call fails, member 2 is sent to
// on its own, and a third call covers members 3 and 4.
void Sender::sendBatch(SocketBatch& batch, const uint8_t* data, uint32_t length) {
    // Every message header points at this one iovec, so setting it once gives all members the new
    // datagram. The cast is needed because iov_base is not const; sending only reads the bytes.
    batch.io.iov_base = const_cast<uint8_t*>(data);
    batch.io.iov_len = length;
    const size_t count = batch.messages.size();
    const int64_t now = clock().nowNs();
    for (size_t done = 0; done < count;) {
        const int sent = ::sendmmsg(batch.socket, batch.messages.data() + done, unsigned(count - done), MSG_NOSIGNAL);
        if (sent > 0) {
            for (size_t i = done; i < done + size_t(sent); ++i) {
                if (batch.messages[i].msg_len < length)
                    batch.members[i]->reportPartialSend(batch.messages[i].msg_len, int(length));
                else
                    batch.members[i]->noteSent(now);
            }
            done += size_t(sent);
            continue;
        }
        // Interrupted before anything was sent: the same range is tried again without moving on.
        if (sent < 0 && errno == EINTR) continue;
        // The first address refused it: the destination's own socket tries
        // every address and reports what fails.
        batch.members[done]->sendToDestination(data, int(length));
        ++done;
    }
}

// Must run under the same lock as each change of destinations_, before the send thread can use the
// old pointers. Example, newest first: d3 of kind A, d2 of kind B, d1 of kind A. The result is one
// batch with d3 and d1 on the socket of d1, while d2 moves to singles_.
void Sender::planSends() {
    batches_.clear();
    singles_.clear();
    for (const DestinationEntry& entry : destinations_) {
        UdpDestination* destination = entry.destination.get();
        if (!destination->sharesSocket()) {
            singles_.push_back(destination);
            continue;
        }
        auto batch = std::find_if(batches_.begin(), batches_.end(), [&](const SocketBatch& b) {
            return b.members.front()->sendKind() == destination->sendKind();
        });
        // The new batch gets its first member on the next line, so the search above can call
        // front() on any batch it meets.
        if (batch == batches_.end()) batch = batches_.emplace(batches_.end());
        batch->members.push_back(destination);
    }
    // A shared socket with one destination sends as the destination itself
    // does: one plain send, no batch to describe.
    for (auto batch = batches_.begin(); batch != batches_.end();) {
        if (batch->members.size() != 1) {
            ++batch;
            continue;
        }
        singles_.push_back(batch->members.front());
        batch = batches_.erase(batch);
    }
    // A separate pass, because msg_iov points at the io member inside the vector element. Adding
    // or erasing batches after this would move the elements and leave those pointers dangling.
    for (SocketBatch& batch : batches_) {
        // The oldest socket: the source port changes least as rows come and go.
        batch.socket = batch.members.back()->socketHandle();
        batch.messages.assign(batch.members.size(), mmsghdr{});
        for (size_t i = 0; i < batch.members.size(); ++i) {
            const addrinfo* address = batch.members[i]->firstAddress();
            msghdr& header = batch.messages[i].msg_hdr;
            // The address is borrowed from the destination and used without a null test.
            // Destinations enter the list only after a lookup answer was accepted.
            header.msg_name = address->ai_addr;
            header.msg_namelen = address->ai_addrlen;
            header.msg_iov = &batch.io;
            header.msg_iovlen = 1;
        }
    }
}

// The replacement sleep gets every value, zero included. The real one waits on stopCondition_
// rather than sleeping, so the destructor can end it early.
void Sender::pace(int64_t ms) {
    if (options_.sleepMs) {
        options_.sleepMs(ms);
        return;
    }
    // Less than a millisecond ahead leaves now: no wait and no system call.
    if (ms <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MutexLock lock(stopMutex_);
    while (running_.load(std::memory_order_acquire) && stopCondition_.waitUntil(lock, deadline)) {
    }
}

// schedule is the clock time at which the next datagram may leave. Each pass uses one wake-up and
// sends, drops or defers one datagram.
void Sender::runSendThread() {
    StreamSettings& settings = config_->streamSettings;
    TessarelLogger::Logger& logger = config_->logger();
    int64_t schedule = clock_->nowNs();
    bool limiterOn = false;

    while (running_.load(std::memory_order_acquire)) {
        packetEvent_.wait();
        if (!running_.load(std::memory_order_acquire)) break;

        // Read once per pass, so the value tested against zero is the one used as divisor below,
        // and a changed limit takes effect with the next datagram.
        const uint32_t limit = settings.rateLimit;
        if (limit == 0) {
            if (limiterOn) logger.log(TessarelLogger::LevelInfo, "Rate limiter disabled");
            sendNextPacket();
            limiterOn = false;
            continue;
        }
        if (!limiterOn) {
            logger.log(TessarelLogger::LevelInfo, "Enabling rate limiter: max {} bytes per second", limit);
            limiterOn = true;
        }

        const int64_t now = clock_->nowNs();
        const uint32_t queued = queuedCount_.load(std::memory_order_acquire);
        if (queued > 0 && packetRing_[readIndex_].priority == TRP::PriorityRedundancy) {
            // Reading the ring without a lock is sound here: the producer does not write the
            // counted slots until this thread lowers the count.
            const QueueSnapshot snapshot{packetRing_.get(), readIndex_, queued};
            if (headIsLate(snapshot, now, limit, settings.redundancyM, settings.limitBitRate, config_->inputSampleRate)) {
                // The wake-up for this datagram is spent along with it, so posts and queued
                // datagrams stay in step.
                dropHead();
                ++droppedCount_;
                continue;
            }
            // At most once a second; the count covers every drop since the last line.
            uint64_t more = 0;
            // The count is tested first, so the throttle is not asked when there is nothing to
            // report.
            if (droppedCount_ > 0 && lateDrops_.take(now, more)) {
                logger.log(TessarelLogger::LevelInfo, "Bit rate exceeded - rate limiter dropped {} lower-priority packets",
                           droppedCount_);
                droppedCount_ = 0;
            }
        }

        const int64_t lead = schedule - now;
        if (lead > 0) {
            if (double(lead) / 1000000000.0 > 0.1) {
                uint64_t more = 0;
                if (clockJumps_.take(now, more)) {
                    const std::string text =
                        LogThrottle::withCount(fmt::format("Unexpected clock value (NTP sync?), offset {}", lead), more);
                    config_->statusRing().post(StatusCritical, "{}", text);
                    logger.log(TessarelLogger::LevelCritical, "{}", text);
                }
                schedule = now;
                // This wake-up used the datagram's count without sending it:
                // give it back, so the datagram leaves at the next wake-up and
                // the queue never falls one behind.
                packetEvent_.post(1);
                continue;
            }
            // The fraction of a millisecond is cut off, so a datagram may leave slightly early.
            // While the queue is not empty, the next time is reckoned from schedule and not from
            // the actual departure, so these errors do not add up.
            pace(lead / 1000000);
            if (!running_.load(std::memory_order_acquire)) break;
        }

        const uint32_t bytes = sendNextPacket();
        // For example, 1400 bytes at a limit of 70000 bytes per second push the next departure
        // back by 20 ms.
        const int64_t step = int64_t(double(bytes) / double(limit) * 1000000000.0);
        if (queuedCount_.load(std::memory_order_acquire) != 0) {
            schedule += step;
        } else {
            // With the queue empty the schedule restarts from the present, so idle time is not
            // saved up as credit for a later burst.
            schedule = clock_->nowNs() + step;
        }
    }

    // The flag is set under the mutex that stopThread holds while testing it, so the notification
    // cannot fall between its test and its wait.
    MutexLock lock(stopMutex_);
    sendThreadFinished_.store(true, std::memory_order_release);
    stopCondition_.notifyAll();
}

// ------------------------------------------------------------------ destinations

int32_t Sender::queueDestinationCommand(DestinationCommand command) {
    int32_t id;
    {
        MutexLock lock(commandMutex_);
        if (command.remove) {
            if (command.destinationId < 0) return -1;
            command.clear();
        } else {
            command.destinationId = nextDestinationId_++;
        }
        id = command.destinationId;
        commands_.push_back(std::move(command));
    }
    commandEvent_->post(1);
    return id;
}

size_t Sender::pendingCommandCount() const {
    MutexLock lock(commandMutex_);
    return commands_.size();
}

std::vector<int32_t> Sender::destinationIds() const {
    std::vector<int32_t> ids;
    MutexLock lock(destinationMutex_);
    for (const DestinationEntry& entry : destinations_) ids.push_back(entry.id);
    return ids;
}

// Returns a shared owner, so the caller may go on using the destination after the socket thread
// has removed it from the list.
std::shared_ptr<UdpDestination> Sender::findDestination(int32_t id) const {
    MutexLock lock(destinationMutex_);
    for (const DestinationEntry& entry : destinations_) {
        if (entry.id == id) return entry.destination;
    }
    return nullptr;
}

std::optional<int64_t> Sender::datagramAgeNs(int32_t id) const {
    const std::shared_ptr<UdpDestination> destination = findDestination(id);
    const int64_t last = destination ? destination->lastSentNs() : -1;
    // A negative time covers both an unknown id and a destination that has not sent yet.
    if (last < 0) return std::nullopt;
    return std::max<int64_t>(0, clock().nowNs() - last);
}

std::vector<int32_t> Sender::unresolvedIds() const {
    std::vector<int32_t> ids;
    MutexLock lock(unresolvedMutex_);
    for (const UnresolvedEntry& entry : unresolved_) ids.push_back(entry.command.destinationId);
    return ids;
}

// With add 7, remove 7 and add 8 waiting, the first add finds its remove and marks it -1, both are
// skipped, and add 8 is returned. Skipped commands also pass through the output parameter, so its
// content counts only when the result is true.
bool Sender::takeCommand(DestinationCommand& command) {
    MutexLock lock(commandMutex_);
    while (!commands_.empty()) {
        command = std::move(commands_.front());
        commands_.pop_front();
        if (command.destinationId < 0) continue;  // cancelled
        if (!command.remove) {
            // An add whose remove is already waiting is dropped with it.
            auto cancel = std::find_if(commands_.begin(), commands_.end(), [&](const DestinationCommand& waiting) {
                return waiting.remove && waiting.destinationId == command.destinationId;
            });
            if (cancel != commands_.end()) {
                cancel->destinationId = -1;
                continue;
            }
        }
        return true;
    }
    return false;
}

void Sender::runSocketThread() {
    while (running_.load(std::memory_order_acquire)) {
        // Lookups bound the wait; a timed wait takes every post at once, so
        // all waiting commands are carried out below.
        const std::optional<std::chrono::steady_clock::time_point> due = nextLookupEvent();
        // An untimed wait takes one post, yet the loop below empties the whole command queue.
        // Posts left over cause a pass that finds nothing to do.
        if (!due) {
            commandEvent_->wait();
        } else {
            const double seconds = std::chrono::duration<double>(*due - std::chrono::steady_clock::now()).count();
            if (seconds > 0) commandEvent_->waitFor(seconds);
        }
        if (!running_.load(std::memory_order_acquire)) break;

        DestinationCommand command;
        while (running_.load(std::memory_order_acquire) && takeCommand(command)) {
            if (command.remove) {
                eraseDestination(command.destinationId);
            } else if (addDestination(command)) {
                pauseAfterAdd();
            }
        }
        // Lookups come after the commands, so a waiting remove takes its row away before an answer
        // could insert it.
        if (running_.load(std::memory_order_acquire)) serviceLookups();
    }

    MutexLock lock(stopMutex_);
    socketThreadFinished_.store(true, std::memory_order_release);
    stopCondition_.notifyAll();
}

bool Sender::addDestination(const DestinationCommand& command) {
    if (command.interfaceName.empty()) {
        config_->logger().log(TessarelLogger::LevelInfo, "Adding {}:{} to destinations list", command.host, command.port);
    } else {
        config_->logger().log(TessarelLogger::LevelInfo, "Adding {}:{} to destinations list with interface {}",
                              command.host, command.port, command.interfaceName);
    }
    auto destination = std::make_shared<UdpDestination>(config_, *clock_);
    // A bad port never becomes valid: dropped (and reported).
    if (!destination->nameDestination(command.host, command.port)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (isAddressLiteral(command.host)) {
        // An address that was refused here has just been tried, so its next try is a full retry
        // interval away; a name starts with a try time of now.
        if (destination->takeLookupAnswer(lookUpAddress(command.host, command.port, options_.resolve))) {
            insertDestination(command, std::move(destination));
            return true;
        }
    }
    // Names often resolve late (network or DNS up after boot): kept and
    // tried again. A name's first lookup starts once the commands are done.
    MutexLock lock(unresolvedMutex_);
    unresolved_.push_back({command, std::move(destination),
                           isAddressLiteral(command.host) ? now + options_.resolveRetry : now, nullptr, {}, {}});
    return false;
}

// The socket is opened and bound before the lock is taken, so the send thread is not held up. It
// must exist before planSends, which copies socket handles into the batches.
void Sender::insertDestination(const DestinationCommand& command, std::shared_ptr<UdpDestination> destination) {
    // Later failures are only reported: the destination is inserted anyway.
    destination->createSocket(command.qosRequest, options_.openSocket);
    if (!command.interfaceName.empty()) destination->bindToInterface(command.interfaceName);
    MutexLock lock(destinationMutex_);
    destinations_.push_front({command.destinationId, std::move(destination)});
    planSends();
}

size_t Sender::rowLookups() const noexcept {
    size_t live = 0;
    for (const UnresolvedEntry& entry : ownUnresolved()) live += (entry.lookup ? 1 : 0) + entry.givenUp.size();
    return live;
}

// Two bounds: with 128 row lookups nothing starts; with 10 row lookups and 200 abandoned ones the
// sum of 210 is below 256, so one more may. Moving a lookup from a row to abandoned_ leaves the
// sum unchanged.
bool Sender::mayStartLookup() const noexcept {
    const size_t rows = rowLookups();
    return rows < kMaxLookups && rows + abandoned_.size() < kMaxLookups + kMaxGoneLookups;
}

std::optional<std::chrono::steady_clock::time_point> Sender::nextLookupEvent() const {
    // A start held back by the bound waits for a lookup to answer, which posts.
    const bool mayStart = mayStartLookup();
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> due;
    auto consider = [&](std::chrono::steady_clock::time_point at) {
        if (!due || at < *due) due = at;
    };
    for (const UnresolvedEntry& entry : ownUnresolved()) {
        if (entry.lookup) {
            // An answered lookup is due at once, as its post may have been taken by an earlier
            // wait. A row that may not start is left out, since its past try time would keep the
            // thread spinning.
            consider(entry.lookup->answered() ? now : entry.deadline);
        } else if (mayStart) {
            consider(entry.nextTry);
        }
    }
    return due;
}

void Sender::serviceLookups() {
    const auto answered = [](const std::shared_ptr<AddressLookup>& lookup) { return lookup->answered(); };
    // Answered lookups are dropped first, so their places are free for the starts further down.
    std::erase_if(abandoned_, answered);
    std::vector<UnresolvedEntry>& unresolved = ownUnresolved();
    for (UnresolvedEntry& entry : unresolved) std::erase_if(entry.givenUp, answered);
    for (size_t i = 0; i < unresolved.size() && running_.load(std::memory_order_acquire);) {
        UnresolvedEntry& entry = unresolved[i];
        const auto now = std::chrono::steady_clock::now();
        if (entry.lookup && entry.lookup->answered()) {
            const bool resolved = entry.destination->takeLookupAnswer(entry.lookup->take());
            entry.lookup.reset();
            if (resolved) {
                // The row is moved out because the erase invalidates the reference. Moving leaves
                // the integer id in place, which is the part unresolvedIds may read meanwhile.
                // After the erase the next row has index i, so the loop goes on without advancing.
                UnresolvedEntry done = std::move(entry);
                {
                    MutexLock lock(unresolvedMutex_);
                    unresolved_.erase(unresolved_.begin() + long(i));
                }
                for (auto& lookup : done.givenUp) abandoned_.push_back(std::move(lookup));
                insertDestination(done.command, std::move(done.destination));
                pauseAfterAdd();
                // A remove must not wait for a row of inserts.
                if (pendingCommandCount() > 0) return;
                continue;
            }
            entry.nextTry = now + options_.resolveRetry;
        } else if (entry.lookup && entry.deadline <= now) {
            // Its thread goes on alone and frees what comes back.
            entry.destination->reportLookupFailure(
                fmt::format("no answer within {:g} s", double(options_.resolveLimit.count()) / 1000.0));
            // Kept on the row until it answers, so that it still counts towards the limit on
            // running lookups.
            entry.givenUp.push_back(std::move(entry.lookup));
            entry.lookup.reset();
            entry.nextTry = now + options_.resolveRetry;
        }
        if (!entry.lookup && entry.nextTry <= now && mayStartLookup()) {
            try {
                entry.lookup =
                    AddressLookup::start(entry.command.host, entry.command.port, options_.resolve, commandEvent_);
                entry.deadline = now + options_.resolveLimit;
            } catch (const std::system_error& error) {
                entry.destination->reportLookupFailure(fmt::format("cannot start a lookup: {}", error.what()));
                entry.nextTry = now + options_.resolveRetry;
            }
        }
        ++i;
    }
}

// The unresolved rows are searched first, then the list. The socket thread alone moves a row from
// one to the other, so an id cannot slip between the two searches.
void Sender::eraseDestination(int32_t id) {
    {
        // Removing a destination that never resolved ends its retries.
        MutexLock lock(unresolvedMutex_);
        auto it = std::find_if(unresolved_.begin(), unresolved_.end(),
                               [id](const UnresolvedEntry& entry) { return entry.command.destinationId == id; });
        if (it != unresolved_.end()) {
            if (it->lookup && !it->lookup->answered()) abandoned_.push_back(std::move(it->lookup));
            for (auto& lookup : it->givenUp) abandoned_.push_back(std::move(lookup));
            unresolved_.erase(it);
            return;
        }
    }
    std::shared_ptr<UdpDestination> removed;
    {
        MutexLock lock(destinationMutex_);
        auto before = destinations_.before_begin();
        // A singly linked list erases the element after a given position, so before trails one
        // step behind it.
        for (auto it = destinations_.begin(); it != destinations_.end(); before = it++) {
            if (it->id == id) {
                removed = std::move(it->destination);
                destinations_.erase_after(before);
                planSends();
                break;
            }
        }
    }
    if (!removed) {
        config_->logger().log(TessarelLogger::LevelError, "Attempted to erase non-existent destination {}", id);
    }
    // The socket closes here, outside the lock; the send thread only uses
    // destinations under it.
}

// Ends early on shutdown but not for a new command, which waits until the pause is over.
void Sender::pauseAfterAdd() {
    const auto deadline = std::chrono::steady_clock::now() + options_.addPause;
    MutexLock lock(stopMutex_);
    while (running_.load(std::memory_order_acquire) && stopCondition_.waitUntil(lock, deadline)) {
    }
}

}  // namespace Networking
