// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/RdsEncoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

#include "codec/BitWriter.h"
#include "core/InstanceConfig.h"
#include "core/LogLimited.h"

RdsEncoder::RdsEncoder(TessarelInstanceConfig* config, const platform::MonotonicClock& clock)
    : config_(config), clock_(&clock) {
    for (int i = 0; i < kShapeSize + 2; ++i) shape_[i] = float(std::sin(2.0 * std::numbers::pi * i / kShapeSize));
}

void RdsEncoder::applyReset() noexcept {
    integrator_ = 0.0f;
    previousShape_ = 0.0f;
    decisionCount_ = 0;
    oddPairings_ = 0;
    pairPhase_ = 0;
}

int32_t RdsEncoder::encodeRds(const MpxFrame* frames, uint32_t count, uint8_t* out) noexcept {
    if (resetRequested_.exchange(false)) applyReset();

    // The clock's correction changes only with the sums, at a wrap.
    const auto correctionOf = [](float i, float q) { return q / ((sqrtf(q * q + i * i) + 1.0f) * 262144.0f); };
    float correction = correctionOf(iSum_, qSum_);
    for (uint32_t n = 0; n < count; ++n) {
        float r = frames[n].rds;
        // A non-finite sample would poison the power, the sums and the clock for good.
        if (!std::isfinite(r)) r = 0.0f;
        power_ = 0.9999f * power_ + (0.0001f * r) * r;
        float t = clockPhase_ + phaseIncrement_;
        const float angle = 6.2831855f * t;
        iAccumulator_ = iAccumulator_ + r * sinf(angle);
        qAccumulator_ = qAccumulator_ + r * cosf(angle);
        if (wrapped_) {
            wrapped_ = false;
            float i = iAccumulator_;
            float q = qAccumulator_;
            iAccumulator_ = 0.0f;
            qAccumulator_ = 0.0f;
            if (i < 0.0f) {
                i = -i;
                q = -q;
            }
            iSum_ = (i - iHistory_[historyIndex_]) + iSum_;
            qSum_ = (q - qHistory_[historyIndex_]) + qSum_;
            iHistory_[historyIndex_] = i;
            qHistory_[historyIndex_] = q;
            historyIndex_ = (historyIndex_ + 1) % kHistory;
            if (!std::isfinite(iSum_) || !std::isfinite(qSum_)) {
                // Overflowed by an absurd input level: the correlation starts afresh
                // rather than steering the clock with infinities for ever.
                iSum_ = qSum_ = 0.0f;
                std::fill(iHistory_, iHistory_ + kHistory, 0.0f);
                std::fill(qHistory_, qHistory_ + kHistory, 0.0f);
            }
            correction = correctionOf(iSum_, qSum_);
        }
        t = t + correction;
        if (t >= 1.0f) {
            t = t - 1.0f;
            wrapped_ = true;
        }
        if (!std::isfinite(t)) t = 0.0f;
        clockPhase_ = t;

        const float p = t < 0.0f ? t + 1.0f : t;
        // Clamped so that no phase, however reached, indexes outside the table.
        float x = p * 4096.0f;
        if (!(x >= 0.0f)) x = 0.0f;
        if (x > 4096.0f) x = 4096.0f;
        const uint32_t whole = uint32_t(x);
        const float f = x - float(whole);
        const float s = (1.0f - f) * shape_[whole] + f * shape_[(whole + 1) % kShapeSize];

        if (power_ >= kPowerThreshold) {
            if (std::signbit(s) != std::signbit(previousShape_)) {
                if (decisionCount_ < kMaxDecisions) decisions_[decisionCount_++] = integrator_ > 0.0f ? 1 : 0;
                integrator_ = 0.0f;
            }
            previousShape_ = s;
            integrator_ = integrator_ + r * s;
        }
    }

    return finishBlock(out);
}

int32_t RdsEncoder::finishBlock(uint8_t* out) noexcept {
    const int32_t n = decisionCount_;
    int32_t even = 0;
    int32_t odd = 0;
    for (int32_t k = 0; k < n / 2; ++k) even += decisions_[2 * k] == decisions_[2 * k + 1];
    for (int32_t k = 0; k < (n - 1) / 2; ++k) odd += decisions_[2 * k + 1] == decisions_[2 * k + 2];
    const int32_t g = even > odd ? 0 : even < odd ? 1 : pairPhase_;
    pairPhase_ = g;
    if (g == 1) {
        // The first six blocks in pair phase 1 after a reset pass silently.
        if (oddPairings_ > 5 && config_)
            logLimited(config_->logger(), shifts_, clock_->nowNs(), TessarelLogger::LevelWarning, "RDS encoder: bits shifted");
        if (oddPairings_ < INT32_MAX) ++oddPairings_;  // saturates after months of warnings
    }

    // 24 header bits reserved, then the data bits. The writer refuses a bit
    // that would fill its last byte, so it is given one byte beyond the field:
    // it never writes past the field's last bit.
    BitWriter writer;
    writer.reset(out, kFieldBytes + 1);
    writer.write(0, 24);
    int32_t bits = 0;
    for (int32_t k = 0; g + 2 * k + 1 <= n - 1; ++k) {
        writer.write(decisions_[g + 2 * k], 1);
        ++bits;
    }
    const int32_t leftover = std::max(0, n - g - 2 * bits);
    decisions_[0] = n > 0 ? decisions_[n - 1] : 0;
    decisionCount_ = leftover;

    // The phase the next frame starts from, before its correction.
    const long double phase = clockPhase_;
    const long double wholeA = phase + 1.0L;
    const float a = float(wholeA - truncl(wholeA));
    const long double wholeB = ((long double)phaseIncrement_ + 1.0L) + phase;
    float v = float(wholeB - truncl(wholeB));
    v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    const uint32_t clock = uint32_t(v * 65536.0f);
    const float u = float(clock) * (1.0f / 65536.0f);
    const bool halfCycle = (double(u) <= 0.2 && double(a) >= 0.8) || (a < 0.5f && u >= 0.5f);

    out[0] = uint8_t((bits & 0x3F) | (decisionCount_ == 1 ? 0x80 : 0) | (halfCycle ? 0x40 : 0));
    out[1] = uint8_t(clock >> 8);
    out[2] = uint8_t(clock & 0xFF);

    if (!std::isfinite(power_)) power_ = 0.0f;
    return int32_t(writer.length());
}
