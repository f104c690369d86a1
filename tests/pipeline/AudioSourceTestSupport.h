// SPDX-License-Identifier: GPL-3.0-or-later
// Test aids for the audio sources: concrete sources over the stand-ins, a
// status object that keeps the input-level reports, the sound card's roles
// (pushing pieces, feeding the measured rate).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/TessarelStatus.h"
#include "pipeline/AudioSource.h"
#include "pipeline/DemodulatingAudioSource.h"
#include "tests/support/PipelineFakes.h"

namespace pipelinetest {

// An audio source whose blocks the test runs itself: the encode thread is
// stopped at construction unless asked for.
class TestAudioSource final : public AudioSource {
public:
    TestAudioSource(TessarelInstanceConfig& config, BlockSink& sender,
                    std::unique_ptr<PulseSynchroniser> pulseSync = nullptr, bool encodeThread = false)
        : AudioSource(&config, &sender, std::move(pulseSync)) {
        if (!encodeThread) stopEncodeThread();
    }
    ~TestAudioSource() override { stopEncodeThread(); }
    void start() override {}
    void stop() override {}

    // One block as the encode thread would run it.
    void runBlock() { processBlock(blockFrameCount(), inputSampleRate); }
    // Frames straight into the ring, without the frame count or the input
    // reset of writeFrames.
    void putFrames(const MpxFrame* frames, uint32_t count) { inputBuffer.writeSamples(frames, count); }
};

class TestDemodulatingSource final : public DemodulatingAudioSource {
public:
    TestDemodulatingSource(TessarelInstanceConfig& config, BlockSink& sender, std::unique_ptr<Demodulator> demod,
                           std::unique_ptr<PulseSynchroniser> pulseSync = nullptr)
        : DemodulatingAudioSource(&config, &sender, std::move(pulseSync), std::move(demod)) {}
    void start() override {}
    void stop() override {}
};

class RecordingStatus final : public TessarelStatus {
public:
    struct Report {
        bool off;
        float measured;
    };
    using TessarelStatus::TessarelStatus;
    void reportInputLevel(bool off, float measured) noexcept override {
        std::lock_guard lock(mutex_);
        reports_.push_back({off, measured});
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

// The audio callback's hand-over: pieces of the given size (or of random
// sizes 1 to 1024), each copied into its own 1024-float buffer.
class PushDriver {
public:
    explicit PushDriver(DemodulatingAudioSource& source, uint32_t seed = 7) : source_(source), rng_(seed) {}

    void push(const float* samples, size_t count, uint32_t pieceSize = 0) {
        std::uniform_int_distribution<uint32_t> size(1, 1024);
        while (count > 0) {
            const uint32_t n = uint32_t(std::min<size_t>(count, pieceSize ? pieceSize : size(rng_)));
            std::copy(samples, samples + n, buffer_);
            source_.pushSamples(buffer_, n);
            samples += n;
            count -= n;
        }
    }
    // count samples of one value, in pieces of pieceSize.
    void pushConstant(float value, size_t count, uint32_t pieceSize = 1024) {
        std::vector<float> samples(count, value);
        push(samples.data(), count, pieceSize);
    }

private:
    DemodulatingAudioSource& source_;
    std::mt19937 rng_;
    float buffer_[1024];
};

// The sound card's once-a-second rate measurement.
inline void feedMeasuredRate(InputRateSmoother& smoother, double rate, int times) {
    for (int i = 0; i < times; ++i) smoother.add(rate);
}

}  // namespace pipelinetest
