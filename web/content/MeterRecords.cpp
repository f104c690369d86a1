// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/MeterRecords.h"

#include <cmath>

#include "params/PDisplayMeters.h"
#include "web/content/DisplayMath.h"

namespace web {

// Each take clears what it reads, so a second call for the same client reports only changes made
// in between. The record writers therefore call it once, ahead of their test of forced.
bool takeClientChange(Param& param, int client) {
    // All three are cleared whatever the first says.
    const bool value = param.takeChanged(client);
    const bool state = param.takeStateChanged(client);
    const bool active = param.takeActiveChanged(client);
    return value || state || active;
}

bool isClientVisible(const Param& param) { return param.active.load() != 0; }

// The marker 65535 lies clear of the levels 0 to 16384. A fraction of 0.5 gives 8192.5 and the
// word 8192; 1.0 gives 16384.5 and is capped.
uint16_t meterValueWord(float fraction) noexcept {
    if (fraction < 0.0f) return 0xFFFF;
    // NaN fails every ordered comparison, so neither the test above nor the cap below would catch
    // it before the conversion.
    if (std::isnan(fraction)) return 0;
    const float scaled = fraction * 16384.0f + 0.5f;
    if (scaled >= 16384.0f) return 16384;
    return integerWord(scaled);
}

// The sign is dropped here and travels in meterAlignWord: a range of -60 gives 60 with alignment
// 0, +60 gives 60 with alignment 1.
uint16_t meterSpanWord(float range) noexcept { return integerWord(std::fabs(range) + 0.5f); }

uint16_t meterAlignWord(float range) noexcept { return range > 0.0f ? 1 : 0; }

void writeDisplayOneRecord(PDisplayOne& meter, const UpdateEntry& entry, RecordOutput& out) {
    const int client = entry.clientIndex;
    // The take stands left of the &&, so a forced entry clears the client's flags too and the same
    // change is not sent again by the next update.
    if (!takeClientChange(meter, client) && !entry.forced) return;
    float main = 0, extra = 0, overlay = 0, gate = 0, median = 0;
    meter.getDisplayOneValues(client, main, extra, overlay, gate, median);
    const float range = meter.range.load();
    // 11 is the number of words put below and has to change with them.
    out.open(kKindDisplayOne, 11, entry.id(), entry.view());
    out.put(uint16_t(entry.width()));
    out.put(uint16_t(entry.height()));
    out.put(meter.isEnabled() ? 1 : 0);
    out.put(meterSpanWord(range));
    out.put(meterAlignWord(range));
    out.put(meterValueWord(main));
    out.put(meterValueWord(extra));
    out.put(meterValueWord(overlay));
    out.put(meterValueWord(median));
    const int32_t color = meter.color.load();
    uint16_t scheme = uint16_t(color);
    if (color == -1) {
        scheme = 0xFFFF;
        // An extra of exactly -3 selects scheme 3, although its own word above is already 65535; a
        // value that matches no k leaves 65535.
        for (int k = 0; k <= 5; ++k)
            if (extra == -float(k)) scheme = uint16_t(k);
    }
    out.put(scheme);
    out.put(0);  // no error text follows
}

void writeDisplayTwoRecord(PDisplayTwo& meter, const UpdateEntry& entry, RecordOutput& out) {
    const int client = entry.clientIndex;
    if (!takeClientChange(meter, client) && !entry.forced) return;
    const bool visible = isClientVisible(meter);
    float v[10];
    meter.getDisplayTwoValues(client, v);
    const float range = meter.range.load();
    // The gate pair only when its sum is the larger (a NaN sum keeps the overlay).
    const bool gate = v[6] + v[7] > v[4] + v[5];
    out.open(kKindDisplayTwo, 17, entry.id(), entry.view());
    out.put(uint16_t(entry.width()));
    out.put(uint16_t(entry.height()));
    out.put(meter.isEnabled() ? 1 : 0);
    out.put(visible ? 1 : 0);
    out.put(meterSpanWord(range));
    out.put(meterAlignWord(range));
    for (int i : {0, 1, 2, 3}) out.put(meterValueWord(v[i]));
    // Both words come from one pair, never mixed: with v[4] + v[5] = 0.5 and v[6] + v[7] = 0.7 the
    // gate pair goes out, and the word after v[9] says which pair it was.
    out.put(meterValueWord(gate ? v[6] : v[4]));
    out.put(meterValueWord(gate ? v[7] : v[5]));
    out.put(meterValueWord(v[8]));
    out.put(meterValueWord(v[9]));
    out.put(gate ? 1 : 0);
    out.put(meter.getHeldValue(0) == 16 ? 1 : 0);
    out.put(meter.getHeldValue(1) == 16 ? 1 : 0);
}

void writeDisplayDbsRecord(PDisplayDbs& scale, const UpdateEntry& entry, RecordOutput& out) {
    // Unlike takeClientChange, this leaves the client's value and active bytes as they are.
    const bool changed = scale.takeStateChanged(entry.clientIndex);
    if (!changed && !entry.forced) return;
    out.open(kKindDisplayDbs, 2, entry.id(), entry.view());
    out.put(scale.isEnabled() ? 1 : 0);
    out.put(isClientVisible(scale) ? 1 : 0);
}

}  // namespace web
