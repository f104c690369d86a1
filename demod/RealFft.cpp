// SPDX-License-Identifier: GPL-3.0-or-later
#include "demod/RealFft.h"

#include <fftw3.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/Mutex.h"

namespace realfft {
namespace {

struct Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

// FFTW's planner is not thread-safe; executing a finished plan is.
Mutex plannerMutex;
// Made and destroyed under the planner's lock; read without it once ready says so.
std::array<Plans, kMaxOrder + 1> plans GUARDED_BY(plannerMutex);
std::array<std::atomic<bool>, kMaxOrder + 1> ready{};
std::atomic<int> plansMadeCount{0};
int failingOrder GUARDED_BY(plannerMutex) = 0;

constexpr std::uintptr_t kAlignment = 64;

// Reads plans without the lock: a ready order's plans stay until the tear-down.
const Plans& checkedPlans(int order, const float* data) NO_THREAD_SAFETY_ANALYSIS {
    if (order < kMinOrder || order > kMaxOrder || !ready[size_t(order)].load(std::memory_order_acquire))
        throw std::invalid_argument("real transform of order " + std::to_string(order) + " is not set up");
    if (data == nullptr || reinterpret_cast<std::uintptr_t>(data) % kAlignment != 0)
        throw std::invalid_argument("real transform buffer is not 64-byte aligned");
    return plans[size_t(order)];
}

}  // namespace

std::vector<int> setUpTransforms() {
    MutexLock lock(plannerMutex);
    std::vector<int> failed;
    for (int order = kMinOrder; order <= kMaxOrder; ++order) {
        if (ready[size_t(order)].load(std::memory_order_relaxed)) continue;
        if (order == failingOrder) {
            failingOrder = 0;
            failed.push_back(order);
            continue;
        }
        const int n = 1 << order;
        // In-place plans on a scratch of the same alignment as the callers'
        // buffers, so that they may run on any such buffer.
        float* scratch = static_cast<float*>(std::aligned_alloc(kAlignment, ((size_t(n) + 2) * sizeof(float) + 63) & ~size_t(63)));
        if (scratch == nullptr) {
            failed.push_back(order);
            continue;
        }
        Plans& p = plans[size_t(order)];
        auto* spectrum = reinterpret_cast<fftwf_complex*>(scratch);
        if (!p.forward) {
            p.forward = fftwf_plan_dft_r2c_1d(n, scratch, spectrum, FFTW_ESTIMATE);
            if (p.forward) plansMadeCount.fetch_add(1);
        }
        if (!p.inverse) {
            p.inverse = fftwf_plan_dft_c2r_1d(n, spectrum, scratch, FFTW_ESTIMATE);
            if (p.inverse) plansMadeCount.fetch_add(1);
        }
        std::free(scratch);
        if (p.forward && p.inverse)
            ready[size_t(order)].store(true, std::memory_order_release);
        else
            failed.push_back(order);
    }
    return failed;
}

void tearDownTransforms() {
    MutexLock lock(plannerMutex);
    for (int order = kMinOrder; order <= kMaxOrder; ++order) {
        ready[size_t(order)].store(false, std::memory_order_release);
        Plans& p = plans[size_t(order)];
        if (p.forward) fftwf_destroy_plan(p.forward);
        if (p.inverse) fftwf_destroy_plan(p.inverse);
        p = Plans{};
    }
}

void failNextSetUp(int order) {
    MutexLock lock(plannerMutex);
    failingOrder = order >= kMinOrder && order <= kMaxOrder ? order : 0;
}

bool isSetUp(int order) noexcept {
    return order >= kMinOrder && order <= kMaxOrder && ready[size_t(order)].load(std::memory_order_acquire);
}

int plansMade() noexcept { return plansMadeCount.load(); }

void forward(int order, float* data) {
    const Plans& p = checkedPlans(order, data);
    fftwf_execute_dft_r2c(p.forward, data, reinterpret_cast<fftwf_complex*>(data));
    // The imaginary parts of bins 0 and N/2 are zero by definition.
    const size_t n = size_t(1) << order;
    data[1] = 0.0f;
    data[n + 1] = 0.0f;
}

void inverse(int order, float* data) {
    const Plans& p = checkedPlans(order, data);
    const size_t n = size_t(1) << order;
    data[1] = 0.0f;
    data[n + 1] = 0.0f;
    fftwf_execute_dft_c2r(p.inverse, reinterpret_cast<fftwf_complex*>(data), data);
    // A power of two: the product is exactly the quotient by N.
    const float scale = std::ldexp(1.0f, -order);
    for (size_t i = 0; i < n; ++i) data[i] *= scale;
}

}  // namespace realfft
