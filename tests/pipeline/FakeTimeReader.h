// SPDX-License-Identifier: GPL-3.0-or-later
// A time reader whose seconds the test hands in; it counts its starts and
// stops and can refuse to start like a thread that cannot be made.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "pipeline/GpsNmeaTimeReader.h"

namespace pipelinetest {

class FakeTimeReader final : public TimeReader {
public:
    void start() override {
        if (failStart.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        starts.fetch_add(1);
        running.store(true);
    }
    void stop() override {
        if (running.exchange(false)) stops.fetch_add(1);
    }
    void resetTimeReaderState() override {
        std::lock_guard lock(mutex_);
        resets++;
        discontinuity_ = false;
    }
    bool takeStamp(SecondStamp& stamp, int32_t code) override {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < 4; ++i) {
            const int j = (take_ + i) % 4;
            if (ring_[j].valid && ring_[j].second == code) {
                stamp = ring_[j];
                ring_[j].valid = false;
                take_ = j;
                return true;
            }
        }
        return false;
    }
    int32_t latestSecond() const override { return latest_.load(); }
    double secondLength() override {
        std::lock_guard lock(mutex_);
        return length_;
    }
    int64_t latestStartTime() override {
        std::lock_guard lock(mutex_);
        return startNs_;
    }
    bool takeDiscontinuity() override {
        std::lock_guard lock(mutex_);
        const bool was = discontinuity_;
        discontinuity_ = false;
        return was;
    }

    // Test side: a second arrives that started at startNs (estimated start the same).
    void arrive(int32_t second, int64_t startNs, double length = 1.0) {
        std::lock_guard lock(mutex_);
        ring_[write_] = {true, second, double(startNs) / 1e9};
        write_ = (write_ + 1) % 4;
        startNs_ = startNs;
        length_ = length;
        latest_.store(second);
    }
    // Only the latest second and its start, without a ring entry.
    void setLatest(int32_t second, int64_t startNs, double length = 1.0) {
        std::lock_guard lock(mutex_);
        startNs_ = startNs;
        length_ = length;
        latest_.store(second);
    }
    void raiseDiscontinuity() {
        std::lock_guard lock(mutex_);
        discontinuity_ = true;
    }
    int resetCount() {
        std::lock_guard lock(mutex_);
        return resets;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> running{false};
    std::atomic<bool> failStart{false};

private:
    std::mutex mutex_;
    SecondStamp ring_[4];
    int write_ = 0;
    int take_ = 0;
    double length_ = 0.0;
    int64_t startNs_ = 0;
    std::atomic<int32_t> latest_{0};
    bool discontinuity_ = false;
    int resets = 0;
};

}  // namespace pipelinetest
