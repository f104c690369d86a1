// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/OldSamples.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "params/PWave.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SampleHistory.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamplesView.h"

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::Capture;

// Values by position, so that where each sample went can be checked.
std::vector<float> ramp(int count, int first = 0) {
    // A negative count would turn into a huge size_t here, so callers clamp it to 0 first.
    std::vector<float> block(static_cast<size_t>(count));
    // Each value is a multiple of 1/4096, which a float holds exactly, so scaling by 32768 gives a
    // whole multiple of 8 and the tests can compare with EXPECT_EQ. The pattern repeats after 4096
    // samples: a displacement by a multiple of 4096 would go unseen, but one by a whole ring of
    // 52672 shows, because 52672 % 4096 is 3520.
    for (int i = 0; i < count; ++i) block[size_t(i)] = float((first + i) % 4096) / 4096.0f;
    return block;
}
// This matches a ring position to a ramp value only while the ramp was written from position 0 and
// has not wrapped. A second block must therefore pass its starting position as the ramp's first
// argument.
float scaled(int position) { return float(position % 4096) / 4096.0f * 32768.0f; }

TEST(OldSamples, NewRingHoldsTheFillValue) {
    for (bool events : {true, false}) {
        OldSamples ring(events);
        EXPECT_EQ(ring.eventsEnabled, events);
        EXPECT_EQ(ring.capacity.load(), 52672);
        EXPECT_EQ(ring.pendingCapacity.load(), 52672);
        EXPECT_EQ(ring.bufferPending.load(), 0);
        EXPECT_EQ(ring.retiredBuffer(), nullptr);
        EXPECT_EQ(ring.preparedBuffer(), nullptr);
        EXPECT_EQ(ring.requestedCapacity.load(), 0);
        EXPECT_EQ(ring.oversampling, 1);
        EXPECT_EQ(ring.ringRate.load(), 0.0f);
        EXPECT_EQ(ring.writeIndex.load(), 0);
        EXPECT_EQ(ring.displayIndex.load(), 0);
        EXPECT_EQ(ring.buffer()->slots, 52672);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.buffer()->samples) % 64, 0u);
        // The bits are compared rather than the float values, so a fill that merely comes close to
        // the constant fails. ASSERT stops at the first bad slot instead of printing up to 52672
        // failures.
        for (int i = 0; i < 52672; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(ring.buffer()->load(i)), 0x2D2FEBFFu) << i;
        for (int c = 0; c < 31; ++c) {
            EXPECT_EQ(ring.readPosition(c).load(), 0);
            // A trigger count and a trigger index of -1 mean that no trigger has been found yet. 0
            // would not do for the index, since it is a valid ring position.
            EXPECT_EQ(ring.scopeSamplesSinceTrigger(c).load(), -1);
            EXPECT_EQ(ring.scopeTriggerIndex(c).load(), -1);
            EXPECT_EQ(ring.scopeSearchIndex(c).load(), 0);
            EXPECT_EQ(ring.scopeTriggerLevel(c).load(), 0.0f);
            EXPECT_EQ(ring.buffer()->readerRefs[c].load(), 0);
        }
    }
}

TEST(OldSamples, SamplesAreScaledNotClipped) {
    OldSamples ring(false);
    const float source[] = {1.0f, -1.0f, 0.5f, 3.0f, -7.25f};
    int index = 100;
    // The first argument is the number of samples and the second the offset into the source. The
    // write index is passed by pointer because the copy advances it.
    OldSamples::copySamplesToCapture(0, 0, &index, source, ring.buffer()->samples);
    EXPECT_EQ(index, 100);
    EXPECT_EQ(ring.buffer()->load(100), OldSamples::kFillValue) << "a count of 0 changes nothing";
    // Offset 1 skips source[0], so the four samples from -1.0 to -7.25 land at positions 100 to
    // 103 and the index ends at 104.
    OldSamples::copySamplesToCapture(4, 1, &index, source, ring.buffer()->samples);
    EXPECT_EQ(index, 104);
    // 3.0 * 32768 is 98304 and -7.25 * 32768 is -237568. Both lie outside the 16-bit range and
    // must be stored unchanged.
    const float expected[] = {-32768.0f, 16384.0f, 98304.0f, -237568.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.buffer()->load(100 + i), expected[i]);
    EXPECT_EQ(ring.buffer()->load(104), OldSamples::kFillValue);
}

// The end index is the start plus the count, reduced by 52672 for each wrap. 52000 + 1000 gives
// 328 after one wrap; 100 + 105844 gives 600 after two. Reaching 52672 exactly counts as a wrap to
// 0, so the stored index stays below the capacity.
TEST(InterfaceSampleHook, WritesWrapsAndPublishes) {
    const struct {
        const char* what;
        int startIndex;
        int count;
        bool resizing;
        int endIndex;
        int wraps;
    } cases[] = {
        {"block that wraps", 52000, 1000, false, 328, 1},
        {"block that ends at the end of the ring", 52000, 672, false, 0, 1},
        {"block longer than the ring", 100, 2 * 52672 + 500, false, 600, 2},
        {"block of nothing", 1234, 0, false, 1234, 0},
        {"negative count", 1234, -5, false, 1234, 0},
        {"block during an adoption", 1234, 1000, true, 1234, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Capture capture;
        OldSamples& ring = *capture.ring;
        ring.writeIndex = c.startIndex;
        // 7 differs from every expected end index, so the check further down proves that the call
        // published the index even when it wrote no samples.
        ring.displayIndex = 7;
        // While resizing is set the tap has to drop the block: the indexes stay put and no sample
        // is stored, because the reader side may be exchanging the buffer state.
        ring.resizing = c.resizing ? 1 : 0;
        const std::vector<float> block = ramp(std::max(c.count, 0));
        capture.tap.process(block.data(), c.count);
        EXPECT_EQ(ring.writeIndex.load(), c.endIndex);
        EXPECT_EQ(ring.displayIndex.load(), c.endIndex) << "published after every call";
        EXPECT_EQ(ring.wrapCount.load(), c.wraps);
        // The tap marks itself in use during a call. The mark must be cleared on each way out,
        // including the calls that drop the block or get a count of 0 or less.
        EXPECT_EQ(ring.inUse.load(), 0);
        // Every position holds the last sample written there.
        const int written = c.resizing ? 0 : std::max(c.count, 0);
        // A block longer than the ring overwrites its own beginning, so at most 52672 of its last
        // samples can still be found.
        const int kept = std::min(written, 52672);
        for (int k = 0; k < kept; ++k) {
            // The walk goes back from the newest sample. For the first case k = 0 gives sample 999
            // at position 52999 % 52672 = 327, just before the write index 328.
            const int sample = written - 1 - k;
            const int position = int((int64_t(c.startIndex) + sample) % 52672);
            ASSERT_EQ(capture.at(position), block[size_t(sample)] * 32768.0f) << sample;
        }
        // The position after the newest sample must still hold the fill value, which catches a
        // write of one sample too many. When the block has filled the whole ring there is no
        // untouched position left to look at.
        if (kept < 52672) {
            EXPECT_EQ(capture.at((c.startIndex + kept) % 52672), OldSamples::kFillValue);
        }
    }
}

// The new size is the request plus 16, rounded down to a multiple of 16, plus 28672. 70000 gives
// 70016 + 28672 = 98688. 100016 is already a multiple of 16 and still moves up to 100032, giving
// 128704. 52673, one above the starting capacity, gives 52688 + 28672 = 81360.
TEST(InterfaceSampleHook, GrowsAtTheFirstBlockAfterThePreparation) {
    const struct {
        int request;
        int slots;
    } cases[] = {{100000, 128688}, {70000, 98688}, {100016, 128704}, {52673, 81360}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Capture capture;
        OldSamples& ring = *capture.ring;
        const std::vector<float> first = ramp(30000);
        capture.write(first);
        CaptureBuffer* old = ring.buffer();
        // The request alone changes nothing on the audio thread.
        ring.requestedCapacity = c.request;
        // These ten samples take positions 30000 to 30009, which is why the next ramp starts at
        // 30010. They are not ramp values, so that stretch is compared with the old buffer and not
        // with scaled().
        capture.write(10);
        EXPECT_EQ(ring.buffer(), old);
        EXPECT_EQ(ring.preparedBuffer(), nullptr);
        // A reader-side synchronisation prepares it; the next block installs it.
        ring.syncCaptureReader(3);
        ASSERT_NE(ring.preparedBuffer(), nullptr);
        EXPECT_EQ(ring.preparedBuffer()->slots, c.slots);
        EXPECT_EQ(ring.buffer(), old);
        capture.write(ramp(10, 30010));
        CaptureBuffer* grown = ring.buffer();
        ASSERT_NE(grown, old);
        EXPECT_EQ(grown->slots, c.slots);
        EXPECT_EQ(ring.retiredBuffer(), old);
        EXPECT_EQ(ring.preparedBuffer(), nullptr);
        // Between installation and adoption the ring has two sizes: pendingCapacity describes the
        // buffer already in place, while capacity is still what readers and the tap wrap at.
        // bufferPending marks this state, and the old buffer stays reachable as the retired one.
        EXPECT_EQ(ring.bufferPending.load(), 1);
        EXPECT_EQ(ring.pendingCapacity.load(), c.slots);
        EXPECT_EQ(ring.capacity.load(), 52672) << "the capacity waits for the reader side";
        // Installing has to carry the history over to the same positions, so that the read
        // positions clients already hold stay valid.
        for (int i = 0; i < 30010; ++i) ASSERT_EQ(grown->load(i), old->load(i)) << i;
        for (int i = 30010; i < 30020; ++i) ASSERT_EQ(grown->load(i), scaled(i)) << "written into the new buffer";
        for (int i = 30020; i < c.slots; ++i) ASSERT_EQ(grown->load(i), OldSamples::kFillValue) << i;
        // Until adopted, the tap wraps at the old capacity inside the larger buffer.
        capture.write(52672 - 30020 + 5);
        // 30020 + 22657 is 52677, and wrapping at 52672 leaves 5. Wrapping at the new size would
        // have left the index at 52677.
        EXPECT_EQ(ring.writeIndex.load(), 5);
        EXPECT_EQ(ring.wrapCount.load(), 1);
        EXPECT_EQ(grown->load(52672), OldSamples::kFillValue);
        // A larger request while the growth is pending starts nothing.
        ring.requestCapacity(c.request + 50000);
        capture.write(10);
        EXPECT_EQ(ring.buffer(), grown);
        EXPECT_EQ(ring.preparedBuffer(), nullptr);
        // Adoption; the synchronisation then prepares the next growth, installed by the next block.
        ring.syncCaptureReader(3);
        // One synchronisation does two things in order: it adopts the pending buffer, which frees
        // the retired one, and then prepares the next. The order matters, because a new growth may
        // not start while the earlier one is pending.
        EXPECT_EQ(ring.capacity.load(), c.slots);
        EXPECT_EQ(ring.retiredBuffer(), nullptr);
        EXPECT_EQ(ring.bufferPending.load(), 0);
        ASSERT_NE(ring.preparedBuffer(), nullptr);
        capture.write(1);
        // For the first case the request is 150000, which gives 150016 + 28672 = 178688 slots.
        EXPECT_EQ(ring.buffer()->slots, ((c.request + 50000 + 16) & ~15) + 28672);
    }
}

// Growth starts only for a request strictly above the capacity. A display that asks again for what
// it already has must not cause a new buffer each time.
TEST(InterfaceSampleHook, RequestEqualToTheCapacityStartsNoGrowth) {
    Capture capture;
    OldSamples& ring = *capture.ring;
    ring.requestCapacity(52672);
    capture.write(100);
    EXPECT_EQ(ring.preparedBuffer(), nullptr);
    EXPECT_EQ(ring.retiredBuffer(), nullptr);
    ring.requestCapacity(52673);
    // Unlike a plain store to requestedCapacity, requestCapacity() prepares the buffer on the
    // caller's thread before it returns, so no synchronisation is needed here.
    ASSERT_NE(ring.preparedBuffer(), nullptr);
    capture.write(100);
    EXPECT_EQ(ring.buffer()->slots, 81360);
}

TEST(InterfaceSampleHook, TheAudioThreadNeverAllocates) {
    Capture capture;
    OldSamples& ring = *capture.ring;
    const std::vector<float> block = ramp(1024);
    // The scope counts the allocations made while it lives, so the block is built beforehand;
    // otherwise the test's own vector would be counted.
    auto allocationsOf = [&](int blocks) {
        testsupport::AllocationScope scope;
        for (int i = 0; i < blocks; ++i) capture.write(block);
        return scope.count();
    };
    // A request that nobody has prepared for yet: the tap leaves it alone.
    ring.requestedCapacity = 200000;
    // Sixty blocks of 1024 are 61440 samples, more than the 52672 slots, so the measured stretch
    // includes a wrap as well as plain writes.
    EXPECT_EQ(allocationsOf(60), 0u);
    EXPECT_EQ(ring.buffer()->slots, 52672);
    // Prepared on a reader's thread, installed by the tap.
    ring.syncCaptureReader(0);
    // The first of these blocks installs the prepared buffer, copying the history into memory that
    // is already there. The later ones write while the adoption is pending.
    EXPECT_EQ(allocationsOf(60), 0u);
    EXPECT_EQ(ring.bufferPending.load(), 1);
    // Adopted, asked for more, prepared, installed.
    ring.syncCaptureReader(0);
    // The request is stored after the adopting synchronisation, so that one finds nothing larger
    // to prepare. The next ten blocks then run with an unanswered request, and the synchronisation
    // after them makes the buffer.
    ring.requestedCapacity = 400000;
    EXPECT_EQ(allocationsOf(10), 0u);
    ring.syncCaptureReader(0);
    EXPECT_EQ(allocationsOf(10), 0u);
    EXPECT_EQ(ring.buffer()->slots, 400016 + 28672);
}

TEST(OldSamples, AdoptedCapacityShowsTheFillValueUntilWritten) {
    Capture capture;
    OldSamples& ring = *capture.ring;
    capture.write(ramp(1000));
    ring.requestCapacity(100000);
    // This block installs the grown buffer and brings the write index to 1010. The synchronisation
    // that follows adopts the capacity and sets client 0's read position to the same 1010.
    capture.write(ramp(10, 1000));
    ring.syncCaptureReader(0);
    ASSERT_EQ(ring.capacity.load(), 128688);
    // A display counting back across position 0 now wraps to the new capacity.
    const int start = ((ring.readPosition(0).load() - 2000) % 128688 + 128688) % 128688;
    // In C++ the remainder keeps the sign of the dividend: -990 % 128688 is -990, and adding the
    // capacity gives 127698. That slot lies beyond the old ring, so it was not written before the
    // growth.
    EXPECT_EQ(start, 1010 - 2000 + 128688);
    CaptureBuffer* buffer = ring.acquireBuffer(0);
    // The reference keeps the buffer from being freed and the sample access keeps an adoption from
    // going ahead. They are taken in this order and given back in reverse.
    ASSERT_TRUE(ring.beginSampleAccess());
    EXPECT_EQ(buffer->load(start), OldSamples::kFillValue);
    EXPECT_EQ(buffer->load(1009), scaled(1009));
    ring.endSampleAccess();
    ring.releaseBuffer(buffer, 0);
}

TEST(OldSamples, AdoptionWaitsForEveryReferenceOnTheOldBuffer) {
    Capture capture;
    OldSamples& ring = *capture.ring;
    capture.write(100);
    // Client 5 takes its reference before the growth, so it goes on pointing at the buffer that
    // the next block retires.
    CaptureBuffer* held = ring.acquireBuffer(5);
    ring.requestCapacity(100000);
    capture.write(100);
    ASSERT_EQ(ring.retiredBuffer(), held);
    // The synchronisation returns the published position, 200 after two blocks of 100, although it
    // cannot adopt while the reference lasts.
    EXPECT_EQ(ring.syncCaptureReader(3), 200);
    EXPECT_EQ(ring.capacity.load(), 52672) << "client 5 still reads the old buffer";
    EXPECT_EQ(ring.retiredBuffer(), held);
    // Position 150 belongs to the second block, the one that installed the growth. A reader still
    // on the retired buffer must find that block there too, and not just in the new buffer.
    EXPECT_EQ(held->load(150), 0.5f * 32768.0f) << "and it is still there";
    EXPECT_EQ(ring.readPosition(3).load(), 200);
    EXPECT_EQ(ring.readPosition(4).load(), 200);
    // A reader that begins now takes the new buffer and does not hold the adoption up.
    CaptureBuffer* fresh = ring.acquireBuffer(7);
    EXPECT_EQ(fresh, ring.buffer());
    // With client 5's reference gone the retired buffer has no reader left. The reference of
    // client 7 is on the current buffer, so the next synchronisation can adopt while it is still
    // held.
    ring.releaseBuffer(held, 5);
    ring.syncCaptureReader(3);
    EXPECT_EQ(ring.capacity.load(), 128688);
    EXPECT_EQ(ring.retiredBuffer(), nullptr);
    ring.releaseBuffer(fresh, 7);
}

TEST(OldSamples, AdoptionFreesNothingWhileASampleAccessLasts) {
    Capture capture;
    OldSamples& ring = *capture.ring;
    ring.requestCapacity(100000);
    capture.write(100);
    CaptureBuffer* old = ring.retiredBuffer();
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(ring.beginSampleAccess());  // a display at work, past its one-second wait
    const auto start = Clock::now();
    // The adoption waits for running sample accesses to end and gives up after about a second,
    // returning false. The check allows 900 ms so that a slightly short wait does not fail the
    // test.
    EXPECT_FALSE(ring.applyPendingBuffer());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(ring.retiredBuffer(), old) << "nothing freed";
    EXPECT_EQ(ring.capacity.load(), 52672) << "nothing adopted";
    EXPECT_EQ(ring.bufferPending.load(), 1);
    // If resizing stayed set after the failed attempt, the tap would go on dropping blocks, as the
    // case of a block during an adoption shows.
    EXPECT_EQ(ring.resizing.load(), 0) << "the writer is not shut out";
    EXPECT_EQ(old->load(50), 0.5f * 32768.0f);
    ring.endSampleAccess();
    // A failed adoption is not lost: the pending mark stays, and the next synchronisation after
    // the access has ended completes it.
    ring.syncCaptureReader(0);
    EXPECT_EQ(ring.capacity.load(), 128688);
    EXPECT_EQ(ring.retiredBuffer(), nullptr);
}

TEST(OldSamples, AdoptionThatCannotGetTheMutexStaysPending) {
    Capture capture;
    OldSamples& ring = *capture.ring;
    ring.requestCapacity(100000);
    capture.write(100);
    CaptureBuffer* grown = ring.buffer();
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    // A second thread holds the mutex, and the test waits for its flag before starting the clock,
    // so the synchronisation is sure to find it taken.
    std::thread holder([&] {
        std::lock_guard lock(ring.mutex);
        locked = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!locked) std::this_thread::yield();
    const auto start = Clock::now();
    // The return value and the positions of clients 9 and 10 do not depend on the mutex. A display
    // keeps following the signal at the old capacity while the adoption is held up.
    EXPECT_EQ(ring.syncCaptureReader(9), 100) << "the read positions are set all the same";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(ring.readPosition(9).load(), 100);
    EXPECT_EQ(ring.readPosition(10).load(), 100);
    EXPECT_EQ(ring.capacity.load(), 52672);
    EXPECT_EQ(ring.bufferPending.load(), 1);
    // No second growth starts while the first is pending.
    ring.requestCapacity(300000);
    capture.write(100);
    EXPECT_EQ(ring.buffer(), grown);
    // The holder loops until this flag is set, so it must come before the join. The checks above
    // are EXPECTs for a reason: an early return from an ASSERT would destroy a joinable
    // std::thread, which ends the whole program.
    release = true;
    holder.join();
    ring.syncCaptureReader(9);
    EXPECT_EQ(ring.capacity.load(), 128688);
}

// Growing is optional work: when memory runs out the ring must keep its buffer, its capacity and
// its samples, and go on recording.
TEST(OldSamples, FailedPreparationLeavesTheRingAsItWas) {
    for (uint64_t k : {1u, 2u}) {  // the buffer record, then its samples
        SCOPED_TRACE(k);
        Capture capture;
        OldSamples& ring = *capture.ring;
        capture.write(ramp(500));
        CaptureBuffer* before = ring.buffer();
        {
            // The failure is armed only inside these braces, so later allocations work again.
            // fired() proves that the k-th aligned allocation was reached; without it the test
            // could pass with nothing having failed.
            testsupport::AllocationFailure failure(testsupport::AllocationFailure::Kind::Aligned, k);
            ring.requestCapacity(100000);
            EXPECT_TRUE(failure.fired());
        }
        EXPECT_EQ(ring.preparedBuffer(), nullptr);
        capture.write(ramp(500, 500));
        EXPECT_EQ(ring.buffer(), before);
        EXPECT_EQ(ring.capacity.load(), 52672);
        EXPECT_EQ(ring.bufferPending.load(), 0);
        EXPECT_EQ(ring.writeIndex.load(), 1000);
        EXPECT_EQ(capture.at(999), scaled(999));
        // The next synchronisation tries again.
        ring.syncCaptureReader(0);
        // The request outlives the failed attempt, so a synchronisation is enough to retry and the
        // display need not ask again.
        ASSERT_NE(ring.preparedBuffer(), nullptr);
        capture.write(1);
        EXPECT_EQ(ring.buffer()->slots, 128688);
    }
}

// A synchronisation sets the client's position and that of its neighbour, both limited to 30. The
// limit comes before the step to the neighbour: -3 becomes 0 and then sets 0 and 1, whereas adding
// one first would give -2 and set 0 alone.
TEST(OldSamples, ClientIndexesAboveThirtyMeanThirty) {
    OldSamples ring(true);
    ring.displayIndex = 42;
    const struct {
        int client;
        std::vector<int> set;
    } cases[] = {{7, {7, 8}}, {29, {29, 30}}, {30, {30}}, {31, {30}}, {1000, {30}}, {-3, {0, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        // -1 is not a ring position, so after the call an entry that was left alone can be told
        // from one that was set to 42.
        for (int i = 0; i < 31; ++i) ring.readPosition(i) = -1;
        EXPECT_EQ(ring.syncCaptureReader(c.client), 42);
        for (int i = 0; i < 31; ++i) {
            const bool set = std::find(c.set.begin(), c.set.end(), i) != c.set.end();
            EXPECT_EQ(ring.readPosition(i).load(), set ? 42 : -1) << i;
        }
    }
    // Every per-client table of the ring takes the same mapping.
    EXPECT_EQ(&ring.readPosition(31), &ring.readPosition(30));
    EXPECT_EQ(&ring.scopeSearchIndex(31), &ring.scopeSearchIndex(30));
    EXPECT_EQ(&ring.scopeTriggerLevel(31), &ring.scopeTriggerLevel(30));
    EXPECT_EQ(&ring.scopeSamplesSinceTrigger(31), &ring.scopeSamplesSinceTrigger(30));
    EXPECT_EQ(&ring.scopeTriggerIndex(31), &ring.scopeTriggerIndex(30));
    CaptureBuffer* buffer = ring.acquireBuffer(31);
    // References use the same mapping when taken and when released. If the two differed, the count
    // at 30 would not return to 0 and an adoption would wait for a reader that had gone.
    EXPECT_EQ(buffer->readerRefs[30].load(), 1);
    ring.releaseBuffer(buffer, 31);
    EXPECT_EQ(buffer->readerRefs[30].load(), 0);
}

// Client 5 sets positions 5 and 6, client 6 sets 6 and 7. The overlap at 6 is harmless because
// both store the same published index.
TEST(OldSamples, SyncingTwoViewsSetsThreePositions) {
    OldSamples ring(false);
    ring.displayIndex = 9;
    ring.syncCaptureReader(5);
    ring.syncCaptureReader(6);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(ring.readPosition(i).load(), i >= 5 && i <= 7 ? 9 : 0) << i;
}

double waitMs(OldSamples& ring, int client) {
    // A steady clock is needed here, since a change of the system time during the wait would spoil
    // the measurement.
    const auto start = Clock::now();
    ring.waitForClientChange(client);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A wait that times out lasts at least 140 ms; ten waits that end early
// take less than ten of those together, however a busy machine spreads them.
TEST(OldSamples, ClientWaitsEndAtABlockOrAfter150Ms) {
    Capture capture;
    OldSamples& ring = *capture.ring;
    // The wait is meant to last 150 ms; the bound is 140 to leave room for timer rounding.
    EXPECT_GE(waitMs(ring, 3), 140.0) << "nothing written yet";
    capture.write(64);
    capture.write(64);
    // The event remembers that blocks came, not how many: this wait returns at once for both, and
    // the next one has to run its full time.
    double early = waitMs(ring, 3);  // blocks came since the last wait
    EXPECT_GE(waitMs(ring, 3), 140.0) << "both blocks were taken by one wait";
    early += waitMs(ring, 30);  // each client has its own event
    early += waitMs(ring, 4);   // and takes the blocks so far
    for (int i = 0; i < 6; ++i) {
        // A block that comes during the wait ends it.
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            capture.write(0);  // even an empty block signals
        });
        early += waitMs(ring, 4);
        // Joining in each round makes sure that the block has been signalled before the next wait
        // begins, so the rounds stay separate.
        writer.join();
    }
    // Client 30 took the earlier blocks in its own wait, and the blocks written in the loop have
    // come since, so this wait ends at once.
    early += waitMs(ring, 31);  // index 31 waits on client 30's event
    // Ten waits are added up: one for client 3, one each for 30 and 4, six in the loop and this
    // last one. The loop should account for nearly all of the time, about 6 * 30 ms.
    EXPECT_LT(early, 10 * 140.0);
}

TEST(OldSamples, ScopeDisplaysGrowTheRingThroughTheView) {
    auto ring = std::make_shared<OldSamples>(true);
    InterfaceSampleHook tap(ring);
    OldSamplesView view(ring);
    // A new ring has a rate of 0, so the rate must be set before the display turns its delay in
    // seconds into samples.
    ring->ringRate = 192000.0f;
    EXPECT_EQ(view.ringRate(), 192000.0);
    EXPECT_EQ(view.oversampling(), 1);
    PWave scope(nullptr, 10389, &view, 0.01f);
    // 65536 + 1000 shown + 0.05 s of delay: more than the ring holds.
    EXPECT_FALSE(scope.ensureCaptureCapacity(3, 0.05f, 1000));
    // The delay of 0.05 s at 192000 samples per second is 9600 samples, which makes the request
    // 76136.
    EXPECT_EQ(ring->requestedCapacity.load(), 65536 + 1000 + 9600);
    ASSERT_NE(ring->preparedBuffer(), nullptr) << "prepared on the display's thread";
    const std::vector<float> block(256, 0.25f);
    // The display's call has only prepared the buffer. It takes a block to install it and then a
    // synchronisation to adopt it before the same question is answered with true.
    tap.process(block.data(), 256);
    ring->syncCaptureReader(3);
    EXPECT_TRUE(scope.ensureCaptureCapacity(3, 0.05f, 1000));
    // 76136 + 16 is 76152, rounded down to 76144; adding 28672 gives 104816.
    EXPECT_EQ(view.capacity(), ((65536 + 1000 + 9600 + 16) & ~15) + 28672);
    EXPECT_EQ(view.readPosition(3), 256);
    EXPECT_EQ(view.readPosition(4), 256);
    ring->readPosition(30) = 17;
    EXPECT_EQ(view.readPosition(31), 17) << "client 30 with the display offset";
}

}  // namespace

namespace {

// A parked poller's eventfd counts the blocks written while it is parked, and
// no others; the writer never waits on it.
TEST(OldSamples, AParkedPollerIsWokenByTheNextBlock) {
    OldSamples ring(true);
    // An eventfd adds up what is written to it, and a read returns the sum and sets it back to 0.
    // Being non-blocking, it makes a read at 0 fail at once instead of hanging the test.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint64_t count = 0;
    ring.signalClients();
    EXPECT_LT(::read(fd, &count, sizeof count), 0);  // nobody parked
    // The count of blocks is taken before parking. A poller that checks blockSince() against it
    // after parking cannot miss a block that came in between.
    const uint32_t seen = ring.seenBlocks(3);
    ring.parkPoller(fd);
    ring.parkPoller(fd);
    ring.signalClients();
    ring.signalClients();
    ASSERT_EQ(::read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    // Two pollers are parked on the same descriptor and two blocks were signalled: the sum is 2
    // and not 4, so a block adds one however many pollers are parked.
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(ring.blockSince(seen));
    // Parking is counted, so each parkPoller() needs its own unparkPoller(). The descriptor stays
    // in use until the last one leaves, and must not be closed before that.
    ring.unparkPoller();
    ring.signalClients();
    ASSERT_EQ(::read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_EQ(count, 1u);  // one poller still parked
    ring.unparkPoller();
    ring.signalClients();
    EXPECT_LT(::read(fd, &count, sizeof count), 0);
    ::close(fd);
}

}  // namespace
