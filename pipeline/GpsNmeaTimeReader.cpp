// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/GpsNmeaTimeReader.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/InstanceConfig.h"
#include "core/Threads.h"
#include "platform/ErrorText.h"

namespace {

// Reads NMEA sentences from a serial device and turns them into time stamps for whole seconds on
// the monotonic clock. One reader thread opens the port, polls it and feeds the bytes to a framer;
// sentences close together form a burst, and the first good time in a burst is paired with the
// arrival of the burst's first '$'. Those arrival times are smoothed by a fitted line and stored
// in a ring, from which other threads take stamps by second. A mutex guards the estimates and the
// ring, and any device failure leads to a close, a wait and a new open.
constexpr int32_t kStartTimeSkip = 10;  // raw burst times before the line takes over

}  // namespace

GpsNmeaTimeReader::GpsNmeaTimeReader(TessarelInstanceConfig* config, const platform::MonotonicClock& clock,
                                     std::string devFolder, platform::DeviceKinds kinds)
    : config_(config), clock_(clock), devFolder_(std::move(devFolder)), kinds_(kinds) {
    rawLength_.decay = 0.999;
    rawLength_.weight = 0.001;
    smoothLength_.decay = 0.9999;
    smoothLength_.weight = 0.0001;
    startTime_.decay = 0.999;
    startTime_.weight = 0.001;
    // Without it stop still works, only up to one poll time-out later.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    resetTimeReaderState();
}

GpsNmeaTimeReader::~GpsNmeaTimeReader() {
    stop();
    // Closed only after stop() has joined the reader, which polls this descriptor.
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void GpsNmeaTimeReader::start() {
    if (running_.load(std::memory_order_acquire)) return;
    if (wakeFd_ >= 0) {
        uint64_t pending = 0;
        // The reader never drains this counter, so a wake left by an earlier stop would make each
        // poll of the new thread return at once. The descriptor is non-blocking, so the loop ends
        // when the counter is zero.
        while (::read(wakeFd_, &pending, sizeof pending) > 0) {
        }
    }
    // Set before the thread starts, because runReader leaves as soon as it finds the flag false.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = startInstanceThread(*config_, "GPS NMEA reader", ThreadPriority::AboveNormal, [this] { runReader(); });
    } catch (...) {
        running_.store(false, std::memory_order_release);
        throw;
    }
}

void GpsNmeaTimeReader::stop() {
    if (!running_.exchange(false, std::memory_order_acq_rel)) return;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    joinThread(thread_, config_->logger());
    thread_ = std::thread();
    closeDevice();
}

// Starts the estimates anew for a freshly opened device. A previous second of 0 stands for none,
// so the next time is not tested for a jump. Stamps already in the ring stay and can still be
// taken.
void GpsNmeaTimeReader::resetTimeReaderState() {
    MutexLock lock(mutex_);
    reanchor_ = true;
    rawLength_.weightSum = 1.0;
    rawLength_.valueSum = 1.0;
    rawLength_.skipCount = 5;
    smoothLength_.weightSum = 0.0;
    smoothLength_.valueSum = 0.0;
    smoothLength_.skipCount = 5;
    startTime_.weightSum = 1.0;
    startTime_.valueSum = 0.0;
    startTime_.skipCount = kStartTimeSkip;
    previousSecond_ = 0;
    discontinuity_ = false;
}

// Hands out each stamp once: a match is marked invalid, and a miss leaves the caller's stamp
// untouched. The search starts at the last hit because successive seconds lie in successive slots,
// but it covers the whole ring.
bool GpsNmeaTimeReader::takeStamp(SecondStamp& stamp, int32_t code) {
    MutexLock lock(mutex_);
    for (int i = 0; i < kRingSize; ++i) {
        const int j = (takeIndex_ + i) % kRingSize;
        if (ring_[j].valid && ring_[j].second == code) {
            stamp = ring_[j];
            ring_[j].valid = false;
            takeIndex_ = j;
            return true;
        }
    }
    return false;
}

double GpsNmeaTimeReader::secondLength() {
    MutexLock lock(mutex_);
    return smoothLength_.value();
}

// The raw arrival time of the last accepted burst, not the smoothed time its stamp carries.
int64_t GpsNmeaTimeReader::latestStartTime() {
    MutexLock lock(mutex_);
    return latestStartNs_;
}

bool GpsNmeaTimeReader::takeDiscontinuity() {
    MutexLock lock(mutex_);
    return std::exchange(discontinuity_, false);
}

GpsNmeaTimeReader::EstimatorState GpsNmeaTimeReader::estimatorState() const {
    MutexLock lock(mutex_);
    return {rawLength_, smoothLength_, startTime_, reanchor_, previousSecond_, discontinuity_};
}

void GpsNmeaTimeReader::feed(const char* data, size_t size, int64_t readTimeNs) {
    uint64_t bad = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned event = framer_.push(data[i]);
        if (event & (nmea::FrameDropped | nmea::FrameGarbage)) ++bad;
        if (event & nmea::FrameStart) {
            // The '$' came in earlier than the read by the bytes behind it.
            const int64_t dollarNs = readTimeNs - int64_t(size - 1 - i) * kByteTimeNs;
            // The gap is measured from '$' to '$', so a chain of closely spaced sentences stays
            // one burst, timed by its first '$'. With 10 bytes read and the '$' at index 3, that
            // '$' is dated six byte times before the read.
            if (!sawDollar_ || dollarNs - lastDollarNs_ > kBurstGapNs) {
                burstNs_ = dollarNs;
                burstDone_ = false;
            }
            lastDollarNs_ = dollarNs;
            sawDollar_ = true;
        }
        if (event & nmea::FrameComplete) {
            int32_t second = 0;
            // The burst's first good time is its second; later ones would only repeat it.
            if (!burstDone_ && nmea::parseTimeSentence(framer_.sentence(), second) == nmea::TimeResult::Time) {
                burstDone_ = true;
                acceptSecond(second, burstNs_);
            }
        }
    }
    // Called even when nothing was bad, so that a count held back earlier is logged once the
    // warning interval has passed.
    countDropped(bad, readTimeNs);
}

void GpsNmeaTimeReader::acceptSecond(int32_t second, int64_t burstNs) {
    int32_t previous = 0;
    bool jumped = false;
    {
        MutexLock lock(mutex_);
        previous = previousSecond_;
        // The modulo lets the day's last second be followed by 0. A skip from 100 to 102 or a
        // repeated 100 counts as a jump; the new second is still accepted, as the anchor of a new
        // line.
        if (previous != 0 && second != (previous + 1) % nmea::kSecondsPerDay) {
            jumped = true;
            discontinuity_ = true;
            reanchor_ = true;
        }
        if (lastBurstNs_ > 0) {
            const double interval = double(burstNs - lastBurstNs_) / 1e9;
            // Keeps a missed second, with an interval near 2.0, out of the average length.
            if (interval > 0.5 && interval < 1.5) {
                rawLength_.add(interval);
                smoothLength_.add(rawLength_.value());
            }
        }
        lastBurstNs_ = burstNs;

        // A weighted least-squares line of the burst times over the seconds
        // since the anchor: a constant latency stays in the estimate, jitter
        // averages out and the line's slope follows the clock's rate.
        if (reanchor_) {
            reanchor_ = false;
            anchorNs_ = burstNs;
            lineSecond_ = second;
            lineK_ = 0.0;
            s0_ = sx_ = sy_ = sxx_ = sxy_ = 0.0;
            startTime_.skipCount = kStartTimeSkip;
        } else {
            lineK_ += double((second - lineSecond_ + nmea::kSecondsPerDay) % nmea::kSecondsPerDay);
            lineSecond_ = second;
        }
        const double k = lineK_;
        const double y = double(burstNs - anchorNs_) / 1e9;
        const double decay = startTime_.decay;
        // Fading the sums before adding the new point gives older bursts less weight: at a decay
        // of 0.999, one from 1000 seconds ago counts about 0.37.
        s0_ = s0_ * decay + 1.0;
        sx_ = sx_ * decay + k;
        sy_ = sy_ * decay + y;
        sxx_ = sxx_ * decay + k * k;
        sxy_ = sxy_ * decay + k * y;
        double estimate = y;
        const double determinant = s0_ * sxx_ - sx_ * sx_;
        // The anchoring burst uses up the first of the ten skips, so the line first sets the
        // estimate at the eleventh burst. Until then, or while the determinant is not positive,
        // the raw time stands.
        if (startTime_.skipCount > 0) {
            --startTime_.skipCount;
        } else if (determinant > 0.0) {
            // Ignoring decay and skips, bursts at 0, 1 and 2.3 s for k = 0, 1, 2 give a
            // determinant of 6, a slope of 1.15 and an intercept of -0.05, so the late third burst
            // is placed at 2.25 s.
            const double slope = (s0_ * sxy_ - sx_ * sy_) / determinant;
            estimate = (sy_ - slope * sx_) / s0_ + slope * k;
        }

        ring_[writeIndex_] = {true, second, double(anchorNs_) / 1e9 + estimate};
        writeIndex_ = (writeIndex_ + 1) % kRingSize;
        previousSecond_ = second;
        latestSecond_.store(second, std::memory_order_release);
        latestStartNs_ = burstNs;
    }
    // Only an accepted time ends the failing state. A device that opens but delivers no time
    // therefore does not get a fresh warning at each retry.
    failing_ = false;
    accepted_.fetch_add(1, std::memory_order_release);
    if (jumped)
        config_->logger().log(TessarelLogger::LevelWarning, "Unexpected GPS timestamp received, previous {}, new {}",
                              previous, second);
}

void GpsNmeaTimeReader::countDropped(uint64_t n, int64_t nowNs) {
    const uint64_t total = dropped_.fetch_add(n, std::memory_order_relaxed) + n;
    // Covers what no warning has told yet: if 3 were logged and 5 more follow within the interval,
    // the next message says 5.
    const uint64_t pending = total - warnedDropped_;
    if (pending == 0) return;
    if (dropWarned_ && nowNs - lastDropWarningNs_ < kWarningIntervalNs) return;
    config_->logger().log(TessarelLogger::LevelWarning, "Dropped {} malformed NMEA sentences or garbage lines",
                          pending);
    warnedDropped_ = total;
    dropWarned_ = true;
    lastDropWarningNs_ = nowNs;
}

void GpsNmeaTimeReader::closeDevice() noexcept { port_.close(); }

bool GpsNmeaTimeReader::waitForStop(int milliseconds) {
    const int64_t deadline = platform::MonotonicClock::system().nowNs() + int64_t(milliseconds) * 1'000'000;
    while (running_.load(std::memory_order_acquire)) {
        const int64_t left = deadline - platform::MonotonicClock::system().nowNs();
        if (left <= 0) return false;
        pollfd fd{wakeFd_, POLLIN, 0};
        // Rounded up so that a rest below a millisecond does not become a zero time-out and a busy
        // loop. The upper limit bounds how late a stop is noticed without the wake descriptor.
        const int slice = int(std::min<int64_t>(left / 1'000'000 + 1, kPollTimeoutMs));
        if (wakeFd_ >= 0) {
            (void)poll(&fd, 1, slice);
        } else {
            usleep(useconds_t(slice) * 1000);
        }
    }
    return true;
}

void GpsNmeaTimeReader::deviceFailed(const std::string& reason) {
    closeDevice();
    const int64_t now = clock_.nowNs();
    if (!failing_ || now - lastFailureWarningNs_ >= kWarningIntervalNs) {
        config_->logger().log(TessarelLogger::LevelWarning, "GPS NMEA device unavailable: {} - retrying every second",
                              reason);
        lastFailureWarningNs_ = now;
    }
    failing_ = true;
    waitForStop(kRetryWaitMs);
}

bool GpsNmeaTimeReader::openDevice() {
    openAttempts_.fetch_add(1, std::memory_order_relaxed);
    closeDevice();
    resetTimeReaderState();
    framer_.reset();
    sawDollar_ = false;
    burstDone_ = true;
    {
        MutexLock lock(mutex_);
        // resetTimeReaderState leaves this time alone; kept, it would let an interval be measured
        // across the reopening.
        lastBurstNs_ = 0;
    }
    // The selection may have changed since the last open.
    const int32_t selection = config_->streamSettings.nmeaPort;
    const std::string name = config_->streamSettings.nmeaDevice();
    std::string path, error;
    if (!platform::resolveSerialDevice(selection, name, devFolder_, path, error, kinds_) || !port_.open(path, error)) {
        // Includes the retry wait, which keeps runReader from spinning on a device that will not
        // open.
        deviceFailed(error);
        return false;
    }
    return true;
}

void GpsNmeaTimeReader::runReader() {
    char buffer[kReadSize];
    while (running_.load(std::memory_order_acquire)) {
        if (!port_.isOpen() && !openDevice()) continue;
        pollfd fds[2] = {{port_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = poll(fds, wakeFd_ >= 0 ? 2 : 1, kPollTimeoutMs);
        // Taken before the read, as close as possible to the arrival, since feed dates each '$'
        // back from it.
        const int64_t now = clock_.nowNs();
        if (ready < 0) {
            if (errno == EINTR) continue;
            deviceFailed("poll failed: " + platform::errorText(errno));
            continue;
        }
        if (!running_.load(std::memory_order_acquire)) break;
        if (ready == 0) continue;
        // Tested before the hang-up flags, so bytes still waiting when the device goes away are
        // read first.
        if (fds[0].revents & POLLIN) {
            const ssize_t n = port_.read(buffer, sizeof buffer);
            if (n > 0) {
                feed(buffer, size_t(n), now);
                bytesRead_.fetch_add(uint64_t(n), std::memory_order_release);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            deviceFailed(n == 0 ? std::string("the device hung up") : "read failed: " + platform::errorText(errno));
            continue;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) deviceFailed("the device hung up");
    }
}
