// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/DemodulatingAudioSource.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/TessarelStatus.h"

namespace {

// Carries composite samples from the audio callback to the encode thread. The callback measures
// each piece's peak, applies the gain, writes the piece to the demodulator's input ring and posts
// an event; the demodulator thread turns full windows into frames and hands them to the base
// class. Rate changes and level or silence verdicts cross through atomics and a small report
// queue, so the demodulator thread does the logging. On shutdown it is joined before the encode
// thread it feeds.
std::unique_ptr<Demodulator> requireDemodulator(std::unique_ptr<Demodulator> demodulator) {
    if (!demodulator) throw std::invalid_argument("demodulating audio source needs a demodulator");
    return demodulator;
}

// Saturates instead of wrapping: five times a period of 1,000,000,000 becomes 4,294,967,295, not a
// far shorter window of 705,032,704.
uint32_t clampedPeriod(uint64_t samples) noexcept {
    return uint32_t(std::min<uint64_t>(samples, std::numeric_limits<uint32_t>::max()));
}

uint32_t configuredRate(const TessarelInstanceConfig& config) noexcept {
    const int32_t rate = config.inputSampleRate;
    return rate > 0 ? uint32_t(rate) : 0;
}

const float kSilentPeak = float(std::pow(10.0, kSilentDbfs / 20.0));  // 0.001 at -60 dBFS
constexpr int32_t kSilenceKey = 10;  // its entry in the message list (0.0.0.10: no client's key)

uint32_t configuredPeriod(const TessarelInstanceConfig& config) noexcept {
    const int32_t period = config.levelCheckPeriod;
    return period > 0 ? uint32_t(period) : 0;
}

}  // namespace

DemodulatingAudioSource::DemodulatingAudioSource(TessarelInstanceConfig* config, BlockSink* sender,
                                                 std::unique_ptr<PulseSynchroniser> pulseSync,
                                                 std::unique_ptr<Demodulator> demodulator)
    : AudioSource(config, sender, std::move(pulseSync)),
      demodulator_(requireDemodulator(std::move(demodulator))),
      // Any gain but 0.0 replaces this window at the first push.
      peakPeriod_(clampedPeriod(5 * uint64_t(configuredPeriod(*config)))) {
    std::fill(std::begin(demodFrames_), std::end(demodFrames_), MpxFrame{});
    // When a constructor throws, its own class's destructor does not run, so the encode thread the
    // base has already started is stopped here, before this class's members go away.
    try {
        demodulatorThread_ = startInstanceThread(*config, "demodulator", ThreadPriority::AboveNormal,
                                                 [this] { runDemodulatorThread(); });
    } catch (...) {
        stopEncodeThread();
        throw;
    }
}

DemodulatingAudioSource::~DemodulatingAudioSource() {
    demodulatorRunning_.store(false);
    // Stays pending until the thread's next wait, should it be demodulating now.
    samplesPosted_.cancel();
    if (demodulatorThread_.get_id() != std::this_thread::get_id()) joinThread(demodulatorThread_, config->logger());
    // Comes after the join because the demodulator thread hands frames to the base until it ends.
    stopEncodeThread();
}

void DemodulatingAudioSource::queueLevelReport(const LevelReport& report) noexcept {
    // Both counters run freely; their unsigned difference is the number of waiting reports, even
    // across a wrap. With 18 written and 3 read, 15 wait and slot 2 is filled; at 19 written the
    // queue is full and the report is dropped.
    const uint32_t written = reportsWritten_.load(std::memory_order_relaxed);
    // Verdicts come a second apart at the least; a full queue means the
    // thread is gone or stuck, and the oldest reports are the ones kept.
    if (written - reportsRead_.load(std::memory_order_acquire) >= kReportSlots) return;
    reports_[written % kReportSlots] = report;
    reportsWritten_.store(written + 1, std::memory_order_release);
}

void DemodulatingAudioSource::pushSamples(float* samples, uint32_t count) noexcept {
    if (samples == nullptr) count = 0;
    float piecePeak = 0.0f;
    // std::max keeps its first argument when the comparison fails, so a NaN sample leaves the peak
    // as it was.
    for (uint32_t i = 0; i < count; ++i) piecePeak = std::max(piecePeak, std::fabs(samples[i]));

    const float gain = config->streamSettings.inputGain;
    if (!(gain == lastInputGain_)) {  // a NaN counts as a change
        lastInputGain_ = gain;
        peakPeriod_ = configuredPeriod(*config);
        peakSampleCount_ = 0;
        peakHold_ = 0.0f;
    }
    peakSampleCount_ += count;
    peakHold_ = std::max(peakHold_, piecePeak);
    // Windows end on piece boundaries: with a period of 48000 and pieces of 1024, the 47th piece
    // makes 48128 and closes the window.
    if (peakSampleCount_ > peakPeriod_) {
        const float measured = gain * peakHold_;
        // Every window outside 0.99 to 1.0 is reported, but only the first of a bad spell is also
        // logged. A good window is reported only when it ends such a spell.
        if (measured < 0.99f || measured > 1.0f) {
            queueLevelReport({true, !inputLevelOff_, measured});
            inputLevelOff_ = true;
        } else if (inputLevelOff_) {
            queueLevelReport({false, true, measured});
            inputLevelOff_ = false;
        }
        // Each window is twice the last, up to an hour of samples: 691,200,000 at 192000 Hz. The
        // 64-bit product keeps the doubling from wrapping.
        peakPeriod_ = clampedPeriod(std::min<uint64_t>(2 * uint64_t(peakPeriod_), uint64_t(configuredRate(*config)) * 3600));
        peakSampleCount_ = 0;
        peakHold_ = 0.0f;
    }

    const float gainedPeak = std::fabs(gain) * piecePeak;
    if (gainedPeak >= kSilentPeak) {
        silentSamples_ = 0;
        if (silent_) queueLevelReport({false, true, gainedPeak, -1});
        silent_ = false;
    } else if (count > 0) {
        // An empty push neither extends nor ends a silence. At 192000 Hz the verdict falls at
        // 1,920,000 quiet samples in a row, and silent_ then holds back repeats.
        silentSamples_ += count;
        const uint64_t rate = configuredRate(*config);
        if (!silent_ && rate > 0 && silentSamples_ >= uint64_t(kSilentSeconds) * rate) {
            silent_ = true;
            queueLevelReport({true, true, gainedPeak, 1});
        }
    }

    for (uint32_t i = 0; i < count; ++i) samples[i] *= gain;

    if (std::shared_ptr<SampleHook> tap = config->sampleHook(TessarelInstanceConfig::PostGainTap))
        tap->process(samples, int(count));

    const uint32_t rate = configuredRate(*config);
    if (rate != demodSampleRate_) {
        // Zero in pendingSampleRate_ means no change, so a configured rate of 0 travels as the
        // largest uint32_t, which no rate taken from an int32_t can reach.
        demodSampleRate_ = rate;
        // Published before the samples, so the thread applies it before it
        // demodulates any of them.
        pendingSampleRate_.store(rate == 0 ? std::numeric_limits<uint32_t>::max() : rate);
    }
    demodulator_->inputBuffer().writeSamples(samples, count);
    samplesPosted_.post();
}

void DemodulatingAudioSource::applyRateChange() {
    uint32_t rate = pendingSampleRate_.exchange(0);
    if (rate == 0) return;
    if (rate == std::numeric_limits<uint32_t>::max()) rate = 0;
    demodulator_->setSampleRate(rate);
    demodulator_->resetDemodulator();
}

void DemodulatingAudioSource::deliverLevelReports() {
    uint32_t read = reportsRead_.load(std::memory_order_relaxed);
    const uint32_t written = reportsWritten_.load(std::memory_order_acquire);
    if (read == written) return;
    std::shared_ptr<TessarelStatus> status = config->getStatus();
    for (; read != written; ++read) {
        const LevelReport report = reports_[read % kReportSlots];
        if (report.silence != 0) {
            deliverSilence(report);
            reportsRead_.store(read + 1, std::memory_order_release);
            continue;
        }
        if (report.logged) {
            if (report.off)
                config->logger().log(TessarelLogger::LevelWarning, "Input peak level off: measured {}", report.measured);
            else
                config->logger().log(TessarelLogger::LevelInfo, "Input peak level OK: measured {}", report.measured);
        }
        if (status) status->reportInputLevel(report.off, report.measured);
        reportsRead_.store(read + 1, std::memory_order_release);
    }
}

void DemodulatingAudioSource::deliverSilence(const LevelReport& report) {
    StatusMessageRing& ring = config->statusRing();
    if (report.silence > 0) {
        const std::string text = fmt::format("Input silent: its peak has stayed below {} dBFS for {} seconds",
                                             kSilentDbfs, kSilentSeconds);
        config->logger().log(TessarelLogger::LevelWarning, "{}", text);
        ring.postKeyed(StatusWarning, kSilenceKey, "{}", text);
    } else {
        // This verdict is queued only for a peak of at least kSilentPeak, so the logarithm never
        // sees zero; 0.5 prints as -6.0 dBFS.
        const double db = 20.0 * std::log10(double(report.measured));
        config->logger().log(TessarelLogger::LevelInfo, "Input no longer silent: peak {:.1f} dBFS", db);
        ring.postKeyed(StatusOk, kSilenceKey, "Input no longer silent: peak {:.1f} dBFS", db);
    }
}

uint64_t DemodulatingAudioSource::waitingSamples() const noexcept {
    const Demodulator::InputRing& ring = demodulator_->inputBuffer();
    const uint64_t write = ring.writeCounter();
    const uint64_t read = ring.readCounter();
    return write > read ? write - read : 0;
}

void DemodulatingAudioSource::runDemodulatorThread() {
    while (true) {
        applyRateChange();
        deliverLevelReports();
        if (!demodulatorRunning_.load()) break;
        // The thread sleeps only when less than a window is left, so a backlog is worked off at
        // once, with rate changes and the stop flag checked between windows.
        if (waitingSamples() < Demodulator::kWindowSize) {
            samplesPosted_.waitFor(1.0);
            continue;
        }
        const uint32_t frames = demodulator_->demodulateBlock(demodFrames_, Demodulator::kMaxFrames);
        // A false return means the frame ring overflowed and was emptied, so the demodulator
        // starts afresh too.
        if (!writeFrames(demodFrames_, std::min(frames, Demodulator::kMaxFrames))) demodulator_->resetDemodulator();
        // Twice a sine's mean square is its amplitude squared: a power of 0.00405 gives
        // sqrt(0.0081) = 0.09 and a level of 0.5; from 0.0162 upwards the level stays at 1.
        float level = std::sqrt(2.0f * demodulator_->pilotPower()) / 0.18f;
        if (!(level < 1.0f)) level = 1.0f;  // a NaN estimate too
        pilotLevel.store(level);
        rdsQuadratureFlag.store(demodulator_->rdsQuadratureFlag());
    }
    deliverLevelReports();
}
