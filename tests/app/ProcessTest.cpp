// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the real program as a child process and stops it with console signals.
#include <dirent.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/LoopbackReceiver.h"
#include "tests/support/Processes.h"
#include "tests/web/support/Client.h"
#include "tests/web/support/WireTexts.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    // Reads until the output holds text or the time is up.
    bool readUntil(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(out, buffer, sizeof buffer);
            if (n <= 0) return output.find(text) != std::string::npos;
            output.append(buffer, size_t(n));
        }
        return true;
    }

    void readToEnd() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(out, buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
    }

    // Waits for the exit; returns the wait status, or -1 when it did not end in time.
    int waitExit(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) return status;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
};

// The child ends with this status when its preparation could not be made.
constexpr int kCannotPrepare = 77;

// Starts program; inChild runs in the child before the program, and returns
// false when it could not do its part.
Child start(const std::string& configHome, const char* program = TESSAREL_BINARY,
            const std::function<bool()>& inChild = {}) {
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(pipeFds[1], 1);
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        if (inChild && !inChild()) _exit(kCannotPrepare);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Matches text against a shape in which 'd' stands for any digit.
bool matchesShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

bool isLogLine(const std::string& line) {
    if (line.size() < 34 || !matchesShape(line.substr(0, 24), "dddd-dd-dd dd:dd:dd.ddd ")) return false;
    const std::string word = line.substr(24, 10);
    return word == "    info: " || word == " warning: " || word == "   error: " || word == "critical: ";
}

mode_t modeOf(const std::string& path) {
    struct stat info{};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A settings file in a private temporary XDG_CONFIG_HOME.
class ProcessTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(profile().c_str(), 0700), 0);
        // Port 0: no web server, so the output holds log lines alone.
        writeText(settingsFile(), "[Web interface]\nWebPort=0\n");
    }
    std::string profile() const { return home_.path() + "/tessarel"; }
    std::string settingsFile() const { return profile() + "/tessarel.ini"; }

    // Sends the signal once the output holds waitFor; the program must then end
    // with code 0 within 10 s. Returns its standard output.
    std::string runAndSignal(const std::string& waitFor) {
        Child child = start(home_.path());
        EXPECT_TRUE(child.readUntil(waitFor, std::chrono::seconds(30))) << child.output;
        EXPECT_EQ(kill(child.pid, GetParam()), 0);
        const int status = child.waitExit(std::chrono::seconds(10));
        EXPECT_NE(status, -1) << "did not stop within 10 s";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        child.readToEnd();
        close(child.out);
        return child.output;
    }

    // Banner, the sound library's version text and a blank line, then log
    // lines in order. Lines after "Tessarel stopping." come only from the part
    // of the teardown that runs before the logger shuts down: the log file
    // holds each of them before its shutdown mark, and nothing after the mark.
    void expectOrderedOutput(const std::string& out) {
        const std::string banner = "This is Tessarel 4.0.1/build b80e6f37.\n";
        ASSERT_EQ(out.compare(0, banner.size(), banner), 0) << out;
        const size_t blank = out.find("\n\n", banner.size());
        ASSERT_NE(blank, std::string::npos);
        EXPECT_NE(out.substr(banner.size(), blank - banner.size()).find("PortAudio"), std::string::npos);

        std::istringstream lines(out.substr(blank + 2));
        std::vector<std::string> texts;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(isLogLine(line)) << line;
            if (isLogLine(line)) texts.push_back(line.substr(34));
        }
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts.front(), "Starting Tessarel 4.0.1 / build b80e6f37");
        const auto received = std::find(texts.begin(), texts.end(), "Received interrupt signal, shutting down");
        ASSERT_NE(received, texts.end()) << out;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Received interrupt signal, shutting down"), 1);
        const auto stopping = std::find(received, texts.end(), "Tessarel stopping.");
        ASSERT_NE(stopping, texts.end()) << out;

        const std::string logFolder = profile() + "/tessarel.log";
        const std::vector<std::string> files = filesIn(logFolder);
        ASSERT_EQ(files.size(), 1u);
        const std::string log = testsupport::readFile(logFolder + "/" + files[0]);
        const size_t mark = log.rfind(" --------Shutdown: ");
        ASSERT_NE(mark, std::string::npos) << log;
        const size_t markEnd = log.find('\n', mark);
        EXPECT_TRUE(markEnd == std::string::npos || markEnd + 1 == log.size()) << log.substr(mark);
        for (auto line = stopping + 1; line != texts.end(); ++line)
            EXPECT_NE(log.find(*line + "\n"), std::string::npos) << "after the logger shut down: " << *line;
    }

    testsupport::TempFolder home_{"tessarel-process"};
};

TEST_P(ProcessTest, StartsLogsAndStopsInOrderOnSignal) {
    const std::string out = runAndSignal("Starting Tessarel");
    expectOrderedOutput(out);

    // The daily file holds the same lines and the shutdown mark; folders are private.
    const std::string logFolder = profile() + "/tessarel.log";
    EXPECT_EQ(modeOf(profile()), 0700u);
    EXPECT_EQ(modeOf(logFolder), 0700u);
    const std::vector<std::string> files = filesIn(logFolder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(matchesShape(files[0], "tessarel_dddd-dd-dd_dd-dd-dd.log")) << files[0];
    std::ifstream file(logFolder + "/" + files[0]);
    const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(contents.find("    info: Starting Tessarel 4.0.1 / build b80e6f37\n"), std::string::npos);
    EXPECT_NE(contents.find("    info: Tessarel stopping.\n"), std::string::npos);
    EXPECT_NE(contents.find(" --------Shutdown: "), std::string::npos);
    EXPECT_EQ(out.find("--------Shutdown"), std::string::npos);  // the file only
}

// The stop signals stay blocked until start-up is complete: a signal sent
// right after the banner is acted on then, with the same result.
TEST_P(ProcessTest, SignalDuringStartUpStopsOnceStartUpIsDone) {
    expectOrderedOutput(runAndSignal("This is Tessarel"));
}

// With no change made through the web there are no unsaved changes: the
// settings file is read and applied (a bad line is reported) but left exactly
// as it was. Port 0: the web server exists and listens nowhere.
TEST(ProcessSettings, SettingsFileIsReadAndLeftUntouched) {
    testsupport::TempFolder home("tessarel-process");
    const std::string profile = home.path() + "/tessarel";
    const std::string ini = profile + "/tessarel.ini";
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
    const std::string original = "[Web interface]\nWebPort=0\nnot a setting\n";
    writeText(ini, original);
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), past, 0), 0);

    Child child = start(home.path());
    ASSERT_TRUE(child.readUntil("Starting Tessarel", std::chrono::seconds(30))) << child.output;
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    const int status = child.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    child.readToEnd();
    close(child.out);

    EXPECT_EQ(testsupport::readFile(ini), original);
    struct stat info{};
    ASSERT_EQ(stat(ini.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, past[1].tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, 0);
    // The malformed line was reported with the file and its line number.
    EXPECT_NE(child.output.find(" warning: "), std::string::npos) << child.output;
    EXPECT_NE(child.output.find(ini + " line 3"), std::string::npos) << child.output;
    // The log went into the folder named after the settings file.
    EXPECT_EQ(filesIn(profile + "/tessarel.log").size(), 1u);
}

// SIGTERM, an exit with status 0 within 10 s, and the rest of the output read.
void stopAndRead(Child& child) {
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    const int status = child.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    child.readToEnd();
    close(child.out);
}

// With the web interface switched off a headless machine has only the settings
// file: the start says which file and which line to set.
TEST(ProcessSettings, WebInterfaceSwitchedOffNamesTheFileAndTheKeyToSet) {
    testsupport::TempFolder home("tessarel-process");
    const std::string profile = home.path() + "/tessarel";
    const std::string ini = profile + "/tessarel.ini";
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
    writeText(ini, "[Web interface]\nWebEnab=0\nWebPort=0\n");
    Child child = start(home.path());
    const std::string line = "The web interface is switched off; to switch it on, stop the program, set WebEnab=1 "
                             "under [Web interface] in " + ini + " (or run seed-settings --set 524=1) and start the "
                             "program again";
    EXPECT_TRUE(child.readUntil(line, std::chrono::seconds(30))) << child.output;
    stopAndRead(child);
}

// Web port 0 listens nowhere: every start says so, and which line to set.
TEST(ProcessSettings, WebPortZeroSaysTheWebInterfaceListensNowhereAndHowToSetAPort) {
    testsupport::TempFolder home("tessarel-process");
    const std::string profile = home.path() + "/tessarel";
    const std::string ini = profile + "/tessarel.ini";
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
    writeText(ini, "[Web interface]\nWebEnab=1\nWebPort=0\n");
    const std::string line = "The web interface listens nowhere: its port is 0; to give it one, stop the program, set "
                             "WebPort to a port from 1 to 65535 under [Web interface] in " + ini +
                             " (or run seed-settings --set 525=PORT) and start the program again";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        Child child = start(home.path());
        EXPECT_TRUE(child.readUntil(line, std::chrono::seconds(30))) << child.output;
        stopAndRead(child);
        EXPECT_EQ(child.output.find("Web interface at"), std::string::npos) << child.output;
    }
}

// A hand-edited web port that is no port is refused at the start, the line named
// with the reason; the web interface stays off here, so nothing listens anywhere.
TEST(ProcessSettings, AWebPortThatIsNoPortIsRefusedNamingItsLine) {
    for (const auto& [value, reason] : {std::pair<const char*, const char*>{"70000", "is outside 0..65535"},
                                        {"8O80", "is not a whole decimal number"}}) {
        SCOPED_TRACE(value);
        testsupport::TempFolder home("tessarel-process");
        const std::string profile = home.path() + "/tessarel";
        const std::string ini = profile + "/tessarel.ini";
        ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
        writeText(ini, std::string("[Web interface]\nWebEnab=0\nWebPort=") + value + "\n");
        Child child = start(home.path());
        const std::string line = "Settings file " + ini + " line 3: key WebPort: \"" + value + "\" " + reason +
                                 "; keeping the current value";
        EXPECT_TRUE(child.readUntil(line, std::chrono::seconds(30))) << child.output;
        stopAndRead(child);
    }
}

// The start applies the settings file over the defaults: nothing an operator
// changed, so none of the lines that report a change.
TEST(ProcessSettings, TheStartLogsNoChangeForTheSettingsItLoads) {
    testsupport::TempFolder home("tessarel-process");
    const std::string profile = home.path() + "/tessarel";
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
    writeText(profile + "/tessarel.ini",
              "[Web interface]\nWebPort=0\n[Velkor Tessarel Encoder]\nVelkor Tessarel  version=2\n"
              "Velkor Tessarel Bitrate V2=512\nPassword protect stream=1\n"
              "Stream hash key=ffeeddccbbaa99887766554433221100\n");
    Child child = start(home.path());
    ASSERT_TRUE(child.readUntil("Stream protection is on", std::chrono::seconds(30))) << child.output;
    stopAndRead(child);
    for (const char* line : {"Stream key replaced", "Stream protection switched on", "Stream version changed",
                             "Bit rate changed"})
        EXPECT_EQ(child.output.find(line), std::string::npos) << line << " in\n" << child.output;
}

// A second program on the same settings folder ends before it opens anything;
// the first goes on, and once it has ended a new one starts.
TEST(ProcessInstances, SecondInstanceOnTheSameSettingsFolderIsRefused) {
    testsupport::TempFolder home("tessarel-process");
    const std::string profile = home.path() + "/tessarel";
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
    writeText(profile + "/tessarel.ini", "[Web interface]\nWebPort=0\n");
    const auto startsLoggedInLogFolder = [&] {
        int count = 0;
        const std::string logFolder = profile + "/tessarel.log";
        for (const std::string& name : filesIn(logFolder)) {
            const std::string log = testsupport::readFile(logFolder + "/" + name);
            for (size_t at = log.find("Starting Tessarel"); at != std::string::npos;
                 at = log.find("Starting Tessarel", at + 1))
                ++count;
        }
        return count;
    };

    Child first = start(home.path());
    ASSERT_TRUE(first.readUntil("Starting Tessarel", std::chrono::seconds(30))) << first.output;

    Child second = start(home.path());
    const int refused = second.waitExit(std::chrono::seconds(10));
    second.readToEnd();
    close(second.out);
    EXPECT_TRUE(refused != -1 && WIFEXITED(refused) && WEXITSTATUS(refused) == 1) << refused;
    EXPECT_NE(second.output.find("\nAnother Tessarel instance is running with settings folder " + profile + "\n"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(second.output.find("Starting Tessarel"), std::string::npos) << second.output;
    EXPECT_EQ(startsLoggedInLogFolder(), 1);

    ASSERT_EQ(kill(first.pid, SIGTERM), 0);
    const int stopped = first.waitExit(std::chrono::seconds(10));
    first.readToEnd();
    close(first.out);
    EXPECT_TRUE(stopped != -1 && WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
    EXPECT_NE(first.output.find("Tessarel stopping."), std::string::npos) << first.output;

    Child third = start(home.path());
    EXPECT_TRUE(third.readUntil("Starting Tessarel", std::chrono::seconds(30))) << third.output;
    ASSERT_EQ(kill(third.pid, SIGTERM), 0);
    const int thirdStopped = third.waitExit(std::chrono::seconds(10));
    close(third.out);
    EXPECT_TRUE(thirdStopped != -1 && WIFEXITED(thirdStopped) && WEXITSTATUS(thirdStopped) == 0) << thirdStopped;
}

// The seed tool's exit code and what it wrote, standard output and error together.
std::pair<int, std::string> runSeedTool(const std::vector<std::string>& args, const std::string& configHome) {
    const std::string outputFile = configHome + "/seed-output.txt";
    std::vector<std::string> argv{TESSAREL_SEED_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process tool = testsupport::Process::spawn(argv, {"XDG_CONFIG_HOME=" + configHome}, outputFile);
    int status = 0;
    waitpid(tool.pid, &status, 0);
    tool.pid = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(outputFile)};
}

// A running program owns its settings folder and writes the settings file at
// its stop: the seed tool refuses to write it meanwhile, says why, and leaves
// the file as it was; once the program has ended, the same call writes.
TEST(ProcessSettings, TheSeedToolRefusesTheFolderOfARunningProgram) {
    testsupport::TempFolder home("tessarel-process");
    const std::string profile = home.path() + "/tessarel";
    const std::string ini = profile + "/tessarel.ini";
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
    writeText(ini, "[Web interface]\nWebPort=0\n");
    Child program = start(home.path());
    ASSERT_TRUE(program.readUntil("Starting Tessarel", std::chrono::seconds(30))) << program.output;
    const std::string held = testsupport::readFile(ini);
    const auto [refused, why] = runSeedTool({"--set", "525=28083"}, home.path());
    EXPECT_EQ(refused, 1) << why;
    EXPECT_EQ(why, "seed-settings: Tessarel is running with settings folder " + profile +
                       "; stop it first; nothing written\n");
    EXPECT_EQ(testsupport::readFile(ini), held);
    stopAndRead(program);
    const auto [status, output] = runSeedTool({"--set", "525=28083"}, home.path());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(testsupport::readFile(ini).find("\nWebPort=28083\n"), std::string::npos) << testsupport::readFile(ini);
}

// A settings folder that cannot be made or written: one line naming the folder
// and the reason, status 1, and nothing started. Root may write anywhere, so
// the folders are made unusable by other means than their mode.
TEST(ProcessSettings, UnusableSettingsFolderEndsWithStatusOne) {
    testsupport::TempFolder home("tessarel-process");
    const std::string profile = home.path() + "/tessarel";
    const std::string notAFolder = home.path() + "/file";
    writeText(notAFolder, "");
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);

    // The folder is mounted read-only in a mount namespace of the child's own.
    const auto readOnlyProfile = [&profile] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(profile.c_str(), profile.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               mount(nullptr, profile.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    };
    const struct {
        const char* name;
        std::string configHome;
        std::function<bool()> inChild;
        std::string line;
    } cases[] = {
        {"parent is a file", notAFolder, {},
         "Cannot create the settings folder " + notAFolder + "/tessarel: Not a directory"},
        {"read-only folder", home.path(), readOnlyProfile,
         "Cannot write to the settings folder " + profile + ": Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = start(c.configHome, TESSAREL_BINARY, c.inChild);
        const int status = child.waitExit(std::chrono::seconds(10));
        child.readToEnd();
        close(child.out);
        ASSERT_NE(status, -1) << child.output;
        if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotPrepare) {
            std::printf("skipped: no private mount namespace here\n");
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(child.output.find("\n" + c.line + "\n"), std::string::npos) << child.output;
        EXPECT_EQ(child.output.find("Starting Tessarel"), std::string::npos) << child.output;
        EXPECT_TRUE(filesIn(profile).empty());
    }
}

// The same program with a web server whose stop never returns.
class ProcessBoundedStop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(profile().c_str(), 0700), 0);
        // The stand-in server says it listens and binds nothing.
        writeText(profile() + "/tessarel.ini", "[Web interface]\nWebPort=9090\n");
    }
    std::string profile() const { return home_.path() + "/tessarel"; }

    Child startStuck() {
        Child child = start(home_.path(), STUCK_STOP_PROGRAM);
        EXPECT_TRUE(child.readUntil("Web interface at", std::chrono::seconds(30))) << child.output;
        return child;
    }

    // Status 1, the critical line after the stop's first line on standard
    // output, and the same line in the log file: the logger wrote it out.
    void expectEndedUnfinished(Child& child, int status) {
        ASSERT_NE(status, -1) << "still running";
        child.readToEnd();
        close(child.out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string line = "critical: Shutdown did not finish within 10 s; exiting\n";
        const size_t received = child.output.find("Received interrupt signal, shutting down");
        ASSERT_NE(received, std::string::npos) << child.output;
        EXPECT_NE(child.output.find(line, received), std::string::npos) << child.output;
        EXPECT_EQ(child.output.find("Tessarel stopping."), std::string::npos) << child.output;
        const std::string logFolder = profile() + "/tessarel.log";
        const std::vector<std::string> files = filesIn(logFolder);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(testsupport::readFile(logFolder + "/" + files[0]).find(line), std::string::npos);
    }

    testsupport::TempFolder home_{"tessarel-process"};
};

TEST_F(ProcessBoundedStop, StopThatDoesNotFinishEndsTheProcessTenSecondsAfterTheSignal) {
    Child child = startStuck();
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    const int status = child.waitExit(std::chrono::seconds(12));
    EXPECT_GE(Clock::now() - signalled, std::chrono::milliseconds(9900));
    expectEndedUnfinished(child, status);
}

TEST_F(ProcessBoundedStop, SecondSignalEndsAStopThatDoesNotFinishAtOnce) {
    Child child = startStuck();
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    // The line comes once the first signal is taken, so the next one is a second.
    ASSERT_TRUE(child.readUntil("Received interrupt signal, shutting down", std::chrono::seconds(5)));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    expectEndedUnfinished(child, child.waitExit(std::chrono::seconds(3)));
}

// The program with its web server on a port of its own: it says where, answers
// the WebSocket handshake and refuses a client that the allow-list leaves out.
TEST(ProcessWeb, ServesTheHandshakeAndTheDeniedPage) {
    testsupport::TempFolder home("tessarel-process-web");
    const auto seed = [&home](int port) {
        return testsupport::runToEnd({TESSAREL_SEED_TOOL, "--set", "525=" + std::to_string(port)},
                                     {"XDG_CONFIG_HOME=" + home.path()}) == 0;
    };
    const std::string outputFile = home.path() + "/output.txt";
    int port = 0;
    testsupport::Process program = testsupport::startListeningProgram(
        seed, {TESSAREL_BINARY}, {"XDG_CONFIG_HOME=" + home.path()}, outputFile, port);
    ASSERT_TRUE(program.running()) << testsupport::readFile(outputFile);
    {
        webtest::Client c(port);
        EXPECT_EQ(c.upgrade(),
                  "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\nUpgrade: "
                  "websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    }
    {
        webtest::Client c(port, "127.0.0.2");
        c.send("GET / HTTP/1.0\r\n\r\n");
        const std::string page = c.readAll();
        EXPECT_EQ(page.rfind("HTTP/1.0 403 FORBIDDEN\r\n", 0), 0u) << page;
        EXPECT_NE(page.find("<b>Your IP address is: 127.0.0.2</b>"), std::string::npos) << page;
    }
    const int status = program.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A web port held by another at the start is tried again until it is free: one
// warning in the log and the list, then the web interface, without a restart.
TEST(ProcessWeb, APortHeldAtTheStartIsTakenOnceItIsFree) {
    testsupport::TempFolder home("tessarel-process-web");
    // The test holds a port of the kernel's choosing, on every address as the program binds it.
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ASSERT_EQ(testsupport::runToEnd({TESSAREL_SEED_TOOL, "--set", "525=" + std::to_string(port)},
                                    {"XDG_CONFIG_HOME=" + home.path()}),
              0);
    const std::string outputFile = home.path() + "/output.txt";
    testsupport::Process program =
        testsupport::Process::spawn({TESSAREL_BINARY}, {"XDG_CONFIG_HOME=" + home.path()}, outputFile);
    const auto output = [&] { return testsupport::readFile(outputFile); };
    const auto waitFor = [&](const std::string& text) {
        for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end; ) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    const std::string refusal = "Web server cannot listen on port " + std::to_string(port) + ": Address already in use";
    ASSERT_TRUE(waitFor(refusal)) << output();
    // Proves an absence: two more attempts (3 s apart) pass without a second warning.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    close(held);
    ASSERT_TRUE(waitFor("Web server listens on port " + std::to_string(port) + " now")) << output();
    // The late listener says where the web interface is, as one that listens at once does.
    ASSERT_TRUE(waitFor("Web interface at http://127.0.0.1:" + std::to_string(port) + "/\n")) << output();
    const std::string all = output();
    EXPECT_EQ(all.find(refusal), all.rfind(refusal)) << "more than one warning\n" << all;
    // The list: the warning once, given way to the news that it listens.
    const std::string list = webtest::commandOutput("curl -s --max-time 10 --http1.0 'http://127.0.0.1:" +
                                                    std::to_string(port) + "/json-1/" +
                                                    webtest::percentEncodeAll("{\"11086\":{\"forced\":\"1\"}}") + "'");
    EXPECT_NE(list.find("Web server listens on port " + std::to_string(port) + " now"), std::string::npos) << list;
    EXPECT_EQ(list.find("cannot listen"), std::string::npos) << list;
    const int status = program.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A text set with blanks around it through the web reads the same after the
// program saved it, stopped and started again: whitelist 4121, row 1's host 4317.
TEST(ProcessSettings, TextsSetWithBlanksReadTheSameAfterARestart) {
    testsupport::TempFolder home("tessarel-process-blanks");
    // Row 1 is on (its host is editable only then) and sends to a socket of ours.
    const testsupport::LoopbackReceiver udp(AF_INET, 1, 0);
    const int udpPort = udp.port(0);
    const auto seed = [&home, udpPort](int port) {
        return testsupport::runToEnd({TESSAREL_SEED_TOOL, "--set", "525=" + std::to_string(port), "--host",
                                      "127.0.0.1", "--port", std::to_string(udpPort), "--destination", "on"},
                                     {"XDG_CONFIG_HOME=" + home.path()}) == 0;
    };
    const std::string outputFile = home.path() + "/output.txt";
    const auto api = [](int port, const std::string& document) {
        const std::string text = webtest::commandOutput("curl -s --max-time 10 --http1.0 'http://127.0.0.1:" +
                                                        std::to_string(port) + "/json-1/" +
                                                        webtest::percentEncodeAll(document) + "'");
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
        return nlohmann::json::accept(text) ? nlohmann::json::parse(text) : nlohmann::json();
    };
    const std::vector<std::pair<int, std::string>> cases{{4121, "  127.0.0.1 10.0.0.1  "}, {4317, "\t127.0.0.1"}};
    std::vector<std::string> shown;
    int port = 0;
    {
        testsupport::Process program = testsupport::startListeningProgram(
            seed, {TESSAREL_BINARY}, {"XDG_CONFIG_HOME=" + home.path()}, outputFile, port);
        ASSERT_TRUE(program.running()) << testsupport::readFile(outputFile);
        for (const auto& [id, value] : cases) {
            const std::string key = std::to_string(id);
            // The API takes the text between the quotes as it stands: the tab goes in as itself.
            const nlohmann::json reply = api(port, "{\"" + key + "\":{\"new_value\":\"" + value + "\"}}");
            shown.push_back(reply[key].value("value", std::string("(none)")));
        }
        const int status = program.stop(SIGTERM, std::chrono::seconds(10));
        ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"127.0.0.1 10.0.0.1", "127.0.0.1"}));
    testsupport::Process again = testsupport::startListeningProgram(
        seed, {TESSAREL_BINARY}, {"XDG_CONFIG_HOME=" + home.path()}, outputFile, port);
    ASSERT_TRUE(again.running()) << testsupport::readFile(outputFile);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string key = std::to_string(cases[i].first);
        EXPECT_EQ(api(port, "{\"" + key + "\":{}}")[key]["value"], shown[i]) << key;
    }
    const int status = again.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A text longer than its setting's maximum is refused whole, never cut to
// another value: through the remote-control API while the program runs, and
// from the settings file at the next start, where a warning names the line and
// the value in use stays. Cut to 1024 bytes, an allow-list ending in
// 127.0.0.3/32 would end in /3 and admit 127.0.0.5; host names of 65 and 80
// bytes would be another host cut to 64. A host of bytes that no name holds is
// refused too, with its reason. The rows stay off: no name is looked up.
TEST(ProcessSettings, TextsLongerThanTheirMaximumAreRefusedAndTheValueInUseStays) {
    testsupport::TempFolder home("tessarel-process-long");
    const std::string ini = home.path() + "/tessarel/tessarel.ini";
    const std::string longList = "127.0.0.1" + std::string(1004, ' ') + "127.0.0.3/32";
    ASSERT_EQ(longList.size(), 1025u);
    const std::string longHosts[] = {std::string(65, 'h'), std::string(80, 'h')};
    // Bytes that no host name holds are refused as well, naming the first.
    const std::string kNoHostBytes = "a\xFE" "b\xC3";
    // The seed tool writes the program's own keys; the long lines go in after it.
    bool withLongLines = false;
    const auto seed = [&](int port) {
        if (testsupport::runToEnd({TESSAREL_SEED_TOOL, "--set", "525=" + std::to_string(port), "--host",
                                   "127.0.0.1", "--destination", "off"},
                                  {"XDG_CONFIG_HOME=" + home.path()}) != 0)
            return false;
        if (!withLongLines) return true;
        std::string text = testsupport::readFile(ini);
        const auto replaceLine = [&text](const std::string& key, const std::string& value) {
            const size_t at = text.find("\n" + key + "=");
            if (at == std::string::npos) return false;
            text.replace(at + 1, text.find('\n', at + 1) - at - 1, key + "=" + value);
            return true;
        };
        const bool replaced = replaceLine("WebWhite", longList) &&
                              replaceLine("Velkor Tessarel IP 0", longHosts[0]) &&
                              replaceLine("Velkor Tessarel IP 1", longHosts[1]) &&
                              replaceLine("Velkor Tessarel IP 2", kNoHostBytes);
        writeText(ini, text);
        return replaced;
    };
    const std::string outputFile = home.path() + "/output.txt";
    const auto api = [](int port, const std::string& document) {
        const std::string text = webtest::commandOutput("curl -s --max-time 10 --http1.0 'http://127.0.0.1:" +
                                                        std::to_string(port) + "/json-1/" +
                                                        webtest::percentEncodeAll(document) + "'");
        EXPECT_TRUE(nlohmann::json::accept(text)) << text.substr(0, 200);
        return nlohmann::json::accept(text) ? nlohmann::json::parse(text) : nlohmann::json();
    };
    const auto deniedFrom = [](int port, const char* address) {
        webtest::Client c(port, address);
        c.send("GET / HTTP/1.0\r\n\r\n");
        return c.readAll().rfind("HTTP/1.0 403 FORBIDDEN\r\n", 0) == 0;
    };
    int port = 0;
    {
        testsupport::Process program = testsupport::startListeningProgram(
            seed, {TESSAREL_BINARY}, {"XDG_CONFIG_HOME=" + home.path()}, outputFile, port);
        ASSERT_TRUE(program.running()) << testsupport::readFile(outputFile);
        const nlohmann::json reply = api(port, "{\"4121\":{\"new_value\":\"" + longList + "\"}}");
        EXPECT_EQ(reply.value("ERROR_VALUE_REFUSED", std::string()), "4121") << reply.dump().substr(0, 200);
        EXPECT_EQ(api(port, "{\"4121\":{}}")["4121"]["value"], "127.0.0.1");
        EXPECT_TRUE(deniedFrom(port, "127.0.0.5"));
        const int status = program.stop(SIGTERM, std::chrono::seconds(10));
        ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    withLongLines = true;
    testsupport::Process again = testsupport::startListeningProgram(
        seed, {TESSAREL_BINARY}, {"XDG_CONFIG_HOME=" + home.path()}, outputFile, port);
    ASSERT_TRUE(again.running()) << testsupport::readFile(outputFile);
    const std::string output = testsupport::readFile(outputFile);
    const std::string file = testsupport::readFile(ini);
    const auto lineOf = [&file](const std::string& key) {
        const size_t at = file.find("\n" + key + "=");
        return std::to_string(std::count(file.begin(), file.begin() + long(at) + 1, '\n') + 1);
    };
    const std::string warnings[] = {
        "Settings file " + ini + " line " + lineOf("WebWhite") +
            ": key WebWhite: value of 1025 bytes, more than the 1024 allowed; keeping the current value",
        "Settings file " + ini + " line " + lineOf("Velkor Tessarel IP 0") +
            ": key Velkor Tessarel IP 0: value of 65 bytes, more than the 64 allowed; keeping the current value",
        "Settings file " + ini + " line " + lineOf("Velkor Tessarel IP 1") +
            ": key Velkor Tessarel IP 1: value of 80 bytes, more than the 64 allowed; keeping the current value",
        "Destination host not changed, the one in use stays: byte 2 of the host is 0xFE, which no host name or "
        "address holds (a name has letters, digits, '-', '_' and '.'; an address is IPv4 or IPv6)",
    };
    for (const std::string& warning : warnings)
        EXPECT_NE(output.find(" warning: " + warning + "\n"), std::string::npos) << warning << "\n" << output;
    const nlohmann::json held = api(port, "{\"4121\":{}, \"4317\":{}, \"4318\":{}, \"4319\":{}}");
    // What was in use before the file was read: the allow-list the seed left, the hosts' empty default.
    EXPECT_EQ(held["4121"]["value"], "127.0.0.1");
    EXPECT_EQ(held["4317"]["value"], "");
    EXPECT_EQ(held["4318"]["value"], "");
    EXPECT_EQ(held["4319"]["value"], "");
    EXPECT_TRUE(deniedFrom(port, "127.0.0.5"));
    EXPECT_TRUE(deniedFrom(port, "127.0.0.200"));
    const int status = again.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The remote-control API's reply to one document, parsed.
nlohmann::json callApi(int port, const std::string& document) {
    const std::string text = webtest::commandOutput("curl -s --max-time 10 --http1.0 'http://127.0.0.1:" +
                                                    std::to_string(port) + "/json-1/" +
                                                    webtest::percentEncodeAll(document) + "'");
    EXPECT_TRUE(nlohmann::json::accept(text)) << text.substr(0, 200);
    return nlohmann::json::accept(text) ? nlohmann::json::parse(text) : nlohmann::json();
}

// A settings folder made afresh under configHome by the seed tool: the web on
// port, destination 0 off.
bool seedFreshProfile(const std::string& configHome, int port) {
    std::filesystem::remove_all(configHome + "/tessarel");
    return testsupport::runToEnd({TESSAREL_SEED_TOOL, "--set", "525=" + std::to_string(port), "--host", "127.0.0.1",
                                  "--destination", "off"},
                                 {"XDG_CONFIG_HOME=" + configHome}) == 0;
}

// An allowed client may send refused values as fast as it likes: 10,000 of them,
// web ports and allow-list texts through "/update" within seconds, leave one log
// line for each of the two parameters, not one each.
TEST(ProcessWeb, TenThousandRefusedValuesLeaveALineForEachParameter) {
    testsupport::TempFolder home("tessarel-process-refusals");
    const auto seed = [&home](int port) { return seedFreshProfile(home.path(), port); };
    const std::string outputFile = home.path() + "/output.txt";
    int port = 0;
    testsupport::Process program =
        testsupport::startListeningProgram(seed, {TESSAREL_BINARY}, {"XDG_CONFIG_HOME=" + home.path()}, outputFile, port);
    ASSERT_TRUE(program.running()) << testsupport::readFile(outputFile);
    // The web port typed "a" (97), the allow-list typed "x" (120): 1,000 entries a request.
    std::string entries;
    for (int i = 0; i < 500; ++i) entries += "525,0,0,0,0,0,97,0/4121,0,0,0,0,0,120,0/";
    for (int request = 0; request < 10; ++request) {
        webtest::Client c(port);
        ASSERT_TRUE(c.send("POST /update-1/" + entries + " HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(c.readAll(std::chrono::seconds(10)).rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << request;
    }
    EXPECT_EQ(callApi(port, "{\"525\":{}}")["525"]["value"], std::to_string(port));
    // The stop writes out every line logged before it.
    const int status = program.stop(SIGTERM, std::chrono::seconds(10));
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string output = testsupport::readFile(outputFile);
    const auto count = [&output](const std::string& line) {
        size_t n = 0;
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(" warning: Port (WebPort) not changed, " + std::to_string(port) +
                    " stays: \"a\" is not a whole decimal number\n"),
              1u);
    EXPECT_EQ(count(" warning: Whitelist not changed, the one in use stays: \"x\": "), 1u);
    EXPECT_EQ(count(" not changed"), 2u);
}

// A settings file the program cannot read (another user's private file, a
// FIFO) is moved aside as it is; the program runs on the backup, a change is
// saved to the settings file, and after a restart the saved file serves while
// what was moved aside stays as it was. Run as nobody where the test is root.
TEST(ProcessSettings, UnreadableSettingsFileIsMovedAsideAndTheBackupServesAcrossARestart) {
    constexpr uid_t kNobody = 65534;
    const struct {
        const char* name;
        bool asOtherUser;
        const char* aside;
        const char* why;
    } cases[] = {
        {"another user's private file", true, ".unreadable", "Permission denied"},
        {"a FIFO", false, ".not-a-file", "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asOtherUser && (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)) continue;
        testsupport::TempFolder home("tessarel-process-unreadable");
        ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
        const std::string profile = home.path() + "/tessarel";
        const std::string ini = profile + "/tessarel.ini";
        const std::string rootsOwn = "[Velkor Tessarel Encoder]\nVelkor Tessarel Port 0=7001\n; root's own\n";
        const auto seed = [&](int port) {
            if (!seedFreshProfile(home.path(), port)) return false;
            // The seeded file becomes the backup; the file itself cannot be read.
            if (rename(ini.c_str(), (ini + ".bak").c_str()) != 0) return false;
            if (c.asOtherUser) {
                writeText(ini, rootsOwn);
                return chmod(ini.c_str(), 0600) == 0 && chown(profile.c_str(), kNobody, kNobody) == 0 &&
                       chown((ini + ".bak").c_str(), kNobody, kNobody) == 0;
            }
            return mkfifo(ini.c_str(), 0600) == 0;
        };
        std::vector<std::string> argv{TESSAREL_BINARY};
        if (c.asOtherUser)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        const std::vector<std::string> environment{"XDG_CONFIG_HOME=" + home.path()};
        const std::string outputFile = home.path() + "/output.txt";
        int port = 0;
        {
            testsupport::Process program =
                testsupport::startListeningProgram(seed, argv, environment, outputFile, port);
            ASSERT_TRUE(program.running()) << testsupport::readFile(outputFile);
            const std::string line = "   error: Cannot read settings file " + ini + " (" + c.why +
                                     "); moved beside it as tessarel.ini" + c.aside +
                                     "; running on the backup tessarel.ini.bak; changes are saved to tessarel.ini\n";
            EXPECT_NE(testsupport::readFile(outputFile).find(line), std::string::npos)
                << line << testsupport::readFile(outputFile);
            EXPECT_EQ(callApi(port, "{\"4121\":{\"new_value\":\"127.0.0.1 10.9.9.9\"}}")["4121"]["value"],
                      "127.0.0.1 10.9.9.9");
            const int status = program.stop(SIGTERM, std::chrono::seconds(10));
            ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        struct stat aside{};
        ASSERT_EQ(lstat((ini + c.aside).c_str(), &aside), 0);
        if (c.asOtherUser) {
            EXPECT_EQ(testsupport::readFile(ini + c.aside), rootsOwn);
            EXPECT_EQ(aside.st_uid, 0u);
        } else {
            EXPECT_TRUE(S_ISFIFO(aside.st_mode));
        }
        EXPECT_NE(testsupport::readFile(ini).find("\nWebWhite=127.0.0.1 10.9.9.9\n"), std::string::npos);

        // The next start reads what was saved; nothing is moved again. Only the
        // port is changed in the file, in place, for a fresh draw.
        const auto onAnotherPort = [&](int next) {
            std::string text = testsupport::readFile(ini);
            const size_t at = text.find("\nWebPort=");
            if (at == std::string::npos) return false;
            text.replace(at + 9, text.find('\n', at + 1) - at - 9, std::to_string(next));
            writeText(ini, text);
            return true;
        };
        testsupport::Process again =
            testsupport::startListeningProgram(onAnotherPort, argv, environment, outputFile, port);
        ASSERT_TRUE(again.running()) << testsupport::readFile(outputFile);
        EXPECT_EQ(callApi(port, "{\"4121\":{}}")["4121"]["value"], "127.0.0.1 10.9.9.9");
        EXPECT_EQ(testsupport::readFile(outputFile).find("Cannot read settings file"), std::string::npos);
        const int status = again.stop(SIGTERM, std::chrono::seconds(10));
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (c.asOtherUser) {
            EXPECT_EQ(testsupport::readFile(ini + c.aside), rootsOwn);
        }
        EXPECT_EQ(lstat((ini + c.aside).c_str(), &aside), 0);
    }
}

// A readable settings file in a folder mounted read-only (in a mount namespace
// of the program's own): the program starts with the file, says that changes
// are not kept, and leaves the folder as it is; a second program on the same
// folder is refused, although no lock file can be made there.
TEST(ProcessSettings, ReadOnlySettingsFolderWithAReadableFileRunsWithoutKeepingChanges) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
    testsupport::TempFolder home("tessarel-process-read-only");
    const std::string profile = home.path() + "/tessarel";
    const std::string ini = profile + "/tessarel.ini";
    std::string seeded;
    const auto seed = [&](int port) {
        if (!seedFreshProfile(home.path(), port)) return false;
        seeded = testsupport::readFile(ini);
        return true;
    };
    const std::vector<std::string> argv{
        "unshare", "-m", "--propagation", "private", "sh", "-c",
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\" && exec \"$0\"", TESSAREL_BINARY,
        profile};
    const std::vector<std::string> environment{"XDG_CONFIG_HOME=" + home.path()};
    const std::string outputFile = home.path() + "/output.txt";
    int port = 0;
    testsupport::Process program = testsupport::startListeningProgram(seed, argv, environment, outputFile, port);
    ASSERT_TRUE(program.running()) << testsupport::readFile(outputFile);
    const std::string output = testsupport::readFile(outputFile);
    const std::string line = "   error: Cannot write to the settings folder " + profile +
                             " (Read-only file system); running on tessarel.ini; changes are not kept\n";
    EXPECT_NE(output.find(line), std::string::npos) << output;
    EXPECT_NE(output.find("Cannot create log file " + profile + "/tessarel.log/tessarel_"), std::string::npos)
        << output;

    const std::string secondOutput = home.path() + "/second.txt";
    testsupport::Process second = testsupport::Process::spawn(argv, environment, secondOutput);
    int status = 0;
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
        if (waitpid(second.pid, &status, WNOHANG) == second.pid) {
            second.pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(second.pid, -1) << "the second program still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(testsupport::readFile(secondOutput).find("\nAnother Tessarel instance is running with settings folder " +
                                                       profile + "\n"),
              std::string::npos)
        << testsupport::readFile(secondOutput);

    // A change works for this run and goes nowhere.
    EXPECT_EQ(callApi(port, "{\"4121\":{\"new_value\":\"127.0.0.1 10.9.9.9\"}}")["4121"]["value"],
              "127.0.0.1 10.9.9.9");
    status = program.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::readFile(ini), seeded);
    EXPECT_EQ(filesIn(profile), std::vector<std::string>{"tessarel.ini"});
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
