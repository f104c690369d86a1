// SPDX-License-Identifier: GPL-3.0-or-later
// Sound-card streams: the callback bookkeeping, and the control thread that
// opens, watches and reopens the PortAudio stream.
//
// Three threads meet here: the owner's (start, stop, changeDevice: the
// controller's thread and the apply's), the control thread (runStreamThread
// and what it calls) and the audio callback (audioCallback and what it calls).
// Each member says whose it is. What is set before start is handed to the
// control thread by the thread's start, and from there to the callback by the
// stream's start (PortAudio starts the callback after Pa_StartStream is asked
// for); a stream's close returns only once its callbacks have ended, which
// hands the callback's members back.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/CountingEvent.h"
#include "core/LogThrottle.h"
#include "pipeline/WeightedAverage.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/WasapiInfo.h"

class TessarelInstanceConfig;

class AudioCallbackProvider {
public:
    explicit AudioCallbackProvider(const platform::MonotonicClock& clock = platform::MonotonicClock::system());
    virtual ~AudioCallbackProvider() = default;
    virtual void start() { started.store(true); }
    virtual void stop() { started.store(false); }

    void invokeCallback(const float* input, float* output, unsigned long frameCount) noexcept;

    const platform::MonotonicClock& clock;
    // Written by the callback, read by the control thread's watchdog.
    std::atomic<int64_t> lastCallbackTime;
    // Set by the control thread before it starts a stream, cleared by that
    // stream's first callback.
    std::atomic<bool> freshStart{false};
    // A status flag was raised in this callback; set and cleared by the callback.
    std::atomic<bool> glitch{false};
    // Between start and stop: written by start and stop, read by changeDevice,
    // which the controller's and the apply's threads call.
    std::atomic<bool> started{false};
    // Set before start, then read only.
    int32_t channelCount = 1;
    uint32_t sampleRate = 192000;
    std::function<void(const float*, float*, unsigned long)> callback;
};

struct DeviceSelection {
    PaStreamParameters parameters{};
    std::optional<SoundcardHostApiInfo> hostApi;
    std::optional<SoundcardDeviceInfo> device;
    bool ok = false;
};

class PortAudioSoundcardStream : public AudioCallbackProvider {
public:
    static constexpr int kMaxOpenAttempts = 4;
    static constexpr uint32_t kAlsaFramesPerBuffer = 4096;

    PortAudioSoundcardStream(TessarelInstanceConfig* config, PortaudioWrapper& wrapper, int direction,
                             int deviceIndex, int channelCount, uint32_t sampleRate,
                             const platform::MonotonicClock& clock = platform::MonotonicClock::system());
    ~PortAudioSoundcardStream() override;

    void start() override;
    void stop() override;
    virtual int audioCallback(const float* input, float* output, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept;
    virtual void streamFinished() noexcept;

    // A device change: the control thread reopens on the new index as attempt 1.
    void changeDevice(int index);

    TessarelInstanceConfig* config;
    PortaudioWrapper& wrapper;
    // Shared by the three threads.
    std::atomic<bool> running{false};
    std::atomic<bool> reopenNeeded{true};
    std::atomic<int32_t> openAttempts{0};
    // The control thread's (and the owner's while no control thread runs).
    PaStream* stream = nullptr;
    std::atomic<int32_t> deviceIndex;
    // Set before start, then read only.
    int32_t direction;
    double latency = -1.0;
    // For tests: set only by a test (setSoundcardFailureMode); the product
    // reopens a failed sound card for ever.
    std::atomic<bool> exitOnFailure{false};
    CountingEvent wakeEvent;
    std::thread controlThread GUARDED_BY(lifecycleMutex_);
    // The control thread's.
    wasapi::StreamInfo wasapiInfo{};
    // The label of the configured device ("{name} ({host API})"), looked up
    // again in the fresh device list after every re-initialisation, so that a
    // card that comes later is found. Set before start; empty: the label of
    // the device last selected.
    std::function<std::string()> configuredLabel;

protected:
    // Logs the four status flags' warnings, once per burst, and marks a glitch.
    void reportStatusFlags(const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept;

private:
    // A run of callbacks with status flags raised.
    struct FlagBurst {
        bool open = false;    // a flag was raised in the last callback
        double toldAt = 0.0;  // stream time of the last line
        uint64_t heldBack = 0;  // flags raised since the last line and not told
    };

    // start and stop with lifecycleMutex_ held.
    void startHeld() REQUIRES(lifecycleMutex_);
    void stopHeld() REQUIRES(lifecycleMutex_);
    void runStreamThread();
    bool openStream();
    DeviceSelection selectDevice(int index);
    void closeStream();
    // After a re-initialisation indices may have moved: find the device by label.
    void findDeviceAgain();
    void postStatus(int severity, const std::string& text);
    // The configured label, else the last selected one; empty when neither is known.
    std::string knownLabel();
    // The known label, else the index, or the words for no device chosen.
    std::string deviceLabel();
    // Stopping a started stream whose callbacks have stopped is left to the
    // close, which aborts it.
    bool deliveringData() const;

    // Lines that repeat while a card stays away or stays silent: the first
    // is written, then one a minute with the count of those held back.
    enum Repeated {
        RepeatedWatchdog,
        RepeatedAttempt,  // one per attempt number, 1 to 4
        RepeatedAttemptLast = RepeatedAttempt + kMaxOpenAttempts - 1,
        RepeatedGiveUp,
        RepeatedReinitialise,
        RepeatedOpenError,
        RepeatedNoDevice,
        RepeatedBadIndex,
        RepeatedNoHostApi,
        RepeatedBadHostApi,
        RepeatedOpening,
        RepeatedNotFound,
        RepeatedCount
    };
    template <typename... Args>
    void logRepeated(Repeated which, int level, const char* format, const Args&... args);
    void resetRepeated();
    void logOpening(const std::string& text);

    // Orders start, stop and changeDevice's restart: a stop on one thread and
    // a device change on another would otherwise both reach controlThread.
    // Never taken by the control thread, which stop waits for.
    Mutex lifecycleMutex_;
    // The control thread's (logRepeated is safe from any thread).
    std::string lastShortLabel_;
    std::string lastOpening_;
    struct MinuteThrottle : LogThrottle {
        MinuteThrottle() noexcept : LogThrottle(kMinuteNs) {}
    };
    MinuteThrottle repeated_[RepeatedCount];
    // The callback's.
    FlagBurst flagBurst_;
    // The control thread's.
    int64_t openedAtNs_ = 0;  // when the current stream was started
    bool noneChosenPosted_ = false;  // the hint where to choose an input device, posted once
    bool recovering_ = false;  // a loss or a failed attempt since the last good open
    int64_t troubleSinceNs_ = 0;  // the last data before the loss, or the first failed attempt
    std::atomic<bool> closingOnPurpose_{false};  // the control thread stops or closes the stream
};

// Measures the real rate and the buffer-time jitter of each direction.
class JitterCorrectedSoundcardStream : public PortAudioSoundcardStream {
public:
    using PortAudioSoundcardStream::PortAudioSoundcardStream;
    int audioCallback(const float* input, float* output, unsigned long frameCount,
                      const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept override;

    struct Direction {
        double lastTime = 0.0;
        double predictedTime = 0.0;
        double correctedTime = 0.0;
        WeightedAverage rateAverage{false, 0.99, 1.0};
        WeightedAverage offsetAverage{false, 0.99, 1.0};
    };
    // Runs one direction's step; returns the usable rate, or 0 when there is none.
    static double step(Direction& d, bool fresh, double t, unsigned long n, double rate) noexcept;

    // The callback's.
    Direction outputSide;
    Direction inputSide;
    TessarelInstanceConfig* logConfig = nullptr;  // set before start; null: the stream's own configuration
    // The callback's.
    bool inputRateDeviates = false;
    bool outputRateDeviates = false;
};
