// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/LogSinks.h"
#include "core/ErrorList.h"
#include "core/InstanceConfig.h"
#include "platform/Paths.h"
#include "tests/support/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace TessarelLogger {
namespace {

// Drives the log sinks with records of chosen level and time, then compares the lines passed on,
// the files left on disk and the problems reported. makeRecord builds a record, lineOf formats it,
// and give hands both to a sink; expected texts mostly go through the same lineOf, so a few
// literal lines pin the layout itself. The trace buffer is observed through a recording sink
// behind it, the file sink through temporary folders. Where a fake clock feeds a running logger,
// the clock must be set before each log call and the logger shut down before its files are read.
int64_t localStamp(int year, int month, int day, int hour, int minute, int second, int ms) {
    return platform::fromLocalTime(platform::LocalTime{year, month, day, hour, minute, second, ms});
}

// Gives bare names of files and folders alike. The set makes comparisons independent of the order
// in which the directory is read. A missing folder makes directory_iterator throw, which fails the
// test.
std::set<std::string> listFolder(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// The newline belongs to the record's text, so lineOf yields a complete line. snprintf cuts a text
// that is too long for the fixed array, and the newline is then lost with the tail. Control levels
// are accepted as well, usually with an empty text.
LogRecord makeRecord(int level, const std::string& text, int64_t time) {
    LogRecord record{};
    record.level = level;
    std::snprintf(record.text, sizeof record.text, "%s\n", text.c_str());
    record.time = time;
    return record;
}

// formatLogLine returns the length it wrote, and the string is built from that count, so no
// terminating NUL is needed in the buffer.
std::string lineOf(const LogRecord& record) {
    char line[kMaxLineBytes];
    return std::string(line, formatLogLine(record, line));
}

// The formatted line is a temporary that dies when write returns, so a sink that wants to keep it
// has to copy it, as RecordingSink does.
void give(LogSink& sink, const LogRecord& record) { sink.write(record, lineOf(record)); }

// One delivery as a sink saw it. The line is an owned copy, and the defaulted comparison lets
// whole vectors of deliveries be checked at once.
struct Given {
    int level;
    int64_t time;
    std::string line;
    bool operator==(const Given&) const = default;
};

// Appends what it receives to a vector owned by the test. The sink itself is moved into the
// TraceBufferSink, so the results have to live outside it; the vector must outlive the sink.
class RecordingSink final : public LogSink {
public:
    explicit RecordingSink(std::vector<Given>* out) : out_(out) {}
    void write(const LogRecord& record, std::string_view line) override {
        out_->push_back(Given{record.level, record.time, std::string(line)});
    }

private:
    std::vector<Given>* out_;
};

// Expected entries are formatted by the same route as delivered ones, so a comparison covers
// level, time and text together.
Given given(const LogRecord& record) { return Given{record.level, record.time, lineOf(record)}; }

// The stream is a temporary that is flushed and closed at the end of its statement. Setting the
// times has to come after that, or the late write would replace the chosen modification time with
// the present one.
void writeFileOfSize(const std::string& path, size_t size, int64_t mtimeSeconds) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
    const timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LogSinksStdout, WritesInfoAndAboveOnly) {
    int fds[2];
    // With O_NONBLOCK, reading an empty pipe fails at once instead of hanging the test if the sink
    // writes nothing.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    StdoutSink sink(fds[1]);
    const int64_t t = localStamp(2024, 3, 5, 7, 8, 9, 12);
    std::string expected;
    // The range runs on past LevelCritical into the control levels, so the test also proves that
    // control records such as the trace frame stay off standard output.
    for (int level = LevelDebug; level <= ControlEndTrace; ++level) {
        const LogRecord record = makeRecord(level, "level " + std::to_string(level), t);
        give(sink, record);
        if (level >= LevelInfo && level <= LevelCritical) expected += lineOf(record);
    }
    char buffer[4096];
    // One read is enough: the few short lines are already in the pipe and fit the buffer together.
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    close(fds[1]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, size_t(n)), expected);
}

// Trace records are held back, info passes straight through and debug is dropped. A warning or
// worse is passed on first, followed by a frame holding the buffered traces in their original
// order; info and the shutdown record leave the buffer alone.
TEST(TraceBuffer, DumpsBufferedTraceAfterWarningOrWorse) {
    struct Case {
        int trigger;
        bool dumps;
    };
    const Case cases[] = {
        {LevelInfo, false}, {LevelWarning, true}, {LevelError, true}, {LevelCritical, true}, {ControlShutdown, false},
    };
    const int64_t t0 = localStamp(2024, 3, 5, 7, 0, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        std::vector<Given> out;
        TraceBufferSink sink(std::make_unique<RecordingSink>(&out));
        std::vector<Given> traces;
        for (int i = 0; i < 5; ++i) {
            const LogRecord trace = makeRecord(LevelTrace, "trace " + std::to_string(i), t0 + i);
            give(sink, trace);
            traces.push_back(given(trace));
        }
        give(sink, makeRecord(LevelDebug, "debug", t0 + 10));
        const LogRecord info = makeRecord(LevelInfo, "info", t0 + 20);
        give(sink, info);
        // 12'345 ms after 07:00:00 is 07:00:12.345, the time expected on the frame line below.
        // Both frame lines take the time of the trigger, while the traces between them keep their
        // own.
        const int64_t triggerTime = t0 + 12'345 * platform::kTicksPerMillisecond;
        const LogRecord trigger = makeRecord(c.trigger, "trigger", triggerTime);
        give(sink, trigger);

        std::vector<Given> expected = {given(info), given(trigger)};
        if (c.dumps) {
            expected.push_back(given(makeRecord(ControlTrace, "", triggerTime)));
            expected.insert(expected.end(), traces.begin(), traces.end());
            expected.push_back(given(makeRecord(ControlEndTrace, "", triggerTime)));
        }
        EXPECT_EQ(out, expected);
        // Five, not six, when nothing was dumped: the debug record was not buffered with the
        // traces. A dump empties the buffer.
        EXPECT_EQ(sink.bufferedCount(), c.dumps ? 0u : 5u);
        if (c.dumps) {
            // Index 2 is the opening frame line, after the info record and the trigger. It is
            // spelled out here because the comparison above formats both sides with the same
            // function and would not notice a changed layout.
            EXPECT_EQ(out[2].line, "2024-03-05 07:00:12.345 --------Trace: \n");
        }

        // Nothing buffered: a further warning comes alone, without an empty frame.
        out.clear();
        const LogRecord second = makeRecord(LevelWarning, "again", triggerTime + 1);
        give(sink, second);
        // In the other cases the five traces are still buffered, so this warning would rightly
        // bring them out; the check applies just where a dump has already happened.
        if (c.dumps) {
            EXPECT_EQ(out, std::vector<Given>{given(second)});
        }
    }
}

// The ring overwrites its oldest entry when full. Of 600 traces the last 512 remain, so the dump
// starts with number 600 - 512 = 88.
TEST(TraceBuffer, KeepsOnlyTheLatestTraceLines) {
    std::vector<Given> out;
    TraceBufferSink sink(std::make_unique<RecordingSink>(&out));
    const int64_t t0 = localStamp(2024, 3, 5, 7, 0, 0, 0);
    for (int i = 0; i < 600; ++i) give(sink, makeRecord(LevelTrace, "trace " + std::to_string(i), t0 + i));
    EXPECT_EQ(sink.bufferedCount(), 512u);
    EXPECT_TRUE(out.empty());
    give(sink, makeRecord(LevelError, "boom", t0 + 1000));
    // The error, the opening frame line, 512 traces and the closing frame line. It is an ASSERT
    // because the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(out.size(), 1u + 1u + 512u + 1u);
    EXPECT_EQ(out[1].level, ControlTrace);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(out[2 + i], given(makeRecord(LevelTrace, "trace " + std::to_string(88 + i), t0 + 88 + i)));
    EXPECT_EQ(out.back().level, ControlEndTrace);

    // A smaller ring wraps the same way.
    out.clear();
    TraceBufferSink small(std::make_unique<RecordingSink>(&out), 3);
    for (int i = 0; i < 7; ++i) give(small, makeRecord(LevelTrace, std::to_string(i), t0 + i));
    give(small, makeRecord(LevelCritical, "x", t0 + 10));
    // Of traces 0 to 6 a ring of three keeps 4, 5 and 6, which with the trigger and two frame
    // lines makes six entries; indices 2 and 4 are the oldest and newest trace.
    ASSERT_EQ(out.size(), 6u);
    // The text starts at offset 34: 24 characters of date and time with their spaces, 8 for the
    // padded level word, and 2 for the colon and space.
    EXPECT_EQ(out[2].line.substr(34), "4\n");
    EXPECT_EQ(out[4].line.substr(34), "6\n");
}

// The order of the members matters, since folder is built from the path of temp. The logs folder
// is not created here, so a sink given this path has to make it itself.
struct FileSinkFixture {
    testsupport::TempFolder temp{"tessarel-sinks"};
    std::string folder = temp.path() + "/logs";
};

// A file is named for the time it was opened. The last millisecond before 03:00 still goes to the
// old file and 03:00:00.000 goes to the new one; the old file is closed off with a line saying
// that it rotates.
TEST(RotationDaily, MovesToNewFileAtThreeInTheMorning) {
    FileSinkFixture f;
    DailyFileSink sink(f.folder, 1'000'000, localStamp(2024, 3, 5, 10, 0, 0, 0));
    EXPECT_EQ(sink.currentPath(), f.folder + "/tessarel_2024-03-05_10-00-00.log");
    const LogRecord before = makeRecord(LevelInfo, "before", localStamp(2024, 3, 6, 2, 59, 59, 999));
    const LogRecord after = makeRecord(LevelInfo, "after", localStamp(2024, 3, 6, 3, 0, 0, 0));
    give(sink, before);
    give(sink, after);
    const LogRecord later = makeRecord(LevelError, "later", localStamp(2024, 3, 6, 9, 0, 0, 0));
    give(sink, later);

    EXPECT_EQ(sink.currentPath(), f.folder + "/tessarel_2024-03-06_03-00-00.log");
    EXPECT_EQ(testsupport::readFile(f.folder + "/tessarel_2024-03-05_10-00-00.log"), lineOf(before) + "Rotating log...\n");
    EXPECT_EQ(testsupport::readFile(sink.currentPath()), lineOf(after) + lineOf(later));
    EXPECT_EQ(listFolder(f.folder),
              (std::set<std::string>{"tessarel_2024-03-05_10-00-00.log", "tessarel_2024-03-06_03-00-00.log"}));
}

// Opening exactly at 03:00 must not rotate at once but a day later, while opening at 01:00 rotates
// two hours later on the same date.
TEST(RotationDaily, RotatesAtTheNextThreeStrictlyAfterOpening) {
    struct Case {
        const char* name;
        platform::LocalTime opened;
        platform::LocalTime lastInOldFile;
        platform::LocalTime firstInNewFile;
        const char* newFile;
    };
    // The new file is named for the record that causes the rotation, not for 03:00 itself: in the
    // month-end case nothing arrives until 04:15:30, and that is the name. Milliseconds are left
    // out of the name, so 03:00:00.001 still gives 03-00-00. The month-end case also crosses a
    // leap day.
    const Case cases[] = {
        {"after three", {2024, 3, 5, 3, 30, 0, 0}, {2024, 3, 6, 2, 59, 59, 999}, {2024, 3, 6, 3, 0, 0, 0},
         "tessarel_2024-03-06_03-00-00.log"},
        {"exactly three", {2024, 3, 5, 3, 0, 0, 0}, {2024, 3, 6, 2, 59, 59, 999}, {2024, 3, 6, 3, 0, 0, 0},
         "tessarel_2024-03-06_03-00-00.log"},
        {"before three", {2024, 3, 5, 1, 0, 0, 0}, {2024, 3, 5, 2, 59, 59, 999}, {2024, 3, 5, 3, 0, 0, 1},
         "tessarel_2024-03-05_03-00-00.log"},
        {"month end", {2024, 2, 29, 22, 0, 0, 0}, {2024, 3, 1, 2, 0, 0, 0}, {2024, 3, 1, 4, 15, 30, 0},
         "tessarel_2024-03-01_04-15-30.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileSinkFixture f;
        const int64_t opened = platform::fromLocalTime(c.opened);
        DailyFileSink sink(f.folder, 1'000'000, opened);
        const std::string first = sink.currentPath();
        std::string expectedOld;
        // Records through the first day, up to the last one before the rotation.
        for (int64_t t = opened; t < platform::fromLocalTime(c.lastInOldFile); t += 3 * 3600 * platform::kTicksPerSecond) {
            // Steps of three hours from the opening. Opened at 03:00, this gives eight records,
            // the last at midnight; opened at 01:00 it gives one, because 04:00 is already past
            // the limit.
            const LogRecord r = makeRecord(LevelInfo, "old", t);
            give(sink, r);
            expectedOld += lineOf(r);
        }
        const LogRecord last = makeRecord(LevelInfo, "last", platform::fromLocalTime(c.lastInOldFile));
        give(sink, last);
        expectedOld += lineOf(last);
        // Checked before the next record is given, so a rotation that came too early shows up here
        // and not as a wrong file later.
        EXPECT_EQ(sink.currentPath(), first);

        const LogRecord next = makeRecord(LevelInfo, "new", platform::fromLocalTime(c.firstInNewFile));
        give(sink, next);
        EXPECT_EQ(sink.currentPath(), f.folder + "/" + c.newFile);
        EXPECT_EQ(testsupport::readFile(first), expectedOld + "Rotating log...\n");
        EXPECT_EQ(testsupport::readFile(sink.currentPath()), lineOf(next));
    }
}

// The log can hold private data, so folders are 0700 and files 0600. Intermediate folders made on
// the way count too, which is why the sink gets a path with several missing levels.
TEST(RotationDaily, FileAndFolderModes) {
    FileSinkFixture f;
    const std::string nested = f.folder + "/a/b";
    DailyFileSink sink(nested, 1'000'000, localStamp(2024, 3, 5, 10, 0, 0, 0));
    give(sink, makeRecord(LevelInfo, "x", localStamp(2024, 3, 5, 10, 0, 1, 0)));
    struct stat st {};
    for (const std::string& folder : {f.folder, f.folder + "/a", nested}) {
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 includes the set-id and sticky bits, so these must be clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    ASSERT_EQ(stat(sink.currentPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The 34 characters of prefix plus "x" and its newline.
    EXPECT_EQ(testsupport::readFile(sink.currentPath()).size(), 34u + 2u);
}

TEST(RotationDaily, UncreatableFileDropsLinesUntilTheNextRotation) {
    FileSinkFixture f;
    const int64_t opened = localStamp(2024, 3, 5, 10, 0, 0, 0);
    const std::string blocked = f.folder + "/tessarel_2024-03-05_10-00-00.log";
    ASSERT_TRUE(platform::makePrivateFolders(blocked));  // a folder where the file should go

    // Capturing starts before the sink is built, because the constructor already tries to open the
    // file.
    testing::internal::CaptureStderr();
    std::vector<std::string> reports;
    const auto report = [&reports](const std::string& text) { reports.push_back(text); };
    DailyFileSink sink(f.folder, 1'000'000, opened, report);
    // Both records come within two seconds of the failed opening, too soon for another try, so
    // they are counted and dropped. The failure is reported once, not per lost line.
    give(sink, makeRecord(LevelError, "lost", opened + platform::kTicksPerSecond));
    give(sink, makeRecord(LevelError, "lost too", opened + 2 * platform::kTicksPerSecond));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(blocked), std::string::npos) << err;
    EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
    EXPECT_EQ(reports, std::vector<std::string>{"Cannot create log file " + blocked + ": Is a directory; log lines "
                                                "are lost until a new file can be made"});
    EXPECT_EQ(sink.lostLines(), 2u);

    // The next file starts with the count of what was lost.
    const LogRecord next = makeRecord(LevelInfo, "next day", localStamp(2024, 3, 6, 3, 0, 0, 0));
    // This record is past 03:00, so a new name is tried and works. The warning that counts the
    // losses goes in ahead of it with the same time, the counter returns to zero, and the recovery
    // adds nothing to reports.
    give(sink, next);
    EXPECT_EQ(testsupport::readFile(f.folder + "/tessarel_2024-03-06_03-00-00.log"),
              lineOf(makeRecord(LevelWarning, "2 log lines were lost: Is a directory", next.time)) + lineOf(next));
    EXPECT_EQ(sink.lostLines(), 0u);
    EXPECT_EQ(reports.size(), 1u);

    // A folder that cannot be made is reported the same way.
    const std::string file = f.temp.path() + "/plain";
    std::ofstream(file) << "x";
    testing::internal::CaptureStderr();
    // The path leads through a plain file, so creating the folder fails with ENOTDIR. The report
    // still names the log file that could not be made, not the folder.
    DailyFileSink noFolder(file + "/logs", 1'000'000, opened, report);
    give(noFolder, makeRecord(LevelInfo, "lost", opened));
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_NE(err2.find(file + "/logs/tessarel_2024-03-05_10-00-00.log"), std::string::npos) << err2;
    EXPECT_NE(err2.find("Not a directory"), std::string::npos) << err2;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "Cannot create log file " + file + "/logs/tessarel_2024-03-05_10-00-00.log: Not a "
                          "directory; log lines are lost until a new file can be made");
}

// At start-up the instance's logging posts the same report to the status path,
// which holds it for the error list.
TEST(RotationDaily, UncreatableLogFolderIsAnErrorForTheList) {
    FileSinkFixture f;
    const std::string file = f.temp.path() + "/plain";
    std::ofstream(file) << "x";
    TessarelInstanceConfig config;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    config.setUpLogging(file + "/logs");
    // Shutdown first, then drain: what logging posted has to be in the status ring before the ring
    // is emptied into its held messages.
    config.logger().shutdown();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    config.statusRing().drain();
    const std::vector<StatusMessage> held = config.statusRing().heldMessages();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, StatusError);
    const std::string text = held[0].text;
    // No clock is passed to the config here, so the time in the file name is not known beforehand.
    // The text is therefore matched in two pieces, on either side of it.
    EXPECT_NE(text.find("Cannot create log file " + file + "/logs/tessarel_"), std::string::npos) << text;
    EXPECT_NE(text.find(".log: Not a directory; log lines are lost until a new file can be made"), std::string::npos)
        << text;
}

// A log folder that cannot be made at the start (a file stands where it should
// be) is tried again a few seconds on, not only at the next rotation; once it
// works, the file starts with the count of what was lost and the error entry in
// the operator's list gives way to an ok entry.
TEST(RotationDaily, UnwritableFolderAtStartIsTriedAgainAndItsErrorGivesWay) {
    FileSinkFixture f;
    const std::string blocker = f.temp.path() + "/plain";
    std::ofstream(blocker) << "x";
    const std::string folder = blocker + "/logs";
    const int64_t start = localStamp(2024, 3, 5, 10, 0, 0, 0);
    platform::FakeWallClock clock(start);
    // Declared outside the block that holds the config, because the status ring keeps posting to
    // this table through the pointer until the config is gone.
    ErrorListTable table;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        TessarelInstanceConfig config(0, clock);
        config.statusRing().routeTo(&table);
        config.setUpLogging(folder);
        clock.set(start + 1 * platform::kTicksPerSecond);
        config.logger().log(LevelInfo, "lost");
        // From here on the folder could be made, but the next record is still lost because the
        // wait is not over. The reason given later stays that of the failed attempt, "Not a
        // directory".
        ASSERT_EQ(unlink(blocker.c_str()), 0);
        // Two seconds after the failed opening: not yet tried again.
        clock.set(start + 2 * platform::kTicksPerSecond);
        config.logger().log(LevelInfo, "lost too");
        // Seven seconds after the failure the opening is tried again. The file is named for this
        // moment, 10-00-07, not for the start of the logging.
        clock.set(start + 7 * platform::kTicksPerSecond);
        config.logger().log(LevelInfo, "back");
        config.logger().shutdown();
        config.statusRing().drain();
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string file = folder + "/tessarel_2024-03-05_10-00-07.log";
    EXPECT_EQ(listFolder(folder), std::set<std::string>{"tessarel_2024-03-05_10-00-07.log"});
    const int64_t back = start + 7 * platform::kTicksPerSecond;
    EXPECT_EQ(testsupport::readFile(file),
              lineOf(makeRecord(LevelWarning, "2 log lines were lost: Not a directory", back)) +
                  lineOf(makeRecord(LevelInfo, "back", back)) + lineOf(makeRecord(ControlShutdown, "", back)));
    // One entry, not two: the ok message takes the place of the error instead of being listed next
    // to it.
    ASSERT_EQ(table.listedCount(), 1) << err;
    const ErrorListTable::Slot slot = table.slot(0);
    EXPECT_EQ(slot.severity, 0);
    // The slot holds a fixed array; strnlen stops at its end even when the text fills it without a
    // terminating NUL.
    const std::string text(slot.text, strnlen(slot.text, ErrorListTable::kTextSize));
    EXPECT_NE(text.find("Log file " + file + " is written again; 2 log lines were lost"), std::string::npos) << text;
}

// Runs body in a child process with a mount namespace of its own, in which it
// may mount what it needs; returns what body returned, or nothing when no such
// namespace can be made here (it takes root).
std::optional<std::string> inPrivateMounts(const std::function<std::string()>& body) {
    // The pipe carries the child's text back. A failed expectation in the child would not reach
    // the parent's test result, so body returns what it saw and the parent compares it.
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // A new namespace can still share mount events with the one it was copied from. Making the
        // whole tree private keeps the child's mounts from appearing outside; they vanish with the
        // namespace when the child exits, so nothing has to be unmounted.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        const std::string text = body();
        // A pipe may take less than was offered, so writing goes on from where it stopped.
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) _exit(1);
            done += size_t(n);
        }
        // _exit skips the exit handlers and the flushing of stdio buffers, both of which the child
        // copied from the test program and must not run a second time.
        _exit(0);
    }
    // The parent's copy of the write end has to go, or the read loop would never see the end of
    // the data.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reading to the end comes before waitpid: with a text larger than the pipe holds, the child
    // would block in write while the parent waited for its exit.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// A full disk: the log loses lines, says so once, and when there is room again
// goes on with a line that counts them. The log file on a tmpfs of four pages
// fills its first page exactly, so that the next line needs a page the disk
// no longer has.
TEST(RotationDaily, FullDiskLosesLinesOnceReportedAndCountedOnResume) {
    FileSinkFixture f;
    const int64_t opened = localStamp(2024, 3, 5, 10, 0, 0, 0);
    const auto at = [opened](int second) { return opened + second * platform::kTicksPerSecond; };
    // 34 characters of prefix, 477 of text and the newline make 512, so eight such lines come to
    // 4096 bytes, exactly one page.
    const std::string full = std::string(477, 'f');  // lines of 512 bytes
    const auto outcome = inPrivateMounts([&]() -> std::string {
        const std::string disk = f.temp.path() + "/disk";
        if (mkdir(disk.c_str(), 0700) != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) return "";
        std::string reports;
        DailyFileSink sink(disk + "/logs", 1'000'000, opened,
                           [&reports](const std::string& text) { reports += text + "\n"; });
        // These lines fill the file's page to its last byte while the disk still has room, so none
        // of them is lost.
        for (int i = 0; i < 8; ++i) give(sink, makeRecord(LevelInfo, full, at(1)));
        // The rest of the disk, to its last byte.
        const int filler = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'z');
        // The loop ends with the first write that gets nothing out, which is when no page is left.
        // A partial write still counts as progress and is followed by another.
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
        // Each of the three is lost and counted, but the report is made once, as the expected text
        // below shows.
        for (int i = 0; i < 3; ++i) give(sink, makeRecord(LevelInfo, "lost " + std::to_string(i), at(2 + i)));
        const std::string lost = std::to_string(sink.lostLines());
        // Deleting the closed filler gives its pages back, so the next record can be written. The
        // lines lost count is taken before this, since resuming resets it.
        unlink((disk + "/filler").c_str());
        give(sink, makeRecord(LevelInfo, "after", at(10)));
        return reports + "lost " + lost + " then " + std::to_string(sink.lostLines()) + "\n" +
               testsupport::readFile(sink.currentPath());
    });
    if (!outcome) GTEST_SKIP() << "no mount namespace of our own here";
    // Built in the same order as the child's text: the single report, the counts before and after
    // resuming, then the file. The count line carries the time of the record that resumed the
    // writing, ten seconds after the opening.
    std::string expected = "Cannot write log file " + f.temp.path() + "/disk/logs/tessarel_2024-03-05_10-00-00.log: "
                           "No space left on device; log lines are lost until writing works again\n"
                           "lost 3 then 0\n";
    for (int i = 0; i < 8; ++i) expected += lineOf(makeRecord(LevelInfo, full, at(1)));
    expected += lineOf(makeRecord(LevelWarning, "3 log lines were lost: No space left on device", at(10)));
    expected += lineOf(makeRecord(LevelInfo, "after", at(10)));
    EXPECT_EQ(*outcome, expected);
}

// A write that a full disk cuts short takes back what got out: the file holds
// whole lines only, and the line is counted with the lost ones. The file on a
// tmpfs of four pages ends 100 bytes short of a page when the disk fills, so
// that the next 512-byte line gets its first 100 bytes out and no more.
TEST(RotationDaily, LineCutShortByAFullDiskIsTakenBack) {
    FileSinkFixture f;
    const int64_t opened = localStamp(2024, 3, 5, 10, 0, 0, 0);
    const auto at = [opened](int second) { return opened + second * platform::kTicksPerSecond; };
    const std::string full = std::string(477, 'f');  // lines of 512 bytes
    const std::string shorter = std::string(477 - 100, 's');  // a line of 412 bytes
    const auto outcome = inPrivateMounts([&]() -> std::string {
        const std::string disk = f.temp.path() + "/disk";
        if (mkdir(disk.c_str(), 0700) != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) return "";
        DailyFileSink sink(disk + "/logs", 1'000'000, opened);
        for (int i = 0; i < 7; ++i) give(sink, makeRecord(LevelInfo, full, at(1)));
        // Seven lines of 512 bytes and this one of 412 make 3996, which leaves the last 100 bytes
        // of the page free even when the disk is full.
        give(sink, makeRecord(LevelInfo, shorter, at(1)));
        const int filler = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'z');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
        // With 504 characters of text this line is far longer than the 100 bytes left. Unless the
        // part already written is removed, the next line would be joined to a fragment.
        give(sink, makeRecord(LevelInfo, "cut " + std::string(500, 'c'), at(2)));
        const std::string lost = std::to_string(sink.lostLines());
        unlink((disk + "/filler").c_str());
        give(sink, makeRecord(LevelInfo, "after", at(10)));
        return "lost " + lost + "\n" + testsupport::readFile(sink.currentPath());
    });
    if (!outcome) GTEST_SKIP() << "no mount namespace of our own here";
    std::string expected = "lost 1\n";
    for (int i = 0; i < 7; ++i) expected += lineOf(makeRecord(LevelInfo, full, at(1)));
    expected += lineOf(makeRecord(LevelInfo, shorter, at(1)));
    // A single lost line has its own wording, "1 log line was lost", where other counts use the
    // plural.
    expected += lineOf(makeRecord(LevelWarning, "1 log line was lost: No space left on device", at(10)));
    expected += lineOf(makeRecord(LevelInfo, "after", at(10)));
    EXPECT_EQ(*outcome, expected);
}

// Across the 03:00 rotation through the running logger: each line goes to the
// file of its second, the trace lines dumped after a warning go with it into its
// file, and a dump of trace lines older than the file is no clock set back: one
// new file, and nothing more.
TEST(RotationDaily, TraceDumpsStayWithTheirWarningAcrossARotation) {
    // Buffered traces reach the file sink late, carrying their old times, so the sink must not
    // judge rotation or a clock change by them as it does by other records.
    FileSinkFixture f;
    const auto at = [](int day, int hour, int minute, int second) {
        return localStamp(2024, 3, day, hour, minute, second, 0);
    };
    platform::FakeWallClock clock(at(5, 10, 0, 0));
    testing::internal::CaptureStdout();
    {
        Logger logger(clock);
        logger.start();
        setUpLogging(logger, f.folder, 1'000'000);
        // The clock is set first because the logger stamps the record from it.
        const auto log = [&](int64_t time, int level, const char* text) {
            clock.set(time);
            logger.log(level, text);
        };
        log(at(6, 2, 56, 16), LevelTrace, "trace 02:56:16");
        log(at(6, 2, 59, 59), LevelInfo, "info 02:59:59");
        // Although past 03:00, this trace is just buffered and starts no new file. The info line
        // at 03:00:22 does, which is why the new file has that time in its name.
        log(at(6, 3, 0, 1), LevelTrace, "trace 03:00:01");
        log(at(6, 3, 0, 22), LevelInfo, "info 03:00:22");
        log(at(6, 3, 0, 30), LevelTrace, "trace 03:00:30");
        // Dumps all three traces so far. The oldest, 02:56:16, is over four minutes older than the
        // open file, yet it is written there, between the frame lines.
        log(at(6, 3, 0, 38), LevelWarning, "warning 03:00:38");
        log(at(6, 3, 0, 40), LevelInfo, "info 03:00:40");
        log(at(6, 3, 6, 1), LevelTrace, "trace 03:06:01");
        // The buffer was emptied by the earlier warning, so this dump holds one trace, which
        // shares its second with the error.
        log(at(6, 3, 6, 1), LevelError, "error 03:06:01");
        log(at(6, 3, 6, 2), LevelInfo, "info 03:06:02");
        logger.shutdown();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(listFolder(f.folder),
              (std::set<std::string>{"tessarel_2024-03-05_10-00-00.log", "tessarel_2024-03-06_03-00-22.log"}));
    // "2024-03-<day> hh:mm:ss.000 <word>: <text>"
    const auto line = [](int day, int hour, int minute, int second, const char* word, const char* text) {
        // This layout is written out here instead of taken from formatLogLine, so the test also
        // pins the format. Level words are padded to eight characters; the longer control words
        // are used as they are.
        return fmt::format("2024-03-{:02d} {:02d}:{:02d}:{:02d}.000 {}: {}\n", day, hour, minute, second, word, text);
    };
    EXPECT_EQ(testsupport::readFile(f.folder + "/tessarel_2024-03-05_10-00-00.log"),
              line(6, 2, 59, 59, "    info", "info 02:59:59") + "Rotating log...\n");
    EXPECT_EQ(testsupport::readFile(f.folder + "/tessarel_2024-03-06_03-00-22.log"),
              line(6, 3, 0, 22, "    info", "info 03:00:22") + line(6, 3, 0, 38, " warning", "warning 03:00:38") +
                  line(6, 3, 0, 38, "--------Trace", "") + line(6, 2, 56, 16, "   trace", "trace 02:56:16") +
                  line(6, 3, 0, 1, "   trace", "trace 03:00:01") + line(6, 3, 0, 30, "   trace", "trace 03:00:30") +
                  line(6, 3, 0, 38, "--------End trace", "") + line(6, 3, 0, 40, "    info", "info 03:00:40") +
                  line(6, 3, 6, 1, "   error", "error 03:06:01") + line(6, 3, 6, 1, "--------Trace", "") +
                  line(6, 3, 6, 1, "   trace", "trace 03:06:01") + line(6, 3, 6, 1, "--------End trace", "") +
                  line(6, 3, 6, 2, "    info", "info 03:06:02") + line(6, 3, 6, 2, "--------Shutdown", ""));
}

// After the wall clock is set back, lines go to a file named for their own
// time, which rotates at its own next 03:00; a step of seconds, as lines from
// several threads arrive, keeps the file.
TEST(RotationDaily, ClockSetBackStartsAFileNamedForTheNewTime) {
    // The second record is one second older than the file's own opening time and still stays in
    // it. The third, a month back, closes the file and opens another.
    FileSinkFixture f;
    DailyFileSink sink(f.folder, 1'000'000, localStamp(2024, 3, 5, 10, 0, 0, 0));
    const LogRecord first = makeRecord(LevelInfo, "first", localStamp(2024, 3, 5, 10, 0, 1, 0));
    const LogRecord stepBack = makeRecord(LevelInfo, "a little earlier", localStamp(2024, 3, 5, 9, 59, 59, 0));
    const LogRecord monthBack = makeRecord(LevelInfo, "a month back", localStamp(2024, 2, 5, 9, 0, 0, 0));
    const LogRecord nextDay = makeRecord(LevelInfo, "next day", localStamp(2024, 2, 6, 3, 0, 0, 0));
    for (const LogRecord& r : {first, stepBack, monthBack}) give(sink, r);
    EXPECT_EQ(sink.currentPath(), f.folder + "/tessarel_2024-02-05_09-00-00.log");
    EXPECT_EQ(testsupport::readFile(f.folder + "/tessarel_2024-03-05_10-00-00.log"),
              lineOf(first) + lineOf(stepBack) + "Rotating log...\n");
    // The rotation time was worked out afresh from 5 February 09:00, so it falls on 6 February at
    // 03:00. Had the old one been kept, this file would have run on until 6 March.
    give(sink, nextDay);
    EXPECT_EQ(testsupport::readFile(f.folder + "/tessarel_2024-02-05_09-00-00.log"),
              lineOf(monthBack) + "Rotating log...\n");
    EXPECT_EQ(sink.currentPath(), f.folder + "/tessarel_2024-02-06_03-00-00.log");
}

TEST(FolderLimit, DeletesOldestLogFilesAboveTheLimit) {
    // Sizes 100 each; "current" is the oldest but is the open file.
    struct Case {
        uint64_t limit;
        std::set<std::string> deleted;
    };
    // The five log files add up to 500 bytes, the open one included. A limit of 499 costs one
    // file, and 399 costs two, since 400 is still too much. At 0 the open file remains although
    // the limit is not met.
    const Case cases[] = {
        {500, {}},
        {499, {"TESSAREL_old.log"}},
        {400, {"TESSAREL_old.log"}},
        {399, {"TESSAREL_old.log", "tessarel_b.log"}},
        {250, {"TESSAREL_old.log", "tessarel_b.log", "tessarel_c.log"}},
        {100, {"TESSAREL_old.log", "tessarel_b.log", "tessarel_c.log", "tessarel.log"}},
        {0, {"TESSAREL_old.log", "tessarel_b.log", "tessarel_c.log", "tessarel.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        testsupport::TempFolder temp{"tessarel-sinks"};
        const std::string& dir = temp.path();
        writeFileOfSize(dir + "/tessarel_current.log", 100, 1000);
        writeFileOfSize(dir + "/TESSAREL_old.log", 100, 2000);
        writeFileOfSize(dir + "/tessarel_c.log", 100, 3000);
        writeFileOfSize(dir + "/tessarel_b.log", 100, 3000);  // same age: by name
        writeFileOfSize(dir + "/tessarel.log", 100, 4000);
        // This file and the next three are the oldest and largest, but their names do not fit. If
        // their size counted, even a limit of 500 would cost log files. The upper-case
        // TESSAREL_old.log, by contrast, does fit.
        writeFileOfSize(dir + "/other.log", 5000, 10);
        writeFileOfSize(dir + "/notes.txt", 5000, 10);
        writeFileOfSize(dir + "/tessarel_x.txt", 5000, 10);
        writeFileOfSize(dir + "/my_tessarel.log", 5000, 10);
        // A folder whose name fits the pattern has to survive too.
        ASSERT_TRUE(platform::makePrivateFolders(dir + "/tessarel_dir.log"));
        const std::set<std::string> all = listFolder(dir);

        // The open file is named without its folder, in the form in which it appears in the
        // listing.
        pruneLogFolder(dir, c.limit, "tessarel_current.log");
        std::set<std::string> expected;
        for (const auto& name : all)
            if (!c.deleted.count(name)) expected.insert(name);
        EXPECT_EQ(listFolder(dir), expected);
    }
}

TEST(FolderLimit, FileSinkPrunesAfterEachOpening) {
    FileSinkFixture f;
    ASSERT_TRUE(platform::makePrivateFolders(f.folder));
    writeFileOfSize(f.folder + "/tessarel_2024-01-01_00-00-00.log", 700, 1000);
    writeFileOfSize(f.folder + "/tessarel_2024-01-02_00-00-00.log", 400, 2000);
    writeFileOfSize(f.folder + "/keep.txt", 10'000, 500);

    // The two old logs hold 1100 bytes against a limit of 1000, so opening removes the older one
    // of 700 and leaves 400. The 10'000 bytes of keep.txt are not counted.
    DailyFileSink sink(f.folder, 1000, localStamp(2024, 3, 5, 10, 0, 0, 0));
    EXPECT_EQ(listFolder(f.folder), (std::set<std::string>{"keep.txt", "tessarel_2024-01-02_00-00-00.log",
                                                            "tessarel_2024-03-05_10-00-00.log"}));
    // Fill the open file past the limit; the next opening clears out the older ones.
    const LogRecord big = makeRecord(LevelInfo, std::string(400, 'b'), localStamp(2024, 3, 5, 11, 0, 0, 0));
    // Three lines of 435 bytes pass the limit without any pruning, as that happens at an opening.
    for (int i = 0; i < 3; ++i) give(sink, big);
    // At the rotation the closed file holds 1305 bytes plus its closing line. Removing the
    // 400-byte file is not enough, so the closed one goes as well and just the new file is left.
    give(sink, makeRecord(LevelInfo, "rotated", localStamp(2024, 3, 6, 3, 0, 0, 0)));
    EXPECT_EQ(listFolder(f.folder), (std::set<std::string>{"keep.txt", "tessarel_2024-03-06_03-00-00.log"}));
}

TEST(FolderLimit, MakeFoldersCreatesParentsPrivately) {
    testsupport::TempFolder temp{"tessarel-sinks"};
    const std::string nested = temp.path() + "/one/two/three/";
    // Under this mask a plain mkdir with 0700 would give 0500, and an ordinary user could not
    // create the next level inside. The modes therefore have to hold whatever the mask is.
    const mode_t saved = umask(0277);  // would leave the owner without write access
    const bool made = platform::makePrivateFolders(nested);
    // Restored before the ASSERT, which leaves the test on failure; the mask belongs to the whole
    // process and would affect the tests that follow.
    umask(saved);
    ASSERT_TRUE(made);
    for (const char* sub : {"/one", "/one/two", "/one/two/three"}) {
        struct stat st {};
        ASSERT_EQ(stat((temp.path() + sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
    }
    EXPECT_TRUE(platform::makePrivateFolders(nested));  // already there

    std::ofstream(temp.path() + "/file") << "x";
    errno = 0;
    EXPECT_FALSE(platform::makePrivateFolders(temp.path() + "/file/sub"));
    EXPECT_EQ(errno, ENOTDIR);
    // A plain file at the very end of the path is refused with ENOTDIR as well, where mkdir alone
    // would say EEXIST.
    EXPECT_FALSE(platform::makePrivateFolders(temp.path() + "/file"));
    EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace TessarelLogger
