// SPDX-License-Identifier: GPL-3.0-or-later
// Test signal: an FM multiplex (composite) signal and the frames that a
// perfect demodulator would make of it.
//
// Per sample n, in double and rounded to float at the end, with
// t = 2 pi 19000 n / fs + t0:
//   m = (L + R)/2 + (L - R)/2 sin 2t + Q cos 2t + p sin t + r sin 3t (or cos 3t) + noise
// L, R and Q are sine tones (Q, the component in quadrature with the stereo
// subcarrier, is 0 unless asked for), p the pilot amplitude, r the baseband
// RDS signal from a known bit pattern, one symbol per bit of tau = 1/1187.5 s,
// positive in the first half of a 1 bit:
// - shaped (the default): the biphase symbol, impulses +-1 at a quarter and
//   three quarters of its bit, through the data-shaping filter
//   H(f) = cos(pi f tau / 4) for |f| <= 2/tau, 0 above, whose impulse response
//   is prop. to cos(4 pi t / tau) / (1 - 64 (t / tau)^2); cut off 8 bits either
//   side under a smooth window. A broadcast RDS signal has this shape and stays
//   within +-2.4 kHz of 57 kHz. A lone symbol peaks at A; a random pattern
//   reaches about 1.06 A;
// - bare sine: +-A sin over each bit, whose sidebands reach far beyond 2.4 kHz,
//   for tests that work out its samples themselves.
// The frames are {L, R, Q, (t[n+1] / 2 pi) mod 1, r, m}.
#pragma once

#include <algorithm>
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
    enum class RdsShape { Shaped, BareSine };
    RdsShape rdsShape = RdsShape::Shaped;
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
        if (s_.rdsShape == MpxGeneratorSettings::RdsShape::Shaped)
            return s_.rdsAmplitude * shapedRds(position, bit) / shapedSymbolPeak();
        const double shape = std::sin(2.0 * std::numbers::pi * (position - bit));
        return (rdsBit(uint64_t(bit)) ? s_.rdsAmplitude : -s_.rdsAmplitude) * shape;
    }

    static constexpr int kPulseReach = 8;  // bits either side of an impulse

    // The filter's impulse response to an impulse d bits away, windowed, with
    // cos(4 pi d) given: the same for every impulse at a quarter-bit offset.
    static double pulse(double d, double cosine) {
        const double reach = d / kPulseReach;
        if (std::fabs(reach) >= 1.0) return 0.0;
        const double window = (1.0 - reach * reach) * (1.0 - reach * reach);
        const double denominator = 1.0 - 64.0 * d * d;
        // At d = +-1/8 both cos(4 pi d) and the denominator vanish.
        if (std::fabs(denominator) < 1e-6) return window * std::numbers::pi / 4.0;
        return window * cosine / denominator;
    }
    static double symbol(double u, double cosine) { return pulse(u - 0.25, cosine) - pulse(u - 0.75, cosine); }
    // cos(4 pi (x - k - 1/4)) = cos(4 pi (x - k - 3/4)) = -cos(4 pi x) for whole k.
    static double symbolCosine(double position, double bit) {
        return -std::cos(4.0 * std::numbers::pi * (position - bit));
    }
    static double shapedSymbolPeak() {
        static const double peak = [] {
            double best = 0.0;
            for (int i = 0; i <= 4000; ++i) {
                const double u = 0.1 + 0.3 * i / 4000.0;
                best = std::max(best, symbol(u, symbolCosine(u, 0.0)));
            }
            return best;
        }();
        return peak;
    }
    // Sum of the symbols of the bits within reach; none before bit 0.
    double shapedRds(double position, double bit) const {
        const double cosine = symbolCosine(position, bit);
        double sum = 0.0;
        const int64_t last = int64_t(bit) + kPulseReach;
        for (int64_t k = std::max<int64_t>(0, int64_t(bit) - kPulseReach); k <= last; ++k) {
            const double u = position - double(k);
            sum += rdsBit(uint64_t(k)) ? symbol(u, cosine) : -symbol(u, cosine);
        }
        return sum;
    }

    MpxGeneratorSettings s_;
    uint64_t n_ = 0;
    uint64_t noiseState_;
    std::vector<uint8_t> pattern_;
};

}  // namespace testsupport
