// SPDX-License-Identifier: GPL-3.0-or-later
// Test signals for the codec's quality runs and the per-window figure they
// are judged by: the SNR of a tone in 20 Hz-15 kHz over 0.1 s windows of a
// decoded channel. Every signal is seeded, so a run is the same every time.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <random>
#include <vector>

#include "codec/CodecConstants.h"

namespace refdec {

inline constexpr double kQualityRate = 38400.0;
inline constexpr int kQualityWindow = 3840;  // 0.1 s

// One tone per main channel (0 Hz: silent); channel 2 silent.
struct ToneSignal {
    double leftHz = 997.0;
    double rightHz = 3001.0;
    double amplitude = 0.7;
    double rightPhase = 0.0;
    uint64_t position = 0;

    void fill(float (*input)[kMaxBlockSamples], uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, ++position) {
            const double w = 2.0 * std::numbers::pi * double(position) / kQualityRate;
            input[0][i] = float(amplitude * std::sin(leftHz * w));
            input[1][i] = float(amplitude * std::sin(rightHz * w + rightPhase));
            input[2][i] = 0.0f;
        }
    }
};

// Programme-like material: notes (a fundamental from a pentatonic scale with
// decaying harmonics, an attack and a release, now and then two at once)
// over noise band-limited to about 30 Hz-12 kHz with a falling spectrum, its
// level following a slow phrase envelope; a little quadrature content.
class ProgrammeSignal {
public:
    explicit ProgrammeSignal(uint32_t seed) : rng_(seed) {}

    void fill(float (*input)[kMaxBlockSamples], uint32_t n) {
        std::normal_distribution<double> white(0.0, 1.0);
        for (uint32_t i = 0; i < n; ++i, ++position_) {
            if (position_ >= nextNote_) startNote();
            const double t = double(position_) / kQualityRate;
            const double phrase = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.13 * t);
            double out[2];
            for (int c = 0; c < 2; ++c) {
                // Two one-pole low-passes make the spectrum fall; a one-pole
                // high-pass takes out the lowest band.
                const double x = white(rng_);
                low1_[c] += 0.45 * (x - low1_[c]);
                low2_[c] += 0.6 * (low1_[c] - low2_[c]);
                const double high = low2_[c] - lastLow_[c] + 0.995 * high_[c];
                lastLow_[c] = low2_[c];
                high_[c] = high;
                out[c] = 0.12 * phrase * high;
            }
            for (Voice& v : voices_) {
                if (v.age >= v.length + kRelease) continue;
                const double attack = std::min(1.0, double(v.age) / kAttack);
                const double release = v.age < v.length ? 1.0 : 1.0 - double(v.age - v.length) / kRelease;
                const double decay = std::exp(-double(v.age) / (0.4 * kQualityRate));
                double s = 0.0;
                for (int h = 1; h <= 6; ++h)
                    if (v.hz * h < 15000.0) s += std::sin(2.0 * std::numbers::pi * v.hz * h * v.age / kQualityRate) / (h * h);
                s *= v.level * attack * release * (0.3 + 0.7 * decay);
                out[0] += s * (1.0 - v.pan);
                out[1] += s * v.pan;
                ++v.age;
            }
            input[0][i] = float(out[0]);
            input[1][i] = float(out[1]);
            input[2][i] = float(0.02 * out[0] - 0.02 * out[1]);
        }
    }

private:
    static constexpr uint32_t kAttack = 200;
    static constexpr uint32_t kRelease = 2000;
    struct Voice {
        double hz = 0.0;
        double level = 0.0;
        double pan = 0.5;
        uint32_t age = 0;
        uint32_t length = 0;
    };

    void startNote() {
        static constexpr int kScale[] = {0, 2, 4, 7, 9};
        std::uniform_int_distribution<int> degree(0, 4);
        std::uniform_int_distribution<int> octave(-1, 2);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const int count = unit(rng_) < 0.3 ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            Voice& v = voices_[next_++ % std::size(voices_)];
            v.hz = 220.0 * std::exp2((kScale[degree(rng_)] + 12.0 * octave(rng_)) / 12.0);
            v.level = 0.15 + 0.25 * unit(rng_);
            v.pan = 0.2 + 0.6 * unit(rng_);
            v.age = 0;
            v.length = uint32_t((0.15 + 0.5 * unit(rng_)) * kQualityRate);
        }
        nextNote_ = position_ + uint64_t((0.12 + 0.4 * unit(rng_)) * kQualityRate);
    }

    std::mt19937 rng_;
    uint64_t position_ = 0;
    uint64_t nextNote_ = 0;
    Voice voices_[6];
    size_t next_ = 0;
    double low1_[2] = {}, low2_[2] = {}, lastLow_[2] = {}, high_[2] = {};
};

// The SNR of a tone in 20 Hz-15 kHz over one window: the tone of the known
// frequency is fitted by least squares and taken out; what is left, within
// the band, is the noise (Parseval over the window's spectrum).
class ToneSnrMeter {
public:
    ToneSnrMeter() : in_(kQualityWindow), out_(kQualityWindow / 2 + 1) {
        plan_ = fftwf_plan_dft_r2c_1d(kQualityWindow, in_.data(), out_.data(), FFTW_ESTIMATE);
    }
    ~ToneSnrMeter() { fftwf_destroy_plan(plan_); }
    ToneSnrMeter(const ToneSnrMeter&) = delete;
    ToneSnrMeter& operator=(const ToneSnrMeter&) = delete;

    double snrDb(const double* x, double toneHz) {
        constexpr int n = kQualityWindow;
        double ss = 0.0, sc = 0.0, cc = 0.0, xs = 0.0, xc = 0.0;
        for (int i = 0; i < n; ++i) {
            const double w = 2.0 * std::numbers::pi * toneHz * i / kQualityRate;
            const double s = std::sin(w), c = std::cos(w);
            ss += s * s;
            sc += s * c;
            cc += c * c;
            xs += x[i] * s;
            xc += x[i] * c;
        }
        const double det = ss * cc - sc * sc;
        const double a = (xs * cc - xc * sc) / det;
        const double b = (xc * ss - xs * sc) / det;
        double tone = 0.0;
        for (int i = 0; i < n; ++i) {
            const double w = 2.0 * std::numbers::pi * toneHz * i / kQualityRate;
            const double fit = a * std::sin(w) + b * std::cos(w);
            tone += fit * fit;
            in_[size_t(i)] = float(x[i] - fit);
        }
        fftwf_execute(plan_);
        const double binHz = kQualityRate / n;
        double noise = 0.0;
        for (int k = int(std::ceil(20.0 / binHz)); k <= int(15000.0 / binHz); ++k)
            noise += double(out_[size_t(k)][0]) * out_[size_t(k)][0] + double(out_[size_t(k)][1]) * out_[size_t(k)][1];
        noise *= 2.0 / n;
        return 10.0 * std::log10(tone / std::max(noise, 1e-30));
    }

private:
    std::vector<float> in_;
    std::vector<fftwf_complex> out_;
    fftwf_plan plan_;
};

// The value below which a share p (0..1) of the sorted values lie.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1))];
}

}  // namespace refdec
