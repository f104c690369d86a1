// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ExceptionReports.h"

#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "core/Version.h"
#include "platform/Thread.h"

namespace {

// Turns a fatal signal or an escaped C++ exception into one line-broken report, built in a stack
// buffer, handed to LastError and written to stderr. The signal handler and reportCurrentException
// both fill an ExceptionFacts, pass it through formatExceptionReport and then mark LastError
// fatal; the signal path ends by raising the signal again with its default action. The report code
// only reads modulePath, so it has to be filled beforehand and is empty until then.
char modulePath[4096];

// Appends within the report's limit; everything beyond it is cut.
class ReportWriter {
public:
    explicit ReportWriter(char* out) : out_(out) { out_[0] = '\0'; }

    ReportWriter& text(const char* s) {
        if (!s) s = "(null)";
        while (*s && length_ < kLimit) out_[length_++] = *s++;
        out_[length_] = '\0';
        return *this;
    }
    // Digits come out lowest first and are turned round at the end: 0x1f yields 'f', '1', then
    // "1f". The do-while makes zero print as "0".
    ReportWriter& hex(uint64_t value) {
        char digits[17];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        return reversed(digits, n);
    }
    ReportWriter& decimal(int64_t value) {
        char digits[21];
        int n = 0;
        // Negating as unsigned keeps the smallest int64_t from overflowing; its magnitude has 19
        // digits, so with the sign it fits.
        uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) digits[n++] = '-';
        return reversed(digits, n);
    }
    size_t length() const { return length_; }

private:
    static constexpr size_t kLimit = kReportSize - 2;

    ReportWriter& reversed(const char* digits, int n) {
        char forward[22];
        for (int i = 0; i < n; ++i) forward[i] = digits[n - 1 - i];
        forward[n] = '\0';
        return text(forward);
    }

    char* out_;
    size_t length_ = 0;
};

// One write may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; another error drops the rest.
void writeAll(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= size_t(written);
    }
}

// The run-time address of a known function. For a fault in the same module, the distance to it
// does not depend on the load address: 0x5010 against 0x5000 is 0x10 past that function.
uint64_t offsetInfo() noexcept {
    return reinterpret_cast<uint64_t>(&formatExceptionReport);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void fatalSignalHandler(int signal, siginfo_t* info, void* context) {
    ExceptionFacts facts;
    facts.code = unsigned(signal);
    const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    facts.address = uint64_t(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    facts.address = uint64_t(machine->uc_mcontext.pc);
#else
    (void)machine;
#endif
    // For SIGILL and SIGFPE si_addr names the instruction, not accessed data, so they keep
    // Form::Other. On x86-64 error code 6 gives (6 >> 1) & 1 = 1, a write, and 4 gives 0;
    // elsewhere readWrite stays 0.
    if (signal == SIGSEGV || signal == SIGBUS) {
        facts.form = ExceptionFacts::Form::AccessViolation;
#if defined(__x86_64__)
        // Bit 1 of the page-fault error code marks a write.
        facts.readWrite = int64_t((uint64_t(machine->uc_mcontext.gregs[REG_ERR]) >> 1) & 1);
#endif
        facts.location = reinterpret_cast<uint64_t>(info->si_addr);
    }
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    formatExceptionReport(name, facts);
    LastError::setFatalError();

    // The default action, so that a core dump follows and a supervisor restarts us.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal);
    // The signal is blocked while its handler runs; without this, raise would only leave it
    // pending.
    pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
    raise(signal);
}

}  // namespace

size_t formatReportText(char* out, const char* threadName, const ExceptionFacts& facts) noexcept {
    ReportWriter report(out);
    report.text(threadName).text("\n(");
    switch (facts.form) {
        case ExceptionFacts::Form::CppException:
            report.text("C++ exception: ").text(facts.what ? facts.what : "unknown");
            break;
        case ExceptionFacts::Form::AccessViolation:
            report.text("Exception 0x").hex(facts.code).text(" at address 0x").hex(facts.address);
            report.text(" of ").text(modulePath).text(", read/write=").decimal(facts.readWrite);
            report.text(", r/w location=0x").hex(facts.location);
            break;
        case ExceptionFacts::Form::Other:
            report.text("Exception 0x").hex(facts.code).text(" at address 0x").hex(facts.address);
            report.text(" of ").text(modulePath);
            break;
    }
    report.text(")\nOffset-info: 0x").hex(offsetInfo()).text(", version ").text(kTessarelVersion).text(".\n");
    return report.length();
}

int formatExceptionReport(const char* threadName, const ExceptionFacts& facts) noexcept {
    char text[kReportSize + 1];
    const size_t length = formatReportText(text, threadName, facts);
    LastError::setText(text);
    // The line break replaces the terminator, so LastError must take the text first. At the full
    // 1022 characters, 1023 bytes are written.
    text[length] = '\n';
    writeAll(STDERR_FILENO, text, length + 1);
    return 1;
}

void reportCurrentException(const char* threadName) noexcept {
    ExceptionFacts facts;
    facts.form = ExceptionFacts::Form::CppException;
    try {
        // Rethrowing sorts out the type, and needs an exception in handling, or the program
        // terminates. The report is made inside the catch because what() belongs to the exception
        // object.
        throw;
    } catch (const std::exception& e) {
        facts.what = e.what();
        formatExceptionReport(threadName, facts);
    } catch (...) {
        formatExceptionReport(threadName, facts);
    }
    LastError::setFatalError();
}

void readReportModulePath() noexcept {
    // readlink adds no terminator, so one byte is kept for it; a failure leaves the path empty.
    const ssize_t length = readlink("/proc/self/exe", modulePath, sizeof modulePath - 1);
    modulePath[length > 0 ? length : 0] = '\0';
}

void installFatalSignalReports() noexcept {
    readReportModulePath();
    // Lives as long as the thread that installs the reports (the entry thread).
    static platform::AlternateSignalStack entryStack;

    struct sigaction action{};
    action.sa_sigaction = fatalSignalHandler;
    // The alternate stack lets the handler run after a stack overflow, but belongs to one thread:
    // others need their own.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

const char* reportModulePath() noexcept {
    return modulePath;
}
