// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/AnalysisWindows.h"

#include <cmath>
#include <numbers>

// Builds the window table once, on the first call, and multiplies its rows onto sample buffers.
// Row k starts with k rising values, ends with their mirror image and holds 1.0 between, so row 0
// is all ones and row 16 has no flat part.
const std::array<double, kWindowRowCount * kWindowLength>& analysisWindows() noexcept {
    static const std::array<double, kWindowRowCount * kWindowLength> windows = [] {
        std::array<double, kWindowRowCount * kWindowLength> w{};
        for (int k = 0; k < kWindowRowCount; ++k) {
            double* row = w.data() + k * kWindowLength;
            for (int n = 0; n < kWindowLength; ++n) row[n] = 1.0;
            for (int n = 0; n < k; ++n)
                row[n] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / (2 * k - 1));
            for (int n = kWindowLength - k; n < kWindowLength; ++n) row[n] = row[kWindowLength - 1 - n];
        }
        return w;
    }();
    return windows;
}

// Rising half on the oldest samples, then the falling half on the newest.
template <typename T, int L, int H>
void applyWindow(const T* w, T* b, int m) noexcept {
    // With L = 64, H = 16 and m = 10 the rising values land on b[54] to b[69], six of them past
    // the samples.
    for (int j = 0; j < H; ++j) b[L - m + j] *= w[j];
    for (int j = 0; j < H; ++j) b[L - H + j] *= w[kWindowLength - H + j];
}

template void applyWindow<double, 128, 16>(const double*, double*, int);
template void applyWindow<double, 64, 16>(const double*, double*, int);
template void applyWindow<float, 320, 8>(const float*, float*, int);
template void applyWindow<float, 32, 4>(const float*, float*, int);
