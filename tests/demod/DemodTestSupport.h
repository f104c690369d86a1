// SPDX-License-Identifier: GPL-3.0-or-later
// A demodulator at 192 kHz with its transforms set up and its log captured.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/InstanceConfig.h"
#include "demod/MPXD.h"
#include "demod/MPXDStages.h"
#include "demod/RealFft.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MpxGenerator.h"

namespace demodtest {

using testsupport::LogCapture;
using LogLine = testsupport::RecordedLine;

class DemodTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(realfft::setUpTransforms().empty());
        config = std::make_unique<TessarelInstanceConfig>();
        log = std::make_unique<LogCapture>(*config);
        demod = std::make_unique<MPXD>(config.get());
    }
    void TearDown() override {
        demod.reset();
        log.reset();
        config.reset();
    }
    void start(uint32_t rate = 192000) {
        demod->setSampleRate(rate);
        demod->resetDemodulator();
    }
    void push(const std::vector<float>& samples) {
        ASSERT_EQ(demod->inputBuffer.writeSamples(samples.data(), uint32_t(samples.size())), samples.size());
    }
    // Errors and warnings so far (the info line of the reset left out).
    std::vector<LogLine> problems() {
        std::vector<LogLine> out;
        for (auto& line : log->flush())
            if (line.level >= TessarelLogger::LevelWarning) out.push_back(line);
        return out;
    }

    std::unique_ptr<TessarelInstanceConfig> config;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<MPXD> demod;
};

// Everything a run through inputBuffer and demodulateBlock gave.
struct DemodRun {
    std::vector<MpxFrame> frames;
    std::vector<MpxFrame> expected;
    std::vector<bool> flags;
    std::vector<float> levels;
};

// Pushes windows of the generator's composite through the demodulator
// (first 4096 samples, then 3072 a cycle) and collects every frame.
inline DemodRun demodulate(MPXD& d, testsupport::MpxGenerator& gen, int cycles) {
    DemodRun run;
    std::vector<MpxFrame> out(MPXD::kHop);
    std::vector<float> composite(MPXD::kWindow);
    std::vector<MpxFrame> expected(MPXD::kWindow);
    for (int c = 0; c < cycles; ++c) {
        const uint32_t count = c == 0 ? MPXD::kWindow : MPXD::kHop;
        gen.generate(count, composite.data(), expected.data());
        d.inputBuffer.writeSamples(composite.data(), count);
        run.expected.insert(run.expected.end(), expected.begin(), expected.begin() + count);
        const uint32_t n = d.demodulateBlock(out.data(), MPXD::kHop);
        run.frames.insert(run.frames.end(), out.begin(), out.begin() + n);
        run.flags.push_back(d.rdsQuadratureFlag);
        run.levels.push_back(d.pilotLevel());
    }
    run.expected.resize(run.frames.size());
    return run;
}

inline double decibels(double signal, double error) { return 10.0 * std::log10(signal / error); }

}  // namespace demodtest
