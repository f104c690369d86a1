// SPDX-License-Identifier: GPL-3.0-or-later
// Test signal: an FM multiplex (composite) signal and the frames that a
// perfect demodulator would make of it.
//
// Per sample n, in double and rounded to float at the end, with
// t = 2 pi 19000 n / fs + t0:
//   m = (L + R)/2 + (L - R)/2 sin 2t + Q cos 2t + p sin t + r sin 3t (or cos 3t) + noise
// L, R and Q are sine tones (Q, the component in quadrature with the stereo
// subcarrier, is 0 unless asked for), p the pilot amplitude, r the baseband
// RDS signal: +-A sin over each bit of 1/1187.5 s, + for a 1 bit, from a known
// bit pattern. The frames are {L, R, Q, (t[n+1] / 2 pi) mod 1, r, m}.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/MpxFrame.h"

namespace testsupport {

struct MpxGeneratorSettings {
    double sampleRate = 192000.0;
    double leftAmplitude = 0.3;
    double leftFrequency = 1000.0;
    double rightAmplitude = 0.2;
    double rightFrequency = 1500.0;
    double quadratureAmplitude = 0.0;
    double quadratureFrequency = 2500.0;
    double pilotAmplitude = 0.09;
    double rdsAmplitude = 0.04;
    bool rdsOnCosine = false;   // r cos 3t in place of r sin 3t
    double rdsBitRate = 1187.5;
    double rdsStartBit = 0.0;   // bit position of sample 0 (0.5: half-way into bit 0); not negative
    double phaseOffset = 0.0;   // t0, radians
    double noiseAmplitude = 0.0;  // uniform in [-a, a], composite only
    uint64_t seed = 1;          // noise and the pseudo-random bit pattern
};

class MpxGenerator {
public:
    explicit MpxGenerator(const MpxGeneratorSettings& settings = {}) : s_(settings), noiseState_(settings.seed) {}

    // RDS bit k: pseudo-random from the seed, or the given pattern repeated.
    int rdsBit(uint64_t k) const {
        if (!pattern_.empty()) return pattern_[k % pattern_.size()] ? 1 : 0;
        return int(mix(s_.seed * 0x9E3779B97F4A7C15ull + k) >> 63);
    }
    void setRdsPattern(std::vector<uint8_t> bits) { pattern_ = std::move(bits); }

    // The next count samples; either output may be null.
    void generate(size_t count, float* composite, MpxFrame* frames) {
        for (size_t i = 0; i < count; ++i, ++n_) {
            const double pilotCycles = cycles(19000.0, n_) + s_.phaseOffset / (2.0 * std::numbers::pi);
            const double t = 2.0 * std::numbers::pi * pilotCycles;
            const double left = s_.leftAmplitude * std::sin(2.0 * std::numbers::pi * cycles(s_.leftFrequency, n_));
            const double right = s_.rightAmplitude * std::sin(2.0 * std::numbers::pi * cycles(s_.rightFrequency, n_));
            const double quadrature =
                s_.quadratureAmplitude * std::sin(2.0 * std::numbers::pi * cycles(s_.quadratureFrequency, n_));
            const double rds = rdsAt(n_);
            const double noise = s_.noiseAmplitude == 0.0 ? 0.0 : s_.noiseAmplitude * (2.0 * uniform() - 1.0);
            const double m = (left + right) / 2.0 + (left - right) / 2.0 * std::sin(2.0 * t) +
                             quadrature * std::cos(2.0 * t) + s_.pilotAmplitude * std::sin(t) +
                             rds * (s_.rdsOnCosine ? std::cos(3.0 * t) : std::sin(3.0 * t)) + noise;
            if (composite) composite[i] = float(m);
            if (frames) {
                double next = cycles(19000.0, n_ + 1) + s_.phaseOffset / (2.0 * std::numbers::pi);
                next -= std::floor(next);
                frames[i] = {float(left), float(right), float(quadrature), float(next), float(rds), float(m)};
            }
        }
    }

    std::vector<float> composite(size_t count) {
        std::vector<float> out(count);
        generate(count, out.data(), nullptr);
        return out;
    }
    std::vector<MpxFrame> frames(size_t count) {
        std::vector<MpxFrame> out(count);
        generate(count, nullptr, out.data());
        return out;
    }

    // Samples generated so far.
    uint64_t position() const noexcept { return n_; }
    // The RDS bit that sample n lies in.
    uint64_t rdsBitIndex(uint64_t n) const { return uint64_t(std::floor(rdsPosition(n))); }
    const MpxGeneratorSettings& settings() const noexcept { return s_; }

private:
    static uint64_t mix(uint64_t x) {
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    double uniform() {
        noiseState_ += 0x9E3779B97F4A7C15ull;
        return double(mix(noiseState_) >> 11) * 0x1.0p-53;
    }
    // Whole cycles removed, so that long runs keep their precision.
    double cycles(double frequency, uint64_t n) const {
        const double c = frequency * double(n) / s_.sampleRate;
        return c - std::floor(c);
    }
    double rdsPosition(uint64_t n) const { return s_.rdsStartBit + double(n) * s_.rdsBitRate / s_.sampleRate; }
    double rdsAt(uint64_t n) const {
        if (s_.rdsAmplitude == 0.0) return 0.0;
        const double position = rdsPosition(n);
        const double bit = std::floor(position);
        const double shape = std::sin(2.0 * std::numbers::pi * (position - bit));
        return (rdsBit(uint64_t(bit)) ? s_.rdsAmplitude : -s_.rdsAmplitude) * shape;
    }

    MpxGeneratorSettings s_;
    uint64_t n_ = 0;
    uint64_t noiseState_;
    std::vector<uint8_t> pattern_;
};

}  // namespace testsupport
