// SPDX-License-Identifier: GPL-3.0-or-later
// The NMEA time reader: a thread that reads a GPS receiver's sentences from a
// serial port and learns, for every second, its second of the day and when it
// started on the monotonic clock. The encode thread takes what it learnt
// through TimeReader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/Mutex.h"
#include "pipeline/NmeaParser.h"
#include "pipeline/WeightedAverage.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"

class TessarelInstanceConfig;

// One learnt second: its second of the day and its estimated start, in
// seconds of the monotonic clock.
struct SecondStamp {
    bool valid = false;
    int32_t second = 0;
    double startTime = 0.0;
};

// What the pulse synchronisation needs of its reader; all but start and
// stop may run while the reader thread runs.
class TimeReader {
public:
    virtual ~TimeReader() = default;
    // Starts the reader thread; throws std::system_error when it cannot.
    virtual void start() = 0;
    // Stops and joins the thread and closes the device; nothing when stopped.
    virtual void stop() = 0;
    // The estimator starts afresh; previous second and discontinuity cleared.
    virtual void resetTimeReaderState() = 0;
    // Takes the ring entry of second code, searching from the one taken last.
    virtual bool takeStamp(SecondStamp& stamp, int32_t code) = 0;
    // The latest second of the day received; 0 before the first.
    virtual int32_t latestSecond() const = 0;
    // The smoothed length of a second, seconds; 0 while not known.
    virtual double secondLength() = 0;
    // When the latest second's burst arrived, monotonic ns; 0 before the first.
    virtual int64_t latestStartTime() = 0;
    // Whether the seconds jumped since the last call; clears it.
    virtual bool takeDiscontinuity() = 0;
};

class GpsNmeaTimeReader final : public TimeReader {
public:
    static constexpr int kRingSize = 4;
    static constexpr int64_t kBurstGapNs = 150'000'000;  // a '$' after a longer pause starts a second
    static constexpr int64_t kByteTimeNs = 1'041'667;    // 10 bits at 9600 baud
    static constexpr size_t kReadSize = 256;
    static constexpr int kPollTimeoutMs = 100;
    static constexpr int kRetryWaitMs = 1000;
    static constexpr int64_t kWarningIntervalNs = 60'000'000'000;

    // devFolder: where device nodes are looked for (tests give their own);
    // kinds: which devices a name may reach (tests let a pty stand in).
    explicit GpsNmeaTimeReader(TessarelInstanceConfig* config,
                               const platform::MonotonicClock& clock = platform::MonotonicClock::system(),
                               std::string devFolder = "/dev",
                               platform::DeviceKinds kinds = platform::DeviceKinds::Serial);
    ~GpsNmeaTimeReader() override;
    GpsNmeaTimeReader(const GpsNmeaTimeReader&) = delete;
    GpsNmeaTimeReader& operator=(const GpsNmeaTimeReader&) = delete;

    void start() override;
    void stop() override;
    void resetTimeReaderState() override;
    bool takeStamp(SecondStamp& stamp, int32_t code) override;
    int32_t latestSecond() const override { return latestSecond_.load(std::memory_order_acquire); }
    double secondLength() override;
    int64_t latestStartTime() override;
    bool takeDiscontinuity() override;

    // The reader thread's handling of bytes read together; readTimeNs is the
    // clock right after poll returned with them. Tests feed it directly
    // while no thread runs.
    void feed(const char* data, size_t size, int64_t readTimeNs);

    // For tests: from here to estimatorState.
    bool isRunning() const noexcept { return running_.load(std::memory_order_acquire); }
    // Sentences dropped as malformed plus garbage lines, since construction.
    uint64_t droppedCount() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // Opens tried, successful or not.
    uint64_t openAttempts() const noexcept { return openAttempts_.load(std::memory_order_relaxed); }
    uint64_t acceptedSeconds() const noexcept { return accepted_.load(std::memory_order_acquire); }
    // Bytes taken from the device and handled, since construction.
    uint64_t bytesRead() const noexcept { return bytesRead_.load(std::memory_order_acquire); }

    struct EstimatorState {
        WeightedAverage rawLength, smoothLength, startTime;
        bool reanchor;
        int32_t previousSecond;
        bool discontinuity;
    };
    EstimatorState estimatorState() const;

private:
    void runReader();
    bool openDevice();
    void closeDevice() noexcept;
    // Closes, warns (rate-limited) and waits a second unless stopped.
    void deviceFailed(const std::string& reason);
    bool waitForStop(int milliseconds);
    void acceptSecond(int32_t second, int64_t burstNs);
    void countDropped(uint64_t n, int64_t nowNs);

    TessarelInstanceConfig* const config_;
    const platform::MonotonicClock& clock_;
    const std::string devFolder_;
    const platform::DeviceKinds kinds_;

    std::atomic<bool> running_{false};
    std::thread thread_;
    int wakeFd_ = -1;
    platform::SerialPort port_;

    // Shared with the encode thread.
    mutable Mutex mutex_;
    WeightedAverage rawLength_ GUARDED_BY(mutex_);
    WeightedAverage smoothLength_ GUARDED_BY(mutex_);
    WeightedAverage startTime_ GUARDED_BY(mutex_);  // its decay weighs the line, its skip count the raw times before the line
    bool reanchor_ GUARDED_BY(mutex_) = true;
    int32_t previousSecond_ GUARDED_BY(mutex_) = 0;
    bool discontinuity_ GUARDED_BY(mutex_) = false;
    int64_t latestStartNs_ GUARDED_BY(mutex_) = 0;
    SecondStamp ring_[kRingSize] GUARDED_BY(mutex_);
    int writeIndex_ GUARDED_BY(mutex_) = 0;
    int takeIndex_ GUARDED_BY(mutex_) = 0;
    // Weighted least-squares line of burst time over seconds, relative to the anchor.
    int64_t anchorNs_ GUARDED_BY(mutex_) = 0;
    int32_t lineSecond_ GUARDED_BY(mutex_) = 0;
    double lineK_ GUARDED_BY(mutex_) = 0.0;
    double s0_ GUARDED_BY(mutex_) = 0.0;
    double sx_ GUARDED_BY(mutex_) = 0.0;
    double sy_ GUARDED_BY(mutex_) = 0.0;
    double sxx_ GUARDED_BY(mutex_) = 0.0;
    double sxy_ GUARDED_BY(mutex_) = 0.0;
    int64_t lastBurstNs_ GUARDED_BY(mutex_) = 0;  // the previous accepted burst, for the interval

    std::atomic<int32_t> latestSecond_{0};

    // Owned by the GPS reader thread.
    nmea::NmeaFramer framer_;
    bool sawDollar_ = false;
    int64_t lastDollarNs_ = 0;
    int64_t burstNs_ = 0;
    bool burstDone_ = true;
    uint64_t warnedDropped_ = 0;
    int64_t lastDropWarningNs_ = 0;
    bool dropWarned_ = false;
    bool failing_ = false;
    int64_t lastFailureWarningNs_ = 0;

    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> openAttempts_{0};
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> bytesRead_{0};
};
