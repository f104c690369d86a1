// SPDX-License-Identifier: GPL-3.0-or-later
// The pilot loop, fed directly with pilot-band samples.
#include <cmath>
#include <numbers>

#include "tests/demod/DemodTestSupport.h"

namespace demodtest {
namespace {

// Distance of two phases in cycles, taken round the circle.
double cycleError(double a, double b) {
    // Without taking off the nearest whole cycle, phases on either side of the wrap would look far
    // apart: 0.98 against 0.03 gives 0.95, rounding takes off 1, and the error is 0.05. The result
    // lies between 0 and 0.5.
    double d = a - b;
    d -= std::round(d);
    return std::fabs(d);
}

class PilotLoopTest : public DemodTest {
protected:
    // Feeds one block of a sin(2 pi f n / 192000 + phase), n from first.
    void feed(double frequency, double amplitude, double phase, uint64_t first) {
        // The sample number counts on from first, so consecutive blocks join into one sine only
        // when the caller passes block * kHop; any other start would put a phase jump into the
        // loop's input.
        for (uint32_t i = 0; i < MPXD::kHop; ++i)
            demod->blockBuffer2[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(first + i) / 192000.0 + phase));
        MPXDStages::runPilotLoop(*demod);
    }
    // The loop's expected phase in cycles, in [0, 1). Taking off the floor also brings negative
    // starts into range: phase -2.0 at n = 0 is -0.318 cycles and becomes 0.682.
    double truePhase(double frequency, double phase, uint64_t n) const {
        const double c = frequency * double(n) / 192000.0 + phase / (2.0 * std::numbers::pi);
        return c - std::floor(c);
    }
};

TEST_F(PilotLoopTest, LocksOntoA19kHzPilotFromTheInitialState) {
    struct Row {
        double amplitude, phase;
    };
    for (const Row& r : {Row{0.01, 0.0}, Row{0.09, 1.0}, Row{0.5, 2.5}, Row{1.0, -2.0}, Row{0.2, 3.1}}) {
        SCOPED_TRACE(testing::Message() << r.amplitude << " " << r.phase);
        // Each row needs a new object, or the loop would start from the lock of the row before.
        demod = std::make_unique<MPXD>(config.get());
        start();
        feed(19000.0, r.amplitude, r.phase, 0);
        double worst = 0.0;
        // The first 1300 samples, about 6.8 ms, are left out as the time allowed for pulling in.
        for (uint32_t i = 1300; i < MPXD::kHop; ++i)
            worst = std::max(worst, cycleError(demod->pilotPhase[i], truePhase(19000.0, r.phase, i)));
        EXPECT_LT(worst, 0.001);
        for (int block = 1; block < 8; ++block) feed(19000.0, r.amplitude, r.phase, uint64_t(block) * MPXD::kHop);
        // The frequency is held in radians per sample: 2 pi * 19000 / 192000 = 0.6217735.
        EXPECT_NEAR(demod->pllFrequency, 0.6217735f, 1e-5f);
        for (float p : demod->pilotPhase) {
            // The range is half open because 1.0 already lies outside the carrier table, so a full
            // cycle has to appear as 0.
            ASSERT_GE(p, 0.0f);
            ASSERT_LT(p, 1.0f);
        }
    }
}

TEST_F(PilotLoopTest, FollowsPilotsInsideItsRangeOnly) {
    struct Row {
        double frequency;
        bool locks;
    };
    for (const Row& r : {Row{18500.0, true}, Row{19050.0, true}, Row{17000.0, false}}) {
        SCOPED_TRACE(r.frequency);
        demod = std::make_unique<MPXD>(config.get());
        start();
        for (int block = 0; block < 8; ++block) feed(r.frequency, 0.09, 0.5, uint64_t(block) * MPXD::kHop);
        const float expected = float(2.0 * std::numbers::pi * r.frequency / 192000.0);
        // After blocks 0 to 7, pilotPhase holds the last one, hence the offset of 7 hops in the
        // true phase.
        double worst = 0.0;
        for (uint32_t i = 0; i < MPXD::kHop; ++i)
            worst = std::max(worst, cycleError(demod->pilotPhase[i], truePhase(r.frequency, 0.5, 7 * MPXD::kHop + i)));
        if (r.locks) {
            EXPECT_NEAR(demod->pllFrequency, expected, 1e-4f);
            EXPECT_LT(worst, 0.001);
        } else {
            // 17000 Hz is 0.556 radians per sample. The loop must end close to its lower bound,
            // with a phase that visibly runs away from the pilot's.
            EXPECT_LT(demod->pllFrequency, demod->pllMinFrequency + 0.005f);
            EXPECT_GT(worst, 0.1);
        }
    }
}

TEST_F(PilotLoopTest, OutputRingLeadsThePhaseByOneStep) {
    start();
    for (int block = 0; block < 4; ++block) feed(19000.0, 0.09, 0.0, uint64_t(block) * MPXD::kHop);
    std::vector<float> out(4 * MPXD::kHop);
    demod->pilotOutputBuffer.readSamples(out.data(), uint32_t(out.size()), uint32_t(out.size()));
    // The ring has collected four hops while pilotPhase keeps only the latest, so the comparison
    // uses the last quarter of what was read.
    const float* last = out.data() + 3 * MPXD::kHop;
    // Radians per sample turned into cycles per sample, about 0.09896 for 19 kHz.
    const double step = double(demod->pllFrequency) * double(demod->cyclesPerRadian);
    for (uint32_t i = 0; i < MPXD::kHop; ++i) {
        ASSERT_GE(last[i], 0.0f);
        ASSERT_LT(last[i], 1.0f);
        // The difference may be off by a whole cycle, which cycleError removes: phase 0.95 leads
        // to output 0.04896, a difference of -0.90104 that still matches a step of 0.09896.
        ASSERT_LT(cycleError(last[i] - demod->pilotPhase[i], step), 2e-6) << i;
        if (i + 1 < MPXD::kHop) {
            ASSERT_LT(cycleError(last[i], demod->pilotPhase[i + 1]), 2e-6) << i;
        }
        // In lock the frame carries the pilot's phase of the next sample.
        ASSERT_LT(cycleError(last[i], truePhase(19000.0, 0.0, 3 * MPXD::kHop + i + 1)), 1e-4) << i;
    }
}

TEST_F(PilotLoopTest, DigitalZerosDriveTheFrequencyToItsUpperBound) {
    for (bool fromLock : {false, true}) {
        // The two zeros compare equal but differ in the sign bit, so both have to lead to the same
        // bound.
        for (float zero : {0.0f, -0.0f}) {
            SCOPED_TRACE(testing::Message() << fromLock << " " << std::signbit(zero));
            demod = std::make_unique<MPXD>(config.get());
            start();
            if (fromLock)
                for (int block = 0; block < 4; ++block) feed(19000.0, 0.09, 0.0, uint64_t(block) * MPXD::kHop);
            // 0.09 squared over 2, the mean power of a sine of amplitude 0.09. Setting it gives
            // both starting states the same value to decay from during the block of zeros.
            demod->pilotPower = 0.00405f;
            std::fill(demod->blockBuffer2, demod->blockBuffer2 + MPXD::kHop, zero);
            MPXDStages::runPilotLoop(*demod);
            EXPECT_EQ(demod->pllFrequency, demod->pllMaxFrequency);
            EXPECT_NEAR(demod->pilotPower, 0.0029786f, 2e-7f);
        }
    }
}

TEST_F(PilotLoopTest, NonFiniteSamplesDoNotPoisonTheLoop) {
    start();
    feed(19000.0, 0.09, 0.0, 0);
    // One bad value sits inside the block and one at its very end, where it could be carried into
    // the next block through pllLastSample.
    demod->blockBuffer2[100] = std::numeric_limits<float>::quiet_NaN();
    demod->blockBuffer2[MPXD::kHop - 1] = std::numeric_limits<float>::infinity();
    MPXDStages::runPilotLoop(*demod);
    // The expected state is finite throughout: the power is back at the value a new object has,
    // phase and last sample are zero, and the frequency is at its lower bound.
    EXPECT_EQ(demod->pilotPower, 0.00405f);
    EXPECT_EQ(demod->pllLastSample, 0.0f);
    EXPECT_EQ(demod->pllPhase, 0.0f);
    EXPECT_EQ(demod->pllFrequency, demod->pllMinFrequency);
    // The loop locks again from there.
    for (int block = 2; block < 10; ++block) feed(19000.0, 0.09, 0.0, uint64_t(block) * MPXD::kHop);
    EXPECT_NEAR(demod->pllFrequency, 0.6217735f, 1e-5f);
    EXPECT_NEAR(demod->pilotLevel(), 0.5f, 0.01f);
}

}  // namespace
}  // namespace demodtest
