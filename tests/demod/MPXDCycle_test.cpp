// SPDX-License-Identifier: GPL-3.0-or-later
// The demodulation cycle, frame delivery and reset, and the whole demodulator
// on test composites.
#include <cmath>
#include <limits>
#include <numbers>

#include "tests/demod/DemodTestSupport.h"

namespace demodtest {
namespace {

// Tests the demodulator both through demodulateBlock and stage by stage, checking ring counters,
// samples and logged problems. Input waits in inputBuffer until a cycle can take a window of 4096
// samples; the cycle then advances by 3072, so 1024 stay behind as overlap for the next. The
// stages hand their blocks on in members of the demodulator, which some tests fill by hand to
// check one stage alone. Each test calls start() before it pushes or runs anything. The last two
// compare whole runs with the values the generator reports for the same samples.
std::vector<float> tone(size_t count, double frequency, double amplitude, uint64_t first = 0) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(first + i) / 192000.0));
    return out;
}

TEST_F(DemodTest, CycleRunsOnlyWithAWholeWindowWaiting) {
    start();
    std::vector<MpxFrame> frames(3072);
    // One sample short of a window: no frames may come out, and the read counter has to stay at 0
    // so that the samples are still there for the next call.
    push(tone(4095, 1000.0, 0.5));
    EXPECT_EQ(demod->demodulateBlock(frames.data(), 3072), 0u);
    EXPECT_EQ(demod->inputBuffer.readCounter(), 0u);
    // Starting at index 4095 continues the sine without a phase jump. The window is now whole, and
    // taking 3072 of its 4096 samples leaves 1024.
    push(tone(1, 1000.0, 0.5, 4095));
    EXPECT_EQ(demod->demodulateBlock(frames.data(), 3072), 3072u);
    EXPECT_EQ(demod->inputBuffer.fill(), 1024u);
    push(tone(3072, 1000.0, 0.5, 4096));
    EXPECT_EQ(demod->demodulateBlock(frames.data(), 3072), 3072u);
    // Only 1024 samples wait now, so the next call must not run a cycle. The flag is set by hand
    // to show that such a call leaves it alone.
    const bool flag = demod->rdsQuadratureFlag = true;
    EXPECT_EQ(demod->demodulateBlock(frames.data(), 3072), 0u);
    EXPECT_EQ(demod->inputBuffer.fill(), 1024u);
    EXPECT_EQ(demod->rdsQuadratureFlag, flag);
    EXPECT_TRUE(problems().empty());
}

TEST_F(DemodTest, PilotRingRebuildsASteadyTone) {
    start();
    // Eight steps of 3072 plus the 1024 of overlap the last window needs, so exactly eight cycles
    // can run.
    const std::vector<float> input = tone(8 * 3072 + 1024, 19000.0, 1.0);
    push(input);
    std::vector<float> pilot(3072);
    float worst = 0.0f;
    for (int cycle = 0; cycle < 8; ++cycle) {
        MPXDStages::analyseAndExtract(*demod);
        // Reading 3072 samples after each cycle keeps the output in step with the input: sample i
        // of a cycle belongs to input sample cycle * 3072 + i, with no delay allowed for.
        demod->pilotReconstructionBuffer.readSamples(pilot.data(), 3072, 3072);
        if (cycle == 0) continue;  // the fade-in
        for (int i = 0; i < 3072; ++i) worst = std::max(worst, std::fabs(pilot[i] - input[size_t(cycle) * 3072 + i]));
    }
    EXPECT_LT(worst, 0.005f);
}

TEST_F(DemodTest, RdsPhaseFlagTable) {
    start();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        float sine, cosine, special4;  // every sample; special4 goes into sample 7 of the cosine block
        bool flag;
    };
    // The cosine block has to be strictly ahead: 0.1 against 0.1 gives false. In the NaN row 4095
    // samples favour the cosine, yet one NaN makes the result false, while one +inf among zeros
    // makes it true.
    const Row rows[] = {
        {"zero", 0.0f, 0.0f, 0.0f, false},
        {"cosine only", 0.0f, 0.1f, 0.1f, true},
        {"equal", 0.1f, 0.1f, 0.1f, false},
        {"sine only", 0.1f, 0.0f, 0.0f, false},
        {"cosine larger again, without delay", 0.01f, 0.02f, 0.02f, true},
        {"a NaN", 0.0f, 0.1f, nan, false},
        {"+inf against finite", 0.1f, 0.0f, inf, true},
        {"both infinite", inf, inf, inf, false},
    };
    // The rows share one demodulator, so their order matters: the fifth row follows two false ones
    // and must turn the flag true at once.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::fill(demod->blockBuffer3, demod->blockBuffer3 + 4096, r.sine);
        std::fill(demod->blockBuffer4, demod->blockBuffer4 + 4096, r.cosine);
        // Has to follow the fill, which would overwrite it.
        demod->blockBuffer4[7] = r.special4;
        MPXDStages::decideRdsAndMatrix(*demod);
        EXPECT_EQ(demod->rdsQuadratureFlag, r.flag);
    }
}

TEST_F(DemodTest, OverlapAddRebuildsUnityAndPassesTheMiddleUnchanged) {
    start();
    MPXD& d = *demod;
    std::vector<float> out(3072);
    for (int cycle = 0; cycle < 3; ++cycle) {
        // A block equal to the analysis window is what a constant 1.0 looks like after windowing,
        // so overlap-add with the synthesis correction must give 1.0 back.
        for (float* b : {d.blockBuffer6, d.blockBuffer7, d.blockBuffer3, d.blockBuffer5})
            std::copy(d.analysisWindow, d.analysisWindow + 4096, b);
        // With the flag false the RDS ring is fed from blockBuffer3, which is filled above;
        // blockBuffer4 is not.
        d.rdsQuadratureFlag = false;
        MPXDStages::overlapAddOutputs(d);
        for (auto* ring : {&d.leftReconstructionBuffer, &d.rightReconstructionBuffer, &d.rdsReconstructionBuffer,
                           &d.quadReconstructionBuffer}) {
            SCOPED_TRACE(ring->name());
            ASSERT_EQ(ring->readSamples(out.data(), 3072, 3072), 3072u);
            for (int i = 0; i < 3072; ++i) {
                // In the first cycle no earlier block lies under samples 0 to 1023, so they keep
                // the bare product of window and correction. From the second cycle on the previous
                // tail completes them to 1.0.
                const float want = cycle == 0 && i < 1024 ? d.analysisWindow[i] * d.synthesisCorrection[i] : 1.0f;
                ASSERT_NEAR(out[i], want, 1e-6f) << cycle << " " << i;
            }
        }
    }
    // The middle of a block arrives bit for bit; the cosine block when flagged.
    for (int i = 0; i < 4096; ++i) d.blockBuffer4[i] = std::sin(float(i)) * 1e-3f;
    // Copied before the call, so the comparison holds even if the stage changes the chosen block
    // in place.
    const std::vector<float> middle(d.blockBuffer4 + 1024, d.blockBuffer4 + 3072);
    // A value far from the cosine block's, so taking the wrong block would show at once.
    std::fill(d.blockBuffer3, d.blockBuffer3 + 4096, 5.0f);
    d.rdsQuadratureFlag = true;
    MPXDStages::overlapAddOutputs(d);
    d.rdsReconstructionBuffer.readSamples(out.data(), 3072, 3072);
    // Samples 1024 to 3071 lie between the overlaps with the previous and the next block, so they
    // are compared exactly and not within a tolerance.
    for (int i = 1024; i < 3072; ++i) ASSERT_EQ(out[i], middle[size_t(i) - 1024]) << i;
    EXPECT_EQ(d.blockBuffer3[0], 5.0f);  // the block not chosen is left alone
}

TEST_F(DemodTest, RefusedOutputRingLeavesTheOthersAdvancing) {
    start();
    MPXD& d = *demod;
    // Leaves too little room in the RDS ring for the 4096 samples of a block, although a cycle
    // advances the counter by only 3072.
    std::vector<float> filler(187905, 0.0f);
    d.rdsReconstructionBuffer.writeSamples(filler.data(), uint32_t(filler.size()));
    MPXDStages::overlapAddOutputs(d);
    EXPECT_EQ(d.leftReconstructionBuffer.writeCounter(), 3072u);
    EXPECT_EQ(d.rightReconstructionBuffer.writeCounter(), 3072u);
    EXPECT_EQ(d.quadReconstructionBuffer.writeCounter(), 3072u);
    // The refused write must not move the counter, while the other three rings each advance by one
    // step.
    EXPECT_EQ(d.rdsReconstructionBuffer.writeCounter(), 187905u);
    const auto lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Buffer too full: cannot write 4096 samples in sliding window @ MPXD.rdsReconstructionBuffer");
}

TEST_F(DemodTest, DeliveryCases) {
    start();
    MPXD& d = *demod;
    std::vector<MpxFrame> frames(3072);
    testsupport::MpxGenerator gen;

    // Left ring empty: nothing read, nothing written.
    frames[0].left = 9.0f;
    // Nothing has been pushed, so the marker value in the first frame has to survive the call.
    EXPECT_EQ(d.demodulateBlock(frames.data(), 3072), 0u);
    EXPECT_EQ(frames[0].left, 9.0f);

    // More than 3072 in the left ring: 3072 now, the rest next time; maxFrames
    // below that is honoured and frames beyond it are left alone.
    push(gen.composite(4096 + 3072));
    // Runs the first of the two waiting windows without delivering, which leaves 3072 samples in
    // the left ring before demodulateBlock is called.
    MPXDStages::runDemodulatorCore(d);
    frames[500].left = 9.0f;
    EXPECT_EQ(d.demodulateBlock(frames.data(), 500), 500u);  // runs the second cycle too
    EXPECT_EQ(frames[500].left, 9.0f);
    // Two cycles made 6144 samples and 500 were delivered, so 5644 remain. No further window is
    // waiting, so the next calls only deliver: 3072, then 2572.
    EXPECT_EQ(d.leftReconstructionBuffer.fill(), 2 * 3072u - 500u);
    EXPECT_EQ(d.demodulateBlock(frames.data(), 3072), 3072u);
    EXPECT_EQ(d.demodulateBlock(frames.data(), 3072), 3072u - 500u);
    EXPECT_TRUE(problems().empty());

    // A right ring shorter than the left: logged, zeros past its end.
    log = std::make_unique<LogCapture>(*(config = std::make_unique<TessarelInstanceConfig>()));
    demod = std::make_unique<MPXD>(config.get());
    // A new reference, because d was bound to the object just replaced.
    MPXD& e = *demod;
    start();
    push(gen.composite(4096));
    MPXDStages::runDemodulatorCore(e);
    std::vector<float> sink(3072);
    // Takes 1000 samples from the right ring only, so it holds 2072 against 3072 in the left ring,
    // which sets the number of frames.
    e.rightReconstructionBuffer.readSamples(sink.data(), 1000, 1000);
    ASSERT_EQ(e.demodulateBlock(frames.data(), 3072), 3072u);
    for (int j = 2072; j < 3072; ++j) ASSERT_EQ(frames[size_t(j)].right, 0.0f);
    // The raw field does not depend on the right ring, so it is complete even where right is
    // padded with zeros.
    for (int j = 0; j < 3072; ++j) ASSERT_EQ(frames[size_t(j)].raw, e.rawBlock[j]);
    const auto lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
              "Buffer empty, but 3072 samples requested @ MPXD.rightReconstructionBuffer (reading 2072 instead, sliding "
              "size 3072)");
}

TEST_F(DemodTest, ResetRestartsTheOutputRingsOnly) {
    start();
    MPXD& d = *demod;
    testsupport::MpxGenerator gen;
    demodulate(d, gen, 6);
    // Six cycles leave 1024 samples of overlap waiting, so this brings the input to 5000, which
    // the reset must keep.
    push(gen.composite(5000 - 1024));
    // The state of the pilot loop after six cycles; the reset has to leave it exactly as it is.
    const float phase = d.pllPhase, frequency = d.pllFrequency, power = d.pilotPower;
    d.rdsQuadratureFlag = true;
    d.resetDemodulator();
    // A second reset in a row must change nothing further, apart from logging once more.
    d.resetDemodulator();
    EXPECT_EQ(d.pllPhase, phase);
    EXPECT_EQ(d.pllFrequency, frequency);
    EXPECT_EQ(d.pilotPower, power);
    EXPECT_TRUE(d.rdsQuadratureFlag);
    EXPECT_EQ(d.inputBuffer.fill(), 5000u);
    for (auto* ring : {&d.leftReconstructionBuffer, &d.rightReconstructionBuffer, &d.pilotOutputBuffer,
                       &d.rdsReconstructionBuffer, &d.quadReconstructionBuffer}) {
        EXPECT_EQ(ring->writeCounter(), 0u);
        EXPECT_EQ(ring->readCounter(), 0u);
        // The start of a ring is where the next block is added in after a reset. A tail left there
        // would mix old sound into the new output.
        for (int i = 0; i < 1024; ++i) ASSERT_EQ(ring->data()[i], 0.0f) << ring->name();
    }
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(d.pilotReconstructionBuffer.data()[i], 0.0f);
    std::vector<MpxFrame> frames(3072);
    // The 5000 samples kept in the input are enough for one cycle. It leaves 1928, less than a
    // window, so the second call below returns 0.
    EXPECT_EQ(d.demodulateBlock(frames.data(), 3072), 3072u);
    // The new output fades in from zero alone, as from a new object.
    EXPECT_LT(std::fabs(frames[0].left), 1e-6f);
    EXPECT_EQ(d.demodulateBlock(frames.data(), 3072), 0u);
    log->flush();  // the logger writes on its own thread
    // One line from start() and two from the resets above.
    EXPECT_EQ(log->count("Demodulator reset"), 3u);
}

// The ratios are in decibels, pilotRms is in whole turns of the pilot phase, and level is the
// pilot level after the last cycle.
struct Quality {
    double leftSnr, rightSnr, pilotRms, rdsSnr;
    float level;
    bool rawExact;
};

// Needs from to lie below the number of frames, since the sums are divided by the count and by the
// error.
Quality measure(const DemodRun& run, size_t from) {
    double l = 0, le = 0, r = 0, re = 0, p = 0, s = 0, se = 0;
    size_t count = 0;
    bool raw = true;
    for (size_t i = from; i < run.frames.size(); ++i, ++count) {
        const MpxFrame& f = run.frames[i];
        const MpxFrame& x = run.expected[i];
        l += double(x.left) * x.left;
        le += (double(f.left) - x.left) * (double(f.left) - x.left);
        r += double(x.right) * x.right;
        re += (double(f.right) - x.right) * (double(f.right) - x.right);
        double d = double(f.pilotPhase) - x.pilotPhase;
        // Wraps the difference to the nearest turn: 0.999 against 0.001 gives 0.998, which becomes
        // -0.002 and not a large error.
        d -= std::round(d);
        p += d * d;
        // The demodulator gives half the generator's RDS value, so the reference is x.rds / 2 and
        // its power a quarter of the square.
        s += double(x.rds) * x.rds / 4.0;
        se += (double(f.rds) - x.rds / 2.0) * (double(f.rds) - x.rds / 2.0);
        raw = raw && f.raw == x.raw;
    }
    // A silent channel has no signal power, so its ratio comes out as minus infinity and callers
    // must not test it.
    return {decibels(l, le), decibels(r, re), std::sqrt(p / double(count)), decibels(s, se), run.levels.back(), raw};
}

// Skips the first ten cycles while the loop settles. Sixteen cycles give 49152 frames, so 18432
// are left to measure.
constexpr size_t kSettled = 10 * 3072;
constexpr int kCycles = 16;

TEST_F(DemodTest, SeparationAndSnrOnTestComposites) {
    struct Row {
        double leftAmplitude, rightAmplitude, frequency;
        double minLeftSnr;  // -1: left silent, separation on right
        double minRightSnr;
    };
    const Row rows[] = {
        {0.45, 0.0, 1000.0, 100.0, -1},  {0.0, 0.45, 1000.0, -1, 100.0}, {0.45, 0.0, 5000.0, 90.0, -1},
        {0.0, 0.45, 10000.0, -1, 85.0},   {0.45, 0.0, 15000.0, 85.0, -1}, {0.0, 0.45, 15000.0, -1, 85.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.leftAmplitude << " " << row.rightAmplitude << " " << row.frequency);
        // A new object for each row, because a reset would keep the pilot loop state of the row
        // before.
        demod = std::make_unique<MPXD>(config.get());
        start();
        testsupport::MpxGeneratorSettings s;
        s.leftAmplitude = row.leftAmplitude;
        s.rightAmplitude = row.rightAmplitude;
        s.leftFrequency = s.rightFrequency = row.frequency;
        s.rdsAmplitude = 0.0;
        testsupport::MpxGenerator gen(s);
        const DemodRun run = demodulate(*demod, gen, kCycles);
        // Separation: the silent channel's power against the other's signal.
        double signal = 0, leak = 0;
        for (size_t i = kSettled; i < run.frames.size(); ++i) {
            const bool leftOn = row.leftAmplitude > 0;
            const double x = leftOn ? run.expected[i].left : run.expected[i].right;
            // The channel that should be silent; whatever it holds counts as leakage from the
            // other.
            const double y = leftOn ? run.frames[i].right : run.frames[i].left;
            signal += x * x;
            leak += y * y;
        }
        EXPECT_GE(decibels(signal, leak), 90.0);
        const Quality q = measure(run, kSettled);
        // A row with -1 has this channel silent, so there is no ratio to test.
        if (row.minLeftSnr > 0) {
            EXPECT_GE(q.leftSnr, row.minLeftSnr);
        }
        if (row.minRightSnr > 0) {
            EXPECT_GE(q.rightSnr, row.minRightSnr);
        }
        EXPECT_LE(q.pilotRms, 1e-4);
        EXPECT_NEAR(q.level, 0.5f, 0.005f);
        EXPECT_TRUE(q.rawExact);
    }
}

TEST_F(DemodTest, RdsPhaseAndFieldOnTestComposites) {
    struct Row {
        const char* name;
        bool onCosine;
        double amplitude;
        bool flag;
    };
    // A negative amplitude turns the sine over but keeps it on the sine axis, so the flag stays
    // false as in the first row.
    for (const Row& row : {Row{"sin", false, 0.05, false}, Row{"cos", true, 0.05, true}, Row{"-sin", false, -0.05, false}}) {
        SCOPED_TRACE(row.name);
        demod = std::make_unique<MPXD>(config.get());
        start();
        testsupport::MpxGeneratorSettings s;
        s.leftAmplitude = 0.45;
        s.leftFrequency = 1000.0;
        s.rightAmplitude = 0.3;
        s.rightFrequency = 3000.0;
        s.rdsAmplitude = row.amplitude;
        s.rdsOnCosine = row.onCosine;
        s.phaseOffset = 0.7;
        testsupport::MpxGenerator gen(s);
        gen.setRdsPattern({1});  // a steady 1187.5 Hz tone
        const DemodRun run = demodulate(*demod, gen, kCycles);
        // The first three cycles are left out for the flag, far fewer than the ten skipped before
        // the signal is measured.
        for (size_t c = 3; c < run.flags.size(); ++c) EXPECT_EQ(run.flags[c], row.flag) << c;
        const Quality q = measure(run, kSettled);
        // The limits are lower than in the separation test; here both channels and RDS are present
        // together.
        EXPECT_GE(q.leftSnr, 78.0);
        EXPECT_GE(q.rightSnr, 78.0);
        EXPECT_GE(q.rdsSnr, 40.0);
        EXPECT_LE(q.pilotRms, 1e-4);
        EXPECT_TRUE(q.rawExact);
    }
}

}  // namespace
}  // namespace demodtest
