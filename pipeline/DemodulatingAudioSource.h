// SPDX-License-Identifier: GPL-3.0-or-later
// The audio source that owns the composite demodulator and its thread. The
// sound card's callback pushes composite samples in; the demodulator thread
// turns every 4096 waiting samples into up to 3072 frames for the encode
// thread and publishes the pilot level and flag the reset data carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/CountingEvent.h"
#include "pipeline/AudioSource.h"
#include "pipeline/Demodulator.h"

// The input is silent while its gained peak stays below kSilentDbfs for
// kSilentSeconds. The build writes both into the pages' script, whose top bar
// tells the same silence.
inline constexpr int kSilentDbfs = -60;
inline constexpr int kSilentSeconds = 10;

class DemodulatingAudioSource : public AudioSource {
public:
    // Throws std::invalid_argument without a demodulator (and whatever the
    // base throws).
    DemodulatingAudioSource(TessarelInstanceConfig* config, BlockSink* sender,
                            std::unique_ptr<PulseSynchroniser> pulseSync, std::unique_ptr<Demodulator> demodulator);
    // Stops and joins the demodulator thread, then the encode thread.
    ~DemodulatingAudioSource() override;

    // Audio callback only; count samples (1 to 1024) of the caller's own
    // buffer, which is gained in place. Never locks, allocates or formats:
    // level reports and rate changes are carried out by the demodulator
    // thread.
    void pushSamples(float* samples, uint32_t count) noexcept;

    Demodulator& demodulator() noexcept { return *demodulator_; }

private:
    // A level verdict for the demodulator thread to log and report.
    struct LevelReport {
        bool off;
        bool logged;  // a change of verdict: also a log line
        float measured;
        // A silence verdict instead: 1 silent for kSilentSeconds, -1 sound again
        // (measured: the peak that ended it).
        int8_t silence = 0;
    };
    static constexpr uint32_t kReportSlots = 16;

    void runDemodulatorThread();
    // Demodulator thread.
    void applyRateChange();
    void deliverLevelReports();
    void deliverSilence(const LevelReport& report);
    uint64_t waitingSamples() const noexcept;
    void queueLevelReport(const LevelReport& report) noexcept;

    std::atomic<bool> demodulatorRunning_{true};
    MpxFrame demodFrames_[Demodulator::kMaxFrames];
    const std::unique_ptr<Demodulator> demodulator_;
    // Posted with every piece of samples: a post between the thread's test and
    // its wait stays counted, so the thread sleeps until samples come.
    CountingEvent samplesPosted_;

    // One-writer (callback), one-reader (demodulator thread) hand-overs.
    std::atomic<uint32_t> pendingSampleRate_{0};  // 0: no change waiting
    LevelReport reports_[kReportSlots] = {};
    std::atomic<uint32_t> reportsWritten_{0};
    std::atomic<uint32_t> reportsRead_{0};

    // The callback's level-check state.
    float peakHold_ = 0.0f;
    uint32_t peakSampleCount_ = 0;
    uint32_t peakPeriod_;
    bool inputLevelOff_ = false;
    float lastInputGain_ = 0.0f;
    // Samples in a row whose gained peak stayed below the silence level.
    uint64_t silentSamples_ = 0;
    bool silent_ = false;
    uint32_t demodSampleRate_ = 0;

    std::thread demodulatorThread_;
};
