// SPDX-License-Identifier: GPL-3.0-or-later
// The settings seeding tool and the test receiver, run as processes: what they
// refuse, that a refusal leaves the settings file as it was, and keys taken
// from standard input.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Files.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// These 32 hexadecimal digits are the base of the key cases below: with "00" added there are 34
// and the key is too long, without the first digit there are 31, and a "g" in front of those 31
// gives the right length with one character that is not hexadecimal. The same text is searched for
// in the tool's output to show that a secret is not printed.
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// The default status of -1 cannot be mistaken for an exit status, which is 0 to 255, so a run
// whose pipes could not be made fails a check for 0, 1 or 2.
struct Outcome {
    int status = -1;     // exit status, or -1 when killed or not started
    std::string output;  // standard output and error together
};

// Runs argv with extra environment entries and the given standard input.
// Unless waitForExit, the process is stopped with SIGTERM once firstLine has
// appeared in its output (or after 5 s).
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& input = {}, const char* firstLine = nullptr) {
    int in[2];
    int out[2];
    // The close-on-exec flag takes the four pipe ends out of the new program, while the copies
    // dup2 makes on 0, 1 and 2 stay open. Without it the child would keep the write end of its own
    // standard input and never see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv failed. _exit leaves out the exit handlers and stream buffers
        // that fork copied from the test program, which would otherwise run or be written a second
        // time; 127 is the shell's status for a command not found.
        _exit(127);
    }
    close(in[0]);
    // The parent must drop its own write end, or read would never report the end of the output and
    // the loop below would not finish.
    close(out[1]);
    // A short input fits the pipe; a process that does not read it just never sees it.
    if (!input.empty()) {
        const ssize_t written = ::write(in[1], input.data(), input.size());
        (void)written;
    }
    // Ends the child's standard input, at once when input is empty, so that a tool reading to the
    // end does not wait.
    close(in[1]);

    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool stopped = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // The 50 ms limit brings the loop round to the deadline check while the child is silent. A
        // closed pipe also counts as ready, and the read then returns 0 and ends the loop.
        if (poll(&p, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            outcome.output.append(buffer, size_t(got));
        }
        // The search covers all the output so far, because one read may bring only half of the
        // line. The 5 s deadline also holds when firstLine is null. After the signal the loop goes
        // on reading, so what the child prints while it ends is kept too.
        const bool seen = firstLine && outcome.output.find(firstLine) != std::string::npos;
        if (!stopped && (seen || std::chrono::steady_clock::now() > deadline)) {
            kill(pid, SIGTERM);
            stopped = true;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

struct FileState {
    bool present = false;
    mode_t mode = 0;
    std::string text;
    bool operator==(const FileState&) const = default;
};

// lstat looks at the entry itself and not at what a link points to. Only a regular file is read,
// since opening a FIFO would wait for a writer; a path that is not there gives the default state,
// so two missing files compare equal.
FileState stateOf(const std::string& path) {
    FileState state;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return state;
    state.present = true;
    state.mode = st.st_mode;
    if (S_ISREG(st.st_mode)) state.text = testsupport::readFile(path);
    return state;
}

// Each test gets a fresh object and with it a temporary folder of its own. XDG_CONFIG_HOME sends
// the tool there, and the constructor can use the folder because temp is initialized before its
// body runs.
class SeedSettingsTest : public ::testing::Test {
protected:
    SeedSettingsTest() { std::filesystem::create_directories(folder()); }

    std::string folder() const { return temp.path() + "/tessarel"; }
    std::string file() const { return folder() + "/tessarel.ini"; }
    std::vector<std::string> environment() const { return {"XDG_CONFIG_HOME=" + temp.path()}; }

    Outcome seed(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), TESSAREL_SEED_TOOL);
        return run(args, environment(), input);
    }
    // The file, its backup and the save's temporary file.
    std::vector<FileState> files() const {
        return {stateOf(file()), stateOf(file() + ".bak"), stateOf(file() + ".NEW")};
    }

    testsupport::TempFolder temp{"tessarel-seed"};
};

TEST_F(SeedSettingsTest, RefusesWhatItCannotReadOrTakeAndLeavesTheFileAlone) {
    ASSERT_EQ(seed({"--port", "9000", "--host", "127.0.0.1"}).status, 0);
    const std::string seeded = testsupport::readFile(file());
    ASSERT_THAT(seeded, HasSubstr("Velkor Tessarel Port 0=9000\n"));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    // What the program refuses when it loads its file, each with the reason.
    const Case refused[] = {
        {"port 0", {"--port", "0"}, "parameter 4417 does not take \"0\": is outside 1..65535; nothing written"},
        {"port 70000", {"--port", "70000"}, "does not take \"70000\": is outside 1..65535; nothing written"},
        {"port 12ab", {"--host", "10.0.0.1", "--port", "12ab"}, "does not take \"12ab\""},
        {"a bit rate not offered", {"--bitrate", "999"}, "parameter 6682 does not take \"999\"; nothing written"},
        {"a key from standard input that is too long", {"--key", "-"}, "does not take \"(secret)\""},
        {"a key of four digits", {"--key", "1234"},
         "parameter 5350 does not take \"(secret)\": a key is 32 hexadecimal digits; nothing written"},
        {"a key of 31 digits", {"--key", std::string(kKey).substr(1)}, "a key is 32 hexadecimal digits"},
        {"a key with a letter past f", {"--key", "g" + std::string(kKey).substr(1)}, "a key is 32 hexadecimal digits"},
        {"an allow-list prefix beyond 32", {"--set", "4121=127.0.0.1 192.168.1.0/33"},
         "parameter 4121 does not take \"127.0.0.1 192.168.1.0/33\": \"192.168.1.0/33\": the prefix length after "
         "\"/\" must be 0 to 32; nothing written"},
        {"an allow-list entry that is no address", {"--set", "4121=127.0.0.1 garbage"},
         "\"garbage\": each field must be 0 to 255 or \"*\"; nothing written"},
        {"a host with a blank", {"--host", "a b"}, "byte 2 of the host is 0x20"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto before = files();
        // Each case is offered the 34 digits, but only the one with "--key -" asks for them. Since
        // they begin with kKey, the check on the output also catches the tool repeating what it
        // read.
        const Outcome outcome = seed(c.args, std::string(kKey) + "00\n");
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr(c.message));
        EXPECT_THAT(outcome.output, Not(HasSubstr(kKey)));
        EXPECT_EQ(files(), before);
    }
    EXPECT_EQ(testsupport::readFile(file()), seeded);
}

TEST_F(SeedSettingsTest, RefusesAFileItCannotRead) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        bool asOtherUser;
    };
    const Case cases[] = {
        {"a folder in the file's place", [](const std::string& path) { std::filesystem::create_directory(path); },
         false},
        {"a FIFO in the file's place", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         false},
        {"another user's private file",
         [](const std::string& path) {
             std::ofstream(path) << "[Velkor Tessarel Encoder]\nVelkor Tessarel Port 0=7000\n";
             ::chmod(path.c_str(), 0600);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file());
        c.make(file());
        std::vector<std::string> args{TESSAREL_SEED_TOOL, "--port", "9000"};
        if (c.asOtherUser) {
            // Permission bits do not stop root: read as nobody instead.
            if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) continue;
            ::chmod(temp.path().c_str(), 0755);
            ::chmod(folder().c_str(), 0755);
            // setpriv goes in front, so the tool and its arguments become the command it runs with
            // user and group 65534 and no further groups. The file belongs to root with mode 0600
            // here, so the open is refused.
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        const auto before = files();
        const Outcome outcome = run(args, environment());
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr("seed-settings: cannot read " + file() + " ("));
        EXPECT_THAT(outcome.output, HasSubstr("nothing written"));
        EXPECT_EQ(files(), before);
    }
}

TEST_F(SeedSettingsTest, KeyFromStandardInput) {
    const Outcome outcome = seed({"--protection", "on", "--key", "-"}, std::string(kKey) + "\n");
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    const std::string text = testsupport::readFile(file());
    EXPECT_THAT(text, HasSubstr("Stream hash key=" + std::string(kKey) + "\n"));
    EXPECT_THAT(text, HasSubstr("Password protect stream=1\n"));

    // Nothing, or a blank line, on standard input is a mistake, not an empty key.
    for (const std::string input : {"", "  \n"}) {
        // Status 2 tells a missing key from a value that was refused, which gives 1. The file must
        // still hold the key saved above.
        const Outcome empty = seed({"--key", "-"}, input);
        EXPECT_EQ(empty.status, 2);
        EXPECT_THAT(empty.output, HasSubstr("--key -: no key on standard input"));
        EXPECT_EQ(testsupport::readFile(file()), text);
    }
}

// The demo's start seeds this way: a first start gets the demo's values, a later
// one keeps whatever was changed since (protection switched on included).
TEST_F(SeedSettingsTest, IfMissingSeedsAFirstStartOnly) {
    const std::vector<std::string> demo{"--if-missing", "--device", "system (JACK Audio Connection Kit)",
                                        "--destination", "on", "--host", "127.0.0.1", "--port", "8854",
                                        "--protection", "off"};
    ASSERT_EQ(seed(demo).status, 0);
    const std::string first = testsupport::readFile(file());
    EXPECT_THAT(first, HasSubstr("Velkor Tessarel IP 0=127.0.0.1\n"));
    EXPECT_THAT(first, HasSubstr("Password protect stream=0\n"));

    // Without --if-missing the tool changes a file that exists. The next run of the demo arguments
    // must then end with 0 and still leave the file, its mode and its backup as they are.
    ASSERT_EQ(seed({"--protection", "on", "--port", "9000"}).status, 0);
    const auto changed = files();
    const Outcome again = seed(demo);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(files(), changed);
    EXPECT_THAT(testsupport::readFile(file()), HasSubstr("Password protect stream=1\n"));
    EXPECT_THAT(testsupport::readFile(file()), HasSubstr("Velkor Tessarel Port 0=9000\n"));
}

TEST(ReceiverTool, KeyFromStandardInput) {
    // Port 0: the kernel chooses, and the line names the port it chose.
    const Outcome outcome =
        run({TESSAREL_RECEIVER_TOOL, "--key", "-", "0"}, {}, std::string(kKey) + "\n", "(protected stream)\n");
    EXPECT_THAT(outcome.output, ContainsRegex("Listening on UDP port [1-9][0-9]* \\(protected stream\\)\n"));

    const Outcome bad = run({TESSAREL_RECEIVER_TOOL, "--key", "-", "0"}, {}, "not a key\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.output, HasSubstr("the key must be 32 hex digits"));
}

}  // namespace
