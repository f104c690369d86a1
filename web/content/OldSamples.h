// SPDX-License-Identifier: GPL-3.0-or-later
// The sample history (`OldSamples`): the most recent samples of one
// sample tap, scaled by 32768, for the scope and spectrum displays of the web
// clients. One writer (the tap, on the audio thread) and readers on the web
// workers share it without a lock; the mutex only serialises the preparation
// and the adoption of a grown buffer.
//
// Growth runs in three steps so that the audio thread never allocates, blocks
// or frees: a reader-side thread prepares a larger buffer (prepareBuffer), the
// writer copies its samples into it and switches to it between two blocks
// (installPreparedBuffer), and a reader-side thread later adopts the new
// capacity and frees the old buffer once nobody holds it (applyPendingBuffer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/AlignedNew.h"
#include "core/BoundedLock.h"

// One generation of a ring's storage.
struct alignas(64) CaptureBuffer {
    static constexpr int kClients = 31;

    float* samples = nullptr;  // `slots` floats, 64-byte aligned
    int32_t slots = 0;
    std::atomic<int32_t> readerRefs[kClients] = {};  // references per client index

    // Slot access shared with the writer: a display that reads the slot being
    // written gets the old or the new value.
    float load(int32_t index) const noexcept {
        return std::atomic_ref<float>(samples[index]).load(std::memory_order_relaxed);
    }
    void store(int32_t index, float value) noexcept {
        std::atomic_ref<float>(samples[index]).store(value, std::memory_order_relaxed);
    }
};

class OldSamples : public AlignedNew<OldSamples> {
public:
    static constexpr int kClients = CaptureBuffer::kClients;
    static constexpr int kLastClient = kClients - 1;
    static constexpr int32_t kInitialCapacity = 24000;
    static constexpr int32_t kGrowthMargin = 28672;
    static constexpr float kFillValue = 1.0e-11f;
    static constexpr float kScale = 32768.0f;
    static constexpr std::chrono::milliseconds kAdoptionLockWait{1000};
    static constexpr int kInUseWaitSteps = 1000;  // of 1 ms
    static constexpr int kClientWaitMs = 150;
    // Keeps the grown size within 32 bits.
    static constexpr int64_t kMaxRequest = INT32_MAX - kGrowthMargin - 16;

    // With eventsEnabled the ring signals its blocks to the clients (the post-gain ring).
    // Throws std::bad_alloc when the first buffer cannot be had.
    explicit OldSamples(bool eventsEnabled);
    ~OldSamples();
    OldSamples(const OldSamples&) = delete;
    OldSamples& operator=(const OldSamples&) = delete;

    // Client indexes are 0..30; a display's offset can reach 31, which the
    // per-client accessors take as 30 (negative ones as 0).
    static int clientIndex(int client) noexcept {
        return client < 0 ? 0 : client > kLastClient ? kLastClient : client;
    }

    // Shared state (sequentially consistent).
    std::atomic<int32_t> capacity{0};  // where the writer wraps; never shrinks
    std::atomic<int32_t> writeIndex{0};
    std::atomic<int32_t> displayIndex{0};  // newest position, set after every block
    std::atomic<float> ringRate{0.0f};     // oversampling x input rate; set by the stream settings
    const int32_t oversampling = 1;
    std::atomic<int32_t> wrapCount{0};  // scope display reads and clears it
    std::atomic<int32_t> scopeLastWriteIndex{0};
    std::atomic<int32_t> pendingCapacity{0};
    std::atomic<int32_t> requestedCapacity{0};  // only ever raised
    std::atomic<uint8_t> bufferPending{0};
    std::atomic<uint8_t> inUse{0};
    std::atomic<uint8_t> resizing{0};
    const bool eventsEnabled;
    // Serialises the preparation and the adoption of a grown buffer; nothing else takes it.
    BoundedLock mutex;

    // Per client.
    std::atomic<int32_t>& readPosition(int client) noexcept { return readPositions_[clientIndex(client)]; }
    const std::atomic<int32_t>& readPosition(int client) const noexcept {
        return readPositions_[clientIndex(client)];
    }
    std::atomic<int32_t>& scopeSearchIndex(int client) noexcept { return scopeSearchIndex_[clientIndex(client)]; }
    std::atomic<float>& scopeTriggerLevel(int client) noexcept { return scopeTriggerLevel_[clientIndex(client)]; }
    std::atomic<int32_t>& scopeSamplesSinceTrigger(int client) noexcept {
        return scopeSamplesSinceTrigger_[clientIndex(client)];
    }
    std::atomic<int32_t>& scopeTriggerIndex(int client) noexcept { return scopeTriggerIndex_[clientIndex(client)]; }
    bool acquiring(int client) const noexcept { return acquiring_[clientIndex(client)].load() != 0; }

    CaptureBuffer* buffer() const noexcept { return buffer_.load(); }
    CaptureBuffer* retiredBuffer() const noexcept { return retired_.load(); }
    CaptureBuffer* preparedBuffer() const noexcept { return prepared_.load(); }

    // ---- Writer side (the tap, on the audio thread): no lock, no allocation.

    // samples[*writeIndex + i] = source[sourceOffset + i] x 32768 for i < count,
    // then *writeIndex += count. Does not wrap.
    // Slots are stored through relaxed atomic references (see CaptureBuffer).
    static void copySamplesToCapture(int count, int sourceOffset, int* writeIndex, const float* source,
                                     float* samples) noexcept;
    // Raises inUse; true when no adoption is under way (the samples may be touched).
    bool beginSampleAccess() noexcept;
    void endSampleAccess() noexcept;
    // Writes count samples at writeIndex, wrapping at capacity.
    void writeBlock(const float* samples, int count) noexcept;
    // Counts a block and releases every waiting request (post-gain ring only).
    void signalClients() noexcept;
    // Switches to a prepared larger buffer when one is asked for and ready.
    void installPreparedBuffer() noexcept;

    // ---- Reader side (web workers).

    CaptureBuffer* acquireBuffer(int client) noexcept;
    void releaseBuffer(CaptureBuffer* buffer, int client) noexcept;
    // Adopts a pending capacity when it can, prepares a growth that is asked
    // for, then sets the read positions of client and client + 1 (when that is
    // at most 30) to displayIndex; returns it.
    int32_t syncCaptureReader(int client);
    // Waits up to 150 ms for a block written since this client's last wait;
    // every request waiting for the same client index is released by one block.
    void waitForClientChange(int client) noexcept;
    // The same wait for a poller that keeps no thread waiting: the block count
    // to compare with, whether a block came since, and the wait's end.
    uint32_t seenBlocks(int client) const noexcept { return seenBlocks_[clientIndex(client)].load(); }
    bool blockSince(uint32_t seen) const noexcept { return eventsEnabled && blocks_.load() != seen; }
    void endClientWait(int client) noexcept { seenBlocks_[clientIndex(client)].store(blocks_.load()); }
    // Such a poller is woken by the next block through `eventFd`, a non-blocking
    // eventfd the writer adds 1 to and never waits on; each park is ended by one unpark.
    void parkPoller(int eventFd) noexcept {
        wakeFd_.store(eventFd);
        parkedPollers_.fetch_add(1);
    }
    void unparkPoller() noexcept { parkedPollers_.fetch_sub(1); }
    // Raises requestedCapacity to at least need and prepares the growth.
    // Not for the audio thread.
    void requestCapacity(int64_t need);
    // Allocates the buffer for a growth that is asked for, unless one is
    // prepared or pending; skipped when the mutex is busy. An allocation
    // failure leaves everything as it was.
    void prepareBuffer() noexcept;
    // Takes over the pending capacity and frees the replaced buffer. Postponed
    // (false) while a client holds or is taking the old buffer, when the mutex
    // cannot be had within a second, or when a sample access does not end
    // within a second.
    bool applyPendingBuffer();

private:
    static CaptureBuffer* makeBuffer(int64_t slots) noexcept;
    static void freeBuffer(CaptureBuffer* buffer) noexcept;

    std::atomic<CaptureBuffer*> buffer_{nullptr};
    std::atomic<CaptureBuffer*> retired_{nullptr};
    std::atomic<CaptureBuffer*> prepared_{nullptr};
    std::atomic<int32_t> readPositions_[kClients] = {};
    std::atomic<int32_t> scopeSearchIndex_[kClients] = {};
    std::atomic<float> scopeTriggerLevel_[kClients] = {};
    std::atomic<int32_t> scopeSamplesSinceTrigger_[kClients];
    std::atomic<int32_t> scopeTriggerIndex_[kClients];
    std::atomic<uint8_t> acquiring_[kClients] = {};
    // Blocks signalled so far, and the count each client's last wait saw.
    std::atomic<uint32_t> blocks_{0};
    std::atomic<uint32_t> seenBlocks_[kClients] = {};
    std::atomic<int> waiters_{0};
    std::atomic<int> wakeFd_{-1};
    std::atomic<int> parkedPollers_{0};
};
