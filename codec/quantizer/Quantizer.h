// SPDX-License-Identifier: GPL-3.0-or-later
// Reconstruction levels of the predictive codecs' quantiser: eight quality
// tiers per instance, each a table of magnitudes that runs 0, 1, ..., L and
// then grows geometrically to just below 65536. The tables are built once, at
// compile time, so every machine, rounding mode and flush-to-zero setting
// yields the same bits; the stream depends on every one of them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

class TessarelInstanceConfig;

inline constexpr int kQuantizerTierCount = 8;
inline constexpr int kQuantizerMaxLevels = 4096;

// The constants of one tier. growthRatio is the double nearest the decimal;
// one unit in the last place away already changes the first geometric level.
struct QuantizerTierShape {
    int32_t bits;
    int32_t linearCount;
    double growthRatio;
    constexpr int32_t levelCount() const noexcept { return int32_t{1} << bits; }
};

inline constexpr std::array<QuantizerTierShape, kQuantizerTierCount> kQuantizerTierShapes{{
    {5, 3, 1.42},
    {6, 6, 1.175},
    {7, 13, 1.0775},
    {8, 29, 1.03475},
    {9, 65, 1.0156},
    {10, 144, 1.00698},
    {11, 325, 1.003085},
    {12, 748, 1.00133725},
}};

// The level rule: levels[i] = i below L, then a running double product that
// starts at L, one rounded multiplication per level, converted once to T.
// Any other evaluation (pow, a wider or a float accumulator, fused
// multiply-add) changes the low bits, so the chain is the definition.
template <typename T>
constexpr void fillQuantizerLevels(T* levels, int32_t levelCount, int32_t linearCount,
                                   double growthRatio) noexcept {
    for (int32_t i = 0; i < linearCount; ++i) levels[i] = static_cast<T>(i);
    double x = linearCount;
    for (int32_t i = linearCount; i < levelCount; ++i) {
        levels[i] = static_cast<T>(x);
        x = x * growthRatio;
    }
}

namespace quantizer_tables {

// Start of each tier in the packed table; the last entry is the total.
inline constexpr std::array<int32_t, kQuantizerTierCount + 1> kOffsets = [] {
    std::array<int32_t, kQuantizerTierCount + 1> offsets{};
    for (int t = 0; t < kQuantizerTierCount; ++t)
        offsets[t + 1] = offsets[t] + kQuantizerTierShapes[t].levelCount();
    return offsets;
}();

// Evaluated by the compiler, which rounds to nearest whatever mode the
// constructing thread will run in.
template <typename T>
inline constexpr std::array<T, kOffsets.back()> kLevels = [] {
    std::array<T, kOffsets.back()> levels{};
    for (int t = 0; t < kQuantizerTierCount; ++t) {
        const QuantizerTierShape& shape = kQuantizerTierShapes[t];
        fillQuantizerLevels(levels.data() + kOffsets[t], shape.levelCount(), shape.linearCount,
                            shape.growthRatio);
    }
    return levels;
}();

}  // namespace quantizer_tables

template <typename T>
struct alignas(64) QuantizerTier {
    T levels[kQuantizerMaxLevels];  // [0, levelCount) set; the rest zeroed, never read
    int32_t levelCount;             // 32 << tier
    int32_t bits;                   // 5 + tier: width of an index magnitude
    int32_t linearCount;            // L: levels[i] == i for 0 <= i <= L

    // Signed index of the level nearest to |q| (a tie goes up), clamped to
    // the top level. Defined for every int32, INT32_MIN included.
    int32_t quantize(int32_t q) const noexcept {
        const uint32_t m = q < 0 ? 0u - static_cast<uint32_t>(q) : static_cast<uint32_t>(q);
        const T x = static_cast<T>(m);
        int32_t index;
        if (x >= levels[levelCount - 1]) {
            index = levelCount - 1;
        } else if (m <= static_cast<uint32_t>(linearCount)) {
            index = static_cast<int32_t>(m);
        } else {
            // levels[lo] < x <= levels[hi] throughout; x < 65536 here, so it
            // and both differences are exact in T.
            int32_t lo = linearCount;
            int32_t hi = levelCount - 1;
            while (hi - lo > 1) {
                const int32_t mid = lo + (hi - lo) / 2;
                if (levels[mid] >= x)
                    hi = mid;
                else
                    lo = mid;
            }
            index = levels[hi] - x > x - levels[lo] ? lo : hi;
        }
        return q < 0 ? -index : index;
    }

    // Level of a signed index, |index| < levelCount.
    T reconstruct(int32_t index) const noexcept {
        const int32_t k = index < 0 ? -index : index;
        if (k <= linearCount) return static_cast<T>(index);
        return index < 0 ? -levels[k] : levels[k];
    }
};

// One object per coded signal. V is 1 in both codecs.
template <typename T, int V>
struct alignas(64) Quantizer {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>);

    TessarelInstanceConfig* config;  // stored, never read through, not owned
    T minStepFactor;                 // the float codec's per-channel step floor
    QuantizerTier<T> tiers[kQuantizerTierCount];

    // Copies the constant tables: allocates nothing and cannot fail.
    explicit Quantizer(TessarelInstanceConfig* instanceConfig) noexcept
        : config(instanceConfig), minStepFactor(T(100000)) {
        for (int t = 0; t < kQuantizerTierCount; ++t) {
            const QuantizerTierShape& shape = kQuantizerTierShapes[t];
            QuantizerTier<T>& tier = tiers[t];
            const T* first = quantizer_tables::kLevels<T>.data() + quantizer_tables::kOffsets[t];
            const T* last = first + shape.levelCount();
            std::fill(std::copy(first, last, tier.levels), tier.levels + kQuantizerMaxLevels, T(0));
            tier.levelCount = shape.levelCount();
            tier.bits = shape.bits;
            tier.linearCount = shape.linearCount;
        }
    }
};

// Over-aligned, so a plain new of an instance takes the throwing aligned
// operator new: a failed allocation throws std::bad_alloc, never yields null.
static_assert(alignof(Quantizer<double, 1>) > __STDCPP_DEFAULT_NEW_ALIGNMENT__);

// The codecs read the bit rate as unsigned kbit/s (so a negative setting
// clamps to the top) and limit it to 320..576 (double codec, formats 1 and 2)
// or 320..1000 (float codec, format 3). The clamped rate is what they keep.
template <typename T>
constexpr uint32_t clampCodecBitRate(uint32_t kbps) noexcept {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>);
    constexpr uint32_t top = std::is_same_v<T, float> ? 1000 : 576;
    return std::clamp<uint32_t>(kbps, 320, top);
}

// Tier of both coded channels: how many of the bounds the clamped rate
// reaches. Several offered rates share a tier.
template <typename T>
constexpr int quantizerTierForBitRate(uint32_t kbps) noexcept {
    constexpr uint32_t bounds[] = {200, 264, 328, 424, 528, 616, 712};
    const uint32_t rate = clampCodecBitRate<T>(kbps);
    int tier = 0;
    for (uint32_t bound : bounds) tier += rate >= bound ? 1 : 0;
    return tier;
}
