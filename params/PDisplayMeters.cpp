// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PDisplayMeters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/LastError.h"
#include "platform/Mutex.h"

namespace meters {
namespace {

// The codes of the bad values seen, per meter kind; never emptied.
struct FaultText {
    Mutex mutex;
    char text[kFaultTextLimit + 1] GUARDED_BY(mutex) = {};
};

// One record per meter kind, shared by all meters of that kind; any bars value other than 1 gets
// the two-bar record.
FaultText& faultText(int bars) {
    static FaultText one;
    static FaultText two;
    return bars == 1 ? one : two;
}

// Appends "<code><id> " (cut at the limit) and puts the message with every
// code so far into LastError.
void reportBadValue(int bars, const char* code, int32_t id) {
    FaultText& fault = faultText(bars);
    char message[kMessageLimit + 1];
    {
        // The message is built into a local buffer under this lock, and the lock is released
        // before LastError is called.
        MutexLock lock(fault.mutex);
        const std::size_t used = std::strlen(fault.text);
        // A bad main value of one-bar meter 12 appends "1m12 ". Repeats are appended again, and
        // once the text is full the remaining size is 1, so only the terminator is written and
        // further codes are dropped.
        std::snprintf(fault.text + used, sizeof fault.text - used, "%s%d ", code, int(id));
        std::snprintf(message, sizeof message, "%s%s", kBadValueMessage, fault.text);
    }
    LastError::setText(message, LastError::InvalidNumber);
}

// NaN fails both comparisons, so it counts as bad, as do the infinities and the limit itself.
bool good(float value) { return value > -kBadMagnitude && value < kBadMagnitude; }

// The guard's order of the groups.
constexpr Group kCheckOrder[] = {Main, Extra, Overlay, Gate, Median};
// The columns follow the Group values (median, main, extra, overlay, gate), not kCheckOrder;
// reordering the enum means reordering these codes.
constexpr const char* kCodes[2][kGroups] = {{"1m", "1a", "1g", "1bl", "1bg"}, {"2m", "2a", "2g", "2bl", "2bg"}};

// Dividing by 2.3025851 (ln 10) makes this 1 + 20 log10(v) / r: with r = 60, v = 1 gives 1 and v =
// 0.001 gives 0. The floor keeps the logarithm finite for v = 0.
float decibelOne(float v, float r) { return 1.0f + 20.0f * std::log(std::max(v, kLogFloor)) / 2.3025851f / r; }
// Here s takes in both the span and ln 10: s = 0.00724 matches a span of 60 in decibelOne.
float decibelTwo(float v, float s) { return 1.0f + 20.0f * s * std::log(std::max(v, kLogFloor)); }

}  // namespace

std::string faultCodes(int bars) {
    FaultText& fault = faultText(bars);
    MutexLock lock(fault.mutex);
    return fault.text;
}

}  // namespace meters

using namespace meters;

PDisplayOne::PDisplayOne(Application* ownerApp, int32_t paramId, float meterRange, int32_t meterColor)
    : Param(ownerApp, paramId, TypeDisplayOne), range(meterRange), color(meterColor) {
    stored.store(0);
    loadable.store(0);
}

void PDisplayOne::setLevels(int client, const float (&values)[kGroups]) {
    if (client < 0 || client >= kParamClients) return;
    // The values go in before the change byte, so a reader that sees the byte set finds them. Each
    // value is atomic only by itself; a getter running meanwhile can mix old and new groups.
    for (int g = 0; g < kGroups; ++g) levels[g][client].store(values[g]);
    valueChanged[client].store(1);
}

void PDisplayOne::getDisplayOneValues(int client, float& main, float& extra, float& overlay, float& gate,
                                      float& median) {
    // Unlike setLevels, which ignores a client out of range, the getter reads the nearest valid
    // one, so the outputs are filled in any case.
    const int c = std::clamp(client, 0, kParamClients - 1);
    float value[kGroups];
    for (int g = 0; g < kGroups; ++g) value[g] = levels[g][c].load();
    for (Group g : kCheckOrder) {
        if (good(value[g])) {
            value[g] = std::max(value[g], kLowestGood);
        } else {
            reportBadValue(1, kCodes[0][g], id);
            value[g] = 0.0f;
        }
    }
    // Only the size of the span matters for the conversion; a negative range converts like the
    // positive one.
    const float r = std::fabs(range.load());
    if (r != 0.0f) {
        for (Group g : kCheckOrder) {
            if (!(value[g] >= 0.0f)) continue;  // a negative value marks no value
            value[g] = decibelOne(value[g], r);
            // Main and extra stop at the bottom of the meter, the other groups may fall below it:
            // with r = 60, a value of 0.0001 becomes 1 - 80/60 = -0.33, which is set to 0 for main
            // but kept for overlay.
            if ((g == Main || g == Extra) && value[g] < 0.0f) value[g] = 0.0f;
        }
    }
    main = value[Main];
    extra = value[Extra];
    overlay = value[Overlay];
    gate = value[Gate];
    median = value[Median];
}

PDisplayTwo::PDisplayTwo(Application* ownerApp, int32_t paramId, float meterRange, float scale, int32_t meterColor)
    : Param(ownerApp, paramId, TypeDisplayTwo), range(meterRange), dbScale(scale), color(meterColor) {
    stored.store(0);
    loadable.store(0);
}

void PDisplayTwo::setLevels(int client, const float (&values)[kGroups][2]) {
    if (client < 0 || client >= kParamClients) return;
    for (int g = 0; g < kGroups; ++g)
        for (int bar = 0; bar < 2; ++bar) levels[g][client][bar].store(values[g][bar]);
    valueChanged[client].store(1);
}

void PDisplayTwo::getDisplayTwoValues(int client, float (&values)[10]) {
    const int c = std::clamp(client, 0, kParamClients - 1);
    float pair[kGroups][2];
    for (int g = 0; g < kGroups; ++g)
        for (int bar = 0; bar < 2; ++bar) pair[g][bar] = levels[g][c][bar].load();
    for (Group g : kCheckOrder) {
        // The two bars are judged as a pair: one bad value sets both to 0 and reports a single
        // code.
        if (good(pair[g][0]) && good(pair[g][1])) {
            pair[g][0] = std::max(pair[g][0], kLowestGood);
        } else {
            reportBadValue(2, kCodes[1][g], id);
            pair[g][0] = pair[g][1] = 0.0f;
        }
    }
    // The range only switches the conversion on or off here; the scaling comes from dbScale.
    if (range.load() != 0.0f) {  // a NaN range converts
        const float s = dbScale.load();
        for (int bar = 0; bar < 2; ++bar) {
            // Gate is not in this list, so its guarded values go out unconverted; median is
            // converted but not held at 0.
            for (Group g : {Main, Extra, Median}) {
                float& v = pair[g][bar];
                if (!(v >= 0.0f)) continue;
                v = decibelTwo(v, s);
                if (g != Median && v < 0.0f) v = 0.0f;
            }
            float& overlay = pair[Overlay][bar];
            // The overlay is converted mirrored, measured from the top: 0 stays 0, and 0.5 with s
            // = 0.00724 becomes about 0.1. The second bar's overlay stays linear while
            // overlayTwoLinear is set.
            if (overlay >= 0.0f && !(bar == 1 && overlayTwoLinear.load()))
                overlay = 1.0f - decibelTwo(1.0f - overlay, s);
        }
    }
    int i = 0;
    for (Group g : kCheckOrder)
        for (int bar = 0; bar < 2; ++bar) values[i++] = pair[g][bar];
}

int32_t PDisplayTwo::getHeldValue(int bar) {
    std::atomic<float>& count = holdCount[bar == 0 ? 0 : 1];
    // Just under one step per call, whatever the count.
    const float before = count.load();
    // The step being slightly under one leaves a tiny positive rest, so a count of 1 shows the
    // held colour on two calls: the first sees 1, the second about 0.00000012, the third a
    // negative count.
    count.store(before - 0.99999988f);
    if (before > 0.0f) return heldColor.load();
    return altColorOn.load() ? altColor.load() : color.load();
}

PDisplayDbs::PDisplayDbs(Application* ownerApp, int32_t paramId, float scaleRange, float scaleTop)
    : Param(ownerApp, paramId, TypeDisplayDbs), range(scaleRange), top(scaleTop) {
    stored.store(0);
    loadable.store(0);
}
