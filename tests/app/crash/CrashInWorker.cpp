// SPDX-License-Identifier: GPL-3.0-or-later
// Writes to the address given as the argument from a thread named "HTTP
// Worker", with the fatal-signal reports installed.
#include <cstdint>
#include <cstdlib>

#include "app/ExceptionReports.h"
#include "core/LastError.h"
#include "platform/Thread.h"

namespace {

// Not instrumented, so that under AddressSanitizer too the first access that
// faults is the write itself, not a look at its shadow memory.
__attribute__((noinline, no_sanitize_address)) void writeTo(volatile int* target) {
    *target = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    LastError::clear();
    installFatalSignalReports();
    auto* target = reinterpret_cast<volatile int*>(std::strtoull(argv[1], nullptr, 16));
    std::thread worker = platform::startNamedThread("HTTP Worker", {}, [target] { writeTo(target); });
    worker.join();
    return 0;
}
