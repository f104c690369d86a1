// SPDX-License-Identifier: GPL-3.0-or-later
// Shutdown of the demodulating source with its threads caught in every
// position (waiting, mid-step, encoding, between a test and a wait), and a
// running pipeline whose settings change under it.
#include "pipeline/DemodulatingAudioSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "tests/pipeline/AudioSourceTestSupport.h"
#include "tests/support/PipelineFakes.h"

namespace {

using pipelinetest::PushDriver;
using pipelinetest::TestDemodulatingSource;
using testsupport::CapturingSender;
using testsupport::FakeMpxd;
using namespace std::chrono_literals;

// Runs body on its own thread; a hang ends the program with a message
// rather than leaving the test runner stuck.
template <typename Body>
void withTimeout(std::chrono::seconds limit, Body body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out: a thread did not stop";
        std::fprintf(stderr, "timed out after %lld s\n", static_cast<long long>(limit.count()));
        std::_Exit(1);
    }
    done.get();
}

TEST(DemodulatingSourceShutdown, ThousandDestructionsWithThreadsInVariedPositions) {
    withTimeout(120s, [] {
        TessarelInstanceConfig config;
        config.streamSettings.streamFormat = 0;  // no encoder worker: many rounds stay quick
        CapturingSender sender;
        std::mt19937 rng(11);
        std::vector<float> samples(8192, 0.1f);
        // One storage for every round: mapping and unmapping megabytes a
        // thousand times would dominate the run under the sanitizer.
        constexpr std::align_val_t kAlignment{64};
        void* storage = ::operator new(sizeof(TestDemodulatingSource), kAlignment);
        for (int round = 0; round < 1000; ++round) {
            struct Destroy {
                void operator()(TestDemodulatingSource* s) const { s->~TestDemodulatingSource(); }
            };
            std::unique_ptr<TestDemodulatingSource, Destroy> source(
                ::new (storage) TestDemodulatingSource(config, sender, std::make_unique<FakeMpxd>(&config)));
            PushDriver driver(*source, uint32_t(round));
            switch (round % 4) {
            case 0:  // destroyed at once: threads maybe not yet waiting
                break;
            case 1:  // the demodulator thread waiting for a window
                driver.push(samples.data(), 1000);
                break;
            case 2:  // a step (and maybe a block) under way
                driver.push(samples.data(), 4096 + 2040);
                break;
            default:  // a short, random pause after enough for a block
                driver.push(samples.data(), 8192);
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
                break;
            }
            source.reset();
            sender.clear();
        }
        ::operator delete(storage, kAlignment);
    });
}

TEST(DemodulatingSourceShutdown, RunningPipelineWithChangingSettings) {
    withTimeout(60s, [] {
        TessarelInstanceConfig config;
        config.levelCheckPeriod = 2048;
        CapturingSender sender;
        auto source = std::make_unique<TestDemodulatingSource>(config, sender, std::make_unique<FakeMpxd>(&config));
        std::atomic<bool> done{false};
        std::thread settings([&] {
            int i = 0;
            while (!done.load()) {
                config.streamSettings.streamFormat = (i % 5 == 0) ? 3 : 1 + i % 2;
                config.streamSettings.inputGain = (i % 3) ? 1.0f : 2.0f;
                config.inputSampleRate = (i % 7) ? 192000 : 96000;
                config.streamSettings.keyFrameInterval = float(i % 4) * 0.05f;
                ++i;
                std::this_thread::sleep_for(3ms);
            }
        });
        std::thread reader([&] {
            while (!done.load()) {
                (void)source->pilotLevel.load();
                (void)source->rdsLevel.load();
                std::this_thread::sleep_for(1ms);
            }
        });
        {
            PushDriver driver(*source);
            std::vector<float> samples(192000);
            for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * float((i * 7919) % 1000) / 1000.0f;
            driver.push(samples.data(), samples.size());
        }
        ASSERT_TRUE(sender.waitFor(20));
        done = true;
        settings.join();
        reader.join();
        source.reset();
    });
}

}  // namespace
