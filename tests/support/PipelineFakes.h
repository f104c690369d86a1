// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-ins for the audio source's neighbours: a demodulator that passes the
// composite through, a sender that keeps what it is given, and a pulse
// synchronisation that records its calls and stamps only when told to.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/MpxFrame.h"
#include "pipeline/BlockSink.h"
#include "pipeline/Demodulator.h"
#include "pipeline/PulseSynchroniser.h"

namespace testsupport {

// Whenever a window of 4096 samples waits, reads it (hop 3072) and makes
// 3072 frames of its first samples: left = right = raw = x, quadrature and
// RDS 0, a running 19 kHz pilot phase.
class FakeMpxd final : public Demodulator {
public:
    enum class CallKind { SetSampleRate, Reset, Step };
    struct Call {
        CallKind kind;
        uint32_t rate;          // SetSampleRate
        uint64_t inputWritten;  // the input ring's write counter at the call
        uint64_t inputRead;
    };

    explicit FakeMpxd(TessarelInstanceConfig* config) : input_("MPXD.inputBuffer", config) {}

    void setSampleRate(uint32_t rate) override {
        rate_ = rate;
        record({CallKind::SetSampleRate, rate, input_.writeCounter(), input_.readCounter()});
    }
    void resetDemodulator() override { record({CallKind::Reset, 0, input_.writeCounter(), input_.readCounter()}); }
    uint32_t demodulateBlock(MpxFrame* frames, uint32_t maximum) override {
        if (input_.fill() < kWindowSize) return 0;
        record({CallKind::Step, 0, input_.writeCounter(), input_.readCounter()});
        input_.readSamples(window_, kWindowSize, kMaxFrames);
        const uint32_t n = std::min(maximum, kMaxFrames);
        const double increment = rate_ > 0 ? 19000.0 / rate_ : 0.0;
        for (uint32_t i = 0; i < n; ++i) {
            phase_ += increment;
            phase_ -= std::floor(phase_);
            const float x = window_[i];
            frames[i] = {x, x, 0.0f, float(phase_), 0.0f, x};
        }
        framesMade_.fetch_add(n);
        return n;
    }
    InputRing& inputBuffer() override { return input_; }
    float pilotPower() const override { return pilotPower_.load(); }
    bool rdsQuadratureFlag() const override { return flag_.load(); }

    // Test side.
    std::atomic<float> pilotPower_{0.00405f};
    std::atomic<bool> flag_{false};
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t count(CallKind kind) const {
        std::lock_guard lock(mutex_);
        return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.kind == kind; }));
    }
    uint64_t framesMade() const { return framesMade_.load(); }

private:
    void record(const Call& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }

    InputRing input_;
    float window_[kWindowSize];
    uint32_t rate_ = 0;
    double phase_ = 0.0;
    std::atomic<uint64_t> framesMade_{0};
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Header bytes of a data datagram: format byte, flag bits, a stamp (formats
// 1 and up) and a peak (formats 3 and up) when present, the 32-bit sample
// position and the 16-bit count, padded to a byte.
inline uint32_t datagramHeaderBytes(const BlockHeaderValues& h) {
    uint32_t bits = 8 + 7 + 32 + 16;
    if (h.streamFormat >= 1) bits += 1 + (h.stampPresent ? 17 + 20 : 0);
    if (h.streamFormat >= 3) bits += 1 + (h.peak < 0.9995f ? 11 : 0);
    return (bits + 7) / 8;
}

class CapturingSender final : public BlockSink {
public:
    struct Block {
        std::vector<uint8_t> payload;
        BlockHeaderValues header;
        uint32_t size;  // what sendBlock returned
    };

    uint32_t sendBlock(const uint8_t* payload, const BlockHeaderValues& header) override {
        const uint32_t size = datagramHeaderBytes(header) + header.payloadLength;
        std::lock_guard lock(mutex_);
        blocks_.push_back({std::vector<uint8_t>(payload, payload + header.payloadLength), header, size});
        return size;
    }

    std::vector<Block> blocks() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return blocks_.size();
    }
    Block last() const {
        std::lock_guard lock(mutex_);
        return blocks_.back();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        blocks_.clear();
    }
    // Up to timeout for n blocks in all.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
};

// Never stamps unless a stamp is scripted for its next run.
class StandInPulseSync final : public PulseSynchroniser {
public:
    enum class CallKind { Start, Reset, Run, Stop };
    struct Call {
        CallKind kind;
        uint32_t frames = 0;
        double rate = 0.0;
    };

    void startPulseSync() override {
        std::lock_guard lock(mutex_);
        calls_.push_back({CallKind::Start});
        started_ = true;
    }
    void resetPulseSync() override {
        std::lock_guard lock(mutex_);
        calls_.push_back({CallKind::Reset});
    }
    void stopPulseSync() override {
        std::lock_guard lock(mutex_);
        calls_.push_back({CallKind::Stop});
        started_ = false;
    }
    bool isStarted() const override {
        std::lock_guard lock(mutex_);
        return started_;
    }
    bool runPulseSync(uint32_t frames, double measuredRate, float& position, int32_t& code) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({CallKind::Run, frames, measuredRate});
        if (!scripted_) return false;
        position = scripted_->position;
        code = scripted_->code;
        scripted_.reset();
        return true;
    }

    // The next run gives this stamp (position in input frames).
    void scriptStamp(float position, int32_t code) {
        std::lock_guard lock(mutex_);
        scripted_ = Stamp{position, code};
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    struct Stamp {
        float position;
        int32_t code;
    };
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool started_ = false;
    std::optional<Stamp> scripted_;
};

}  // namespace testsupport
