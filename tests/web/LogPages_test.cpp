// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/LogPages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Logger.h"
#include "tests/support/Files.h"
#include "tests/web/support/SocketPair.h"
#include "web/server/WebSocketFrames.h"

namespace {

using namespace TessarelLogger;

const std::string kHead =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
    "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n";
const std::string kNotFound = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found";
const std::string kEnd = "<BR/>\nEnd of file.<BR/>";
// The icon link keeps the browser from asking for /favicon.ico; the link leads back to the pages.
const std::string kIcon = "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                          "<link rel=\"icon\" href=\"/images/logo.svg\">\n"
                          "<a href=\"../\">Back to the pages</a><BR/>\n<BR/>\n";
const std::string kListHead = kIcon + "Tessarel log files:<BR/>\n<BR/>\n";
const std::string kListEnd = "<BR/>\nEnd of list.<BR/>";

// A line as the logger formats it.
std::string loggerLine(int level, const std::string& text) {
    LogRecord record{};
    record.level = level;
    std::snprintf(record.text, sizeof record.text, "%s\n", text.c_str());
    record.time = 17'000'000'000'000'000;
    char line[kMaxLineBytes];
    return std::string(line, formatLogLine(record, line));
}

std::string font(const std::string& colour, const std::string& text, bool bold = false) {
    return "<font color=\"" + colour + "\">" + (bold ? "<b>" + text + "</b>" : text) + "</font><BR/>\n";
}

struct LogFolder {
    testsupport::TempFolder temp{"tessarel-logpages"};
    std::string folder = temp.path() + "/tessarel.log";
    LogFolder() { ::mkdir(folder.c_str(), 0700); }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    }
    std::string page(const std::string& name, int* pauses = nullptr) const {
        webtest::DrainedSocketPair pair;
        auto out = std::make_unique<web::OutputBuffer>();
        int count = 0;
        web::Reply reply = web::Reply::streamed(pair.socket(), *out, false);
        web::writeLogFilePage(reply, folder, name, [&] { ++count; });
        if (pauses) *pauses = count;
        const auto& bytes = pair.finish();
        return std::string(bytes.begin(), bytes.end());
    }
    std::string list(const std::string& at) const {
        webtest::DrainedSocketPair pair;
        auto out = std::make_unique<web::OutputBuffer>();
        web::Reply reply = web::Reply::streamed(pair.socket(), *out, false);
        web::writeLogFileList(reply, at);
        const auto& bytes = pair.finish();
        return std::string(bytes.begin(), bytes.end());
    }
};

std::string heading(const std::string& name) {
    return kHead + kIcon + "Log file <b>" + name + "</b><BR/>\n<BR/><tt>\n";
}

TEST(LogFilePage, ColoursOfTheLoggersLines) {
    LogFolder f;
    struct Case {
        int level;
        const char* colour;
    };
    const Case cases[] = {{LevelCritical, "#FF0000"}, {LevelWarning, "#DF6F00"}, {LevelInfo, "#009F00"},
                          {LevelDebug, "#A0A0A0"},    {LevelTrace, "#808080"},   {LevelError, "#0000FF"},
                          {ControlTrace, "#0000FF"},  {ControlShutdown, "#0000FF"}};
    std::string file, expected;
    for (const Case& c : cases) {
        const std::string line = loggerLine(c.level, "text");
        file += line;
        expected += font(c.colour, line.substr(0, line.size() - 1));
    }
    file += "-- marker\n-\nRotating log...\n";
    expected += font("#000000", "-- marker", true) + font("#0000FF", "-") + font("#0000FF", "Rotating log...");
    f.write("tessarel_a.log", file);
    EXPECT_EQ(f.page("tessarel_a.log"), heading("tessarel_a.log") + expected + kEnd);
}

TEST(LogFilePage, LineBreaksLongLinesAndTheLastLine) {
    LogFolder f;
    const std::string a(256, 'a'), b(256, 'b'), c(88, 'x');
    f.write("long.log", a + b + c + "\r\n\r\n\nshort\r\n\nunfinished");
    EXPECT_EQ(f.page("long.log"),
              heading("long.log") + font("#0000FF", a) + font("#0000FF", b) + font("#0000FF", c) +
                  font("#0000FF", "short") + kEnd);
    f.write("empty.log", "");
    EXPECT_EQ(f.page("empty.log"), heading("empty.log") + kEnd);
}

TEST(LogFilePage, PausesAfterEveryThirtyTwoLines) {
    LogFolder f;
    for (const auto& [lines, pauses] : std::vector<std::pair<int, int>>{{31, 0}, {32, 1}, {63, 1}, {64, 2}, {70, 2}}) {
        std::string text;
        for (int i = 0; i < lines; ++i) text += "line\n";
        f.write("n.log", text);
        int counted = -1;
        f.page("n.log", &counted);
        EXPECT_EQ(counted, pauses) << lines;
    }
}

// A piece that does not go out ends the page: no line is read, sent or paused for after it.
TEST(LogFilePage, StopsAtTheFirstPieceThatDoesNotGoOut) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "line\n";
    for (const auto& [failing, pauses] : std::vector<std::pair<int, int>>{{1, 0}, {3, 0}, {40, 1}, {101, 3}}) {
        std::FILE* file = ::fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(file, nullptr);
        int sends = 0;
        int counted = 0;
        web::writeLogLines(
            file, [&, failing = failing](const char*, std::size_t) { return ++sends < failing; }, [&] { ++counted; });
        EXPECT_EQ(sends, failing) << failing;  // the 101st piece is the closing text
        EXPECT_EQ(counted, pauses) << failing;
        EXPECT_EQ(std::ftell(file), failing <= 100 ? 5 * failing : 500) << failing;
        std::fclose(file);
    }
}

TEST(LogFilePage, EscapesLinesTheNameAndTheMissingPath) {
    LogFolder f;
    const std::string line = loggerLine(LevelInfo, "<script>alert(1)</script> & more");
    const std::string escaped = line.substr(0, 24) + "    info: &lt;script&gt;alert(1)&lt;/script&gt; &amp; more";
    f.write("a<b>&'\".log", line);
    EXPECT_EQ(f.page("a<b>&'\".log"), kHead + kIcon + "Log file <b>a&lt;b&gt;&amp;&#39;&quot;.log</b><BR/>\n<BR/><tt>\n" +
                                          font("#009F00", escaped) +
                                          kEnd);
    EXPECT_EQ(f.page("<script>"), kHead + kIcon + "Log file <b>&lt;script&gt;</b><BR/>\n<BR/><tt>\n" +
                                      "<font color=#FF0000><b>File not found</b></font> - &lt;script&gt;<BR/>\n");
    // Not percent-decoded.
    EXPECT_NE(f.page("a%20b").find("File not found</b></font> - a%20b<BR/>"), std::string::npos);
}

TEST(LogFilePage, RefusesNamesOutsideTheFolder) {
    LogFolder f;
    f.write("tessarel_a.log", "fine\n");
    std::ofstream(f.temp.path() + "/tessarel.ini") << "CANARY\n";
    ::symlink((f.temp.path() + "/tessarel.ini").c_str(), (f.folder + "/tessarel_link.log").c_str());
    ::mkdir((f.folder + "/sub").c_str(), 0700);
    f.write("sub/tessarel.log", "CANARY\n");
    for (const std::string& name : std::vector<std::string>{"../tessarel.ini", "..", ".", "", "sub/tessarel.log", "/etc/passwd", "a\\b",
                                   std::string("a\x01"), "tessarel_link.log", std::string(PATH_MAX, 'x')}) {
        EXPECT_EQ(f.page(name), kNotFound) << name.substr(0, 40);
    }
    EXPECT_EQ(f.page("tessarel_a.log"), heading("tessarel_a.log") + font("#0000FF", "fine") + kEnd);
}

TEST(LogFileList, ExactBodies) {
    LogFolder f;
    EXPECT_EQ(f.list(f.folder + "/missing"), kListHead + kListEnd);
    EXPECT_EQ(f.list(f.folder), kListHead + kListEnd);
    f.write("tessarel_2024-03-05_10-00-00.log", "");
    f.write("tessarel_2024-03-06_03-00-00.log", "");
    f.write("tessarel_2024-03-06_03-00-00.log.old", "");
    f.write("TESSAREL_x.log", "");
    f.write("other.log", "");
    f.write("tessarel a&b<c>.txt", "");
    ::mkdir((f.folder + "/tessarel_dir").c_str(), 0700);
    auto link = [](const std::string& name) { return "<a href=\"" + name + "\">" + name + "</a><BR/>\n"; };
    EXPECT_EQ(f.list(f.folder), kListHead + link("tessarel_2024-03-06_03-00-00.log.old") +
                                    link("tessarel_2024-03-06_03-00-00.log") +
                                    link("tessarel_2024-03-05_10-00-00.log") +
                                    link("tessarel a&amp;b&lt;c&gt;.txt") + link("TESSAREL_x.log") + kListEnd);
}

}  // namespace
