// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Thread.h"

#include "platform/ErrorText.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace platform {

namespace {
// Starts threads that name themselves, set up an alternate signal stack, then apply their own CPU
// affinity and nice value before the caller's body runs. All of this happens on the new thread,
// because the underlying calls act on the thread that makes them. Two process-wide flags, taken
// with exchange, let the first affinity failure and the first priority failure through to a
// reporter and silence later ones until they are reset; the body runs whether or not tuning
// worked.
std::atomic<bool> priorityFailureReported{false};
std::atomic<bool> affinityFailureReported{false};
}  // namespace

int niceForPrioritySetting(int setting) noexcept {
    // A setting of 2 gives -10 and -1 gives 5; 15 would give -75 and is held at -20.
    return std::clamp(-5 * setting, -20, 19);
}

bool setCurrentThreadPriority(int setting, int* error) noexcept {
    // On Linux a nice value set through the thread id applies to that thread only.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceForPrioritySetting(setting)) != 0) {
        if (error) *error = errno;
        return false;
    }
    return true;
}

bool setCurrentThreadAffinity(uint64_t mask, int* error) noexcept {
    const uint32_t low = static_cast<uint32_t>(mask);
    // Tested after the cut to 32 bits: a mask of 0x100000000 has no low bit set, so it leaves the
    // affinity alone and counts as success.
    if (low == 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 32; ++cpu)
        if (low & (1u << cpu)) CPU_SET(cpu, &set);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (rc != 0) {
        // pthread calls return the error number instead of setting errno.
        if (error) *error = rc;
        return false;
    }
    return true;
}

void setCurrentThreadName(const char* name) noexcept {
    // Linux allows 15 characters and the terminating null and refuses longer names, so snprintf
    // cuts the name to fit.
    char shortName[16];
    std::snprintf(shortName, sizeof shortName, "%s", name ? name : "");
    pthread_setname_np(pthread_self(), shortName);
}

namespace {
constexpr size_t kAlternateStackSize = 64 * 1024;
}

AlternateSignalStack::AlternateSignalStack() noexcept {
    stack_t current{};
    // With memory_ left null, the destructor does not touch a stack that was here before.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    long minimum = sysconf(_SC_SIGSTKSZ);
    size_t size = kAlternateStackSize;
    if (minimum > 0 && size_t(minimum) > size) size = size_t(minimum);
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, size);
        return;
    }
    memory_ = memory;
    size_ = size;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Switched off before the unmapping, or a later signal could run on memory that is gone. This
    // acts on the calling thread, so the object must end on the thread that made it.
    sigaltstack(&off, nullptr);
    munmap(memory_, size_);
}

bool AlternateSignalStack::active() const noexcept {
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

std::thread startNamedThread(const char* name, ThreadTuning tuning, std::function<void()> body,
                             ThreadTuningReporter report) {
    // Copied now, since the caller's text may be gone when the thread gets to run.
    std::string threadName = name ? name : "";
    return std::thread([threadName, tuning, body = std::move(body), report = std::move(report)] {
        setCurrentThreadName(threadName.c_str());
        AlternateSignalStack signalStack;
        int error = 0;
        if (tuning.affinityMask != 0 && !setCurrentThreadAffinity(tuning.affinityMask, &error) &&
            !affinityFailureReported.exchange(true) && report) {
            std::string msg = "Cannot set CPU affinity of thread " + threadName + ": " + errorText(error);
            report(msg.c_str());
        }
        if (!setCurrentThreadPriority(tuning.prioritySetting, &error) &&
            !priorityFailureReported.exchange(true) && report) {
            std::string msg = "Cannot set priority of thread " + threadName + " to nice " +
                              std::to_string(niceForPrioritySetting(tuning.prioritySetting)) + ": " +
                              errorText(error);
            report(msg.c_str());
        }
        body();
    });
}

void resetThreadTuningReports() noexcept {
    priorityFailureReported = false;
    affinityFailureReported = false;
}

}  // namespace platform
