// SPDX-License-Identifier: GPL-3.0-or-later
// The displays of a fuzz target's parameter tree: two real sample histories fed
// by their taps, the views that the scopes and the spectrum read, a one-bar
// and a two-bar meter and a dB scale, and the server's display state.
#pragma once

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "demod/RealFft.h"
#include "params/PDisplayMeters.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "web/content/DisplayRecords.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamplesView.h"

namespace fuzz {

struct DisplayFixture {
    // Ids the parameter set leaves free.
    static constexpr int kDisplayOneId = 13200;
    static constexpr int kDisplayTwoId = 13201;
    static constexpr int kDisplayDbsId = 13202;

    std::shared_ptr<OldSamples> gained = std::make_shared<OldSamples>(true);
    std::shared_ptr<OldSamples> raw = std::make_shared<OldSamples>(false);
    InterfaceSampleHook gainedTap{gained};
    InterfaceSampleHook rawTap{raw};
    OldSamplesView gainedView{gained};
    OldSamplesView rawView{raw};
    std::unique_ptr<web::DisplayState> displays = web::DisplayState::create(nullptr);
    PDisplayOne* one = nullptr;
    PDisplayTwo* two = nullptr;

    // Rings at 192 kHz holding a third of a second of a sine.
    DisplayFixture() {
        realfft::setUpTransforms();
        for (auto* ring : {gained.get(), raw.get()}) ring->ringRate = 192000.0f;
        std::vector<float> block(1024);
        for (int i = 0; i < 64; ++i) {
            for (int j = 0; j < 1024; ++j) block[size_t(j)] = float(std::sin(0.0327 * (i * 1024 + j)));
            feed(block.data(), 1024);
        }
    }
    void feed(const float* samples, int count) {
        gainedTap.process(samples, count);
        rawTap.process(samples, count);
    }
    void sync(int client) {
        gained->syncCaptureReader(client);
        raw->syncCaptureReader(client);
    }
    // The rings as the application hands them to the declarations.
    void attach(ParamBuilderContext& context) {
        context.inputCapture = &gainedView;
        context.mpxCapture = &rawView;
        context.tiltCapture = &rawView;
    }
    // The meters, after the declared parameters.
    void addMeters(ParamTree& tree) {
        for (int id : {kDisplayOneId, kDisplayTwoId, kDisplayDbsId})
            if (tree.getParam(id)) std::abort();
        one = tree.add(std::make_unique<PDisplayOne>(tree.application(), kDisplayOneId, 60.0f, -1));
        two = tree.add(std::make_unique<PDisplayTwo>(tree.application(), kDisplayTwoId, 60.0f,
                                                     1.0f / (60.0f * 2.3025851f), 5));
        tree.add(std::make_unique<PDisplayDbs>(tree.application(), kDisplayDbsId, 60.0f, 0.0f));
    }
};

}  // namespace fuzz
