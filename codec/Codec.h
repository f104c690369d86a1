// SPDX-License-Identifier: GPL-3.0-or-later
// State base of the predictive encoders: the predictors, the quantizers and
// the block pre-filters of the three channels.
#pragma once

#include <memory>
#include <type_traits>

#include "codec/BlockFilter.h"
#include "codec/Prediction.h"
#include "codec/quantizer/Quantizer.h"

class TessarelInstanceConfig;

// Codec<double,0> serves stream formats 1 and 2, Codec<float,4> format 3.
template <typename T, int N>
class Codec {
    static_assert((std::is_same_v<T, double> && N == 0) || (std::is_same_v<T, float> && N == 4));

public:
    using Sample = T;
    using Constants = CodecConstants<T>;
    using MainPredictor = ChannelPredictor<T, Constants::kMainOrder>;
    using QuadPredictor = ChannelPredictor<T, Constants::kQuadOrder>;
    using ChannelQuantizer = Quantizer<T, 1>;
    static constexpr int kMainLength = MainPredictor::kLength;
    static constexpr int kQuadLength = QuadPredictor::kLength;

    // Builds the member quantizer, then channel 0's and channel 1's, each in
    // its own 64-byte aligned allocation. A failed allocation throws
    // std::bad_alloc and leaves nothing allocated.
    explicit Codec(TessarelInstanceConfig* config);
    // Releases channel 1's quantizer, then channel 0's.
    virtual ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    TessarelInstanceConfig* config;  // not owned; outlives the codec
    MainPredictor predictors[2];     // channels 0 and 1
    QuadPredictor quadPredictor;     // channel 2
    std::shared_ptr<ChannelQuantizer> channelQuantizers[2];
    ChannelQuantizer quadQuantizer;     // channel 2 always codes with its tier 0
    BlockFilterState inputFilters[2];  // channels 0 and 1; never reset
};

extern template class Codec<double, 0>;
extern template class Codec<float, 4>;
