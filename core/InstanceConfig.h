// SPDX-License-Identifier: GPL-3.0-or-later
// The per-instance run-time configuration that every component holds a plain
// pointer to: settings read at each use, the logger, the status path, the
// sample taps and the published GPS state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ControllerLink.h"
#include "core/Logger.h"
#include "core/PulseSyncStatus.h"
#include "core/ReceiverTimeline.h"
#include "core/Relaxed.h"
#include "core/SampleHook.h"
#include "core/Seqlock.h"
#include "core/Status.h"
#include "core/StreamSettings.h"
#include "core/Threads.h"
#include "platform/Clock.h"

class TessarelStatus;

class TessarelInstanceConfig {
public:
    static constexpr int kSampleHookSlots = 6;
    enum SampleHookSlot { RawInputTap = 0, PostGainTap = 1 };

    // Starts the logger thread with logging still off; never fails.
    explicit TessarelInstanceConfig(int instance = 0,
                                    const platform::WallClock& clock = platform::WallClock::system());
    ~TessarelInstanceConfig();
    TessarelInstanceConfig(const TessarelInstanceConfig&) = delete;
    TessarelInstanceConfig& operator=(const TessarelInstanceConfig&) = delete;

    const int instance;

    StreamSettings streamSettings;

    // Windows-scale priority settings for the four thread classes.
    Relaxed<int> priorityLowest{-2};
    Relaxed<int> priorityNormal{0};
    Relaxed<int> priorityAboveNormal{1};
    Relaxed<int> priorityHighest{2};
    int prioritySetting(ThreadPriority priority) const noexcept;
    Relaxed<uint64_t> affinityMask{0};  // 0 leaves the affinity alone

    Relaxed<int32_t> inputSampleRate{192000};
    Relaxed<int32_t> codecSampleRate{38400};
    Relaxed<int32_t> levelCheckPeriod{192000};  // samples in the first level window after a gain change
    Relaxed<uint32_t> logFolderLimitMb{4096};
    Relaxed<float> watchdogWait{1.0f};  // seconds
    Relaxed<float> watchdogTimeout{5.0f};
    Relaxed<float> peakHold{0.0f};
    Relaxed<ControllerLink*> controller{nullptr};  // set by the controller while it lives

    TessarelLogger::Logger& logger() noexcept { return *logger_; }
    StatusMessageRing& statusRing() noexcept { return *statusRing_; }

    // Set before any reader thread starts; never replaced while one runs.
    std::shared_ptr<TessarelStatus> getStatus() const { return status_; }
    void setStatus(std::shared_ptr<TessarelStatus> status) { status_ = std::move(status); }
    std::shared_ptr<SampleHook> sampleHook(int slot) const;
    void setSampleHook(int slot, std::shared_ptr<SampleHook> hook);

    // The GPS pulse synchronisation's record and the input rate stored with it.
    void storePulseStatus(const PulseSyncStatus& status, float inputRate) noexcept;
    PulseSyncStatus pulseStatus(float* inputRate = nullptr) const noexcept;

    ReceiverTimeline receiverTimeline;

    // Installs the log sinks (stdout, trace buffer, daily files in folder, under
    // the folder limit) and switches logging on. Daily files that cannot be
    // written are posted to the status path as errors.
    void setUpLogging(const std::string& folder);

private:
    struct PulseRecord {
        PulseSyncStatus status;
        float inputRate;
    };

    std::unique_ptr<TessarelLogger::Logger> logger_;
    std::unique_ptr<StatusMessageRing> statusRing_;
    std::shared_ptr<TessarelStatus> status_;
    std::shared_ptr<SampleHook> sampleHooks_[kSampleHookSlots];
    Seqlock<PulseRecord> pulseRecord_;
};
