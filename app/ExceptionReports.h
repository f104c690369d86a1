// SPDX-License-Identifier: GPL-3.0-or-later
// Crash reports: one paragraph on stderr and in LastError for a C++ exception
// that escapes a thread body, or for a fatal signal. Thread bodies of the web
// server run inside the wrappers below; a fatal signal ends the process after
// its report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/LastError.h"

struct ExceptionFacts {
    enum class Form { CppException, AccessViolation, Other };
    Form form = Form::Other;
    unsigned code = 0;       // the signal number
    uint64_t address = 0;    // the faulting instruction
    int64_t readWrite = 0;   // 1 when the faulting access was a write
    uint64_t location = 0;   // the address that was accessed
    const char* what = nullptr;  // the C++ exception's text
};

constexpr size_t kReportSize = 1024;  // at most 1022 characters and the terminating zero

// Writes the report text into out (kReportSize bytes); returns its length.
// Uses no allocation and no locale, so it may run inside a signal handler.
size_t formatReportText(char* out, const char* threadName, const ExceptionFacts& facts) noexcept;

// Stores the report in LastError (dropped when another writer is busy) and
// writes it with a line break to stderr. Async-signal-safe. Returns 1. Leaves
// LastError's code and fatal mark to the caller.
int formatExceptionReport(const char* threadName, const ExceptionFacts& facts) noexcept;

// Inside a catch block: reports the exception being handled and marks LastError fatal.
void reportCurrentException(const char* threadName) noexcept;

// A request worker: after a report the body is entered again; returns when the
// body returns normally.
template <typename Body>
void runWorkerBody(const char* threadName, Body&& body) {
    for (;;) {
        try {
            body();
            return;
        } catch (...) {
            reportCurrentException(threadName);
        }
    }
}

// The listener and the autosave thread: after a report the body is not entered again.
template <typename Body>
void runServiceBody(const char* threadName, Body&& body) {
    try {
        body();
    } catch (...) {
        reportCurrentException(threadName);
    }
}

// Reads the executable's path for the reports, gives the calling thread an
// alternate signal stack and reports SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT, after which the signal's default action ends the process.
void installFatalSignalReports() noexcept;

// Reads the executable's path once, for the reports (done by installFatalSignalReports).
void readReportModulePath() noexcept;
// The path the reports name (empty until read).
const char* reportModulePath() noexcept;
