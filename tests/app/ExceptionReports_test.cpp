// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ExceptionReports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/LastError.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The body throws on its first run and returns on its second, so two entries show both that the
// worker runs it again after an exception and that a normal return ends the loop.
TEST(ExceptionReports, WorkerReportsTheExceptionMarksItFatalAndRunsAgain) {
    LastError::clear();
    int entries = 0;
    CaptureStderr();
    runWorkerBody("HTTP Worker", [&] {
        if (++entries == 1) throw std::runtime_error("request went wrong");
    });
    const std::string err = GetCapturedStderr();

    EXPECT_EQ(entries, 2);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test; the address after 0x varies and is left open.
    EXPECT_EQ(err.rfind("HTTP Worker\n(C++ exception: request went wrong)\nOffset-info: 0x", 0), 0u) << err;
    EXPECT_NE(err.find(", version 4.0.1.\n\n"), std::string::npos) << err;
    const LastError::Snapshot last = LastError::read();
    // The stored text lacks the final newline that the stderr output carries.
    EXPECT_EQ(std::string(last.text) + "\n", err);
    EXPECT_EQ(last.code, LastError::Fatal);
    EXPECT_TRUE(last.fatal);
}

// Unlike the worker, these bodies are entered once although they throw, and the thrown int has no
// message to print, hence "unknown".
TEST(ExceptionReports, ListenerAndAutosaveEndAfterTheirReport) {
    for (const char* name : {"HTTP Server", "HTTP AutoSave"}) {
        LastError::clear();
        int entries = 0;
        CaptureStderr();
        runServiceBody(name, [&] {
            ++entries;
            throw 42;  // not a std::exception
        });
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(entries, 1) << name;
        EXPECT_EQ(err.rfind(std::string(name) + "\n(C++ exception: unknown)\n", 0), 0u) << err;
        EXPECT_EQ(LastError::read().code, LastError::Fatal);
    }
}

TEST(ExceptionReports, ReportIsCutAt1022Characters) {
    LastError::clear();
    const std::string what(3000, 'x');
    CaptureStderr();
    runServiceBody("HTTP Server", [&] { throw std::runtime_error(what); });
    const std::string err = GetCapturedStderr();
    const LastError::Snapshot last = LastError::read();
    EXPECT_EQ(std::strlen(last.text), 1022u);
    // One more than the stored 1022 characters: the closing newline is added after the cut, so
    // even a cut report ends its line.
    EXPECT_EQ(err.size(), 1023u);
    EXPECT_EQ(err.back(), '\n');
}

TEST(ExceptionReports, SignalFormsNameCodeAddressesAndModule) {
    // The module path is read before it is used to build the expected texts; an empty one would
    // make those comparisons meaningless.
    readReportModulePath();
    const std::string module = reportModulePath();
    ASSERT_FALSE(module.empty());

    char text[kReportSize];
    ExceptionFacts fault;
    fault.form = ExceptionFacts::Form::AccessViolation;
    // Codes are given in decimal here and reported in hexadecimal, so 11 appears as 0xb.
    fault.code = 11;
    fault.address = 0x401a2bULL;
    fault.readWrite = 1;
    fault.location = 0xdeadbeefULL;
    formatReportText(text, "HTTP Worker", fault);
    EXPECT_EQ(std::string(text).rfind("HTTP Worker\n(Exception 0xb at address 0x401a2b of " + module +
                                          ", read/write=1, r/w location=0xdeadbeef)\nOffset-info: 0x",
                                      0),
              0u)
        << text;

    // The form keeps its default here, and the bracket then closes right after the module, without
    // the read/write part.
    ExceptionFacts other;
    other.code = 8;
    other.address = 0x10;
    const size_t length = formatReportText(text, "HTTP AutoSave", other);
    const std::string report(text, length);
    EXPECT_EQ(report.rfind("HTTP AutoSave\n(Exception 0x8 at address 0x10 of " + module + ")\nOffset-info: 0x", 0),
              0u)
        << report;
    // The offset information is the report routine's own address.
    char expected[32];
    // The trailing comma makes the whole number match, not just the leading digits of a longer
    // address.
    std::snprintf(expected, sizeof expected, "0x%llx,",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&formatExceptionReport)));
    EXPECT_NE(report.find(expected), std::string::npos) << report;
}

}  // namespace
