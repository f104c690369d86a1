// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis windows of the predictors: 17 rows of a rising and a falling
// Hamming half, laid on the oldest and the newest samples of the analysis
// buffer. The window values and products are part of the stream format.
#pragma once

#include <array>

inline constexpr int kWindowRowCount = 17;
inline constexpr int kWindowLength = 32;
inline constexpr int kWindowSpill = 16;  // analysis-buffer scratch for short histories

// The 17 rows of 32 analysis-window values in double precision.
const std::array<double, kWindowRowCount * kWindowLength>& analysisWindows() noexcept;

// Multiplies the H rising values of row w onto b[L-m..), the oldest of the
// m samples, then the H falling ones onto b[L-H..L). A short history's
// rising half reaches past L into the scratch.
template <typename T, int L, int H>
void applyWindow(const T* w, T* b, int m) noexcept;

extern template void applyWindow<double, 128, 16>(const double*, double*, int);
extern template void applyWindow<double, 64, 16>(const double*, double*, int);
extern template void applyWindow<float, 320, 8>(const float*, float*, int);
extern template void applyWindow<float, 32, 4>(const float*, float*, int);
