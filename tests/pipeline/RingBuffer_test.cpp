// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/RingBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/AllocationCounter.h"

namespace {

using testsupport::LogCapture;
using LogLine = testsupport::RecordedLine;
using SampleRing = RingBuffer<float, 192000>;
using WindowRing = RingBuffer<float, 4096>;
using FrameRing = RingBuffer<MpxFrame, 192000>;

// Element whose value is the counter it was written at.
float valueOf(const float& sample) { return sample; }
// One field is enough to identify a frame, because elementFor gives all six fields the same value.
float valueOf(const MpxFrame& frame) { return frame.left; }
// Values compare exactly because a float holds every whole number up to 16777216; the counters in
// these tests stay near 200000 and the marker 7777777 also fits.
template <typename T>
T elementFor(uint64_t counter) {
    if constexpr (std::is_same_v<T, float>) {
        return float(counter);
    } else {
        const float v = float(counter);
        return MpxFrame{v, v, v, v, v, v};
    }
}

// Takes the element type from what data() points to on a const ring, then strips the reference and
// const so that it can be used for vectors and in is_same_v.
template <typename Ring>
using ElementOf = std::remove_cvref_t<decltype(*std::declval<const Ring&>().data())>;

// Picks the ring type, and with it the capacity and element type, that the table test instantiates
// runCase with.
enum class Kind { Samples, Window, Frames };
enum class Op { Read, Write, OverlapAdd };

// One row of the table: the state to set up, one operation, and its expected effects. The result
// and the read advance are separate because an overlapping read returns more than it consumes:
// 4096 returned, 3072 consumed. For OverlapAdd rows the result stays 0 and is not compared.
struct RingCase {
    const char* what;
    Kind kind;
    const char* name;
    uint64_t start;  // counters moved here first (written and read)
    uint32_t fill;   // then this many written
    Op op;
    uint32_t count;  // read/write count, or window size
    uint32_t sliding;
    uint32_t result;  // what a read or write returns
    uint64_t readAdvance;
    uint64_t writeAdvance;
    std::vector<std::string> messages;  // level 4, in order
};

// Rows sit on both sides of each limit. A window needs room for its whole size although it
// advances the write counter only by the sliding size: 187904 + 4096 = 192000 just fits, while
// 187905 is refused entirely. A write that is too large is cut to the free space instead. A read
// consumes the smallest of sliding size, count and fill, so 3500 waiting samples with sliding size
// 3072 leave 428.
const RingCase kCases[] = {
    {"overlapping read", Kind::Samples, "MPXD.inputBuffer", 0, 5000, Op::Read, 4096, 3072, 4096, 3072, 0, {}},
    {"short overlapping read", Kind::Samples, "MPXD.inputBuffer", 0, 3500, Op::Read, 4096, 3072, 3500, 3072, 0,
     {"Buffer empty, but 4096 samples requested @ MPXD.inputBuffer (reading 3500 instead, sliding size 3072)"}},
    {"sliding size above the count", Kind::Samples, "MPXD.inputBuffer", 0, 100, Op::Read, 10, 20, 10, 10, 0, {}},
    {"read from an empty ring", Kind::Samples, "MPXD.inputBuffer", 0, 0, Op::Read, 4096, 3072, 0, 0, 0,
     {"Buffer empty, but 4096 samples requested @ MPXD.inputBuffer (reading 0 instead, sliding size 3072)"}},
    {"read of nothing", Kind::Samples, "MPXD.inputBuffer", 0, 100, Op::Read, 0, 0, 0, 0, 0, {}},
    {"write of nothing", Kind::Samples, "MPXD.inputBuffer", 0, 100, Op::Write, 0, 0, 0, 0, 0, {}},
    {"read across the end of the storage", Kind::Samples, "MPXD.pilotOutputBuffer", 191990, 20, Op::Read, 20, 20, 20,
     20, 0, {}},
    {"write with 500 free", Kind::Samples, "MPXD.inputBuffer", 0, 191500, Op::Write, 1024, 0, 500, 0, 500,
     {"Buffer too full: cannot write 1024 samples @ MPXD.inputBuffer (writing 500)"}},
    {"write into a full ring", Kind::Samples, "MPXD.inputBuffer", 0, 192000, Op::Write, 1024, 0, 0, 0, 0,
     {"Buffer too full: cannot write 1024 samples @ MPXD.inputBuffer (writing 0)"}},
    {"write across the end of the storage", Kind::Samples, "MPXD.pilotOutputBuffer", 191000, 0, Op::Write, 3072, 0,
     3072, 0, 3072, {}},
    {"window that just fits", Kind::Samples, "MPXD.leftReconstructionBuffer", 0, 187904, Op::OverlapAdd, 4096, 3072,
     0, 0, 3072, {}},
    {"window one sample too many", Kind::Samples, "MPXD.leftReconstructionBuffer", 0, 187905, Op::OverlapAdd, 4096,
     3072, 0, 0, 0, {"Buffer too full: cannot write 4096 samples in sliding window @ MPXD.leftReconstructionBuffer"}},
    {"window into the empty 4096 ring", Kind::Window, "MPXD.pilotReconstructionBuffer", 0, 0, Op::OverlapAdd, 4096,
     3072, 0, 0, 3072, {}},
    {"window into the 4096 ring with one unread sample", Kind::Window, "MPXD.pilotReconstructionBuffer", 0, 1,
     Op::OverlapAdd, 4096, 3072, 0, 0, 0,
     {"Buffer too full: cannot write 4096 samples in sliding window @ MPXD.pilotReconstructionBuffer"}},
    {"window across the end of the 4096 ring", Kind::Window, "MPXD.pilotReconstructionBuffer", 3000, 0,
     Op::OverlapAdd, 4096, 3072, 0, 0, 3072, {}},
    {"block read from the frame ring", Kind::Frames, "AudioSource.inputBuffer", 0, 2040, Op::Read, 2040, 2040, 2040,
     2040, 0, {}},
    {"short block read from the frame ring", Kind::Frames, "AudioSource.inputBuffer", 0, 1000, Op::Read, 2040, 2040,
     1000, 1000, 0,
     {"Buffer empty, but 2040 samples requested @ AudioSource.inputBuffer (reading 1000 instead, sliding size 2040)"}},
    {"demodulated frames into a nearly full frame ring", Kind::Frames, "AudioSource.inputBuffer", 0, 191000,
     Op::Write, 3072, 0, 1000, 0, 1000,
     {"Buffer too full: cannot write 3072 samples @ AudioSource.inputBuffer (writing 1000)"}},
};

// Writes count elements valued by their counters.
template <typename Ring>
void writeCounted(Ring& ring, uint32_t count) {
    using T = ElementOf<Ring>;
    std::vector<T> source(count);
    // Taken before the write, so that each value equals the counter its element is stored at.
    const uint64_t first = ring.writeCounter();
    for (uint32_t i = 0; i < count; ++i) source[i] = elementFor<T>(first + i);
    ASSERT_EQ(ring.writeSamples(source.data(), count), count);
}

// Hides the different read names of float and frame rings. The branch is chosen at compile time,
// so a ring type needs only the read that belongs to its element type.
template <typename Ring>
uint32_t readFrom(Ring& ring, auto* destination, uint32_t count, uint32_t sliding) {
    if constexpr (std::is_same_v<ElementOf<Ring>, float>)
        return ring.readSamples(destination, count, sliding);
    else
        return ring.readFrames(destination, count, sliding);
}

// Brings a fresh ring to the row's counters and fill, runs the one operation, then compares data,
// counter movement and log lines. T decides which checks are compiled.
template <typename Ring>
void runCase(const RingCase& c) {
    using T = ElementOf<Ring>;
    // Declared before the ring, which receives its address, so it is destroyed after the ring.
    TessarelInstanceConfig config;
    auto ring = std::make_unique<Ring>(c.name, &config);
    // Moving the counters is quiet.
    for (uint64_t moved = 0; moved < c.start;) {
        // A step never exceeds the capacity, since writeCounted requires the whole block to fit.
        // Each step is read back completely, so the ring is empty again before the next one.
        const uint32_t step = uint32_t(std::min<uint64_t>(c.start - moved, Ring::kCapacity));
        writeCounted(*ring, step);
        std::vector<T> sink(step);
        ASSERT_EQ(readFrom(*ring, sink.data(), step, step), step);
        moved += step;
    }
    writeCounted(*ring, c.fill);
    // Created after the set-up, so that the lines compared at the end belong to the operation
    // under test.
    LogCapture log(config);

    const uint64_t read0 = ring->readCounter();
    const uint64_t write0 = ring->writeCounter();
    // At least one element, so that the row reading nothing still passes a pointer to real
    // storage.
    std::vector<T> destination(std::max<uint32_t>(c.count, 1));
    for (T& element : destination) element = elementFor<T>(7777777);  // marks what the read leaves alone
    switch (c.op) {
        case Op::Read:
            EXPECT_EQ(readFrom(*ring, destination.data(), c.count, c.sliding), c.result);
            for (uint32_t i = 0; i < c.result; ++i) ASSERT_EQ(valueOf(destination[i]), float(read0 + i)) << i;
            // A short read must clear the rest of the requested block: with 3500 of 4096
            // available, elements 3500 to 4095 have to be zero instead of keeping the marker.
            for (uint32_t i = c.result; i < c.count; ++i) {
                if constexpr (std::is_same_v<T, float>) {
                    ASSERT_EQ(destination[i], 0.0f) << i;
                } else {
                    const MpxFrame& f = destination[i];
                    ASSERT_TRUE(f.left == 0.0f && f.right == 0.0f && f.quadrature == 0.0f && f.pilotPhase == 0.0f &&
                                f.rds == 0.0f)
                        << i;
                    ASSERT_EQ(f.raw, 7777777.0f) << "the raw composite stays";
                }
            }
            break;
        case Op::Write: {
            std::vector<T> source(c.count);
            // Values cover the whole request, though only the first part may be stored: with 500
            // free, the elements for counters 191500 to 191999 go in and the other 524 are
            // dropped.
            for (uint32_t i = 0; i < c.count; ++i) source[i] = elementFor<T>(write0 + i);
            EXPECT_EQ(ring->writeSamples(source.data(), c.count), c.result);
            // What was stored reads back in order, wherever it lies in the storage.
            for (uint32_t i = 0; i < c.result; ++i)
                ASSERT_EQ(valueOf(ring->data()[(write0 + i) % Ring::kCapacity]), float(write0 + i)) << i;
            break;
        }
        case Op::OverlapAdd:
            // Only float rings compile this call. A Frames row with OverlapAdd would run nothing
            // here, and the table has none.
            if constexpr (std::is_same_v<T, float>) {
                const std::vector<float> window(c.count, 1.0f);
                ring->overlapAdd(window.data(), c.count, c.sliding);
            }
            break;
    }
    // Differences are compared, so a row's expectations do not depend on its start and fill.
    EXPECT_EQ(ring->readCounter() - read0, c.readAdvance);
    EXPECT_EQ(ring->writeCounter() - write0, c.writeAdvance);
    std::vector<LogLine> expected;
    // Text, level and order must all match, and a row without messages demands that nothing was
    // logged.
    for (const std::string& text : c.messages) expected.push_back({TessarelLogger::LevelError, text});
    EXPECT_EQ(log.flush(), expected);
}

TEST(RingBuffer, EdgesOfReadWriteAndOverlapAdd) {
    for (const RingCase& c : kCases) {
        SCOPED_TRACE(c.what);
        switch (c.kind) {
            case Kind::Samples: runCase<SampleRing>(c); break;
            case Kind::Window: runCase<WindowRing>(c); break;
            case Kind::Frames: runCase<FrameRing>(c); break;
        }
    }
}

// Adds two windows of ones and looks at the raw storage, once from the beginning and once where
// the sums run across the end of the storage.
TEST(RingBuffer, WindowsOverlapAndAddUp) {
    TessarelInstanceConfig config;
    for (uint64_t start : {uint64_t(0), uint64_t(190000)}) {
        SCOPED_TRACE(start);
        auto ring = std::make_unique<SampleRing>("MPXD.leftReconstructionBuffer", &config);
        // Consuming readers leave the counters at start with nothing waiting.
        std::vector<float> scratch(SampleRing::kCapacity);
        // Moves in whole slides, so the second round stops at 62 * 3072 = 190464, the first
        // multiple not below 190000. That is 1536 samples before the end, so the windows below
        // wrap. Zero windows are used because each leaves a 1024 sample tail that the next window
        // adds to.
        for (uint64_t moved = 0; moved < start; moved += 3072) {
            const std::vector<float> zeros(4096, 0.0f);
            ring->overlapAdd(zeros.data(), 4096, 3072);
            ASSERT_EQ(ring->readSamples(scratch.data(), 3072, 3072), 3072u);
        }
        const uint64_t base = ring->writeCounter();
        const std::vector<float> ones(4096, 1.0f);
        // The first window covers offsets 0 to 4095 and the second 3072 to 7167, so they sum to 2
        // on the 1024 samples they share. The write counter moves by two slides, 6144.
        ring->overlapAdd(ones.data(), 4096, 3072);
        ring->overlapAdd(ones.data(), 4096, 3072);
        EXPECT_EQ(ring->writeCounter() - base, 6144u);
        // Looks at storage directly, because the tail past the write counter cannot be obtained by
        // reading.
        auto at = [&](uint64_t i) { return ring->data()[(base + i) % SampleRing::kCapacity]; };
        for (uint64_t i = 0; i < 3072; ++i) ASSERT_EQ(at(i), 1.0f) << i;
        for (uint64_t i = 3072; i < 4096; ++i) ASSERT_EQ(at(i), 2.0f) << i;
        for (uint64_t i = 4096; i < 6144; ++i) ASSERT_EQ(at(i), 1.0f) << i;
        for (uint64_t i = 6144; i < 7168; ++i) ASSERT_EQ(at(i), 1.0f) << "pending tail " << i;
        // The readable part is exactly the first 6144.
        std::vector<float> out(6144);
        EXPECT_EQ(ring->readSamples(out.data(), 6144, 6144), 6144u);
        EXPECT_EQ(ring->fill(), 0u);
    }
}

TEST(RingBuffer, ResetZeroesTheCountersAndKeepsTheStorage) {
    TessarelInstanceConfig config;
    auto ring = std::make_unique<FrameRing>("AudioSource.inputBuffer", &config);
    for (int i = 0; i < 192000; ++i) EXPECT_EQ(ring->data()[i].raw, 1.0f) << "a new ring holds default frames";
    writeCounted(*ring, 5000);
    std::vector<MpxFrame> out(100);
    // Moves the read counter off zero, so that the reset has both counters to clear.
    ring->readFrames(out.data(), 100, 100);
    ring->reset();
    EXPECT_EQ(ring->readCounter(), 0u);
    EXPECT_EQ(ring->writeCounter(), 0u);
    EXPECT_EQ(ring->fill(), 0u);
    // The last frame written before the reset is still in its slot: only the counters went back.
    EXPECT_EQ(ring->data()[4999].left, 4999.0f);
    // The next write starts at the beginning of the storage again.
    const MpxFrame frame{1, 2, 3, 0.5f, 5, 6};
    EXPECT_EQ(ring->writeSamples(&frame, 1), 1u);
    EXPECT_EQ(ring->data()[0].rds, 5.0f);
}

// Runs a steady stream of writes and overlapping reads that never hits a short read or a full
// ring, the two cases that log.
TEST(RingBuffer, OperationsNeitherAllocateNorLogOnTheirPlainPaths) {
    TessarelInstanceConfig config;
    auto ring = std::make_unique<SampleRing>("MPXD.inputBuffer", &config);
    LogCapture log(config);
    std::vector<float> block(4096, 0.25f);
    // Primes the ring with the 1024 samples that each round leaves behind: three writes raise the
    // fill to 4096, and the read takes it back to 1024. Over 200 rounds the write counter reaches
    // 615424, passing the end of the storage three times.
    ring->writeSamples(block.data(), 1024);
    // Opened after the ring, the log capture and the block exist, so their own allocations are not
    // counted.
    testsupport::AllocationScope scope;
    for (int i = 0; i < 200; ++i) {
        for (int chunk = 0; chunk < 3; ++chunk) ring->writeSamples(block.data(), 1024);
        ring->readSamples(block.data(), 4096, 3072);
    }
    // Checked before the flush, so that nothing the flush allocates can enter the count.
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_TRUE(log.flush().empty());
}

}  // namespace
