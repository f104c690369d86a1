// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/OldSamples.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cstring>
#include <new>
#include <thread>

namespace {
constexpr std::align_val_t kSampleAlignment{64};
}  // namespace

CaptureBuffer* OldSamples::makeBuffer(int64_t slots) noexcept {
    CaptureBuffer* buffer = nullptr;
    try {
        buffer = new CaptureBuffer();
        buffer->samples = static_cast<float*>(::operator new(size_t(slots) * sizeof(float), kSampleAlignment));
    } catch (...) {
        delete buffer;
        return nullptr;
    }
    buffer->slots = int32_t(slots);
    std::fill(buffer->samples, buffer->samples + slots, kFillValue);
    return buffer;
}

void OldSamples::freeBuffer(CaptureBuffer* buffer) noexcept {
    if (!buffer) return;
    ::operator delete(buffer->samples, kSampleAlignment);
    delete buffer;
}

OldSamples::OldSamples(bool withEvents) : eventsEnabled(withEvents) {
    for (int i = 0; i < kClients; ++i) {
        scopeSamplesSinceTrigger_[i].store(-1);
        scopeTriggerIndex_[i].store(-1);
    }
    // The first buffer, adopted at once: a growth of an empty ring of 24000 by the margin.
    const int32_t first = kInitialCapacity + kGrowthMargin;
    CaptureBuffer* buffer = makeBuffer(first);
    if (!buffer) throw std::bad_alloc();
    buffer_.store(buffer);
    pendingCapacity.store(first);
    capacity.store(first);
}

OldSamples::~OldSamples() {
    freeBuffer(buffer_.load());
    freeBuffer(retired_.load());
    freeBuffer(prepared_.load());
}

void OldSamples::copySamplesToCapture(int count, int sourceOffset, int* writeIndex, const float* source,
                                      float* samples) noexcept {
    const int start = *writeIndex;
    for (int i = 0; i < count; ++i)
        std::atomic_ref<float>(samples[start + i]).store(source[sourceOffset + i] * kScale, std::memory_order_relaxed);
    *writeIndex = start + std::max(count, 0);
}

bool OldSamples::beginSampleAccess() noexcept {
    inUse.store(1);
    return resizing.load() == 0;
}

void OldSamples::endSampleAccess() noexcept { inUse.store(0); }

void OldSamples::writeBlock(const float* samples, int count) noexcept {
    int written = 0;
    while (written < count) {
        // Capacity and buffer afresh for every stretch; the capacity never exceeds the buffer.
        const int32_t wrapAt = capacity.load();
        int index = writeIndex.load();
        const int chunk = std::min(count - written, wrapAt - index);
        copySamplesToCapture(chunk, written, &index, samples, buffer_.load()->samples);
        written += chunk;
        if (index >= wrapAt) {
            writeIndex.store(0);
            wrapCount.fetch_add(1);
        } else {
            writeIndex.store(index);
        }
    }
}

namespace {

// The futex word of a block counter.
uint32_t* futexWord(std::atomic<uint32_t>& counter) noexcept { return reinterpret_cast<uint32_t*>(&counter); }

}  // namespace

void OldSamples::signalClients() noexcept {
    blocks_.fetch_add(1);
    // A wake never blocks; it releases every waiter, whichever client it serves.
    if (waiters_.load() > 0) syscall(SYS_futex, futexWord(blocks_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    if (parkedPollers_.load() > 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_.load(), &one, sizeof one);
    }
}

void OldSamples::installPreparedBuffer() noexcept {
    if (requestedCapacity.load() <= capacity.load()) return;
    if (retired_.load() != nullptr || bufferPending.load() != 0) return;
    CaptureBuffer* prepared = prepared_.load();
    if (!prepared) return;
    CaptureBuffer* current = buffer_.load();
    // Only this thread writes the old buffer, and nobody sees the new one yet.
    std::memcpy(prepared->samples, current->samples, size_t(capacity.load()) * sizeof(float));
    retired_.store(current);
    buffer_.store(prepared);
    pendingCapacity.store(prepared->slots);
    prepared_.store(nullptr);
    bufferPending.store(1);
}

CaptureBuffer* OldSamples::acquireBuffer(int client) noexcept {
    const int c = clientIndex(client);
    acquiring_[c].store(1);
    CaptureBuffer* buffer = buffer_.load();
    buffer->readerRefs[c].fetch_add(1);
    acquiring_[c].store(0);
    return buffer;
}

void OldSamples::releaseBuffer(CaptureBuffer* buffer, int client) noexcept {
    if (buffer) buffer->readerRefs[clientIndex(client)].fetch_sub(1);
}

void OldSamples::prepareBuffer() noexcept {
    if (!mutex.try_lock()) return;
    BoundedLockHold lock(mutex, std::adopt_lock);
    // In the order the writer's installation undoes them: a cleared preparation
    // is always seen together with the retired buffer that it left.
    if (prepared_.load() || retired_.load() || bufferPending.load()) return;
    const int32_t requested = requestedCapacity.load();
    if (requested <= capacity.load()) return;
    const int64_t slots = ((int64_t(requested) + 16) & ~int64_t(15)) + kGrowthMargin;
    if (CaptureBuffer* buffer = makeBuffer(slots)) prepared_.store(buffer);
}

void OldSamples::requestCapacity(int64_t need) {
    const int32_t wanted = int32_t(std::min(need, kMaxRequest));
    int32_t current = requestedCapacity.load();
    while (current < wanted && !requestedCapacity.compare_exchange_weak(current, wanted)) {
    }
    prepareBuffer();
}

bool OldSamples::applyPendingBuffer() {
    if (!retired_.load()) return false;
    if (!mutex.lockWithin(kAdoptionLockWait)) return false;
    BoundedLockHold lock(mutex, std::adopt_lock);
    // Checked under the mutex: another adoption may have freed the buffer
    // meanwhile. A set bufferPending also means that the writer already points
    // at the new buffer, so a client that begins to acquire after the scan
    // below cannot take the old one.
    CaptureBuffer* retired = retired_.load();
    if (!retired || bufferPending.load() == 0) return false;
    for (int i = 0; i < kClients; ++i)
        if (acquiring_[i].load() != 0 || retired->readerRefs[i].load() != 0) return false;
    resizing.store(1);
    for (int step = 0; step < kInUseWaitSteps && inUse.load() != 0; ++step)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (inUse.load() != 0) {
        // Someone may still be at work on the old storage: free and adopt nothing
        // now; the next synchronisation tries again.
        resizing.store(0);
        return false;
    }
    retired_.store(nullptr);
    freeBuffer(retired);
    capacity.store(pendingCapacity.load());
    bufferPending.store(0);
    resizing.store(0);
    return true;
}

int32_t OldSamples::syncCaptureReader(int client) {
    applyPendingBuffer();
    prepareBuffer();
    const int c = clientIndex(client);
    const int32_t position = displayIndex.load();
    readPositions_[c].store(position);
    if (c + 1 <= kLastClient) readPositions_[c + 1].store(position);
    return position;
}

void OldSamples::waitForClientChange(int client) noexcept {
    if (!eventsEnabled) {
        // Without the block events a client's wait only paces it (150 ms).
        std::this_thread::sleep_for(std::chrono::milliseconds(kClientWaitMs));
        return;
    }
    const int c = clientIndex(client);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs);
    const uint32_t seen = seenBlocks_[c].load();
    uint32_t blocks = blocks_.load();
    while (blocks == seen) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        waiters_.fetch_add(1);
        syscall(SYS_futex, futexWord(blocks_), FUTEX_WAIT_PRIVATE, seen, &wait, nullptr, 0);
        waiters_.fetch_sub(1);
        blocks = blocks_.load();
    }
    // Every request of this client that waited sees the same block: none takes it from the others.
    seenBlocks_[c].store(blocks);
}
