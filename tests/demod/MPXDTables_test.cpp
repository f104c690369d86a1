// SPDX-License-Identifier: GPL-3.0-or-later
// Tables, band records and masks of the demodulator at 192 kHz, and rates it
// must refuse.
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/demod/DemodTestSupport.h"

namespace demodtest {
namespace {

// Blocks of 4096 samples advance by 3072, so neighbours share 1024 samples. A block is weighted by
// window times correction, and in the shared part the two weights must add up to 1 or the output
// level would ripple at the block rate.
TEST_F(DemodTest, WindowsOverlapToOne) {
    const MPXD& d = *demod;
    struct Row {
        int i;
        float window, synthesis, correction;
    };
    // T = window x correction.
    for (const Row& r : {Row{0, 5.8827e-7f, 3.7107e-11f, 6.3078e-5f}, Row{255, 0.14590f, 0.060854f, 0.41708f},
                         Row{511, 0.49923f, 0.49869f, 0.99891f}, Row{512, 0.50077f, 0.50131f, 1.00109f},
                         Row{1023, 0.9999994f, 1.0f, 1.0000006f}, Row{4095, 5.8827e-7f, 3.7107e-11f, 6.3078e-5f}}) {
        SCOPED_TRACE(r.i);
        // The tolerances are relative because the values run from about 4e-11 to 1; a fixed one
        // would let the smallest entries pass whatever they held.
        EXPECT_NEAR(d.analysisWindow[r.i], r.window, r.window * 1e-4f);
        EXPECT_NEAR(d.analysisWindow[r.i] * d.synthesisCorrection[r.i], r.synthesis, r.synthesis * 1e-4f);
        EXPECT_NEAR(d.synthesisCorrection[r.i], r.correction, r.correction * 1e-4f);
    }
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(d.analysisWindow[i], d.analysisWindow[4095 - i]) << i;
    // No neighbour reaches these samples, so both factors must be exactly 1 here.
    for (int i = 1024; i < 3072; ++i) {
        ASSERT_EQ(d.analysisWindow[i], 1.0f) << i;
        ASSERT_EQ(d.synthesisCorrection[i], 1.0f) << i;
    }
    float largest = 0.0f;
    // Sample 3072 + j of one block falls on sample j of the next. For j = 511 the weights are
    // 0.49869 and 0.50131.
    for (int j = 0; j < 1024; ++j) {
        const float sum = d.analysisWindow[j] * d.synthesisCorrection[j] +
                          d.analysisWindow[3072 + j] * d.synthesisCorrection[3072 + j];
        ASSERT_NEAR(sum, 1.0f, 1e-6f) << j;
        largest = std::max(largest, d.synthesisCorrection[j]);
    }
    EXPECT_NEAR(largest, 1.1312f, 1e-3f);
}

// Entry k stands for phase k / 4096 of a cycle, and the digit in a column's name is the multiple
// of that phase. Entry 1024 is a quarter cycle: sin 90 = 1, sin 180 = 0, sin 270 = -1, cos 180 =
// -1 and cos 270 = 0 degrees.
TEST_F(DemodTest, CarrierTablesAndInterpolation) {
    const MPXD& d = *demod;
    const auto& e0 = d.carrierTable[0];
    EXPECT_EQ(e0.sin1, 0.0f);
    EXPECT_EQ(e0.sin2, 0.0f);
    EXPECT_EQ(e0.sin3, 0.0f);
    EXPECT_EQ(e0.cos2, 1.0f);
    EXPECT_EQ(d.carrierCos3Table[0], 1.0f);
    const auto& e1024 = d.carrierTable[1024];
    EXPECT_NEAR(e1024.sin1, 1.0f, 1e-7f);
    EXPECT_NEAR(e1024.sin2, 0.0f, 1e-7f);
    EXPECT_NEAR(e1024.sin3, -1.0f, 1e-7f);
    EXPECT_NEAR(e1024.cos2, -1.0f, 1e-7f);
    EXPECT_NEAR(d.carrierCos3Table[1024], 0.0f, 1e-7f);
    // Entries 4096 and 4097 repeat 0 and 1, so a lookup at the end of the cycle can read its
    // right-hand neighbour without wrapping the index.
    for (int k : {0, 1}) {
        EXPECT_NEAR(d.carrierTable[4096 + k].sin2, d.carrierTable[k].sin2, 1e-6f);
        EXPECT_NEAR(d.carrierTable[4096 + k].sin3, d.carrierTable[k].sin3, 1e-6f);
        EXPECT_NEAR(d.carrierTable[4096 + k].cos2, d.carrierTable[k].cos2, 1e-6f);
        EXPECT_NEAR(d.carrierCos3Table[4096 + k], d.carrierCos3Table[k], 1e-6f);
    }

    struct Row {
        float phase, sin2, sin3, cos2, cos3;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The largest float below 1. Times 4096 it is about 4095.9998, so its neighbours are entries
    // 4095 and 4096, the latter past the end of the cycle proper.
    const float below1 = std::nextafter(1.0f, 0.0f);
    for (const Row& r : {Row{0.125f, 1.0f, 0.70710677f, 0.0f, -0.70710677f}, Row{0.25f, 0.0f, -1.0f, -1.0f, 0.0f},
                         Row{0.0f, 0.0f, 0.0f, 1.0f, 1.0f}, Row{below1, 0.0f, 0.0f, 1.0f, 1.0f}}) {
        SCOPED_TRACE(r.phase);
        const Carriers c = carriersAt(d, r.phase);
        EXPECT_NEAR(c.sin2, r.sin2, 1e-5f);
        EXPECT_NEAR(c.sin3, r.sin3, 1e-5f);
        EXPECT_NEAR(c.cos2, r.cos2, 1e-5f);
        EXPECT_NEAR(c.cos3, r.cos3, 1e-5f);
    }
    // Phases outside the table read entries 0 and 1 and give NaN, never
    // anything beyond the table: a finite one runs the straight line
    // through phases 0 and 1/4096 out to that phase.
    for (float bad : {nan, -nan, std::numeric_limits<float>::infinity()}) {
        const Carriers c = carriersAt(d, bad);
        EXPECT_TRUE(std::isnan(c.sin2));
    }
    const double step = 2.0 * std::numbers::pi / 4096.0;
    for (float bad : {-0.5f, 1.0f, 3.0e9f}) {
        SCOPED_TRACE(bad);
        // The position counted in table entries from phase 0. Phase 1.0 gives x = 4096 and an
        // expected sin2 of about 12.566 instead of 0, which shows that such a phase is
        // extrapolated and not wrapped.
        const double x = double(bad) * 4096.0;
        // (1 - x) * value at phase 0 + x * value at the next entry.
        const double sin2 = x * std::sin(2 * step), sin3 = x * std::sin(3 * step);
        const double cos2 = (1 - x) + x * std::cos(2 * step), cos3 = (1 - x) + x * std::cos(3 * step);
        // Float entries weighted by |1 - x| + |x|.
        const double tolerance = 4e-7 * (std::fabs(1 - x) + std::fabs(x));
        const Carriers c = carriersAt(d, bad);
        EXPECT_NEAR(c.sin2, sin2, tolerance);
        EXPECT_NEAR(c.sin3, sin3, tolerance);
        EXPECT_NEAR(c.cos2, cos2, tolerance);
        EXPECT_NEAR(c.cos3, cos3, tolerance);
    }
}

// The carrier products of a cycle are, sample by sample and bit for bit,
// those of carriersAt at the loop's phases and, past them, at the phase run on
// at the loop's frequency; phases outside the table included.
TEST_F(DemodTest, CarrierProductsFollowCarriersAtSampleBySample) {
    MPXD& d = *demod;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float odd[] = {nan, -0.5f, 1.0f, 3.0e9f, std::nextafter(1.0f, 0.0f), -0.0f, 0.99987f};
    // Seven odd phases in a row come back every 97 samples. As 97 is odd, they shift against any
    // grouping of samples by a power of two and so meet ordinary phases in different positions.
    for (uint32_t n = 0; n < MPXD::kHop; ++n)
        d.pilotPhase[n] = n % 97 < 7 ? odd[n % 97] : float(std::fmod(n * 0.0991, 1.0));
    d.pilotPhase[MPXD::kHop - 1] = 0.9995f;  // the run past the loop's samples wraps
    d.pllFrequency = 0.62f;
    std::vector<float> x(MPXD::kWindow);
    // The expected products are taken from x, so they do not depend on what the stage leaves in
    // blockBuffer1.
    for (uint32_t n = 0; n < MPXD::kWindow; ++n) x[n] = d.blockBuffer1[n] = std::sin(float(n) * 0.37f) * (1.0f + n % 5);
    MPXDStages::synthesiseCarriers(d);
    // Comparing bits tells -0 from 0 and lets a NaN match the same NaN, which a float comparison
    // would report as unequal.
    const auto bits = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    float phase = 0.0f;
    for (uint32_t n = 0; n < MPXD::kWindow; ++n) {
        if (n < MPXD::kHop) {
            phase = d.pilotPhase[n];
        } else {
            // The loop delivers only kHop phases for a window of kWindow samples. The rest must be
            // accumulated one float addition at a time; computing them as start plus n steps would
            // round differently and fail the bit comparison.
            phase = phase + d.pllFrequency * d.cyclesPerRadian;
            // One subtraction is enough, as a step is about 0.0987 cycles: 0.9995 runs on to
            // 1.0982 and wraps to 0.0982.
            if (phase >= 1.0f) phase -= 1.0f;
        }
        const Carriers c = carriersAt(d, phase);
        // Of the three products only the cos2 one carries a factor of 2.
        ASSERT_EQ(bits(d.blockBuffer5[n]), bits(2.0f * c.cos2 * x[n])) << n;
        ASSERT_EQ(bits(d.blockBuffer3[n]), bits(c.sin3 * x[n])) << n;
        ASSERT_EQ(bits(d.blockBuffer4[n]), bits(c.cos3 * x[n])) << n;
    }
}

// start() is deliberately not called here: masks that are all zero and marked as built for rate 0
// are the state before any sample rate is known.
TEST_F(DemodTest, NewObjectIsSilentAndEmpty) {
    const MPXD& d = *demod;
    for (const BandMask* b : {&d.audioBand, &d.pilotBand, &d.rdsBand}) {
        EXPECT_EQ(b->builtForRate, 0u);
        EXPECT_EQ(b->unityBegin + b->unityEnd + b->zeroBegin, 0u);
        for (float g : b->gains) ASSERT_EQ(g, 0.0f);
    }
    EXPECT_EQ(d.pilotQuadratureGain, 0.0f);
    EXPECT_EQ(d.pilotPower, 0.00405f);
    EXPECT_FALSE(d.rdsQuadratureFlag);
    EXPECT_EQ(d.inputBuffer.name(), "MPXD.inputBuffer");
    EXPECT_EQ(d.pilotReconstructionBuffer.name(), "MPXD.pilotReconstructionBuffer");
    EXPECT_EQ(d.quadReconstructionBuffer.name(), "MPXD.quadReconstructionBuffer");
    // The object asks for more than the default alignment, which make_unique honours through the
    // aligned operator new of C++17.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&d) % 64, 0u);
}

TEST_F(DemodTest, BandRecordsAt192kHz) {
    start();
    // Bins and mask indices are different units. A bin is 192000 / 4096 = 46.875 Hz wide and takes
    // two floats, so bin k sits at indices 2k and 2k + 1. The three mask indices count floats in
    // multiples of 8: for the pilot band, 2 * 398 = 796 rounds up to 800, the end 2 * 414 = 828
    // rounds down to 824, and 2 * 428 = 856 stays.
    struct Row {
        const BandMask* band;
        uint32_t lowBin, highBin;
        float d;
        uint32_t firstNegligibleBin, unityBegin, unityEnd, zeroBegin;
    };
    const MPXD& d = *demod;
    for (const Row& r : {Row{&d.audioBand, 0, 352, 0.78184390f, 406, 0, 704, 816},
                         Row{&d.pilotBand, 398, 413, 0.39190584f, 428, 800, 824, 856},
                         Row{&d.rdsBand, 0, 51, 0.39190584f, 66, 0, 104, 136}}) {
        SCOPED_TRACE(r.band->highHz);
        const float* g = r.band->gains;
        EXPECT_EQ(r.band->builtForRate, 192000u);
        EXPECT_EQ(r.band->unityBegin, r.unityBegin);
        EXPECT_EQ(r.band->unityEnd, r.unityEnd);
        EXPECT_EQ(r.band->zeroBegin, r.zeroBegin);
        for (uint32_t k = r.lowBin; k <= r.highBin; ++k) ASSERT_EQ(g[2 * k], 1.0f) << k;
        EXPECT_NEAR(g[2 * (r.highBin + 1)], r.d, 1e-7f);
        // The limit is 2^-19. The first gain below it is still stored, and from the next bin on
        // the gains are exactly zero.
        EXPECT_LT(g[2 * r.firstNegligibleBin], 1.9073486e-06f);
        EXPECT_GT(g[2 * r.firstNegligibleBin], 0.0f);
        EXPECT_GE(g[2 * (r.firstNegligibleBin - 1)], 1.9073486e-06f);
        for (uint32_t k = r.firstNegligibleBin + 1; k <= 2048; ++k) ASSERT_EQ(g[2 * k], 0.0f) << k;
        // Real and imaginary part get the same gain, so the mask scales a bin without turning its
        // phase.
        for (uint32_t k = 0; k < 2048; ++k) ASSERT_EQ(g[2 * k], g[2 * k + 1]) << k;
        if (r.lowBin == 0) {
            EXPECT_EQ(g[0], 1.0f);
        }
    }
    // The pilot band's lower flank mirrors the upper one.
    const float* g = d.pilotBand.gains;
    EXPECT_NEAR(g[2 * 397], 0.39190584f, 1e-7f);
    // Mirrored bins add up to 811: 397 with 414, and 383 with 428.
    EXPECT_EQ(g[2 * 397], g[2 * 414]);
    EXPECT_EQ(g[2 * 383], g[2 * 428]);
    for (uint32_t k = 0; k < 383; ++k) ASSERT_EQ(g[2 * k], 0.0f) << k;
    EXPECT_NEAR(d.pilotQuadratureGain, 0.8584019f, 1e-7f);

    // Same rate again: nothing changes.
    auto copy = std::make_unique<BandMask>(d.pilotBand);
    demod->setSampleRate(192000);
    EXPECT_EQ(std::memcmp(copy.get(), &d.pilotBand, sizeof(BandMask)), 0);
    EXPECT_TRUE(problems().empty());
}

TEST_F(DemodTest, RampOfOneBinFallsByAQuarter) {
    auto band = std::make_unique<BandMask>();
    band->lowHz = 0, band->highHz = 4687, band->rampHz = 0;  // bins 0..100 at 192 kHz
    buildBandMask(*band, 192000);
    // Powers of a quarter are exact in float, hence the plain equality. Bin 109 has 0.25^9 =
    // 3.8e-6, above 2^-19; bin 110 has 9.5e-7 and is the last one kept. Its index 220 rounds up to
    // a zeroBegin of 224.
    EXPECT_EQ(band->gains[2 * 101], 0.25f);
    EXPECT_EQ(band->gains[2 * 109], std::pow(0.25f, 9.0f));
    EXPECT_EQ(band->gains[2 * 110], std::pow(0.25f, 10.0f));
    EXPECT_EQ(band->gains[2 * 111], 0.0f);
    EXPECT_EQ(band->zeroBegin, 224u);
}

TEST_F(DemodTest, ApplyBandMaskIndexCases) {
    struct Row {
        const char* name;
        uint32_t unityBegin, unityEnd, zeroBegin;
        // Inclusive float indices expected to be touched: 0 to multipliedLow, multipliedHighFrom
        // to multipliedHighTo, and clearedFrom to 4096.
        int multipliedLow, multipliedHighFrom, multipliedHighTo, clearedFrom;  // -1: none
    };
    const Row rows[] = {
        {"audio band", 0, 704, 816, 0, 704, 815, 816},
        {"pilot band", 800, 824, 856, 800, 824, 855, 856},
        {"rds band", 0, 104, 136, 0, 104, 135, 136},
        {"upper range above the clear", 0, 4104, 4096, 0, -1, -1, 4096},
        {"clear of 25", 0, 4072, 4072, 0, -1, -1, 4072},
        {"clear of 17", 0, 8, 4080, 0, 8, 4079, 4080},
        {"unbuilt band", 0, 0, 0, 0, -1, -1, 0},
        {"indices past the spectrum", 5000, 6000, 7000, 4096, -1, -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto band = std::make_unique<BandMask>();
        std::fill(std::begin(band->gains), std::end(band->gains), 0.5f);
        band->unityBegin = r.unityBegin, band->unityEnd = r.unityEnd, band->zeroBegin = r.zeroBegin;
        // The spectrum ends at index 4096. The 31 floats after it are a guard that must keep their
        // 2.0.
        alignas(64) float s[4128];
        std::fill(std::begin(s), std::end(s), 2.0f);
        applyBandMask(s, *band);
        for (int i = 0; i < 4128; ++i) {
            // With gain 0.5 on a spectrum of 2.0 the result tells what happened to a float: 2.0 is
            // untouched, 1.0 multiplied once, 0.5 multiplied twice and 0 cleared.
            float want = 2.0f;
            if (i <= r.multipliedLow) want = 1.0f;
            if (r.multipliedHighFrom >= 0 && i >= r.multipliedHighFrom && i <= r.multipliedHighTo)
                want = i <= r.multipliedLow ? 0.5f : 1.0f;
            // Clearing is decided last because it wins over multiplying: in the unbuilt band index
            // 0 is in both ranges and must end as 0.
            if (r.clearedFrom >= 0 && i >= r.clearedFrom && i <= 4096) want = 0.0f;
            ASSERT_EQ(s[i], want) << i;
        }
    }
}

TEST_F(DemodTest, RefusedRatesGiveSilenceWithTrueRawSamples) {
    for (uint32_t rate : {0u, 30000u}) {
        SCOPED_TRACE(rate);
        demod = std::make_unique<MPXD>(config.get());
        start();
        // The refusal comes after start(), so masks already built have to be emptied again.
        demod->setSampleRate(rate);
        demod->resetDemodulator();
        for (const BandMask* b : {&demod->audioBand, &demod->pilotBand, &demod->rdsBand}) {
            EXPECT_EQ(b->builtForRate, 0u);
            EXPECT_EQ(b->zeroBegin, 0u);
            EXPECT_EQ(b->gains[0], 0.0f);
        }
        EXPECT_EQ(demod->pilotQuadratureGain, 0.0f);
        testsupport::MpxGenerator gen;
        const DemodRun run = demodulate(*demod, gen, 4);
        ASSERT_EQ(run.frames.size(), 4u * 3072u);
        for (size_t i = 0; i < run.frames.size(); ++i) {
            const MpxFrame& f = run.frames[i];
            ASSERT_EQ(f.left, 0.0f) << i;
            ASSERT_EQ(f.right, 0.0f) << i;
            ASSERT_EQ(f.quadrature, 0.0f) << i;
            ASSERT_EQ(f.rds, 0.0f) << i;
            // The raw samples bypass the masks and must arrive unchanged even while the other
            // outputs are silent.
            ASSERT_EQ(f.raw, run.expected[i].raw) << i;
        }
        // A valid rate rebuilds.
        demod->setSampleRate(192000);
        EXPECT_EQ(demod->pilotBand.zeroBegin, 856u);
    }
    const auto lines = problems();
    const std::string lowest = std::to_string(MPXD::lowestSampleRate());
    // One line for each refused rate; the log outlives the demodulator that each round replaces,
    // and going back to 192000 adds nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Input sample rate 0 Hz not supported by the demodulator (lowest " + lowest + " Hz)");
    EXPECT_EQ(lines[1].text, "Input sample rate 30000 Hz not supported by the demodulator (lowest " + lowest + " Hz)");
    EXPECT_EQ(lines[1].level, TessarelLogger::LevelError);
    // At 192 kHz the pilot band's lowest full-gain bin, 398, lies at 18656.25 Hz. Twice that is
    // 37312.5 Hz, inside these limits.
    EXPECT_GT(MPXD::lowestSampleRate(), 37100u);
    EXPECT_LT(MPXD::lowestSampleRate(), 37400u);
}

TEST_F(DemodTest, LowestRateBuildsInsideTheMasks) {
    const uint32_t lowest = MPXD::lowestSampleRate();
    demod->setSampleRate(lowest);
    EXPECT_EQ(demod->pilotBand.builtForRate, lowest);
    // Near the lowest rate the band moves to the top of the spectrum, and its start must still be
    // an index within it.
    EXPECT_LE(demod->pilotBand.unityBegin, 4096u);
    demod->setSampleRate(lowest - 1);
    EXPECT_EQ(demod->pilotBand.builtForRate, 0u);
}

TEST_F(DemodTest, RateOutsideThePilotLoopRangeWarnsOnce) {
    // At 48 kHz a 19 kHz pilot advances 2.49 radians per sample instead of 0.62. This gives a
    // warning, not the error of a refused rate, and the change to 192000 must not add a second
    // line.
    demod->setSampleRate(48000);
    demod->setSampleRate(192000);
    const auto lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, TessarelLogger::LevelWarning);
    EXPECT_NE(lines[0].text.find("48000"), std::string::npos);
    EXPECT_EQ(demod->audioBand.builtForRate, 192000u);
}

TEST_F(DemodTest, PilotReadBackWrapsAroundTheRing) {
    start();
    // Read positions 0, 3072, 2048, 1024 in turn; each block numbered.
    MPXD& d = *demod;
    alignas(64) float block[4096];
    // Five rounds use each of the four read positions and then position 0 a second time.
    for (int cycle = 0; cycle < 5; ++cycle) {
        for (int i = 0; i < 4096; ++i) block[i] = float(cycle * 3072 + i);
        const uint64_t start = d.pilotReconstructionBuffer.readCounter();
        d.pilotReconstructionBuffer.overlapAdd(block, 4096, 3072);
        MPXDStages::readBackPilot(d);
        EXPECT_EQ(d.pilotReconstructionBuffer.readCounter(), start + 3072);
        // Only the middle is compared, because neighbouring blocks are summed at the edges: number
        // 3072 appears at the end of block 0 and at the start of block 1, and would read back as
        // 6144.
        for (int i = 1024; i < 3072; ++i) ASSERT_EQ(d.blockBuffer2[i], float(cycle * 3072 + i)) << cycle << " " << i;
    }
    // A short ring: the shortfall is logged and zero-filled.
    d.resetDemodulator();
    d.pilotReconstructionBuffer.writeSamples(block, 2000);
    MPXDStages::readBackPilot(d);
    // The read position moves by the 2000 samples that were there, not by the 3072 requested.
    EXPECT_EQ(d.pilotReconstructionBuffer.readCounter(), 2000u);
    for (int i = 2000; i < 3072; ++i) ASSERT_EQ(d.blockBuffer2[i], 0.0f);
    const auto lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
              "Buffer empty, but 3072 samples requested @ MPXD.pilotReconstructionBuffer (reading 2000 instead, "
              "sliding size 3072)");
}

}  // namespace
}  // namespace demodtest
