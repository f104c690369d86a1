// SPDX-License-Identifier: GPL-3.0-or-later
// The display records over arbitrary entries and signals: the declared scopes
// and MPX spectrum and three meters over real rings fed by their taps, with sizes,
// clients, zoom steps, rates and samples (NaN and infinities included) taken
// from the input. Every record must be as long as its length word says.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/fuzz/DisplayFixture.h"

namespace {

struct Fixture {
    fuzz::DisplayFixture displays;
    ParamTree tree{nullptr};
    std::vector<uint16_t> words = std::vector<uint16_t>(40000);

    Fixture() {
        ParamBuilderContext context;
        displays.attach(context);
        buildParameters(tree, context);
        displays.addMeters(tree);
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
    static constexpr int kIds[] = {10252, 10251, 10389, 10390, fuzz::DisplayFixture::kDisplayOneId,
                                   fuzz::DisplayFixture::kDisplayTwoId, fuzz::DisplayFixture::kDisplayDbsId};
    fuzz::DisplayFixture& d = f.displays;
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
                d.feed(block.data(), count);
                break;
            }
            case 1:
                d.sync(op[1] % 31);
                break;
            case 2:
                for (auto* ring : {d.gained.get(), d.raw.get()}) ring->ringRate = kRates[op[1] % 6];
                break;
            case 3: {  // meter values of one client
                const int client = op[1] % 31;
                const float v = floatAt(op + 4), w = floatAt(op + 8);
                const float one[5] = {v, w, v, -w, 0.5f};
                const float two[5][2] = {{v, w}, {w, v}, {v, 0.5f}, {w, w}, {0.25f, v}};
                d.one->setLevels(client, one);
                d.two->setLevels(client, two);
                d.two->holdCount[op[2] & 1].store(floatAt(op + 12));
                d.one->range.store(op[3] & 1 ? w : 60.0f);
                break;
            }
            default: {  // an entry
                Param& display = *f.tree.getParam(kIds[op[1] % 7]);
                int32_t ints[6] = {display.id, op[2] % 3, intAt(op + 4) % 5000, intAt(op + 8) % 3000, op[3] & 1,
                                   32768 + int8_t(op[12]) % 16};
                web::UpdateEntry entry{ints, op[3] & 2 ? 6 : 5, (op[3] & 1) != 0, op[13] % 31};
                web::RecordOutput out{f.words.data(), 0};
                d.displays->writeDisplayRecord(display, entry, out, (op[3] & 4) != 0);
                if (out.position != 0 && out.position != std::size_t(f.words[1]) + 3) std::abort();
                if (out.position > 16395) std::abort();
                break;
            }
        }
    }
    return 0;
}
