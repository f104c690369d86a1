// SPDX-License-Identifier: GPL-3.0-or-later
// The level meters: a one-bar meter, a two-bar meter and a dB scale. The
// parameter set declares none of them; whoever declares one writes each
// client's values and raises that client's change byte. The getters guard
// the values against NaN and absurd magnitudes and convert them to fractions
// of the meter's dB span.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "params/Param.h"

namespace meters {

enum Group : int { Median = 0, Main = 1, Extra = 2, Overlay = 3, Gate = 4, kGroups = 5 };

// A value is good strictly inside this magnitude.
inline constexpr float kBadMagnitude = 4e11f;
inline constexpr float kLowestGood = -3.9e11f;
inline constexpr float kLogFloor = 1e-11f;
// The fault-code texts hold at most this many characters; LastError's message at most kMessageLimit.
inline constexpr std::size_t kFaultTextLimit = 191;
inline constexpr std::size_t kMessageLimit = 254;
inline constexpr const char* kBadValueMessage =
    "GUI: Saw NAN.\n\nThis is not a serious problem but it should not happen.\n\n";

// The fault codes collected so far by the one-bar (bars 1) or two-bar (2) getters.
std::string faultCodes(int bars);

}  // namespace meters

class PDisplayOne : public Param {
public:
    PDisplayOne(Application* owner, int32_t id, float range, int32_t color);

    std::atomic<float> range;  // dB span; its sign sets the alignment, 0 = no conversion
    std::atomic<int32_t> color;  // -1: the colour word follows the extra value

    // Outputs in the order main, extra, overlay, gate, median.
    void getDisplayOneValues(int client, float& main, float& extra, float& overlay, float& gate,
                             float& median);
    // Writes the client's five values (by meters::Group) and raises its change byte.
    void setLevels(int client, const float (&values)[meters::kGroups]);

    std::atomic<float> levels[meters::kGroups][kParamClients] = {};
};

class PDisplayTwo : public Param {
public:
    PDisplayTwo(Application* owner, int32_t id, float range, float dbScale, int32_t color);

    std::atomic<float> range;
    std::atomic<float> dbScale;  // s of 1 + 20 s ln(v)
    std::atomic<int32_t> color;
    std::atomic<int32_t> heldColor{0};
    std::atomic<uint8_t> altColorOn{0};
    std::atomic<int32_t> altColor{0};
    std::atomic<float> holdCount[2] = {};  // remaining hold per bar, in records
    std::atomic<uint8_t> overlayTwoLinear{0};

    // Outputs: main 1, main 2, extra 1, extra 2, overlay 1, overlay 2, gate 1,
    // gate 2, median 1, median 2.
    void getDisplayTwoValues(int client, float (&values)[10]);
    // The bar's colour; every call uses up one step of its hold.
    int32_t getHeldValue(int bar);
    // Writes the client's value pairs (by meters::Group) and raises its change byte.
    void setLevels(int client, const float (&values)[meters::kGroups][2]);

    std::atomic<float> levels[meters::kGroups][kParamClients][2] = {};
};

// A dB scale: only its enabled and active state travel.
class PDisplayDbs : public Param {
public:
    PDisplayDbs(Application* owner, int32_t id, float range, float top);

    std::atomic<float> range;
    std::atomic<float> top;
};
