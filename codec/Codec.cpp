// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/Codec.h"

template <typename T, int N>
Codec<T, N>::Codec(TessarelInstanceConfig* instanceConfig)
    : config(instanceConfig),
      predictors{},
      quadPredictor{},
      channelQuantizers{},
      quadQuantizer(instanceConfig),
      inputFilters{} {
    // A failure to make the owner's record frees the quantizer before it
    // passes on; one already owned is freed as the members unwind.
    for (auto& quantizer : channelQuantizers)
        quantizer = std::shared_ptr<ChannelQuantizer>(new ChannelQuantizer(instanceConfig));
}

template <typename T, int N>
Codec<T, N>::~Codec() {
    channelQuantizers[1].reset();
    channelQuantizers[0].reset();
}

template class Codec<double, 0>;
template class Codec<float, 4>;
