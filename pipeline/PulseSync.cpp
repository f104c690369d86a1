// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/PulseSync.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "core/InstanceConfig.h"
#include "core/TessarelStatus.h"

namespace {

// Places one time code per second into the audio stream and steers its position to the seconds
// learnt by the TimeReader. For each block runPulseSync advances a frame count measured from the
// last pulse; once the expected position is reached, it checks the expected code against the
// latest received second and outputs code and position. The pulse's time is then compared with the
// second's learnt start, at once or on a later pulse if the NMEA data is still to come, and the
// offset shifts the following pulses. A reset drops the lock and all offsets, and counting begins
// anew.
constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kOffsetSkip = 6;
constexpr int64_t kStartFailureIntervalNs = 60'000'000'000;

}  // namespace

PulseSync::PulseSync(TessarelInstanceConfig* config, std::unique_ptr<TimeReader> reader,
                     const platform::MonotonicClock& clock)
    : config_(config), clock_(clock), reader_(std::move(reader)) {
    // Without a reader from the caller, the serial GPS reader is used; either way this object owns
    // it.
    if (!reader_) reader_ = std::make_unique<GpsNmeaTimeReader>(config, clock);
    double gain = 0.001;
    // The smoothers share one input but differ in speed: the gain doubles from 0.001 to 0.002,
    // 0.004 and so on, with decay and weight adding up to 1.
    for (WeightedAverage& smoother : smoothers_) {
        smoother.decay = 1.0 - gain;
        smoother.weight = gain;
        smoother.skipCount = kOffsetSkip;
        gain *= 2.0;
    }
    status_.reservedValue = 3600.0f;
    reader_->resetTimeReaderState();
}

PulseSync::~PulseSync() {
    // Stopping joins the reader thread before the members are destroyed.
    if (reader_) reader_->stop();
}

void PulseSync::startPulseSync() {
    if (started_) return;
    resetPulseSync();
    reader_->resetTimeReaderState();
    try {
        reader_->start();
    } catch (const std::exception& e) {
        // The encode thread carries on without stamps and tries again next block.
        const int64_t now = clock_.nowNs();
        // The first failure is logged at once, repeats at most once per interval, since a retry
        // may come with every block. started_ stays false, which is what allows the retry.
        if (!startFailed_ || now - lastStartFailureNs_ >= kStartFailureIntervalNs) {
            config_->logger().log(TessarelLogger::LevelError, "Cannot start the GPS NMEA reader thread: {}", e.what());
            lastStartFailureNs_ = now;
        }
        startFailed_ = true;
        return;
    }
    startFailed_ = false;
    started_ = true;
}

void PulseSync::stopPulseSync() {
    reader_->stop();
    started_ = false;
}

// Empties the sums but keeps decay and weight, so each smoother retains its speed.
void PulseSync::clearOffsetSmoothers(int32_t skipCount) noexcept {
    for (WeightedAverage& smoother : smoothers_) {
        smoother.weightSum = 0.0;
        smoother.valueSum = 0.0;
        smoother.skipCount = skipCount;
    }
}

void PulseSync::resetPulseSync() {
    firstPulse_ = true;
    nextPulsePosition_ = 0.0;
    blockEndPosition_ = 0.0;
    expectedCode_ = 0;
    lastLatestSecond_ = 0;
    sentIndex_ = 0;
    pulseCount_ = 0;
    clearOffsetSmoothers(kOffsetSkip);
    averagingWeight_ = 1.0;
    // No second of the day is negative, so -1 matches no received code.
    lastFarCode_ = -1;
    for (SentStamp& slot : sent_) slot.pending = false;
    reader_->resetTimeReaderState();
}

int64_t PulseSync::delayMilliseconds(float delaySeconds) noexcept {
    float ms = delaySeconds * 1000.0f;
    // Without this test fmin would pick the limit over a NaN and turn it into the largest delay.
    if (std::isnan(ms)) ms = 0.0f;
    // Clamped before the cast, because converting an out-of-range float to an integer is
    // undefined. 0.25 s gives 250.
    ms = std::fmax(float(-kMaxDelayMs), std::fmin(float(kMaxDelayMs), ms));
    return int64_t(ms);
}

void PulseSync::filterPulseOffset(double offset) {
    if (offset > 10.0 || offset < -10.0) {
        config_->logger().log(TessarelLogger::LevelWarning, "Large pulse offset: {}, ignoring pulse", offset);
        return;
    }
    for (WeightedAverage& smoother : smoothers_) smoother.add(offset);
}

// Counts a matched pulse and, for counts 7 to 30, blends the measured spacing into the next
// position with falling weight. At 48000 frames/s, a 1 s second, an offset of 0.01 s and a
// position of 48000, the first blend gives (48480 + 48000) / 2 = 48240; the next weighs the new
// value by 0.9.
void PulseSync::updateOffsetAverage(double rate, double secondLength, double offset) {
    const int32_t n = pulseCount_;
    pulseCount_ = n + 1;
    if (n >= 7 && n <= 30) {
        const double w = averagingWeight_;
        nextPulsePosition_ = ((secondLength + offset) * rate * w + nextPulsePosition_) / (1.0 + w);
        averagingWeight_ = 0.9 * w;
    }
}

void PulseSync::publish(float inputRate) noexcept {
    // The reader's latest second goes out with the record; it never writes the record itself.
    status_.latestSecond = reader_->latestSecond();
    if (const auto status = config_->getStatus()) {
        status->storePulseStatus(status_, inputRate);
    } else {
        config_->storePulseStatus(status_, inputRate);
    }
}

// Publishes the inactive state with the last input rate, and returns false so that runPulseSync
// can return it directly.
bool PulseSync::inactive() noexcept {
    status_.active = false;
    status_.state = 0;
    publish(status_.inputRate);
    return false;
}

bool PulseSync::runPulseSync(uint32_t frames, double rate, float& position, int32_t& code) {
    auto& log = config_->logger();
    const int64_t now = clock_.nowNs();
    // 1, 2: nothing to go by yet.
    if (!(rate > 0.0)) return inactive();
    const double secondLength = reader_->secondLength();
    const int64_t latestStart = reader_->latestStartTime();
    if (!(secondLength > 0.0) || !(latestStart > 0)) return inactive();

    const int64_t delayMs = delayMilliseconds(config_->streamSettings.gpsDelay);
    const double frameCount = double(frames);
    // Frame position of this block's end, counted from the last pulse or reset.
    const double pos = blockEndPosition_ + frameCount;

    if (firstPulse_) {
        // The first expected start: the latest second's start plus a second, less the delay.
        firstPulse_ = false;
        const int64_t lengthMs = int64_t(secondLength * 1000.0);
        const int64_t untilNext = latestStart + lengthMs * 1'000'000 - delayMs * 1'000'000 - now;
        // If the latest second began 0.3 s ago and lasts 1 s, with no delay, 0.7 s remain: 33600
        // frames from this block's start at 48000 frames/s.
        nextPulsePosition_ = (pos - frameCount) + (double(untilNext) / 1e9) * rate;
    }
    if (nextPulsePosition_ > pos) {
        blockEndPosition_ = pos;
        return false;
    }
    // Checked only when a pulse is due; the reader holds the flag until then.
    if (reader_->takeDiscontinuity()) {
        status_.active = false;
        status_.state = 0;
        resetPulseSync();
        return false;
    }

    blockEndPosition_ = pos;
    const int32_t latest = reader_->latestSecond();
    status_.matchedSecond = latest;
    const int64_t d = std::llabs(int64_t(latest) - int64_t(expectedCode_));
    bool newLock = false;
    if (d > 60) {
        if (expectedCode_ == 0) {
            newLock = latest != lastLatestSecond_;
        } else {
            if (latest == lastFarCode_) return false;
            log.log(TessarelLogger::LevelError,
                    "GPS pulse: expected {}, received {}, offset more than 60 seconds - switching off until good "
                    "pulses arrive again",
                    expectedCode_, latest);
            resetPulseSync();
            // Set after the reset, which would clear it. If the same second is found too far off
            // again, the test above returns without another error or reset.
            lastFarCode_ = latest;
            return false;
        }
    } else if (!(d <= 1 || latest == lastLatestSecond_)) {
        if (expectedCode_ != 0) {
            log.log(TessarelLogger::LevelError, "GPS pulses out of sync, expected {}, received {}", expectedCode_,
                    latest);
            resetPulseSync();
            return false;
        }
        newLock = true;
    }

    if (newLock) {
        status_.state = 0;
        status_.active = true;
        const int32_t l2 = reader_->latestSecond();
        // Decides which second this pulse marks. With 45319 received 0.98 s ago the pulse belongs
        // to 45320; received 0.02 s ago, to 45319 itself.
        expectedCode_ = double(now - latestStart) / 1e9 > 0.5 ? (l2 + 1) % kSecondsPerDay : l2;
        // Stamps sent under the old numbering must not be matched against the new one.
        for (SentStamp& slot : sent_) slot.pending = false;
        clearOffsetSmoothers(5);
    } else {
        status_.active = true;
        status_.state = pulseCount_ < 20 ? 2 : pulseCount_ < kPresentAfter ? 4 : 1;
    }
    lastLatestSecond_ = latest;

    // Stamps sent before their NMEA second had arrived.
    SecondStamp entry;
    for (int i = 0; i < kSentSlots; ++i) {
        // Starts just past the newest slot, so the oldest stamps are matched first.
        SentStamp& slot = sent_[(sentIndex_ + 1 + i) % kSentSlots];
        if (!slot.pending || !reader_->takeStamp(entry, slot.code)) continue;
        // Positive when the pulse went out too early: a start at 100.020 s for a stamp sent at
        // 100.000 s gives 0.020 without a delay.
        const double offset = ((entry.startTime - slot.sentTime) * 1000.0 - double(delayMs)) / 1000.0;
        filterPulseOffset(offset);
        updateOffsetAverage(rate, secondLength, offset);
        log.log(TessarelLogger::LevelDebug, "Already sent but seen now {} {}", offset, slot.code);
        slot.pending = false;
    }

    // Must be computed before nextPulsePosition_ is replaced below. With 1024 frames, pos 33792
    // and a pulse at 33600, it is 832 frames into the block, and 192 frames carry over as the new
    // count.
    position = float((frameCount - pos) + nextPulsePosition_);
    blockEndPosition_ = pos - nextPulsePosition_;

    double sum = 0.0;
    for (const WeightedAverage& smoother : smoothers_) sum += smoother.value();
    // 0.125 yields the mean of eight smoothers, so it has to change with their number.
    const double average = 0.125 * sum;
    status_.averageOffset = float(average);

    // In the counts between, the position keeps the value that updateOffsetAverage blended.
    if (pulseCount_ < 8 || pulseCount_ >= kPresentAfter) {
        const double limit = rate * correctionRatio_;
        // An average offset of 0.02 s at 48000 frames/s moves the next pulse by 2.4 frames, if the
        // limit allows it. clamp needs correctionRatio_ to be non-negative.
        const double correction = std::clamp(0.0025 * rate * average, -limit, limit);
        nextPulsePosition_ = rate * secondLength + correction;
    }
    status_.inputRate = float(rate);

    if (reader_->takeStamp(entry, expectedCode_)) {
        const double offset = ((entry.startTime * 1000.0 - double(delayMs)) * 1e6 - double(now)) / 1e9;
        filterPulseOffset(offset);
        updateOffsetAverage(rate, secondLength, offset);
        log.log(TessarelLogger::LevelDebug, "Sending out stamp that's already received through NMEA {} {}", offset,
                expectedCode_);
    } else {
        // Remembers the send time until the second's start is known. A stamp still pending after a
        // full round of the ring is overwritten.
        const int32_t j = (sentIndex_ + 1) % kSentSlots;
        sent_[j] = {expectedCode_, double(now) / 1e9, true};
        sentIndex_ = j;
        log.log(TessarelLogger::LevelDebug, "Sending out stamp that's not yet arrived {}, next expected {}",
                sent_[j].code, expectedCode_);
    }

    code = expectedCode_;
    expectedCode_ = (expectedCode_ + 1) % kSecondsPerDay;
    log.log(TessarelLogger::LevelDebug, "Stamped code {}, latest received {}", code, reader_->latestSecond());

    publish(status_.inputRate);
    // position and code are already written, but count for the caller only once enough pulses have
    // been matched.
    return pulseCount_ > kPresentAfter;
}
