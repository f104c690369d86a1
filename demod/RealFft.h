// SPDX-License-Identifier: GPL-3.0-or-later
// The program's real transforms of 2^1 to 2^16 points, in place, in the CCS
// layout: float 2k is Re X[k], 2k+1 is Im X[k], k = 0..N/2. The forward
// transform is unscaled and the inverse divides by N, so forward then inverse
// returns the input. Plans are made once and kept until tearDownTransforms.
#pragma once

#include <cstdint>
#include <vector>

namespace realfft {

constexpr int kMinOrder = 1;
constexpr int kMaxOrder = 16;

// Makes the plans of every order not yet planned; safe from any thread and
// any number of times. Returns the orders whose plans failed.
std::vector<int> setUpTransforms();

// Frees every plan; safe from any thread and any number of times. No
// transform may run meanwhile or afterwards until the next set-up.
void tearDownTransforms();
// For tests: makes the next set-up of this order fail (as a failed plan would),
// for the callers' failure path; an order outside 1..16 clears it.
void failNextSetUp(int order);
// Whether the plans of this order are ready.
bool isSetUp(int order) noexcept;

// For tests: plans made by this process so far (two per order and set-up); a set-up
// makes only the plans that are missing.
int plansMade() noexcept;

// Forward transform of the reals in data[0..N) into CCS in data[0..N+2).
// data must be 64-byte aligned with room for N + 2 floats; data[N+2..) is not
// touched. Throws std::invalid_argument for an order that is not set up or a
// misaligned buffer, without touching data.
void forward(int order, float* data);

// Inverse of CCS in data[0..N+2) (floats 1 and N+1 ignored) into N reals,
// divided by N; data[N], data[N+1] are unspecified afterwards.
void inverse(int order, float* data);

}  // namespace realfft
