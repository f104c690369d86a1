// SPDX-License-Identifier: GPL-3.0-or-later
// The real demodulator behind the demodulating audio source: composite pushed
// in sound-card pieces comes out as frames with the programme's left and right,
// and the source publishes the demodulator's pilot level and flag.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "demod/MpxDemodulator.h"
#include "demod/RealFft.h"
#include "pipeline/DemodulatingAudioSource.h"
#include "tests/support/MpxGenerator.h"
#include "tests/support/PipelineFakes.h"

namespace {

using namespace std::chrono_literals;

// Without an encode thread the frames stay in the ring for the test to read.
class FrameKeepingSource final : public DemodulatingAudioSource {
public:
    FrameKeepingSource(TessarelInstanceConfig& config, BlockSink& sender, std::unique_ptr<Demodulator> demodulator)
        : DemodulatingAudioSource(&config, &sender, nullptr, std::move(demodulator)) {
        stopEncodeThread();
    }
    void start() override {}
    void stop() override {}
};

double rms(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x) sum += double(v) * v;
    return std::sqrt(sum / double(x.size()));
}

// Amplitude of one frequency in x (a whole number of its periods long).
double toneAmplitude(const std::vector<float>& x, double frequency, double rate) {
    double re = 0.0;
    double im = 0.0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double phase = 2.0 * std::numbers::pi * frequency * double(n) / rate;
        re += x[n] * std::cos(phase);
        im += x[n] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(x.size());
}

TEST(DemodulatingSource, PushedCompositeBecomesLeftRightFramesAndPilotValues) {
    ASSERT_TRUE(realfft::setUpTransforms().empty());
    TessarelInstanceConfig config;
    testsupport::CapturingSender sender;
    auto demodulator = std::make_unique<MpxDemodulator>(&config);
    Demodulator* demod = demodulator.get();
    FrameKeepingSource source(config, sender, std::move(demodulator));

    testsupport::MpxGeneratorSettings settings;  // L 0.3 at 1 kHz, R 0.2 at 1.5 kHz, pilot 0.09
    testsupport::MpxGenerator generator(settings);
    constexpr size_t kPushed = 96000;  // half a second: the frame ring never fills
    std::vector<float> composite = generator.composite(kPushed);
    for (size_t at = 0; at < kPushed; at += 1024) {
        const uint32_t n = uint32_t(std::min<size_t>(1024, kPushed - at));
        source.pushSamples(composite.data() + at, n);
    }

    // Everything but the last partial window reaches the frame ring.
    constexpr uint64_t kExpected = kPushed - 2 * Demodulator::kWindowSize;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (source.inputBuffer.counters().write < kExpected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(source.inputBuffer.counters().write, kExpected);

    std::vector<MpxFrame> frames(kExpected);
    ASSERT_EQ(source.inputBuffer.readFrames(frames.data(), uint32_t(kExpected), uint32_t(kExpected)), kExpected);

    // After the pilot loop has settled: a quarter second, whole periods of both tones.
    constexpr size_t kSettle = 20000;
    constexpr size_t kWindow = 48000;
    std::vector<float> left(kWindow);
    std::vector<float> right(kWindow);
    for (size_t i = 0; i < kWindow; ++i) {
        left[i] = frames[kSettle + i].left;
        right[i] = frames[kSettle + i].right;
    }
    const double rate = settings.sampleRate;
    EXPECT_NEAR(rms(left), settings.leftAmplitude / std::sqrt(2.0), 0.002);
    EXPECT_NEAR(rms(right), settings.rightAmplitude / std::sqrt(2.0), 0.002);
    EXPECT_NEAR(toneAmplitude(left, settings.leftFrequency, rate), settings.leftAmplitude, 0.002);
    EXPECT_NEAR(toneAmplitude(right, settings.rightFrequency, rate), settings.rightAmplitude, 0.002);
    // Each channel carries only its own programme.
    EXPECT_LT(toneAmplitude(left, settings.rightFrequency, rate), 1e-3);
    EXPECT_LT(toneAmplitude(right, settings.leftFrequency, rate), 1e-3);

    // A pilot of 0.09 is half the full-scale pilot; the flag is the demodulator's.
    EXPECT_NEAR(source.pilotLevel.load(), 0.5f, 0.01f);
    EXPECT_EQ(source.rdsQuadratureFlag.load(), demod->rdsQuadratureFlag());
}

}  // namespace
