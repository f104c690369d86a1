// SPDX-License-Identifier: GPL-3.0-or-later
// The autocorrelation of the windowed analysis buffer and the
// Levinson-Durbin recursion that turns it into predictors. Their summation
// orders and roundings are part of the stream format: a receiver repeats
// them bit for bit.
#pragma once

inline constexpr int kIncrementalLagCount = 12;  // lags 0..11 of the float main predictor

// r[k] = sum of b[h] b[h-k] over h = k..L-1, h ascending, one accumulator
// per lag, k = 0..P.
template <typename T, int L, int P>
void fullAutocorrelation(const T* b, T* r) noexcept;

// The float main predictor with a full history (L = 320): the edges where
// the window acts are summed afresh, the interior between them is summed
// once in single precision when recompute is set, else carried over in
// interiorSums, and moved on by one sample. Writes lags 0..11.
void incrementalAutocorrelation(const float* b, double* interiorSums, bool recompute, float* lags) noexcept;

// Levinson-Durbin: row i of the table (stride P + 1, elements 1..i) is the
// order-i predictor. Reflection coefficients are not limited. True when the
// prediction error of some order fell to its floor (or was NaN) although
// r[0] is not 0: the recursion broke down on a signal, not on silence.
template <typename T, int P>
bool levinsonDurbin(T* table, const T* r) noexcept;

extern template void fullAutocorrelation<double, 128, 15>(const double*, double*);
extern template void fullAutocorrelation<double, 64, 5>(const double*, double*);
extern template void fullAutocorrelation<float, 320, 11>(const float*, float*);
extern template void fullAutocorrelation<float, 32, 3>(const float*, float*);
extern template bool levinsonDurbin<double, 15>(double*, const double*);
extern template bool levinsonDurbin<double, 5>(double*, const double*);
extern template bool levinsonDurbin<float, 11>(float*, const float*);
extern template bool levinsonDurbin<float, 3>(float*, const float*);
