// SPDX-License-Identifier: GPL-3.0-or-later
// The display records over arbitrary entries and signals: scopes, the MPX
// spectrum and two meters over real rings fed by their taps, with sizes,
// clients, zoom steps, rates and samples (NaN and infinities included) taken
// from the input. Every record must be as long as its length word says.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "demod/RealFft.h"
#include "params/PDisplayMeters.h"
#include "params/PWave.h"
#include "web/content/DisplayRecords.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamplesView.h"

namespace {

struct Fixture {
    std::shared_ptr<OldSamples> gained = std::make_shared<OldSamples>(true);
    std::shared_ptr<OldSamples> raw = std::make_shared<OldSamples>(false);
    InterfaceSampleHook gainedTap{gained};
    InterfaceSampleHook rawTap{raw};
    OldSamplesView gainedView{gained};
    OldSamplesView rawView{raw};
    PWave fast{nullptr, 10252, &gainedView, 0.025f, nullptr, true};
    PMpx mpx{nullptr, 10251, &rawView};
    PWave tilt{nullptr, 10389, &rawView, 0.2f, nullptr, true};
    PWave detilted{nullptr, 10390, &gainedView, 0.2f, &tilt, true, 1};
    PDisplayOne one{nullptr, 10600, 60.0f, -1};
    PDisplayTwo two{nullptr, 10601, 60.0f, 1.0f / (60.0f * 2.3025851f), 5};
    PDisplayDbs dbs{nullptr, 10602, 60.0f, 0.0f};
    std::unique_ptr<web::DisplayState> displays = web::DisplayState::create(nullptr);
    std::vector<uint16_t> words = std::vector<uint16_t>(40000);

    Fixture() {
        realfft::setUpTransforms();
        tilt.setDelayedView(true);
        detilted.setDelayedView(true);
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
};

float floatAt(const uint8_t* p) {
    float value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
int32_t intAt(const uint8_t* p) {
    int32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Fixture f;
    Param* const displays[] = {&f.fast, &f.mpx, &f.tilt, &f.detilted, &f.one, &f.two, &f.dbs};
    static constexpr float kRates[] = {192000.0f, 0.0f, 1.0f, 48000.0f, 844800.0f, 900000.0f};
    std::vector<float> block;
    for (std::size_t at = 0; at + 16 <= size; at += 16) {
        const uint8_t* op = data + at;
        switch (op[0] % 6) {
            case 0: {  // a block of samples: a value repeated, or bytes as floats
                const int count = 1 + op[1] * 16;
                block.assign(size_t(count), floatAt(op + 4));
                if (op[2] & 1)
                    for (int i = 0; i < count; ++i) block[size_t(i)] = std::sin(0.01f * float(i)) * floatAt(op + 8);
                f.feed(block.data(), count);
                break;
            }
            case 1:
                f.gained->syncCaptureReader(op[1] % 31);
                f.raw->syncCaptureReader(op[1] % 31);
                break;
            case 2:
                for (auto* ring : {f.gained.get(), f.raw.get()}) ring->ringRate = kRates[op[1] % 6];
                break;
            case 3: {  // meter values of one client
                const int client = op[1] % 31;
                const float v = floatAt(op + 4), w = floatAt(op + 8);
                const float one[5] = {v, w, v, -w, 0.5f};
                const float two[5][2] = {{v, w}, {w, v}, {v, 0.5f}, {w, w}, {0.25f, v}};
                f.one.setLevels(client, one);
                f.two.setLevels(client, two);
                f.two.holdCount[op[2] & 1].store(floatAt(op + 12));
                f.one.range.store(op[3] & 1 ? w : 60.0f);
                break;
            }
            default: {  // an entry
                Param& display = *displays[op[1] % 7];
                int32_t ints[6] = {display.id, op[2] % 3, intAt(op + 4) % 5000, intAt(op + 8) % 3000, op[3] & 1,
                                   32768 + int8_t(op[12]) % 16};
                web::UpdateEntry entry{ints, op[3] & 2 ? 6 : 5, (op[3] & 1) != 0, op[13] % 31};
                web::RecordOutput out{f.words.data(), 0};
                f.displays->writeDisplayRecord(display, entry, out, (op[3] & 4) != 0);
                if (out.position != 0 && out.position != std::size_t(f.words[1]) + 3) std::abort();
                if (out.position > 16395) std::abort();
                break;
            }
        }
    }
    return 0;
}
