// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/Autocorrelation.h"

#include <algorithm>

#include "codec/CodecConstants.h"

template <typename T, int L, int P>
void fullAutocorrelation(const T* b, T* r) noexcept {
    T acc[P + 1] = {};
    for (int h = 0; h < P; ++h)
        for (int k = 0; k <= h; ++k) acc[k] += b[h] * b[h - k];
    for (int h = P; h < L; ++h)
        for (int k = 0; k <= P; ++k) acc[k] += b[h] * b[h - k];
    std::copy(acc, acc + P + 1, r);
}

void incrementalAutocorrelation(const float* b, double* interiorSums, bool recompute, float* lags) noexcept {
    constexpr int kHighEdge = 308;
    constexpr int kLength = 320;
    for (int k = 0; k < kIncrementalLagCount; ++k) {
        const int g = k / 4;
        const int lowEnd = 4 * g + 12;  // the interior starts here
        double interior;
        if (recompute) {
            float acc = 0.0f;
            for (int h = lowEnd; h < kHighEdge; ++h) acc += b[h] * b[h - k];
            interior = acc;
        } else {
            interior = interiorSums[k];
        }
        float low = 0.0f;
        for (int h = std::max(4 * g, k); h < lowEnd; ++h) low += b[h] * b[h - k];
        float high = 0.0f;
        for (int h = kHighEdge; h < kLength; ++h) high += b[h] * b[h - k];
        lags[k] = (static_cast<float>(interior) + low) + high;
        const float entering = b[kHighEdge] * b[kHighEdge - k];
        const float leaving = b[lowEnd] * b[lowEnd - k];
        interiorSums[k] = interior + static_cast<double>(entering - leaving);
    }
}

template <typename T, int P>
bool levinsonDurbin(T* table, const T* r) noexcept {
    constexpr int kStride = P + 1;
    constexpr T F = CodecConstants<T>::kDivisorFloor;
    T k = r[1] * (T(1) / floorAt(r[0], F));
    table[kStride + 1] = k;
    T error = (T(1) - k * k) * r[0];
    bool floored = !(error > F);
    for (int i = 2; i <= P; ++i) {
        const T* previous = table + (i - 1) * kStride;
        T* current = table + i * kStride;
        T acc = T(0);
        for (int j = 1; j < i; ++j) acc += previous[j] * r[i - j];
        k = (r[i] - acc) * (T(1) / floorAt(error, F));
        for (int j = 1; j < i; ++j) current[j] = previous[j] - k * previous[i - j];
        current[i] = k;
        error = (T(1) - k * k) * error;
        floored = floored || !(error > F);
    }
    return floored && !(r[0] == T(0));
}

template void fullAutocorrelation<double, 128, 15>(const double*, double*);
template void fullAutocorrelation<double, 64, 5>(const double*, double*);
template void fullAutocorrelation<float, 320, 11>(const float*, float*);
template void fullAutocorrelation<float, 32, 3>(const float*, float*);
template bool levinsonDurbin<double, 15>(double*, const double*);
template bool levinsonDurbin<double, 5>(double*, const double*);
template bool levinsonDurbin<float, 11>(float*, const float*);
template bool levinsonDurbin<float, 3>(float*, const float*);
