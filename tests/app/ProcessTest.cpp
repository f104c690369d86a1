// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the real program as a child process and stops it with console signals.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Files.h"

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

Child start(const std::string& configHome) {
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(pipeFds[1], 1);
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        execl(TESSAREL_BINARY, TESSAREL_BINARY, static_cast<char*>(nullptr));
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

class ProcessTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tessarel-process-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        home_ = folder;
    }
    void TearDown() override { std::system(("rm -rf " + home_).c_str()); }
    std::string home_;
};

TEST_P(ProcessTest, StartsLogsAndStopsInOrderOnSignal) {
    Child child = start(home_);
    ASSERT_TRUE(child.readUntil("Starting Tessarel", std::chrono::seconds(10))) << child.output;
    ASSERT_EQ(kill(child.pid, GetParam()), 0);
    const auto sent = Clock::now();
    const int status = child.waitExit(std::chrono::seconds(5));
    ASSERT_NE(status, -1) << "did not stop within 5 s";
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    child.readToEnd();
    close(child.out);

    // Banner, the sound library's version text and a blank line, then log lines.
    const std::string& out = child.output;
    const std::string banner = "This is Tessarel 4.0.1/build b80e6f37.\n";
    ASSERT_EQ(out.compare(0, banner.size(), banner), 0) << out;
    const size_t blank = out.find("\n\n", banner.size());
    ASSERT_NE(blank, std::string::npos);
    EXPECT_NE(out.substr(banner.size(), blank - banner.size()).find("PortAudio"), std::string::npos);

    std::istringstream lines(out.substr(blank + 2));
    std::vector<std::string> texts;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(isLogLine(line)) << line;
        texts.push_back(line.substr(34));
    }
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts.front(), "Starting Tessarel 4.0.1 / build b80e6f37");
    EXPECT_EQ(texts[texts.size() - 2], "Received interrupt signal, shutting down");
    EXPECT_EQ(texts.back(), "Tessarel stopping.");

    // The daily file holds the same lines and the shutdown mark; folders are private.
    const std::string profile = home_ + "/tessarel";
    const std::string logFolder = profile + "/tessarel.log";
    EXPECT_EQ(modeOf(profile), 0700u);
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

// A value edited into the settings file is applied, kept through a run and
// written back at the orderly stop with everything else the program stores.
TEST(ProcessSettings, AnEditedValueSurvivesARun) {
    testsupport::TempFolder home("tessarel-process");
    const std::string profile = home.path() + "/tessarel";
    const std::string ini = profile + "/tessarel.ini";
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
    std::ofstream(ini) << "[Web interface]\nWebPort=9090\nnot a setting\n";

    Child child = start(home.path());
    ASSERT_TRUE(child.readUntil("Starting Tessarel", std::chrono::seconds(10))) << child.output;
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    const int status = child.waitExit(std::chrono::seconds(5));
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    child.readToEnd();
    close(child.out);

    const std::string contents = testsupport::readFile(ini);
    EXPECT_NE(contents.find("[Web interface]\nWebEnab=1\nWebPort=9090\n"), std::string::npos) << contents;
    EXPECT_NE(contents.find("[Velkor Tessarel Encoder]\n"), std::string::npos);
    EXPECT_NE(contents.find("[Input sound card]\n"), std::string::npos);
    EXPECT_EQ(contents.find("not a setting"), std::string::npos);
    EXPECT_EQ(modeOf(ini), 0600u);
    // The malformed line was reported with the file and its line number.
    EXPECT_NE(child.output.find(" warning: "), std::string::npos) << child.output;
    EXPECT_NE(child.output.find(ini + " line 3"), std::string::npos) << child.output;
    // The log went into the folder named after the settings file.
    EXPECT_EQ(filesIn(profile + "/tessarel.log").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
