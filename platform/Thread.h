// SPDX-License-Identifier: GPL-3.0-or-later
// Thread start with a name, a priority setting and a CPU affinity mask.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace platform {

// Priority settings follow the Windows scale (-2 lowest .. 2 highest, up to
// +-15); each maps to a nice value of -5 x setting, clamped to -20..19.
int niceForPrioritySetting(int setting) noexcept;

// Applies to the calling thread; on failure returns false with errno in *error.
bool setCurrentThreadPriority(int setting, int* error) noexcept;
bool setCurrentThreadAffinity(uint64_t mask, int* error) noexcept;  // low 32 bits, 0 leaves it alone
void setCurrentThreadName(const char* name) noexcept;

struct ThreadTuning {
    int prioritySetting = 0;
    uint64_t affinityMask = 0;
};

// Told once per process and kind (priority, affinity) that tuning failed;
// tuning failures are never fatal.
using ThreadTuningReporter = std::function<void(const char* message)>;

// An alternate signal stack for the calling thread, so that a fault report
// still runs when the thread's own stack is what failed. An alternate stack
// already in place (a sanitizer's, for one) is kept; otherwise one is mapped
// and the previous state is restored when the object goes.
class AlternateSignalStack {
public:
    AlternateSignalStack() noexcept;
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

    bool active() const noexcept;  // the calling thread has an alternate stack

private:
    void* memory_ = nullptr;
    size_t size_ = 0;
};

// Starts body on a new thread that first names and tunes itself and sets up
// its alternate signal stack.
std::thread startNamedThread(const char* name, ThreadTuning tuning, std::function<void()> body,
                             ThreadTuningReporter report = {});

// For tests: allow the next failures to be reported again.
void resetThreadTuningReports() noexcept;

}  // namespace platform
