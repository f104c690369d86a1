// SPDX-License-Identifier: GPL-3.0-or-later
// The sound-card callback on one 4096-frame buffer with tilt correction on:
// rate measurement, raw tap check, tilt filter and the pushes into the
// demodulator's input ring. Budget: 100 us per call (the buffer lasts 21.3 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "soundcard/SoundcardAudioSource.h"
#include "tests/support/MpxGenerator.h"
#include "tests/support/PipelineFakes.h"

namespace {

class NullSink final : public BlockSink {
public:
    uint32_t sendBlock(const uint8_t*, const BlockHeaderValues& header) override {
        return 13 + header.payloadLength;
    }
};

void BM_SoundcardCallback(benchmark::State& state) {
    constexpr unsigned long kFrames = 4096;
    constexpr int64_t kBufferNs = int64_t(kFrames * 1e9 / 192000.0);
    TessarelInstanceConfig config;
    config.streamSettings.tiltEnabled = true;
    config.streamSettings.tiltRc = 0.5f;
    NullSink sink;
    PortaudioWrapper wrapper;  // never started: the callback makes no requests
    platform::FakeMonotonicClock clock(1'000'000'000);
    auto demodulator = std::make_unique<testsupport::FakeMpxd>(&config);
    Demodulator& ring = *demodulator;
    auto source = std::make_unique<SoundcardAudioSource>(&sink, 0, &config, wrapper, std::move(demodulator), nullptr,
                                                         clock);
    // One second of composite, played round.
    testsupport::MpxGenerator generator;
    const std::vector<float> input = generator.composite(kFrames * 47);
    PaStreamCallbackTimeInfo time{};
    size_t next = 0;
    for (auto _ : state) {
        source->audioCallback(input.data() + next, nullptr, kFrames, &time, 0);
        state.PauseTiming();
        next = (next + kFrames) % input.size();
        clock.advance(kBufferNs);
        // Measured against a ring with room, as in real time.
        while (ring.inputBuffer().fill() > Demodulator::InputRing::kCapacity / 2) std::this_thread::yield();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames));
}

BENCHMARK(BM_SoundcardCallback)->Unit(benchmark::kMicrosecond);

}  // namespace
