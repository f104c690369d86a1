// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/Autocorrelation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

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

namespace {

// Four lags side by side; each lane keeps its own lag's order of summation.
typedef float Lanes __attribute__((vector_size(16)));
typedef int32_t LaneMask __attribute__((vector_size(16)));

typedef double Doubles __attribute__((vector_size(32)));

Lanes loadLanes(const float* p) noexcept {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

void incrementalAutocorrelation(const float* b, double* interiorSums, bool recompute, float* lags) noexcept {
    constexpr int kHighEdge = 308;
    constexpr int kLength = 320;
    constexpr int kGroups = kIncrementalLagCount / 4;
    static_assert(kIncrementalLagCount % 4 == 0);
    // b[h - k] for lags k, k+1, ... lie at ascending addresses of these
    // reversed copies: high[i] = b[319 - i], low[i] = b[12 - i] (zeros past b[0]).
    float high[kLength - kHighEdge + kIncrementalLagCount - 1];
    float low[16] = {};
#pragma GCC unroll 32
    for (int i = 0; i < int(std::size(high)); ++i) high[i] = b[kLength - 1 - i];
#pragma GCC unroll 16
    for (int i = 0; i <= 12; ++i) low[i] = b[12 - i];

    double interior[kIncrementalLagCount];
    if (recompute) {
        for (int k = 0; k < kIncrementalLagCount; ++k) {
            float acc = 0.0f;
            for (int h = 4 * (k / 4) + 12; h < kHighEdge; ++h) acc += b[h] * b[h - k];
            interior[k] = acc;
        }
    } else {
        std::copy(interiorSums, interiorSums + kIncrementalLagCount, interior);
    }

    // Lane j of group g sums lag 4g + j from h = 4g + j on; at step t = h - 4g
    // the factors b[h - k] are the same for every group. The lanes of lags not
    // yet begun add +0 (masked, so that no infinity times zero enters).
    Lanes lowAcc[kGroups] = {};
    Lanes highAcc[kGroups] = {};
    static constexpr LaneMask kBegun[3] = {{-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}};
#pragma GCC unroll 3
    for (int t = 0; t < 3; ++t) {
        const Lanes factors = loadLanes(low + 12 - t);
        for (int g = 0; g < kGroups; ++g) lowAcc[g] += Lanes(LaneMask(b[4 * g + t] * factors) & kBegun[t]);
    }
#pragma GCC unroll 9
    for (int t = 3; t < 12; ++t) {
        const Lanes factors = loadLanes(low + 12 - t);
        for (int g = 0; g < kGroups; ++g) lowAcc[g] += b[4 * g + t] * factors;
    }
#pragma GCC unroll 12
    for (int h = kHighEdge; h < kLength; ++h)
        for (int g = 0; g < kGroups; ++g) highAcc[g] += b[h] * loadLanes(high + kLength - 1 - h + 4 * g);

    // The interior moves on by one sample: b[308] b[308 - k] enters and
    // b[4g + 12] b[4g + 12 - k] leaves.
    const Lanes leavingFactors = loadLanes(low);
#pragma GCC unroll 3
    for (int g = 0; g < kGroups; ++g) {
        Doubles carried;
        std::memcpy(&carried, interior + 4 * g, sizeof carried);
        const Lanes sums = (__builtin_convertvector(carried, Lanes) + lowAcc[g]) + highAcc[g];
        std::memcpy(lags + 4 * g, &sums, sizeof sums);
        const Lanes entering = b[kHighEdge] * loadLanes(high + kLength - 1 - kHighEdge + 4 * g);
        const Lanes leaving = b[4 * g + 12] * leavingFactors;
        const Doubles moved = carried + __builtin_convertvector(entering - leaving, Doubles);
        std::memcpy(interiorSums + 4 * g, &moved, sizeof moved);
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
