// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/StepAdaptation.h"

#include <algorithm>
#include <cmath>
#include <limits>

template <typename T>
const std::array<T, 65>& stepPowerTable() noexcept {
    static const std::array<T, 65> table = [] {
        std::array<T, 65> t{};
        for (int i = 0; i <= 64; ++i) t[i] = static_cast<T>(std::exp2(i / 64.0));
        return t;
    }();
    return table;
}

namespace {

// Target bits of the block from the bits used and the new bucket b.
int64_t targetBits(int32_t streamFormat, int64_t used, int64_t budget, int64_t b) noexcept {
    if (streamFormat < 2) return std::max(3 * used / 4, used - b);
    // Drain: a surplus counts at 1/32; a deficit in up to five slices of one
    // budget each, at 1/32, 1/16, 1/8, 1/4 and 1/2.
    int64_t rest = b;
    int64_t drain = 0;
    for (int64_t divisor : {32, 16, 8, 4, 2}) {
        const int64_t slice = std::max(rest, -budget);
        rest -= slice;
        drain += slice / divisor;
    }
    if (b > 0) return used > budget ? std::max(used - drain, budget) : used;
    if (b < 0) return used - drain;
    return used;
}

// 2^k exactly, through the reciprocal for negative k.
template <typename T>
T powerOfTwo(int k) noexcept {
    if constexpr (kIsFloat<T>)
        return k >= 0 ? std::ldexp(1.0f, k) : 1.0f / std::ldexp(1.0f, -k);
    else
        return k >= 0 ? std::ldexp(1.0, k) : 1.0 / std::ldexp(1.0, -k);
}

}  // namespace

template <typename T>
T stepFactorMultiplier(int64_t excessBits, uint32_t values) noexcept {
    // Beyond +-2048 the power is 0 or infinite in both precisions either way;
    // the cut keeps the integer part in range.
    constexpr T kExponentLimit = T(2048);
    const auto& table = stepPowerTable<T>();
    T m = static_cast<T>(excessBits) / static_cast<T>(values);
    m = std::clamp(m, -kExponentLimit, kExponentLimit);
    const int k = static_cast<int>(m);
    T power = powerOfTwo<T>(k);
    T phi = m - static_cast<T>(k);
    if (phi < T(0)) {
        power = power / T(2);
        phi = phi + T(1);
    }
    const T x = T(64) * phi;
    // phi + 1 can round up to 1 in float; 2^(63/64 + 1/64) is the same value.
    const int i = std::min(static_cast<int>(std::floor(x)), 63);
    const float t = static_cast<float>(x - static_cast<T>(i));
    T f;
    if constexpr (kIsFloat<T>) {
        const float blend = static_cast<float>((1.0 - static_cast<double>(t)) * static_cast<double>(table[i]) +
                                               static_cast<double>(t * table[i + 1]));
        f = power * blend;
    } else {
        f = power * ((1.0 - t) * table[i] + t * table[i + 1]);
    }
    f = floorAt(f, T(0.75));
    return f + std::max(T(0), f - T(6));
}

template <typename T>
void adaptStepFactors(int32_t bitRate, int32_t streamFormat, int32_t& bitBucket, ChannelQuality<T>* quality,
                      const T* stepFloors, uint64_t blockMicros, int32_t codedBytes, uint32_t values,
                      float energy, uint32_t valueCount) noexcept {
    if (values == 0) return;
    const int64_t budget = static_cast<int32_t>(static_cast<int64_t>(blockMicros) * bitRate / 1000);
    const int64_t used = 8 * static_cast<int64_t>(codedBytes);
    const int64_t cap = 10 * static_cast<int64_t>(bitRate);
    // The bucket has no lower bound; it saturates rather than wrap.
    const int64_t bucket =
        std::clamp<int64_t>(std::min(bitBucket + budget - used, cap), std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
    bitBucket = static_cast<int32_t>(bucket);

    const int64_t target = targetBits(streamFormat, used, budget, bucket);
    const float rms = std::sqrt(energy / static_cast<float>(std::max(valueCount, 1u)));
    const T f = stepFactorMultiplier<T>(target - budget, values);

    constexpr float kSilence = 0.0001f;
    for (int c = 0; c < 2; ++c) {
        ChannelQuality<T>& q = quality[c];
        // A shrinking factor is not applied to a silent block whose step
        // already rests on the floor.
        const bool apply = f > T(1) || rms >= kSilence ||
                           floorAt(std::sqrt(q.residualPower) * q.stepFactor, kStepFloor<T>) > kStepFloor<T>;
        if (!apply) continue;
        const T factor = floorAt(q.stepFactor * f, stepFloors[c]);
        q.stepFactor = factor < kStepFactorCap<T> ? factor : kStepFactorCap<T>;
    }
}

TESSAREL_STEP_ADAPTATION_TEMPLATES(, double)
TESSAREL_STEP_ADAPTATION_TEMPLATES(, float)
