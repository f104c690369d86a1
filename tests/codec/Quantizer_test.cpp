// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/quantizer/Quantizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/codec/QuantizerCheckValues.h"
#include "tests/support/AllocationCounter.h"

namespace {

using QuantizerD = Quantizer<double, 1>;
using QuantizerF = Quantizer<float, 1>;

// The header fills the first cache line and every tier starts on its own.
static_assert(alignof(QuantizerTier<double>) == 64 && alignof(QuantizerTier<float>) == 64);
static_assert(alignof(QuantizerD) == 64 && alignof(QuantizerF) == 64);
static_assert(sizeof(QuantizerTier<double>) == 32832 && sizeof(QuantizerTier<float>) == 16448);
static_assert(sizeof(QuantizerD) == 262720 && sizeof(QuantizerF) == 131648);
static_assert(std::is_standard_layout_v<QuantizerD> && std::is_standard_layout_v<QuantizerF>);
static_assert(offsetof(QuantizerD, tiers) == 64 && offsetof(QuantizerF, tiers) == 64);
static_assert(offsetof(QuantizerTier<double>, levelCount) == 32768);
static_assert(offsetof(QuantizerTier<float>, levelCount) == 16384);
static_assert(offsetof(QuantizerTier<double>, bits) == 32772);
static_assert(offsetof(QuantizerTier<double>, linearCount) == 32776);
// No virtual functions and nothing to release.
static_assert(!std::is_polymorphic_v<QuantizerD> && std::is_trivially_destructible_v<QuantizerD>);
static_assert(!std::is_polymorphic_v<QuantizerF> && std::is_trivially_destructible_v<QuantizerF>);
static_assert(std::is_nothrow_constructible_v<QuantizerD, TessarelInstanceConfig*>);
static_assert(std::is_nothrow_constructible_v<QuantizerF, TessarelInstanceConfig*>);

template <typename T>
auto bitsOf(T value) {
    if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<uint64_t>(value);
    else
        return std::bit_cast<uint32_t>(value);
}

// Every field that construction sets, levels compared bit for bit.
template <typename T>
::testing::AssertionResult sameConstructedFields(const Quantizer<T, 1>& a, const Quantizer<T, 1>& b) {
    if (bitsOf(a.minStepFactor) != bitsOf(b.minStepFactor))
        return ::testing::AssertionFailure() << "minStepFactor differs";
    for (int t = 0; t < kQuantizerTierCount; ++t) {
        const QuantizerTier<T>& x = a.tiers[t];
        const QuantizerTier<T>& y = b.tiers[t];
        if (x.levelCount != y.levelCount || x.bits != y.bits || x.linearCount != y.linearCount)
            return ::testing::AssertionFailure() << "counts of tier " << t << " differ";
        if (std::memcmp(x.levels, y.levels, sizeof x.levels) != 0)
            return ::testing::AssertionFailure() << "levels of tier " << t << " differ";
    }
    return ::testing::AssertionSuccess();
}

// The counts of a tier of either type.
struct CountsOf {
    template <typename T>
    explicit CountsOf(const QuantizerTier<T>& tier)
        : levelCount(tier.levelCount), bits(tier.bits), linearCount(tier.linearCount) {}
    int32_t levelCount, bits, linearCount;
};

// Heap instances, as the codec holds them.
template <typename T>
std::unique_ptr<Quantizer<T, 1>> makeQuantizer(TessarelInstanceConfig* config = nullptr) {
    return std::make_unique<Quantizer<T, 1>>(config);
}

// Storage filled with a byte pattern, released without running anything.
struct RawStorage {
    explicit RawStorage(std::size_t size, unsigned char fill)
        : bytes(static_cast<unsigned char*>(::operator new(size, std::align_val_t{64}))) {
        std::memset(bytes, fill, size);
    }
    ~RawStorage() { ::operator delete(bytes, std::align_val_t{64}); }
    RawStorage(const RawStorage&) = delete;
    RawStorage& operator=(const RawStorage&) = delete;
    unsigned char* bytes;
};

// ---------------------------------------------------------------------------
// Reference values

TEST(QuantizerCheckValues, TierParametersAndRatios) {
    const auto dq = makeQuantizer<double>();
    const auto fq = makeQuantizer<float>();
    int setLevels = 0;
    int geometricLevels = 0;
    for (const auto& row : quantizer_check::kTiers) {
        SCOPED_TRACE(::testing::Message() << "tier " << row.tier);
        const QuantizerTierShape& shape = kQuantizerTierShapes[row.tier];
        EXPECT_EQ(std::bit_cast<uint64_t>(shape.growthRatio), row.growthRatioBits);
        EXPECT_EQ(shape.growthRatio, row.growthRatio);
        for (const auto& [name, tier] : {std::pair{"double", CountsOf{dq->tiers[row.tier]}},
                                         std::pair{"float", CountsOf{fq->tiers[row.tier]}}}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(tier.bits, row.bits);
            EXPECT_EQ(tier.bits, row.tier + 5);
            EXPECT_EQ(tier.levelCount, row.levelCount);
            EXPECT_EQ(tier.levelCount, 32 << row.tier);
            EXPECT_EQ(tier.linearCount, row.linearCount);
            EXPECT_EQ(tier.levelCount - tier.linearCount, row.geometricCount);
            // L is the smallest whole number with L (r - 1) >= 1.
            EXPECT_GE(tier.linearCount * (shape.growthRatio - 1.0), 1.0);
            EXPECT_LT((tier.linearCount - 1) * (shape.growthRatio - 1.0), 1.0);
        }
        setLevels += dq->tiers[row.tier].levelCount;
        geometricLevels += dq->tiers[row.tier].levelCount - dq->tiers[row.tier].linearCount;
    }
    EXPECT_EQ(setLevels, quantizer_check::kSetLevels);
    EXPECT_EQ(geometricLevels, quantizer_check::kGeometricLevels);

    EXPECT_EQ(dq->minStepFactor, 100000.0);
    EXPECT_EQ(std::bit_cast<uint32_t>(fq->minStepFactor), quantizer_check::kMinStepFactorFloatBits);
}

TEST(QuantizerCheckValues, Levels) {
    const auto dq = makeQuantizer<double>();
    for (const auto& row : quantizer_check::kDoubleLevels) {
        SCOPED_TRACE(::testing::Message() << "double tier " << row.tier << " levels[" << row.index << "]");
        const double level = dq->tiers[row.tier].levels[row.index];
        EXPECT_EQ(level, row.value);
        if (row.bits) {
            EXPECT_EQ(std::bit_cast<uint64_t>(level), *row.bits);
        }
    }
    const auto fq = makeQuantizer<float>();
    for (const auto& row : quantizer_check::kFloatLevels) {
        SCOPED_TRACE(::testing::Message() << "float tier " << row.tier << " levels[" << row.index << "]");
        const float level = fq->tiers[row.tier].levels[row.index];
        EXPECT_EQ(level, row.value);
        if (row.bits) {
            EXPECT_EQ(std::bit_cast<uint32_t>(level), *row.bits);
        }
    }
    for (const auto& row : quantizer_check::kDoubleSteps) {
        SCOPED_TRACE(::testing::Message() << "double tier " << row.tier << " step to " << row.index);
        const double* levels = dq->tiers[row.tier].levels;
        EXPECT_EQ(levels[row.index] - levels[row.index - 1], row.step);
    }
}

template <typename T>
void checkLookups(quantizer_check::Types skip) {
    const auto q = makeQuantizer<T>();
    for (const auto& row : quantizer_check::kLookups) {
        if (row.types == skip) continue;
        SCOPED_TRACE(::testing::Message() << (std::is_same_v<T, float> ? "float" : "double")
                                          << " tier " << row.tier << " q " << row.q);
        const QuantizerTier<T>& tier = q->tiers[row.tier];
        EXPECT_EQ(tier.quantize(row.q), row.index);
        if (row.value) {
            EXPECT_EQ(static_cast<double>(tier.reconstruct(row.index)), *row.value);
        }
    }
}

TEST(QuantizerCheckValues, Lookups) {
    checkLookups<double>(quantizer_check::Types::FloatOnly);
    checkLookups<float>(quantizer_check::Types::DoubleOnly);
}

TEST(QuantizerCheckValues, BitRateToTier) {
    const auto dq = makeQuantizer<double>();
    const auto fq = makeQuantizer<float>();
    for (const auto& row : quantizer_check::kBitRates) {
        SCOPED_TRACE(::testing::Message() << row.kbps << " kbit/s");
        const uint32_t kbps = static_cast<uint32_t>(row.kbps);
        EXPECT_EQ(clampCodecBitRate<double>(kbps), row.doubleRate);
        EXPECT_EQ(clampCodecBitRate<float>(kbps), row.floatRate);
        const int doubleTier = quantizerTierForBitRate<double>(kbps);
        const int floatTier = quantizerTierForBitRate<float>(kbps);
        EXPECT_EQ(doubleTier, row.doubleTier);
        EXPECT_EQ(floatTier, row.floatTier);
        // The escape width handed to the packer.
        EXPECT_EQ(dq->tiers[doubleTier].bits, row.doubleTier + 5);
        EXPECT_EQ(fq->tiers[floatTier].bits, row.floatTier + 5);
    }
}

// ---------------------------------------------------------------------------
// Whole-table sweeps

using SampleTypes = ::testing::Types<double, float>;

template <typename T>
class QuantizerSweep : public ::testing::Test {};
TYPED_TEST_SUITE(QuantizerSweep, SampleTypes);

TYPED_TEST(QuantizerSweep, LevelsRiseFromTheWholeNumbersToJustBelow65536) {
    using T = TypeParam;
    const auto q = makeQuantizer<T>();
    const auto reference = makeQuantizer<double>();
    for (int t = 0; t < kQuantizerTierCount; ++t) {
        SCOPED_TRACE(::testing::Message() << "tier " << t);
        const QuantizerTier<T>& tier = q->tiers[t];
        const int32_t n = tier.levelCount;
        const int32_t l = tier.linearCount;
        ASSERT_EQ(n, int32_t{1} << tier.bits);
        ASSERT_LT(l + 1, n);
        for (int32_t i = 0; i <= l; ++i) ASSERT_EQ(tier.levels[i], static_cast<T>(i)) << "index " << i;
        double previousStep = 1.0;
        for (int32_t i = 1; i < n; ++i) {
            const double step = static_cast<double>(tier.levels[i]) - tier.levels[i - 1];
            ASSERT_GE(step, 1.0) << "index " << i;
            ASSERT_GE(step, previousStep) << "index " << i;
            previousStep = step;
        }
        const double last = tier.levels[n - 1];
        EXPECT_LT(last, 65536.0);
        EXPECT_GT(last * kQuantizerTierShapes[t].growthRatio, 65536.0);
        for (int32_t i = n; i < kQuantizerMaxLevels; ++i) ASSERT_EQ(tier.levels[i], T(0)) << "index " << i;
        // The float table is the double table rounded once.
        for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(bitsOf(tier.levels[i]), bitsOf(static_cast<T>(reference->tiers[t].levels[i])))
                << "index " << i;
    }
}

TYPED_TEST(QuantizerSweep, EveryMagnitudeTakesTheNearestLevel) {
    using T = TypeParam;
    const auto q = makeQuantizer<T>();
    for (int t = 0; t < kQuantizerTierCount; ++t) {
        SCOPED_TRACE(::testing::Message() << "tier " << t);
        const QuantizerTier<T>& tier = q->tiers[t];
        const int32_t n = tier.levelCount;
        std::vector<bool> reached(static_cast<std::size_t>(n), false);
        std::vector<int32_t> midway;
        int32_t firstOfLastIndex = -1;
        for (int32_t m = 0; m <= 65536; ++m) {
            const int32_t k = tier.quantize(m);
            ASSERT_TRUE(k >= 0 && k < n) << "m " << m << " gave " << k;
            ASSERT_EQ(tier.quantize(-m), -k) << "m " << m;
            reached[static_cast<std::size_t>(k)] = true;
            if (k == n - 1 && firstOfLastIndex < 0) firstOfLastIndex = m;
            // Nearest of the neighbours; a tie goes to the upper one.
            const double here = std::abs(tier.levels[k] - static_cast<double>(m));
            if (k > 0) {
                const double below = std::abs(tier.levels[k - 1] - static_cast<double>(m));
                ASSERT_GE(below, here) << "m " << m;
                if (below == here) midway.push_back(m);
            }
            if (k < n - 1) {
                ASSERT_LT(here, std::abs(tier.levels[k + 1] - static_cast<double>(m))) << "m " << m;
            }
        }
        for (int32_t k = 0; k < n; ++k) EXPECT_TRUE(reached[static_cast<std::size_t>(k)]) << "index " << k;
        EXPECT_EQ(firstOfLastIndex, quantizer_check::kFirstMagnitudeOfLastIndex[t]);
        const int32_t firstAtLastLevel = quantizer_check::kFirstMagnitudeAtLastLevel[t];
        EXPECT_LT(static_cast<T>(firstAtLastLevel - 1), tier.levels[n - 1]);
        EXPECT_GE(static_cast<T>(firstAtLastLevel), tier.levels[n - 1]);

        // Whole numbers halfway between two levels: none in the double
        // tables, one in the float tables.
        const bool floatTier6 = std::is_same_v<T, float> && t == 6;
        EXPECT_EQ(midway, floatTier6 ? std::vector<int32_t>{50711} : std::vector<int32_t>{});
    }
}

TYPED_TEST(QuantizerSweep, ReconstructGivesTheSignedLevel) {
    using T = TypeParam;
    const auto q = makeQuantizer<T>();
    for (int t = 0; t < kQuantizerTierCount; ++t) {
        SCOPED_TRACE(::testing::Message() << "tier " << t);
        const QuantizerTier<T>& tier = q->tiers[t];
        EXPECT_EQ(bitsOf(tier.reconstruct(0)), bitsOf(T(0)));
        for (int32_t k = 1; k < tier.levelCount; ++k) {
            ASSERT_EQ(bitsOf(tier.reconstruct(k)), bitsOf(tier.levels[k])) << "index " << k;
            ASSERT_EQ(bitsOf(tier.reconstruct(-k)), bitsOf(-tier.levels[k])) << "index " << -k;
        }
    }
}

// ---------------------------------------------------------------------------
// Construction

template <typename T>
class QuantizerConstruction : public ::testing::Test {};
TYPED_TEST_SUITE(QuantizerConstruction, SampleTypes);

// The chain as the constructing thread would compute it, from inputs the
// compiler cannot fold.
template <typename T>
std::vector<T> runTimeLevels(int tier) {
    volatile int32_t levelCount = kQuantizerTierShapes[tier].levelCount();
    volatile int32_t linearCount = kQuantizerTierShapes[tier].linearCount;
    volatile double growthRatio = kQuantizerTierShapes[tier].growthRatio;
    std::vector<T> levels(kQuantizerMaxLevels, T(0));
    fillQuantizerLevels(levels.data(), levelCount, linearCount, growthRatio);
    return levels;
}

TYPED_TEST(QuantizerConstruction, BuildTimeTablesEqualTheChainRunNow) {
    using T = TypeParam;
    const auto q = makeQuantizer<T>();
    for (int t = 0; t < kQuantizerTierCount; ++t) {
        SCOPED_TRACE(::testing::Message() << "tier " << t);
        const std::vector<T> levels = runTimeLevels<T>(t);
        for (int32_t i = 0; i < kQuantizerMaxLevels; ++i)
            ASSERT_EQ(bitsOf(q->tiers[t].levels[i]), bitsOf(levels[static_cast<std::size_t>(i)]))
                << "index " << i;
    }
}

TYPED_TEST(QuantizerConstruction, RoundingModeOfTheConstructingThreadChangesNothing) {
    using T = TypeParam;
    const auto normal = makeQuantizer<T>();
    const int previous = std::fegetround();
    ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
    const auto towardZero = makeQuantizer<T>();
    // The chain itself does change under this mode, so the mode took effect.
    const std::vector<T> chainTowardZero = runTimeLevels<T>(7);
    std::fesetround(previous);

    EXPECT_TRUE(sameConstructedFields(*normal, *towardZero));
    EXPECT_NE(std::memcmp(chainTowardZero.data(), normal->tiers[7].levels, sizeof normal->tiers[7].levels), 0);
}

TYPED_TEST(QuantizerConstruction, HeapInstancesLieOnCacheLines) {
    using T = TypeParam;
    std::vector<std::unique_ptr<Quantizer<T, 1>>> owned;
    for (int i = 0; i < 4; ++i) {
        testsupport::AllocationScope scope;
        auto q = makeQuantizer<T>();
        EXPECT_EQ(scope.count(), 1u);  // the instance itself and nothing else
        owned.push_back(std::move(q));
    }
    // The codec's per-channel owners: a plain new handed to a shared owner.
    const std::shared_ptr<Quantizer<T, 1>> shared(new Quantizer<T, 1>(nullptr));
    std::vector<const Quantizer<T, 1>*> instances{shared.get()};
    for (const auto& q : owned) instances.push_back(q.get());
    for (const Quantizer<T, 1>* q : instances) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 64, 0u);
        for (const auto& tier : q->tiers) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tier.levels) % 64, 0u);
    }
}

TYPED_TEST(QuantizerConstruction, ConstructionOverLeftoverBytesEqualsConstructionOverZeros) {
    using T = TypeParam;
    using Q = Quantizer<T, 1>;
    RawStorage dirty(sizeof(Q), 0xA5);
    RawStorage clean(sizeof(Q), 0x00);
    testsupport::AllocationScope scope;
    const Q* a = new (dirty.bytes) Q(nullptr);
    const Q* b = new (clean.bytes) Q(nullptr);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(a->config, nullptr);
    EXPECT_TRUE(sameConstructedFields(*a, *b));
}

TYPED_TEST(QuantizerConstruction, ConfigIsStoredAsGivenAndChangesNothingElse) {
    using T = TypeParam;
    TessarelInstanceConfig config;
    const auto withConfig = makeQuantizer<T>(&config);
    const auto withNull = makeQuantizer<T>(nullptr);
    EXPECT_EQ(withConfig->config, &config);
    EXPECT_EQ(withNull->config, nullptr);
    EXPECT_TRUE(sameConstructedFields(*withConfig, *withNull));
}

}  // namespace
