// SPDX-License-Identifier: GPL-3.0-or-later
// History rings for the codec's kernel tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/Prediction.h"

namespace codectest {

template <typename T>
std::unique_ptr<HistoryRing<T>> emptyHistory() {
    return std::make_unique<HistoryRing<T>>(HistoryRing<T>{});
}

// A history of length L holding the given samples, oldest first.
template <typename T>
std::unique_ptr<HistoryRing<T>> historyOf(int length, const std::vector<T>& samples) {
    auto ring = emptyHistory<T>();
    for (size_t i = 0; i < samples.size(); ++i) ring->samples[i % length] = samples[i];
    ring->count = static_cast<int32_t>(samples.size());
    ring->writeIndex = static_cast<int32_t>(samples.size() % length);
    return ring;
}

}  // namespace codectest
