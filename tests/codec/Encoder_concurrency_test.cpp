// SPDX-License-Identifier: GPL-3.0-or-later
// The encoder's two threads: the block handshake, stops at any point and
// destruction, run under ThreadSanitizer by test.sh.
#include "codec/Encoder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/Logger.h"
#include "tests/support/Files.h"

namespace {

using namespace std::chrono_literals;

struct Block {
    float input[3][kMaxBlockSamples];
    int32_t output[3][kMaxBlockSamples];
};

template <typename E>
void prime(E& encoder) {
    using T = typename E::Sample;
    const int tier = std::is_same_v<T, float> ? 7 : 5;
    for (int c = 0; c < 2; ++c) encoder.quality[c] = {T(1e-4), T(0.01), tier};
    encoder.streamFormat = std::is_same_v<T, float> ? 3 : 1;
    encoder.bitRate = std::is_same_v<T, float> ? 800 : 576;
    for (auto& quantizer : encoder.channelQuantizers) quantizer->minStepFactor = T(0x1p-15);
}

std::unique_ptr<Block> toneBlock(uint32_t start = 0) {
    auto block = std::make_unique<Block>();
    for (int c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < kMaxBlockSamples; ++i)
            block->input[c][i] =
                float((0.4 / (c + 1)) * std::sin(2.0 * std::numbers::pi * (600.0 + 300.0 * c) * (start + i) / 38400.0));
    for (auto& channel : block->output) std::fill(std::begin(channel), std::end(channel), -7);
    return block;
}

bool outputUntouched(const Block& block) {
    for (const auto& channel : block.output)
        if (!std::all_of(std::begin(channel), std::end(channel), [](int32_t v) { return v == -7; })) return false;
    return true;
}

// Log lines of the worker, kept after the configuration that logged them is gone.
struct Recording {
    std::mutex mutex;
    std::vector<std::string> texts;
    int count(const std::string& text) {
        std::lock_guard lock(mutex);
        return int(std::count(texts.begin(), texts.end(), text + "\n"));
    }
};

class RecordingSink final : public TessarelLogger::LogSink {
public:
    explicit RecordingSink(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
    void write(const TessarelLogger::LogRecord& record, std::string_view) override {
        std::lock_guard lock(recording_->mutex);
        recording_->texts.push_back(record.text);
    }

private:
    std::shared_ptr<Recording> recording_;
};

std::shared_ptr<Recording> recordLog(TessarelInstanceConfig& config) {
    auto recording = std::make_shared<Recording>();
    config.logger().addSink(std::make_unique<RecordingSink>(recording));
    config.logger().setEnabled(true);
    return recording;
}

char threadState(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    FILE* file = std::fopen(path, "r");
    if (!file) return '?';
    char line[512] = {};
    const size_t length = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[length] = '\0';
    const char* close = std::strrchr(line, ')');
    return close && close[1] == ' ' ? close[2] : '?';
}

// Waits until every encoder worker of this process sleeps, which they do only
// in their wait for the next block.
bool waitUntilWorkersSleep() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        bool allAsleep = true;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(tasks)) {
                if (entry->d_name[0] == '.') continue;
                const std::string comm =
                    testsupport::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
                if (comm == "EncoderWorker\n" && threadState(pid_t(std::atoi(entry->d_name))) != 'S')
                    allAsleep = false;
            }
            closedir(tasks);
        }
        if (allAsleep) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(EncoderLifecycle, IdleEncodersStopWithoutAWord) {
    constexpr int kEncoders = 10;
    std::shared_ptr<Recording> fresh;
    std::shared_ptr<Recording> served;
    {
        TessarelInstanceConfig config;
        fresh = recordLog(config);
        for (int i = 0; i < kEncoders; ++i) {
            auto doubleEncoder = std::make_unique<Encoder<double, 0>>(&config);
            auto floatEncoder = std::make_unique<Encoder<float, 4>>(&config);
        }
    }  // the configuration's end writes out what is queued
    {
        TessarelInstanceConfig config;
        served = recordLog(config);
        auto block = toneBlock();
        for (int i = 0; i < kEncoders; ++i) {
            auto doubleEncoder = std::make_unique<Encoder<double, 0>>(&config);
            auto floatEncoder = std::make_unique<Encoder<float, 4>>(&config);
            float energy = 0.0f;
            uint32_t values = 0;
            prime(*doubleEncoder);
            prime(*floatEncoder);
            doubleEncoder->encodeBlock(block->input, block->output, 32, energy, values);
            EXPECT_EQ(values, 64u);
            floatEncoder->encodeBlock(block->input, block->output, 0, energy, values);
            EXPECT_EQ(values, 0u);
            // Idle means waiting for the next block: only then is the end silent.
            ASSERT_TRUE(waitUntilWorkersSleep());
        }
    }
    EXPECT_EQ(fresh->count("Starting encoder worker thread"), 2 * kEncoders);
    // A worker stopped before its first wait may say so; one that served a block waits, and ends silently.
    EXPECT_LE(fresh->count("Encoder worker thread stopped"), 2 * kEncoders);
    EXPECT_EQ(served->count("Starting encoder worker thread"), 2 * kEncoders);
    EXPECT_EQ(served->count("Encoder worker thread stopped"), 0);
}

// Channel 1's results cross from the worker to the caller every block.
TEST(EncoderLifecycle, BlocksOfAnySizeHandOverChannelOne) {
    TessarelInstanceConfig config;
    auto encoder = std::make_unique<Encoder<float, 4>>(&config);
    auto twin = std::make_unique<Encoder<double, 0>>(&config);
    prime(*encoder);
    prime(*twin);
    const uint32_t sizes[] = {0, 408, 0, 1, 17, 408, 0, 408, 4096, 408};
    uint32_t start = 0;
    for (uint32_t n : sizes) {
        auto block = toneBlock(start);
        start += n;
        float energy = 0.0f;
        uint32_t values = 0;
        const int32_t flag = encoder->encodeBlock(block->input, block->output, n, energy, values);
        EXPECT_EQ(values, 2 * n);
        EXPECT_EQ(flag == 1, std::all_of(block->output[2], block->output[2] + n, [](int32_t k) { return k == 0; }));
        if (n > 0) {
            EXPECT_GT(energy, 0.0f);
            EXPECT_GT(encoder->workerPower, 0.0f);
        }
        EXPECT_EQ(encoder->history[1].count, encoder->history[0].count);
        encoder->adaptStepSize(n * 1000000ull / 38400, int32_t(2 * n), 2 * n, energy, values);

        auto same = toneBlock(start - n);
        twin->encodeBlock(same->input, same->output, n, energy, values);
        twin->adaptStepSize(n * 1000000ull / 38400, int32_t(2 * n), 2 * n, energy, values);
    }
}


// encodeBlock sleeps only in its wait for the worker. A stop from another
// thread then releases it: it returns 1 and writes nothing, and after the
// stop it returns 1 at once.
TEST(EncoderLifecycle, AStopReleasesAnEncodeBlockWaitingForTheWorker) {
    TessarelInstanceConfig config;
    int stoppedWhileWaiting = 0;
    for (int attempt = 0; attempt < 40 && stoppedWhileWaiting < 3; ++attempt) {
        std::shared_ptr<Encoder<float, 4>> encoder(new Encoder<float, 4>(&config));
        prime(*encoder);
        // Channel 0 starts on a full history and carries its sums; channel 1
        // starts empty and recomputes every lag, so the caller waits.
        auto& h = encoder->history[0];
        for (int i = 0; i < 320; ++i) h.samples[i] = 0.3f * std::sin(0.1f * float(i));
        h.count = 320;
        auto block = toneBlock();
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        int32_t result = -1;
        float energy = -1.0f;
        uint32_t values = 99;
        std::thread coder([&, encoder] {
            tid = gettid();
            result = encoder->encodeBlock(block->input, block->output, 320, energy, values);
            returned = true;
        });
        while (tid.load() == 0) std::this_thread::yield();
        bool sleeping = false;
        while (!returned.load() && !sleeping) sleeping = threadState(tid.load()) == 'S';
        if (sleeping) encoder->stop();
        coder.join();
        // The worker was quicker this time: done before the stop came (a
        // busy machine may hold the stop back after the caller was seen asleep).
        if (!sleeping || result == 0) continue;
        ++stoppedWhileWaiting;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(energy, -1.0f);
        EXPECT_EQ(values, 99u);
        EXPECT_TRUE(outputUntouched(*block));
        EXPECT_FALSE(encoder->isRunning());

        EXPECT_EQ(encoder->encodeBlock(block->input, block->output, 64, energy, values), 1);
        EXPECT_TRUE(outputUntouched(*block));
        EXPECT_EQ(values, 99u);
        const double factor = encoder->quality[0].stepFactor;
        encoder->adaptStepSize(10625, 2000, 816, 1.0f, 816);
        EXPECT_EQ(encoder->quality[0].stepFactor, factor) << "nothing adapts once stopped";
        encoder->stop();  // a second stop is harmless
    }
    EXPECT_GE(stoppedWhileWaiting, 1);
}

// Aborts the test program when a repetition does not end in time, so that a
// hang fails instead of blocking.
class Watchdog {
public:
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void arm(int repetition, std::chrono::seconds limit) {
        std::lock_guard lock(mutex_);
        repetition_ = repetition;
        deadline_ = std::chrono::steady_clock::now() + limit;
        armed_ = true;
    }
    void disarm() {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            changed_.wait_for(lock, 50ms);
            if (armed_ && std::chrono::steady_clock::now() > deadline_) {
                std::fprintf(stderr, "Encoder lifecycle repetition %d hangs\n", repetition_);
                std::abort();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool armed_ = false;
    int repetition_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

// One encoder, one block, and a stop that lands anywhere: before the block,
// while either channel is coded, during the wait, after the block, or only in
// the destructor. Whoever releases last destroys.
template <typename E>
void codeAndStopSomewhere(TessarelInstanceConfig& config, std::mt19937& rng) {
    std::shared_ptr<E> encoder(new E(&config));
    prime(*encoder);
    const uint32_t n = rng() % 48;
    const int spins = int(rng() % 3000);
    const bool explicitStop = rng() % 4 != 0;
    auto block = toneBlock(rng() % 1000);
    std::thread coder([encoder, n, &block]() mutable {
        float energy = 0.0f;
        uint32_t values = 0;
        const int32_t flag = encoder->encodeBlock(block->input, block->output, n, energy, values);
        EXPECT_TRUE(flag == 0 || flag == 1);
        encoder->adaptStepSize(n * 1000000ull / 38400, 300, 2 * n, energy, values);
        encoder.reset();
    });
    std::thread stopper([encoder, spins, explicitStop]() mutable {
        for (int i = 0; i < spins; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
        if (explicitStop) encoder->stop();
        encoder.reset();
    });
    encoder.reset();
    coder.join();
    stopper.join();
}

TEST(EncoderLifecycle, SurvivesAThousandStopsAtVariedPoints) {
    TessarelInstanceConfig config;
    Watchdog watchdog;
    std::mt19937 rng(2024);
    for (int repetition = 0; repetition < 1000; ++repetition) {
        watchdog.arm(repetition, 20s);
        if (repetition % 2 == 0)
            codeAndStopSomewhere<Encoder<double, 0>>(config, rng);
        else
            codeAndStopSomewhere<Encoder<float, 4>>(config, rng);
        watchdog.disarm();
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
