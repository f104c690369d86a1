// SPDX-License-Identifier: GPL-3.0-or-later
// The GPS pulse synchronisation of the audio source: once per block it
// predicts where the next GPS second starts in input samples, stamps the
// block it falls into with that second of the day, and measures how early or
// late each stamp went out against the NMEA second that belongs to it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/PulseSyncStatus.h"
#include "pipeline/GpsNmeaTimeReader.h"
#include "pipeline/PulseSynchroniser.h"
#include "pipeline/WeightedAverage.h"
#include "platform/Clock.h"

class TessarelInstanceConfig;

class PulseSync final : public PulseSynchroniser {
public:
    static constexpr int kSmoothers = 8;
    static constexpr int kSentSlots = 4;
    static constexpr int32_t kPresentAfter = 32;  // offsets measured before stamps count
    static constexpr double kMaxDelayMs = 1e6;

    // reader: empty for the NMEA reader on the configured serial device.
    explicit PulseSync(TessarelInstanceConfig* config, std::unique_ptr<TimeReader> reader = nullptr,
                       const platform::MonotonicClock& clock = platform::MonotonicClock::system());
    ~PulseSync() override;
    PulseSync(const PulseSync&) = delete;
    PulseSync& operator=(const PulseSync&) = delete;

    // A reader thread that cannot start is logged; the next block tries again.
    void startPulseSync() override;
    void resetPulseSync() override;
    void stopPulseSync() override;
    bool isStarted() const override { return started_; }
    bool runPulseSync(uint32_t frames, double measuredRate, float& position, int32_t& code) override;

    void filterPulseOffset(double offset);
    void updateOffsetAverage(double rate, double secondLength, double offset);

    // The configured delay in whole milliseconds; NaN counts as 0 and the
    // value is held within +-kMaxDelayMs.
    static int64_t delayMilliseconds(float delaySeconds) noexcept;

    // Seen by tests.
    const PulseSyncStatus& status() const noexcept { return status_; }
    int32_t pulseCount() const noexcept { return pulseCount_; }
    int32_t expectedCode() const noexcept { return expectedCode_; }
    double nextPulsePosition() const noexcept { return nextPulsePosition_; }
    double averagingWeight() const noexcept { return averagingWeight_; }
    const WeightedAverage& offsetSmoother(int i) const noexcept { return smoothers_[i]; }
    bool sentPending(int slot) const noexcept { return sent_[slot].pending; }
    int32_t sentCode(int slot) const noexcept { return sent_[slot].code; }
    int32_t sentIndex() const noexcept { return sentIndex_; }
    TimeReader& reader() noexcept { return *reader_; }

private:
    struct SentStamp {
        int32_t code = 0;
        double sentTime = 0.0;  // seconds of the monotonic clock
        bool pending = false;
    };

    void publish(float inputRate) noexcept;
    bool inactive() noexcept;
    void clearOffsetSmoothers(int32_t skipCount) noexcept;

    TessarelInstanceConfig* const config_;
    const platform::MonotonicClock& clock_;
    std::unique_ptr<TimeReader> reader_;
    bool firstPulse_ = true;
    double nextPulsePosition_ = 0.0;
    double blockEndPosition_ = 0.0;
    int32_t expectedCode_ = 0;
    int32_t lastLatestSecond_ = 0;
    WeightedAverage smoothers_[kSmoothers];
    SentStamp sent_[kSentSlots];
    int32_t sentIndex_ = 0;
    bool started_ = false;
    int32_t pulseCount_ = 0;
    double averagingWeight_ = 1.0;
    int32_t lastFarCode_ = -1;
    PulseSyncStatus status_{};
    double correctionRatio_ = 1.0 / 19000.0;
    int64_t lastStartFailureNs_ = 0;
    bool startFailed_ = false;
};
