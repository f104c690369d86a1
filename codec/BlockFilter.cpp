// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/BlockFilter.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "codec/CodecConstants.h"

namespace {

// The block pre-filter's two single-precision constants, by their bits.
constexpr float kSmootherScale = std::bit_cast<float>(0x3FE8BA2Eu);  // 1.81818175
// 0.01f would be 0x3C23D70A, ten units in the last place more, and would change the envelopes.
constexpr float kEnvelopeGain = std::bit_cast<float>(0x3C23D700u);   // 1 - 0.99f
constexpr float kEnvelopeDecay = 0.99f;
// Keeps the reciprocal in filterEncoderBlock at about 1000 or less when the band is silent.
constexpr float kBandEnvelopeFloor = 0.001f;

}  // namespace

// Equals 1 - (1 - g)^2. At t = 1, g is 20 / 20, so the gain leaves 1 without a jump; for large t,
// g tends to 2/11 and the gain to about 0.33.
float smootherGain(float t) noexcept {
    if (t < 1.0f) return 1.0f;
    const float g = (18.0f + t + t) / (11.0f * t + 9.0f);
    return g + (1.0f - g) * g;
}

namespace {

template <typename V>
V guardFilterValue(V v) noexcept {
    // Written as a negated range test so that NaN, which fails both comparisons, also becomes 0.
    if (!(v > V(-4e27) && v < V(4e27))) return V(0);
    if (v < V(-3.9e27)) return V(-3.9e27);
    return v;
}

}  // namespace

void guardFilterState(BlockFilterState& s) noexcept {
    s.smoothed = guardFilterValue(s.smoothed);
    s.highEnvelope = guardFilterValue(s.highEnvelope);
    s.bandEnvelope = guardFilterValue(s.bandEnvelope);
    for (double& v : s.bandInput) v = guardFilterValue(v);
    for (double& v : s.bandOutput) v = guardFilterValue(v);
    s.highInput = guardFilterValue(s.highInput);
    s.highOutput = guardFilterValue(s.highOutput);
}

// A smoother that engages when the high band, scaled by kSmootherScale,
// outweighs the mid band; the two envelopes follow a first-order high-pass
// and a band-pass of the unfiltered input.
void filterEncoderBlock(BlockFilterState& s, float* samples, uint32_t count) noexcept {
    guardFilterState(s);
    for (uint32_t i = 0; i < count; ++i) {
        const float x = samples[i];
        // Both envelopes are still those of the previous sample. t reaches 1, where smoothing sets
        // in, when the high envelope is 0.55 times the floored band envelope.
        const float t = (1.0f / floorAt(s.bandEnvelope, kBandEnvelopeFloor)) * kSmootherScale * s.highEnvelope;
        const float gain = smootherGain(t);
        s.smoothed = gain * (x - s.smoothed) + s.smoothed;
        samples[i] = s.smoothed;

        const double u = x / 1.644764842;
        const double w = (u - s.highInput) + 0.2159792992 * s.highOutput;
        s.highEnvelope =
            std::min(kEnvelopeDecay * s.highEnvelope + kEnvelopeGain * std::fabs(static_cast<float>(w)), 1.0f);

        const double* V = s.bandInput;
        const double* Y = s.bandOutput;
        const double v = x / 28.70646992;
        // V[1] and V[3] are the inputs two and four samples back, so the input weights 1, -2 and 1
        // cancel a constant signal.
        const double y = v - 2.0 * V[1] + 2.465807258 * Y[2] - 4.2731170649 * Y[1] + 3.3547207868 * Y[0] + V[3] -
                         0.548193795 * Y[3];
        s.bandEnvelope =
            std::min(kEnvelopeDecay * s.bandEnvelope + kEnvelopeGain * std::fabs(static_cast<float>(y)), 1.0f);

        s.highInput = u;
        s.highOutput = w;
        // Runs from the oldest slot down so that no value is overwritten before it has moved.
        for (int j = 3; j > 0; --j) {
            s.bandInput[j] = s.bandInput[j - 1];
            s.bandOutput[j] = s.bandOutput[j - 1];
        }
        s.bandInput[0] = v;
        s.bandOutput[0] = y;
    }
}
