// SPDX-License-Identifier: GPL-3.0-or-later
// Reference values of the quantizer tables, worked out independently of the
// generator. Doubles are written in their shortest round-trip form, floats
// exactly or in their shortest form; bit patterns where the last bit matters.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quantizer_check {

struct TierRow {
    int tier;
    int32_t bits;
    int32_t levelCount;
    int32_t linearCount;
    int32_t geometricCount;
    double growthRatio;
    uint64_t growthRatioBits;
};

inline constexpr TierRow kTiers[] = {
    {0, 5, 32, 3, 29, 1.42, 0x3FF6B851EB851EB8},
    {1, 6, 64, 6, 58, 1.175, 0x3FF2CCCCCCCCCCCD},
    {2, 7, 128, 13, 115, 1.0775, 0x3FF13D70A3D70A3D},
    {3, 8, 256, 29, 227, 1.03475, 0x3FF08E5604189375},
    {4, 9, 512, 65, 447, 1.0156, 0x3FF03FE5C91D14E4},
    {5, 10, 1024, 144, 880, 1.00698, 0x3FF01C970F7B9E06},
    {6, 11, 2048, 325, 1723, 1.003085, 0x3FF00CA2DB61BB06},
    {7, 12, 4096, 748, 3348, 1.00133725, 0x3FF0057A355043E5},
};
inline constexpr int kSetLevels = 8160;
inline constexpr int kGeometricLevels = 6827;

struct DoubleLevel {
    int tier;
    int index;
    double value;
    std::optional<uint64_t> bits = std::nullopt;
};

inline constexpr DoubleLevel kDoubleLevels[] = {
    // Tier 0 in full.
    {0, 0, 0.0, 0x0000000000000000},
    {0, 1, 1.0},
    {0, 2, 2.0},
    {0, 3, 3.0},
    {0, 4, 4.26},
    {0, 5, 6.049199999999999, 0x401832617C1BDA50},
    {0, 6, 8.589863999999999},
    {0, 7, 12.197606879999997},
    {0, 8, 17.320601769599996},
    {0, 9, 24.595254512831993},
    {0, 10, 34.92526140822143},
    {0, 11, 49.59387119967443},
    {0, 12, 70.42329710353769},
    {0, 13, 100.00108188702352},
    {0, 14, 142.0015362795734},
    {0, 15, 201.6421815169942},
    {0, 16, 286.3318977541318},
    {0, 17, 406.5912948108671},
    {0, 18, 577.3596386314313},
    {0, 19, 819.8506868566324},
    {0, 20, 1164.1879753364178},
    {0, 21, 1653.1469249777133},
    {0, 22, 2347.468633468353},
    {0, 23, 3333.405459525061},
    {0, 24, 4733.435752525586},
    {0, 25, 6721.478768586332},
    {0, 26, 9544.499851392591},
    {0, 27, 13553.18978897748},
    {0, 28, 19245.52950034802},
    {0, 29, 27328.651890494188},
    {0, 30, 38806.68568450175},
    {0, 31, 55105.49367199248, 0x40EAE82FCC2934D5},

    // Tier 1: 6 x r is an exact halfway case that ties to even.
    {1, 0, 0.0},
    {1, 5, 5.0},
    {1, 6, 6.0},
    {1, 7, 7.050000000000001, 0x401C333333333334},
    {1, 8, 8.283750000000001},
    {1, 32, 397.31575083633504},
    {1, 62, 50150.09735231879},
    {1, 63, 58926.36438897459, 0x40ECC5CBA913111C},

    {2, 12, 12.0},
    {2, 13, 13.0},
    {2, 14, 14.007499999999999},
    {2, 15, 15.093081249999997},
    {2, 64, 585.092556084166},
    {2, 126, 59854.369508563126},
    {2, 127, 64493.08314547676, 0x40EF7DA2A920B3F0},

    {3, 28, 28.0},
    {3, 29, 29.0},
    {3, 30, 30.00775},
    {3, 31, 31.050519312500004},
    {3, 128, 853.3084967494987},
    {3, 140, 1285.6752719589233, 0x409416B37A7E0DED},
    {3, 254, 63149.64148055919},
    {3, 255, 65344.091522008624, 0x40EFE802EDBF903D},

    {4, 64, 64.0},
    {4, 65, 65.0},
    {4, 66, 66.01400000000001},
    {4, 67, 67.04381840000002},
    {4, 256, 1250.1080942248357},
    {4, 400, 11614.89382661531},
    {4, 510, 63754.57960792469},
    {4, 511, 64749.151049808315, 0x40EF9DA4D5666859},

    {5, 143, 143.0},
    {5, 144, 144.0},
    {5, 145, 145.00512},
    {5, 146, 146.0172557376},
    {5, 512, 1862.2305038525142},
    {5, 1000, 55488.85651586919},
    {5, 1022, 64664.26778164169},
    {5, 1023, 65115.62437075755, 0x40EFCB73FAD86208},

    {6, 324, 324.0},
    {6, 325, 325.0},
    {6, 326, 326.002625},
    {6, 327, 327.008343098125},
    {6, 1024, 2798.729204017797},
    {6, 1164, 4307.6849261520665, 0x40B0D3AF5751FF4D},
    {6, 2000, 56570.66601625245},
    {6, 2046, 65181.92037256889},
    {6, 2047, 65383.00659691827, 0x40EFECE0360ABD87},

    // Tier 7: the running value must be a double rounded at every step.
    {7, 0, 0.0},
    {7, 747, 747.0},
    {7, 748, 748.0},
    {7, 749, 749.000263},
    {7, 750, 750.0018636016968, 0x40877003D11062B9},
    {7, 1024, 1081.6440389795164},
    {7, 2048, 4249.967686697621},
    {7, 2103, 4574.104752389917, 0x40B1DE1AD10D78DF},
    {7, 3500, 29585.99997268081},
    {7, 4000, 57712.83626153672},
    {7, 4094, 65437.60819228904},
    {7, 4095, 65525.114633844176, 0x40EFFEA3AB149878},
};

struct FloatLevel {
    int tier;
    int index;
    float value;
    std::optional<uint32_t> bits = std::nullopt;
};

inline constexpr FloatLevel kFloatLevels[] = {
    // Tier 0 in full.
    {0, 0, 0.0f, 0x00000000},
    {0, 1, 1.0f},
    {0, 2, 2.0f},
    {0, 3, 3.0f},
    {0, 4, 4.2600002288818359375f, 0x408851EC},
    {0, 5, 6.0492000579833984375f},
    {0, 6, 8.58986377716064453125f},
    {0, 7, 12.1976070404052734375f},
    {0, 8, 17.320602f},
    {0, 9, 24.595255f},
    {0, 10, 34.925262f},
    {0, 11, 49.593872f},
    {0, 12, 70.423294f},
    {0, 13, 100.00108f},
    {0, 14, 142.00154f},
    {0, 15, 201.64218f},
    {0, 16, 286.3319f},
    {0, 17, 406.5913f},
    {0, 18, 577.3596f},
    {0, 19, 819.8507f},
    {0, 20, 1164.188f},
    {0, 21, 1653.147f},
    {0, 22, 2347.4688f},
    {0, 23, 3333.4055f},
    {0, 24, 4733.4355f},
    {0, 25, 6721.479f},
    {0, 26, 9544.5f},
    {0, 27, 13553.189f},
    {0, 28, 19245.53f},
    {0, 29, 27328.652f},
    {0, 30, 38806.6875f},
    {0, 31, 55105.4921875f, 0x4757417E},

    {1, 5, 5.0f},
    {1, 6, 6.0f},
    {1, 7, 7.05000019073486328125f, 0x40E1999A},
    {1, 8, 8.28374958038330078125f},
    {1, 32, 397.31577f},
    {1, 62, 50150.098f},
    {1, 63, 58926.36328125f, 0x47662E5D},

    {2, 12, 12.0f},
    {2, 13, 13.0f},
    {2, 14, 14.00749969482421875f, 0x41601EB8},
    {2, 15, 15.09308147430419921875f},
    {2, 64, 585.0925f},
    {2, 126, 59854.37f},
    {2, 127, 64493.08203125f, 0x477BED15},

    {3, 28, 28.0f},
    {3, 29, 29.0f},
    {3, 30, 30.0077495574951171875f, 0x41F00FDF},
    {3, 31, 31.0505199432373046875f},
    {3, 128, 853.3084716796875f},
    {3, 254, 63149.64f},
    {3, 255, 65344.08984375f, 0x477F4017},

    {4, 64, 64.0f},
    {4, 65, 65.0f},
    {4, 66, 66.01399993896484375f, 0x4284072B},
    {4, 67, 67.04381561279296875f},
    {4, 105, 120.73162841796875f},
    {4, 256, 1250.1082f},
    {4, 510, 63754.58f},
    {4, 511, 64749.15234375f, 0x477CED27},

    {5, 143, 143.0f},
    {5, 144, 144.0f},
    {5, 145, 145.005126953125f, 0x43110150},
    {5, 146, 146.0172576904296875f},
    {5, 512, 1862.2305f},
    {5, 1022, 64664.27f},
    {5, 1023, 65115.625f, 0x477E5BA0},

    // Tier 6: levels[590] lies nearest a float rounding midpoint; 50711 is
    // exactly halfway between levels[1964] and levels[1965].
    {6, 324, 324.0f},
    {6, 325, 325.0f},
    {6, 326, 326.00262451171875f, 0x43A30056},
    {6, 327, 327.008331298828125f},
    {6, 590, 735.16259765625f},
    {6, 1024, 2798.7292f},
    {6, 1964, 50632.8984375f},
    {6, 1965, 50789.1015625f},
    {6, 2046, 65181.92f},
    {6, 2047, 65383.0078125f, 0x477F6702},

    {7, 747, 747.0f},
    {7, 748, 748.0f},
    {7, 749, 749.000244140625f, 0x443B4004},
    {7, 750, 750.00189208984375f},
    {7, 2047, 4244.2919921875f},
    {7, 2048, 4249.968f},
    {7, 3500, 29586.0f},
    {7, 4094, 65437.61f},
    {7, 4095, 65525.11328125f, 0x477FF51D},
};

// Steps between neighbouring double levels: the narrowest geometric ones
// and the widest of all.
struct DoubleStep {
    int tier;
    int index;  // levels[index] - levels[index - 1]
    double step;
};

inline constexpr DoubleStep kDoubleSteps[] = {
    {6, 326, 1.0026250000000232},
    {7, 749, 1.000263000000018},
    {7, 4095, 87.50644155513874},
};

inline constexpr uint32_t kMinStepFactorFloatBits = 0x47C35000;

enum class Types { Both, DoubleOnly, FloatOnly };

// quantize(q) == index, and reconstruct(index) == value where given.
struct Lookup {
    Types types;
    int tier;
    int32_t q;
    int32_t index;
    std::optional<double> value = std::nullopt;
};

inline constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
inline constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

inline constexpr Lookup kLookups[] = {
    {Types::Both, 0, 0, 0, 0.0},
    {Types::Both, 0, 1, 1, 1.0},
    {Types::Both, 0, 2, 2, 2.0},
    {Types::Both, 0, 3, 3, 3.0},
    {Types::Both, 0, -3, -3, -3.0},
    {Types::DoubleOnly, 0, 4, 4, 4.26},
    {Types::FloatOnly, 0, 4, 4, 4.2600002288818359375},
    {Types::Both, 0, 5, 4},
    {Types::DoubleOnly, 0, -5, -4, -4.26},
    {Types::FloatOnly, 0, -5, -4, -4.2600002288818359375},
    {Types::DoubleOnly, 0, 6, 5, 6.049199999999999},
    {Types::Both, 0, 7, 5},
    {Types::DoubleOnly, 0, -7, -5, -6.049199999999999},
    {Types::Both, 0, 8, 6},
    {Types::Both, 0, 9, 6},
    {Types::Both, 0, 10, 6},
    {Types::Both, 0, 11, 7},
    {Types::Both, 0, 12, 7},
    {Types::Both, 0, 46956, 30},
    {Types::Both, 0, 46957, 31},
    {Types::Both, 0, 55105, 31},
    {Types::Both, 0, 55106, 31},
    {Types::Both, 0, 60000, 31},
    {Types::Both, 0, 1000000, 31},
    {Types::DoubleOnly, 0, -1000000, -31, -55105.49367199248},
    {Types::FloatOnly, 0, -1000000, -31, -55105.4921875},
    {Types::Both, 0, kIntMax, 31},
    {Types::Both, 0, kIntMin, -31},

    {Types::Both, 2, 13, 13, 13.0},
    {Types::DoubleOnly, 2, 14, 14, 14.007499999999999},
    {Types::Both, 2, 15, 15},
    {Types::Both, 2, 16, 16},
    {Types::Both, 2, 17, 17},
    {Types::Both, 2, 18, 17},
    {Types::Both, 2, 19, 18},
    {Types::Both, 2, 64493, 127},
    {Types::Both, 2, 64494, 127},

    {Types::Both, 3, 35, 35},
    {Types::Both, 3, 36, 35},
    {Types::Both, 3, 37, 36},
    {Types::Both, 3, kIntMin, -255},

    {Types::DoubleOnly, 6, 326, 326, 326.002625},
    {Types::FloatOnly, 6, 326, 326, 326.00262451171875},
    {Types::Both, 6, 65282, 2046},
    {Types::Both, 6, 65283, 2047},
    {Types::Both, 6, 65383, 2047},
    {Types::Both, 6, 65384, 2047},
    {Types::Both, 6, 65536, 2047},
    {Types::Both, 6, 50710, 1964},
    {Types::DoubleOnly, 6, 50711, 1964},
    {Types::FloatOnly, 6, 50711, 1965, 50789.1015625},
    {Types::FloatOnly, 6, -50711, -1965, -50789.1015625},

    {Types::Both, 7, 748, 748, 748.0},
    {Types::Both, 7, -748, -748, -748.0},
    {Types::DoubleOnly, 7, 749, 749, 749.000263},
    {Types::FloatOnly, 7, 749, 749, 749.000244140625},
    {Types::Both, 7, 65481, 4094},
    {Types::Both, 7, 65482, 4095},
    {Types::Both, 7, 65525, 4095},
    {Types::Both, 7, 65526, 4095},
    {Types::DoubleOnly, 7, -65526, -4095, -65525.114633844176},
    {Types::Both, 7, kIntMax, 4095},
    {Types::Both, 7, kIntMin, -4095},
};

// Per tier: the smallest magnitude that takes the last index, and the
// smallest that reaches the last level itself (no search).
inline constexpr int32_t kFirstMagnitudeOfLastIndex[] = {46957, 54539, 62174, 64247,
                                                          64252, 64890, 65283, 65482};
inline constexpr int32_t kFirstMagnitudeAtLastLevel[] = {55106, 58927, 64494, 65345,
                                                          64750, 65116, 65384, 65526};

// Bit rate in kbit/s as the settings hold it (signed), the rate each codec
// keeps after clamping, and the tier of its two channels.
struct BitRate {
    int64_t kbps;
    uint32_t doubleRate;
    int doubleTier;
    uint32_t floatRate;
    int floatTier;
};

inline constexpr BitRate kBitRates[] = {
    // Offered rates.
    {320, 320, 2, 320, 2},
    {340, 340, 3, 340, 3},
    {360, 360, 3, 360, 3},
    {384, 384, 3, 384, 3},
    {400, 400, 3, 400, 3},
    {448, 448, 4, 448, 4},
    {512, 512, 4, 512, 4},
    {576, 576, 5, 576, 5},
    {640, 576, 5, 640, 6},
    {704, 576, 5, 704, 6},
    {768, 576, 5, 768, 7},
    {800, 576, 5, 800, 7},
    // Tier boundaries.
    {327, 327, 2, 327, 2},
    {328, 328, 3, 328, 3},
    {423, 423, 3, 423, 3},
    {424, 424, 4, 424, 4},
    {527, 527, 4, 527, 4},
    {528, 528, 5, 528, 5},
    {615, 576, 5, 615, 5},
    {616, 576, 5, 616, 6},
    {711, 576, 5, 711, 6},
    {712, 576, 5, 712, 7},
    // Outside the range: read as unsigned, so negative rates clamp to the top.
    {0, 320, 2, 320, 2},
    {319, 320, 2, 320, 2},
    {577, 576, 5, 577, 5},
    {1000, 576, 5, 1000, 7},
    {1001, 576, 5, 1000, 7},
    {4294967295, 576, 5, 1000, 7},
    {-1, 576, 5, 1000, 7},
    {-320, 576, 5, 1000, 7},
};

}  // namespace quantizer_check
