// SPDX-License-Identifier: GPL-3.0-or-later
// Format 3's resets for a broken predictor, on the real encoder fed through
// the per-block stand-in and decoded by the reference decoder from what a
// receiver gets. The float recursion can break down on a pure tone for a
// whole key-frame stretch; the encoder then asks for a reset. Judged per
// 0.1 s window of the decoded channels (tone SNR in 20 Hz-15 kHz): a broken
// stretch ends within about a second, healthy material never asks, the state
// bytes of every reset are the decoder's own state, the rate holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/ResetData.h"
#include "core/InstanceConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/codec/decoder/CodecDriver.h"
#include "tests/codec/decoder/ReferenceDecoder.h"
#include "tests/codec/decoder/SignalQuality.h"

namespace {

using refdec::BlockHeader;
using refdec::CodecDriver;
using refdec::Error;
using refdec::ReferenceDecoder;

constexpr double kBadWindowDb = 70.0;
constexpr double kStretchMarginDb = 15.0;
constexpr uint32_t kBlocksPerMinute = 5648;  // the first block past 60 s of 10.625 ms blocks

enum class Material { Tones, Programme };

struct Case {
    const char* name;
    Material material;
    double leftHz;  // tones
    double rightHz;
    double amplitude;
    int32_t format;
    int32_t bitRate;
    uint32_t blocks;
    bool broken;  // the right channel's predictor breaks down today
    // Tones judged by their windows: the lowest SNR a window of the healthy
    // left channel had before the encoder asked for resets (key-frame
    // windows), less 1 dB; below 0, the windows are not judged.
    double leftFloorDb;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// What the decoder's own state says the next reset's channel blocks must be.
void expectResetBytesFromDecoder(const refdec::PredictiveState<float>& s, const uint8_t* resetData, uint32_t block) {
    const refdec::ResetData r = refdec::parseResetData(resetData);
    // Unequal step factors are brought together first; a NaN gives way.
    float a = s.quality[0].stepFactor;
    float b = s.quality[1].stepFactor;
    float factor = a;
    if (!(a == b)) factor = std::isnan(a) ? b : std::isnan(b) ? a : std::min(std::max(a, b), 2.0f * std::min(a, b));
    constexpr int k = 12;
    constexpr int L = refdec::PredictiveState<float>::kMainLength;
    for (int c = 0; c < 2; ++c) {
        const HistoryRing<float>& ring = s.history[c];
        for (int j = 0; j < k; ++j) {
            const int index = (ring.writeIndex - k + j + L) % L;
            ASSERT_EQ(r.channels[c].history[j], resetSampleByte(ring.samples[index]))
                << "channel " << c << " sample " << j << " at block " << block;
        }
        for (int j = k; j < 16; ++j) ASSERT_EQ(r.channels[c].history[j], 0) << "block " << block;
        ASSERT_EQ(r.channels[c].power, resetPowerByte(s.quality[c].residualPower)) << "block " << block;
        ASSERT_EQ(r.channels[c].factor, resetFactorByte(factor)) << "block " << block;
    }
}

struct WindowFigures {
    std::vector<double> snr[2];
    size_t longestBadRun = 0;  // right channel, consecutive windows below 70 dB
    double badShare(int c) const {
        size_t bad = 0;
        for (double v : snr[c]) bad += v < kBadWindowDb;
        return snr[c].empty() ? 0.0 : double(bad) / double(snr[c].size());
    }
    // The SNR of stretches of 17 windows one after another, as the end-to-end
    // test measures 1.7 s: the tone's power is the same in every window, so a
    // stretch's noise is the mean of its windows' noise.
    std::vector<double> stretches(int c) const {
        constexpr size_t kWindows = 17;
        std::vector<double> out;
        for (size_t i = 0; i + kWindows <= snr[c].size(); i += kWindows) {
            double noise = 0.0;
            for (size_t j = i; j < i + kWindows; ++j) noise += std::pow(10.0, -snr[c][j] / 10.0);
            out.push_back(-10.0 * std::log10(noise / kWindows));
        }
        return out;
    }
};

std::string distribution(const std::vector<double>& v) {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f / %.1f dB", refdec::percentile(v, 0.0),
                  refdec::percentile(v, 0.01), refdec::percentile(v, 0.05), refdec::percentile(v, 0.5));
    return text;
}

class PredictorReset : public ::testing::TestWithParam<Case> {};

TEST_P(PredictorReset, EndsBrokenStretchesAndLeavesHealthyOnesAlone) {
    const Case& c = GetParam();
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = c.bitRate;
    testsupport::LogCapture log(config);
    CodecDriver driver(config, 21);
    refdec::ToneSignal tones;
    tones.leftHz = c.leftHz;
    tones.rightHz = c.rightHz;
    tones.amplitude = c.amplitude;
    refdec::ProgrammeSignal programme(21);
    auto decoder = std::make_unique<ReferenceDecoder>();
    refdec::ToneSnrMeter meter;
    std::vector<double> decoded[2];
    WindowFigures figures;
    size_t badRun = 0;
    size_t windows = 0;
    uint64_t keyFrames = 0;
    // The first second settles the rate and the steps.
    constexpr size_t kSettlingWindows = 10;
    constexpr uint32_t kSettlingBlocks = 941;

    for (uint32_t b = 0; b < c.blocks; ++b) {
        if (b == kSettlingBlocks) decoder->restartRateMeasure();
        const bool keyFrameDue = driver.samplesSinceReset + refdec::kBlockFrames >
                                 uint32_t(float(refdec::kInputRate) * driver.keyFrameInterval);
        CodecDriver::Sent sent;
        const bool sentBlock = c.material == Material::Tones ? driver.step(tones, c.format, sent)
                                                             : driver.step(programme, c.format, sent);
        ASSERT_TRUE(sentBlock) << "block " << b;
        if (sent.header.reset && b > 0) {
            keyFrames += keyFrameDue;
            if (c.format == 3) expectResetBytesFromDecoder(decoder->floatState(), sent.payload, b);
            if (::testing::Test::HasFatalFailure()) return;
        }
        ASSERT_EQ(decoder->decodeBlock(sent.header, sent.payload, sent.length, refdec::kBlockSamples), Error::None)
            << "block " << b;
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(decoder->indices[ch], std::vector<int32_t>(driver.codedIndices[ch],
                                                                 driver.codedIndices[ch] + refdec::kBlockSamples))
                << "channel " << ch << " at block " << b;
            decoded[ch].insert(decoded[ch].end(), decoder->samples[ch].begin(), decoder->samples[ch].end());
        }
        if (c.material != Material::Tones || c.leftFloorDb < 0.0) continue;
        while (decoded[0].size() >= (windows + 1) * refdec::kQualityWindow) {
            const size_t offset = windows * refdec::kQualityWindow;
            if (windows++ < kSettlingWindows) continue;
            const double hz[2] = {c.leftHz, c.rightHz};
            for (int ch = 0; ch < 2; ++ch) figures.snr[ch].push_back(meter.snrDb(decoded[ch].data() + offset, hz[ch]));
            badRun = figures.snr[1].back() < kBadWindowDb ? badRun + 1 : 0;
            figures.longestBadRun = std::max(figures.longestBadRun, badRun);
        }
    }

    const uint64_t extraResets = driver.resetBlocks - 1 - keyFrames;
    const double seconds = c.blocks * 0.010625;
    std::printf("%s: %llu extra resets in %.0f s (%llu key frames), %.1f kbit/s\n", c.name,
                (unsigned long long)extraResets, seconds, (unsigned long long)keyFrames, decoder->achievedBitRate());
    // Within the stream's rate: the reset data is not in the budget, and a
    // stream of tones may need less than the rate.
    EXPECT_LT(decoder->achievedBitRate(), 1.03 * c.bitRate);
    if (!c.broken) {
        EXPECT_EQ(extraResets, 0u);
        EXPECT_EQ(driver.predictorResets, 0u);
    } else {
        EXPECT_GT(extraResets, 0u);
        // About two a second at the most, even on a predictor that stays broken.
        EXPECT_LE(double(extraResets), 2.2 * seconds);
    }
    if (c.material == Material::Tones && c.leftFloorDb >= 0.0) {
        std::printf("%s: left %s, right %s (min / 1st / 5th percentile / median); right below 70 dB %.1f %%, "
                    "longest run %zu windows\n",
                    c.name, distribution(figures.snr[0]).c_str(), distribution(figures.snr[1]).c_str(),
                    100.0 * figures.badShare(1), figures.longestBadRun);
        EXPECT_LT(figures.badShare(1), 0.10);
        // A broken stretch is over within about a second.
        EXPECT_LE(figures.longestBadRun, 12u);
        EXPECT_GE(refdec::percentile(figures.snr[0], 0.0), c.leftFloorDb);
        // A stretch that holds a reset loses up to about 12 dB to its
        // transient; one that holds broken blocks besides loses little more.
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<double> stretches = figures.stretches(ch);
            const double median = refdec::percentile(stretches, 0.5);
            const double worst = refdec::percentile(stretches, 0.0);
            std::printf("%s: %s channel per 1.7 s stretch: worst %.1f, median %.1f dB; %zu of %zu more than 8 dB "
                        "under the median\n",
                        c.name, ch == 0 ? "left" : "right", worst, median,
                        size_t(std::count_if(stretches.begin(), stretches.end(),
                                             [&](double v) { return v < median - 8.0; })),
                        stretches.size());
            EXPECT_GT(worst, median - kStretchMarginDb) << (ch == 0 ? "left" : "right");
        }
    }
    // The extra resets of every whole minute, in one line a minute.
    uint64_t reported = 0;
    const auto lines = log.linesWith("Predictor reset: ");
    for (const auto& line : lines) {
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "Predictor reset: %llu extra resets in the last minute", &n), 1)
            << line.text;
        EXPECT_GT(n, 0u);
        reported += n;
    }
    if (c.format == 3 && c.blocks % kBlocksPerMinute == 0) {
        const bool pending = driver.coder->floatEncoder->predictorBroken();
        EXPECT_EQ(reported + (pending ? 1 : 0), driver.predictorResets);
    }
    EXPECT_LE(lines.size(), size_t(c.blocks / kBlocksPerMinute));
}

// The left channel's worst windows without the extra resets: 64.3 dB at
// 320 kbit/s, 94.2 dB at 800, 95.2 dB in format 2.
INSTANTIATE_TEST_SUITE_P(
    Signals, PredictorReset,
    ::testing::Values(
        Case{"TwoTones320", Material::Tones, 997.0, 3001.0, 0.7, 3, 320, 2 * kBlocksPerMinute, true, 63.3},
        Case{"Tone3001At320", Material::Tones, 3001.0, 3001.0, 0.7, 3, 320, 2 * kBlocksPerMinute, true, 0.0},
        Case{"TwoTones800", Material::Tones, 997.0, 3001.0, 0.7, 3, 800, kBlocksPerMinute, true, 93.2},
        Case{"HealthyTone997", Material::Tones, 997.0, 997.0, 0.7, 3, 320, kBlocksPerMinute, false, 60.0},
        Case{"FullScaleTones", Material::Tones, 1000.0, 10000.0, 1.0, 3, 320, 2800, false, -1.0},
        Case{"Silence", Material::Tones, 997.0, 3001.0, 0.0, 3, 320, 1900, false, -1.0},
        Case{"Programme320", Material::Programme, 0.0, 0.0, 0.0, 3, 320, kBlocksPerMinute, false, -1.0},
        Case{"Programme800", Material::Programme, 0.0, 0.0, 0.0, 3, 800, kBlocksPerMinute, false, -1.0},
        Case{"FormatTwoTones", Material::Tones, 997.0, 3001.0, 0.7, 2, 576, kBlocksPerMinute, false, 94.2}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
