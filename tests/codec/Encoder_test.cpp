// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/Encoder.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/support/AllocationCounter.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The caller's arrays, as the per-block step holds them.
struct Block {
    float input[3][kMaxBlockSamples];
    int32_t output[3][kMaxBlockSamples];
};

struct BlockResult {
    int32_t flag;
    float energy;
    uint32_t valueCount;
};

template <typename E>
BlockResult codeBlock(E& encoder, Block& block, uint32_t n) {
    BlockResult result{0, 0.0f, 0};
    result.flag = encoder.encodeBlock(block.input, block.output, n, result.energy, result.valueCount);
    return result;
}

// Stand-in for the reset until it exists: what it carries, straight into the fields.
template <typename E>
void prime(E& encoder, int tier, double residualPower, double stepFactor) {
    using T = typename E::Sample;
    for (int c = 0; c < 2; ++c) encoder.quality[c] = {T(residualPower), T(stepFactor), tier};
    encoder.quality[2] = {T(0), T(0), 0};
    encoder.streamFormat = std::is_same_v<T, float> ? 3 : 1;
    encoder.bitRate = std::is_same_v<T, float> ? 800 : 576;
    for (auto& quantizer : encoder.channelQuantizers) quantizer->minStepFactor = T(0x1p-15);
}

std::vector<float> sine(double hz, double amplitude, size_t n, size_t start = 0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(start + i) / 38400.0));
    return v;
}

int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A joined thread's task can linger for a moment; waits until the count
// reaches the given one, or returns the count after a second.
int threadCountSettlingAt(int expected) {
    int count = threadCount();
    for (int i = 0; i < 1000 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadCount();
    }
    return count;
}

// The worker's task directory, found by its thread name.
std::string workerTaskPath() {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "EncoderWorker") found = entry.path().string();
    }
    return found;
}

template <typename E>
class EncoderTest : public ::testing::Test {
protected:
    using T = typename E::Sample;
    static constexpr int kTopTier = std::is_same_v<T, float> ? 7 : 5;

    TessarelInstanceConfig config;
    std::shared_ptr<E> encoder{new E(&config)};
    std::unique_ptr<Block> block = std::make_unique<Block>();

    BlockResult code(uint32_t n) { return codeBlock(*encoder, *block, n); }
    void setChannel(int c, const std::vector<float>& samples) {
        std::copy(samples.begin(), samples.end(), block->input[c]);
    }
    void fillOutput(int32_t value) {
        for (auto& channel : block->output) std::fill(std::begin(channel), std::end(channel), value);
    }
};

using EncoderTypes = ::testing::Types<Encoder<double, 0>, Encoder<float, 4>>;
TYPED_TEST_SUITE(EncoderTest, EncoderTypes);

// --------------------------------------------------------- construction

TYPED_TEST(EncoderTest, StartsEmptyAndUnreset) {
    using T = typename TestFixture::T;
    TypeParam& e = *this->encoder;
    EXPECT_EQ(e.config, &this->config);
    EXPECT_EQ(e.streamFormat, -1);
    EXPECT_EQ(e.bitRate, 0);
    EXPECT_EQ(e.bitBucket, 0);
    EXPECT_TRUE(e.isRunning());
    for (const auto& q : e.quality) {
        EXPECT_EQ(q.residualPower, T(0));
        EXPECT_EQ(q.stepFactor, T(0));
        EXPECT_EQ(q.tier, 0);
    }
    for (const auto& h : e.history) {
        EXPECT_TRUE(std::all_of(std::begin(h.samples), std::end(h.samples), [](T v) { return v == T(0); }));
        EXPECT_EQ(h.writeIndex, 0);
        EXPECT_EQ(h.count, 0);
    }
    EXPECT_EQ(e.workerPower, 0.0f);
    for (int c = 0; c < 2; ++c) {
        EXPECT_TRUE(std::all_of(std::begin(e.indices[c]), std::end(e.indices[c]), [](int32_t v) { return v == 0; }));
        EXPECT_TRUE(std::all_of(std::begin(e.steps[c]), std::end(e.steps[c]), [](T v) { return v == T(0); }));
        const auto& p = e.predictors[c];
        EXPECT_EQ(p.predictionLimit, T(1.5));
        EXPECT_EQ(p.resetScale, 128);
        EXPECT_TRUE(std::all_of(std::begin(p.coefficientTable), std::end(p.coefficientTable),
                                [](T v) { return v == T(0); }));
        EXPECT_TRUE(std::all_of(std::begin(p.workArea), std::end(p.workArea), [](T v) { return v == T(0); }));
        const BlockFilterState zero{};
        EXPECT_EQ(std::memcmp(&e.inputFilters[c], &zero, sizeof zero), 0);
    }
    EXPECT_EQ(e.quadPredictor.predictionLimit, T(1.5));
    EXPECT_EQ(e.quadPredictor.resetScale, 128);

    // Three separate quantizer objects, the member one inside the encoder's block.
    ASSERT_TRUE(e.channelQuantizers[0] && e.channelQuantizers[1]);
    EXPECT_NE(e.channelQuantizers[0], e.channelQuantizers[1]);
    for (const auto& q : e.channelQuantizers) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q.get()) % 64, 0u);
        EXPECT_EQ(q->minStepFactor, T(100000));
        EXPECT_EQ(q.use_count(), 1);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&e) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&e.quadQuantizer) % 64, 0u);
    EXPECT_EQ(e.quadQuantizer.minStepFactor, T(100000));
    for (int t = 0; t < kQuantizerTierCount; ++t) {
        const auto& member = e.quadQuantizer.tiers[t];
        const auto& channel = e.channelQuantizers[1]->tiers[t];
        EXPECT_EQ(member.levelCount, channel.levelCount);
        EXPECT_EQ(member.linearCount, channel.linearCount);
        EXPECT_EQ(std::memcmp(member.levels, channel.levels, sizeof member.levels), 0) << "tier " << t;
    }
}

// Observes, at each aligned release, whether the worker's task still exists.
namespace releaseprobe {
char taskPath[128];
bool workerAlive[8];
int releases;
// A joined thread's task goes within moments; one that was never stopped
// stays for good.
void observe(const testsupport::AlignedAllocationEvent& event) noexcept {
    if (!event.release || releases >= 8) return;
    bool alive = true;
    for (int i = 0; i < 2000 && alive; ++i) {
        alive = ::access(taskPath, F_OK) == 0;
        if (alive) ::usleep(1000);
    }
    workerAlive[releases++] = alive;
}
}  // namespace releaseprobe

TYPED_TEST(EncoderTest, AllocatesItsQuantizersInOrderAndReleasesThemAfterTheJoin) {
    this->encoder.reset();  // only the encoder under test has a worker
    using Q = Quantizer<typename TestFixture::T, 1>;
    releaseprobe::releases = 0;
    testsupport::AlignedAllocationLog log(releaseprobe::observe);
    TypeParam* encoder = new TypeParam(&this->config);
    codeBlock(*encoder, *this->block, 0);  // the worker has named itself by now
    const std::string path = workerTaskPath();
    ASSERT_FALSE(path.empty());
    std::snprintf(releaseprobe::taskPath, sizeof releaseprobe::taskPath, "%s", path.c_str());
    ASSERT_EQ(::access(releaseprobe::taskPath, F_OK), 0);
    void* const object = encoder;
    void* const quantizer0 = encoder->channelQuantizers[0].get();
    void* const quantizer1 = encoder->channelQuantizers[1].get();
    delete encoder;

    ASSERT_EQ(log.size(), 6u);
    struct Expected {
        bool release;
        void* pointer;
        size_t size;
    };
    const Expected expected[] = {
        {false, object, sizeof(TypeParam)}, {false, quantizer0, sizeof(Q)}, {false, quantizer1, sizeof(Q)},
        {true, quantizer1, 0},              {true, quantizer0, 0},          {true, object, 0},
    };
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(log[i].release, expected[i].release) << i;
        EXPECT_EQ(log[i].pointer, expected[i].pointer) << i;
        EXPECT_EQ(log[i].alignment, 64u) << i;
        if (!expected[i].release) {
            EXPECT_EQ(log[i].size, expected[i].size) << i;
        }
    }
    ASSERT_EQ(releaseprobe::releases, 3);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(releaseprobe::workerAlive[i]) << "release " << i;
}

// Every allocation the constructor makes can fail; each failure passes out
// as std::bad_alloc with everything released and no worker running.
TYPED_TEST(EncoderTest, AFailedAllocationLeavesNothingBehind) {
    this->encoder.reset();
    const int threadsBefore = threadCountSettlingAt(2);  // this one and the logger's
    using Kind = testsupport::AllocationFailure::Kind;
    for (uint64_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE("aligned allocation " + std::to_string(k));
        testsupport::AlignedAllocationLog log;
        {
            testsupport::AllocationFailure failure(Kind::Aligned, k);
            EXPECT_THROW(delete new TypeParam(&this->config), std::bad_alloc);
            EXPECT_TRUE(failure.fired());
        }
        ASSERT_EQ(log.size(), 2 * (k - 1));
        for (size_t i = 0; i < k - 1; ++i) {
            EXPECT_FALSE(log[i].release);
            EXPECT_TRUE(log[2 * (k - 1) - 1 - i].release);
            EXPECT_EQ(log[2 * (k - 1) - 1 - i].pointer, log[i].pointer) << "released in reverse order";
        }
        EXPECT_EQ(threadCountSettlingAt(threadsBefore), threadsBefore);
    }
    int plainFailures = 0;
    for (uint64_t k = 1; k <= 64; ++k) {
        SCOPED_TRACE("plain allocation " + std::to_string(k));
        testsupport::AlignedAllocationLog log;
        bool fired = false;
        {
            testsupport::AllocationFailure failure(Kind::Plain, k);
            try {
                std::unique_ptr<TypeParam> built(new TypeParam(&this->config));
            } catch (const std::bad_alloc&) {
            }
            fired = failure.fired();
        }
        EXPECT_EQ(threadCountSettlingAt(threadsBefore), threadsBefore);
        ASSERT_EQ(log.size() % 2, 0u);
        for (size_t i = 0; i < log.size() / 2; ++i) EXPECT_FALSE(log[i].release);
        for (size_t i = log.size() / 2; i < log.size(); ++i) EXPECT_TRUE(log[i].release);
        if (!fired) break;
        ++plainFailures;
    }
    EXPECT_GE(plainFailures, 3) << "two owners' records and the thread start";
}

TEST(EncoderConstruction, NeedsAConfiguration) {
    using DoubleEncoder = Encoder<double, 0>;
    using FloatEncoder = Encoder<float, 4>;
    EXPECT_THROW(std::make_unique<DoubleEncoder>(nullptr), std::invalid_argument);
    EXPECT_THROW(std::make_unique<FloatEncoder>(nullptr), std::invalid_argument);
}

std::vector<int> cpusOf(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < 32; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

TEST(EncoderConstruction, AppliesTheAffinityMaskOnlyWhenItIsSet) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const std::vector<int> cpus = cpusOf(allowed);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    TessarelInstanceConfig config;
    auto block = std::make_unique<Block>();
    std::thread creator([&] {
        cpu_set_t own;
        CPU_ZERO(&own);
        CPU_SET(cpus[0], &own);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof own, &own), 0);
        const auto workerCpus = [&](auto& encoder) {
            codeBlock(encoder, *block, 0);  // the worker has tuned itself by now
            cpu_set_t set;
            CPU_ZERO(&set);
            EXPECT_EQ(pthread_getaffinity_np(encoder.workerHandle(), sizeof set, &set), 0);
            return cpusOf(set);
        };
        config.affinityMask = 0;
        auto inherits = std::make_unique<Encoder<double, 0>>(&config);
        EXPECT_EQ(workerCpus(*inherits), std::vector<int>{cpus[0]});
        config.affinityMask = uint64_t(1) << cpus[1];
        auto pinned = std::make_unique<Encoder<float, 4>>(&config);
        EXPECT_EQ(workerCpus(*pinned), std::vector<int>{cpus[1]});
    });
    creator.join();
}

// ---------------------------------------------------------------- blocks

TYPED_TEST(EncoderTest, AnEmptyBlockWritesNothingAndIsQuadratureSilent) {
    prime(*this->encoder, this->kTopTier, 1.0, 0.01);
    this->fillOutput(-7);
    BlockResult result{0, -1.0f, 99};
    result.flag = this->encoder->encodeBlock(this->block->input, this->block->output, 0, result.energy,
                                             result.valueCount);
    EXPECT_EQ(result.flag, 1);
    EXPECT_EQ(result.energy, 0.0f);
    EXPECT_EQ(result.valueCount, 0u);
    for (const auto& channel : this->block->output) EXPECT_EQ(channel[0], -7);
    EXPECT_EQ(this->encoder->workerPower, 0.0f);
    EXPECT_EQ(this->encoder->history[1].count, 0);
    // The worker served the empty block and serves the next one.
    this->setChannel(1, sine(1000.0, 0.5, 64));
    EXPECT_EQ(this->code(64).valueCount, 128u);
    EXPECT_EQ(this->encoder->history[1].count, 64);
}

TYPED_TEST(EncoderTest, FlagsABlockWhoseQuadratureIndicesAreAllZero) {
    struct Case {
        const char* name;
        int position;
        float value;
        int32_t flag;
    };
    // Channel 2's step rests at 0.02 here: half a step is 0.01.
    const Case cases[] = {
        {"all zero", -1, 0.0f, 1},
        {"below half a step", 10, 0.009f, 1},
        {"one index of 1", 10, 0.011f, 0},
        {"one negative index, last sample", 63, -0.05f, 0},
        {"first sample", 0, 0.04f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TypeParam& encoder = *(this->encoder = std::shared_ptr<TypeParam>(new TypeParam(&this->config)));
        prime(encoder, this->kTopTier, 0.0, 1.0);
        for (auto& channel : this->block->input) std::fill(std::begin(channel), std::end(channel), 0.0f);
        if (c.position >= 0) this->block->input[2][c.position] = c.value;
        const BlockResult result = this->code(64);
        EXPECT_EQ(result.flag, c.flag);
        for (int i = 0; i < 64; ++i) {
            if (i == c.position && c.flag == 0)
                EXPECT_EQ(this->block->output[2][i], std::lround(c.value / 0.02)) << i;
            else
                EXPECT_EQ(this->block->output[2][i], 0) << i;
        }
    }
}

// energy is the sum of both channels' squared reconstructions, each summed
// as a float; channel 1's is the worker's.
TYPED_TEST(EncoderTest, EnergyAddsBothChannelsPowerSums) {
    TypeParam& e = *this->encoder;
    prime(e, this->kTopTier, 1e-4, 0.01);
    this->setChannel(0, sine(700.0, 0.4, 64));
    this->setChannel(1, sine(2100.0, 0.1, 64));
    const BlockResult result = this->code(64);  // the histories hold the whole block
    double power[2] = {0.0, 0.0};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i) power[c] += double(e.history[c].samples[i]) * double(e.history[c].samples[i]);
    // The encoder sums in float: a few roundings of 64 terms apart.
    EXPECT_NEAR(e.workerPower, power[1], power[1] * 1e-5);
    EXPECT_NEAR(result.energy, power[0] + power[1], (power[0] + power[1]) * 1e-5);
    EXPECT_GT(power[0], 8.0 * power[1]);
    EXPECT_EQ(result.valueCount, 128u);
}

// Channel 2's step is the larger of the other two channels' steps over
// 1.4142: on an empty history its first index counts the input in those steps.
TYPED_TEST(EncoderTest, ChannelTwoStepsFollowTheCoarserMainChannel) {
    using T = typename TestFixture::T;
    struct Case {
        double factor0, factor1;
        float x;
        int32_t index;
    };
    const double larger = 0.5 / double(CodecConstants<T>::kQuadDivisor);
    const Case cases[] = {
        {0.5, 0.1, float(3.0 * larger), 3},
        {0.1, 0.5, float(3.0 * larger), 3},
        {0.5, 0.5, float(-2.0 * larger), -2},
        {0.5, 0.1, float(0.4 * larger), 0},
        {0.001, 0.002, 0.05f, 3},  // both below 0.02 x 1.4142: the floor of 0.02
    };
    for (const Case& c : cases) {
        TypeParam& e = *(this->encoder = std::shared_ptr<TypeParam>(new TypeParam(&this->config)));
        prime(e, 0, 1.0, c.factor0);
        e.quality[1].stepFactor = T(c.factor1);
        this->block->input[0][0] = 0.0f;
        this->block->input[1][0] = 0.0f;
        this->block->input[2][0] = c.x;
        EXPECT_EQ(this->code(1).flag, c.index == 0 ? 1 : 0);
        EXPECT_EQ(this->block->output[2][0], c.index) << c.factor0 << " " << c.factor1;
        EXPECT_EQ(e.steps[0][0], T(c.factor0));
        EXPECT_EQ(e.steps[1][0], T(c.factor1));
    }
}

// Channel 1 runs on the worker; with the same input and state it must come
// out exactly as channel 0.
TYPED_TEST(EncoderTest, CodesChannelOneOnTheWorkerExactlyLikeChannelZero) {
    TypeParam& e = *this->encoder;
    prime(e, this->kTopTier, 1e-4, 0.05);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (int b = 0; b < 3; ++b) {
        std::vector<float> x = sine(700.0, 0.4, 408, 408 * b);
        for (float& v : x) v += float(noise(rng));
        this->setChannel(0, x);
        this->setChannel(1, x);
        this->setChannel(2, sine(300.0, 0.05, 408, 408 * b));
        const BlockResult result = this->code(408);
        EXPECT_EQ(std::vector<float>(this->block->input[1], this->block->input[1] + 408), x) << "channel 1 is only read";
        EXPECT_NE(std::vector<float>(this->block->input[0], this->block->input[0] + 408), x)
            << "channel 0 is filtered in place";
        EXPECT_TRUE(std::equal(this->block->output[0], this->block->output[0] + 408, this->block->output[1]));
        EXPECT_TRUE(std::equal(this->block->output[0], this->block->output[0] + 408, e.indices[0]));
        EXPECT_TRUE(std::equal(e.steps[0], e.steps[0] + 408, e.steps[1]));
        EXPECT_EQ(std::memcmp(&e.history[0], &e.history[1], sizeof e.history[0]), 0);
        EXPECT_EQ(std::memcmp(&e.inputFilters[0], &e.inputFilters[1], sizeof e.inputFilters[0]), 0);
        EXPECT_EQ(e.quality[0].residualPower, e.quality[1].residualPower);
        // energy: both channels' sums of squares of the reconstruction.
        EXPECT_EQ(result.energy, e.workerPower + e.workerPower);
        EXPECT_EQ(result.valueCount, 816u);
        double sum = 0.0;
        constexpr int L = TypeParam::kMainLength;
        const int tail = std::min(408, L);
        for (int j = 0; j < tail; ++j) sum += double(e.history[1].samples[j]) * double(e.history[1].samples[j]);
        EXPECT_GT(result.energy, 2.0 * sum * (1.0 - 1e-5)) << "the newest samples are part of the sum";
    }
}

TYPED_TEST(EncoderTest, SilenceDecaysTheStepsToTheirFloors) {
    using T = typename TestFixture::T;
    TypeParam& e = *this->encoder;
    prime(e, this->kTopTier, 1.0, 1.0);
    for (auto& channel : this->block->input) std::fill(std::begin(channel), std::end(channel), 0.0f);
    EXPECT_EQ(this->code(1).flag, 1);
    EXPECT_EQ(e.steps[0][0], T(1));
    EXPECT_EQ(e.quality[0].residualPower, CodecConstants<T>::kPowerDecay);
    EXPECT_EQ(e.quality[1].residualPower, CodecConstants<T>::kPowerDecay);

    this->block->input[2][1023] = 0.06f;  // three steps of 0.02
    const BlockResult result = this->code(1024);
    EXPECT_EQ(result.flag, 0);
    EXPECT_EQ(result.energy, 0.0f);
    EXPECT_EQ(e.steps[0][1023], T(0x1p-15));
    EXPECT_EQ(e.steps[1][1023], T(0x1p-15));
    EXPECT_EQ(this->block->output[2][1023], 3);
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::all_of(this->block->output[c], this->block->output[c] + 1024, [](int32_t k) { return k == 0; }));
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < TypeParam::kMainLength; ++j) EXPECT_EQ(e.history[c].samples[j], T(0));
}

// A smooth signal is predicted closely: the residual power falls far below
// the signal's, and every reconstruction lies within half a step.
TYPED_TEST(EncoderTest, TracksASmoothSignalWithinHalfAStep) {
    using T = typename TestFixture::T;
    TypeParam& e = *this->encoder;
    prime(e, this->kTopTier, 1e-4, 0.01);
    constexpr int L = TypeParam::kMainLength;
    const auto& tier = e.channelQuantizers[0]->tiers[this->kTopTier];
    for (int b = 0; b < 12; ++b) {
        this->setChannel(0, sine(1000.0, 0.5, 408, 408 * b));
        this->setChannel(1, sine(1500.0, 0.3, 408, 408 * b));
        this->setChannel(2, sine(500.0, 0.02, 408, 408 * b));
        this->code(408);
    }
    EXPECT_LT(e.quality[0].residualPower, T(1e-6));
    EXPECT_LT(e.quality[1].residualPower, T(1e-6));
    // The newest L samples of channel 0 against the filtered input.
    for (int back = 1; back <= std::min(L, 408); ++back) {
        const int i = 408 - back;
        const int j = (e.history[0].writeIndex - back + L) % L;
        const int32_t k = this->block->output[0][i];
        const double s = double(e.steps[0][i]);
        const double y = double(e.history[0].samples[j]);
        const double x = double(this->block->input[0][i]);
        // Rounding to a whole step, then to the nearest level.
        const int32_t a = std::abs(k);
        ASSERT_LT(a, tier.levelCount - 1) << "sample " << i;
        const double gap = a < tier.linearCount ? 0.0
                                                : std::max(double(tier.levels[a + 1]) - double(tier.levels[a]),
                                                           double(tier.levels[a]) - double(tier.levels[a - 1]));
        ASSERT_LE(std::fabs(y - x), (0.5 + 0.5 * gap) * s * (1.0 + 1e-5) + 1e-6) << "sample " << i;
    }
}

// NaN and infinite samples are coded without poisoning the state.
TYPED_TEST(EncoderTest, BadSamplesLeaveTheStateFinite) {
    using T = typename TestFixture::T;
    TypeParam& e = *this->encoder;
    prime(e, this->kTopTier, 1e-4, 0.01);
    const auto finiteState = [&] {
        for (const auto& h : e.history)
            for (T v : h.samples)
                if (!std::isfinite(v)) return false;
        for (const auto& q : e.quality)
            if (!std::isfinite(q.residualPower) || !std::isfinite(q.stepFactor)) return false;
        return true;
    };
    for (int c = 0; c < 3; ++c) this->setChannel(c, sine(800.0, 0.3, 408));
    for (int c = 0; c < 3; ++c) {
        this->block->input[c][50] = kNaN;
        this->block->input[c][120] = kInf;
        this->block->input[c][121] = -kInf;
        this->block->input[c][300] = 3e38f;
    }
    BlockResult result = this->code(408);
    EXPECT_TRUE(finiteState());
    EXPECT_TRUE(std::isfinite(result.energy));
    EXPECT_EQ(this->block->output[2][50], 0);
    EXPECT_EQ(this->block->output[2][120], 31) << "the top level of channel 2's tier 0";
    EXPECT_EQ(this->block->output[2][121], -31);
    EXPECT_EQ(this->block->output[2][300], 31);
    const int32_t top = e.channelQuantizers[0]->tiers[this->kTopTier].levelCount - 1;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 408; ++i) ASSERT_LE(std::abs(this->block->output[c][i]), top);

    // The next clean block codes normally again.
    for (int b = 1; b < 4; ++b) {
        for (int c = 0; c < 3; ++c) this->setChannel(c, sine(800.0, 0.3, 408, 408 * b));
        result = this->code(408);
        EXPECT_TRUE(finiteState());
        EXPECT_TRUE(std::isfinite(result.energy));
        EXPECT_GT(result.energy, 0.0f);
    }
    for (int i = 0; i < 408; ++i) ASSERT_TRUE(std::isfinite(this->block->input[0][i])) << i;
}

TYPED_TEST(EncoderTest, ALongerBlockIsCutToTheArrays) {
    prime(*this->encoder, this->kTopTier, 1e-4, 0.01);
    for (int c = 0; c < 3; ++c) this->setChannel(c, sine(900.0, 0.2, kMaxBlockSamples));
    const BlockResult result = this->code(kMaxBlockSamples + 100);
    EXPECT_EQ(result.valueCount, 2 * kMaxBlockSamples);
    EXPECT_EQ(this->encoder->history[0].count, int32_t(kMaxBlockSamples));
}

}  // namespace
