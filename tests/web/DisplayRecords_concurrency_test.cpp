// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "demod/RealFft.h"
#include "params/PWave.h"
#include "web/content/DisplayRecords.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamplesView.h"

namespace {

// The audio callback writes both rings at 192000 samples per second in
// 1024-sample blocks while a web worker synchronises and renders every
// display for several clients, and zoom steps keep the rings growing.
TEST(DisplayThreads, RendersWhileTheTapWritesAndTheRingsGrow) {
    realfft::setUpTransforms();
    auto gained = std::make_shared<OldSamples>(true);
    auto raw = std::make_shared<OldSamples>(false);
    gained->ringRate = 192000.0f;
    raw->ringRate = 192000.0f;
    InterfaceSampleHook gainedTap(gained);
    InterfaceSampleHook rawTap(raw);
    OldSamplesView gainedView(gained);
    OldSamplesView rawView(raw);
    PWave fast(nullptr, 10252, &gainedView, 0.025f, nullptr, true);
    PMpx mpx(nullptr, 10251, &rawView);
    PWave tilt(nullptr, 10389, &rawView, 0.2f, nullptr, true);
    PWave detilted(nullptr, 10390, &gainedView, 0.2f, &tilt, true, 1);
    tilt.setDelayedView(true);
    detilted.setDelayedView(true);
    auto displays = web::DisplayState::create(nullptr);
    ASSERT_NE(displays, nullptr);
    std::atomic<bool> done{false};

    std::thread callback([&] {
        std::vector<float> block(1024);
        double phase = 0.0;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 360; ++i) {
            for (float& s : block) {
                s = float(std::sin(phase));
                phase += 2.0 * std::numbers::pi * 1000.0 / 192000.0;
            }
            rawTap.process(block.data(), 1024);
            gainedTap.process(block.data(), 1024);
            next += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(next);
        }
        done = true;
    });

    std::vector<uint16_t> words(40000);
    int records = 0;
    for (int round = 0; !done; ++round) {
        gained->waitForClientChange(3);
        for (int view = 0; view < 2; ++view) {
            gained->syncCaptureReader(3 + view);
            raw->syncCaptureReader(3 + view);
        }
        for (Param* display : std::initializer_list<Param*>{&fast, &mpx, &tilt, &detilted}) {
            for (int view = 0; view < 2; ++view) {
                // Zoom steps now and then: the longer views ask the rings to grow.
                const int32_t zoom = round % 7 == 0 && view == 0 ? 32790 : 32768;
                int32_t ints[6] = {display->id, view, 1024, 400, round % 3 == 0 ? 1 : 0, zoom};
                web::UpdateEntry entry{ints, 6, round % 3 == 0, 3 + view};
                web::RecordOutput out{words.data(), 0};
                displays->writeDisplayRecord(*display, entry, out, true);
                if (out.position > 0) ++records;
            }
        }
    }
    callback.join();
    EXPECT_GT(records, 20);
    EXPECT_GT(gained->capacity.load(), 52672) << "the rings grew meanwhile";
    EXPECT_GT(raw->capacity.load(), 52672);
}

}  // namespace
