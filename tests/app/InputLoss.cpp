// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program through a lost JACK input: a JACK dummy server of the
// test's own, our test client playing a composite signal, the program sending
// to a local UDP port. The server is killed or stopped and started again under
// its name, or starts only after the program: datagrams flow again without a
// restart of the program, and a SIGTERM still ends it with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "tests/support/Files.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDevice = "system (JACK Audio Connection Kit)";

// A child in its own process group; killed by its PID when the owner goes.
struct Process {
    pid_t pid = -1;
    // A JACK server ends with SIGTERM, so that its entry in the machine's table goes.
    int endSignal = SIGKILL;

    static Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& outputFile) {
        Process p;
        p.pid = fork();
        if (p.pid == 0) {
            setpgid(0, 0);
            const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return p;
    }

    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    // The wait status, or -1 when it did not end in time (it is then killed).
    int stop(int signal, std::chrono::milliseconds limit) {
        if (pid <= 0) return -1;
        kill(pid, signal);
        int status = 0;
        for (const auto end = Clock::now() + limit; Clock::now() < end;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }

    Process() = default;
    Process(Process&& o) noexcept : pid(o.pid), endSignal(o.endSignal) { o.pid = -1; }
    Process& operator=(Process&& o) noexcept {
        std::swap(pid, o.pid);
        std::swap(endSignal, o.endSignal);
        return *this;
    }
    ~Process() {
        if (pid > 0) stop(endSignal, 5000ms);
    }
};

int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    Process p = Process::spawn(argv, environment, "/dev/null");
    int status = 0;
    waitpid(p.pid, &status, 0);
    p.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file under a folder, read into one text.
std::string readFolder(const std::string& folder) {
    std::string all;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "/" + name;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) continue;
            all += S_ISDIR(st.st_mode) ? readFolder(path) : readText(path);
        }
        closedir(dir);
    }
    return all;
}

int boundUdpSocket(int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// Counts the datagrams arriving over the span; stops early at want.
size_t receive(int fd, std::chrono::milliseconds span, size_t want = SIZE_MAX) {
    size_t count = 0;
    char buffer[4096];
    for (const auto end = Clock::now() + span; Clock::now() < end && count < want;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++count;
    }
    return count;
}

// A client still connected when its server was killed leaves its semaphore
// file behind; the server table itself is reclaimed by the restart.
void removeLeftSemaphores(const std::string& server) {
    const std::string mark = "_" + server + "_";
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("jack_sem.", 0) == 0 && name.find(mark) != std::string::npos)
                unlink(("/dev/shm/" + name).c_str());
        }
        closedir(dir);
    }
}

struct Scenario {
    const char* name;
    int signal;      // to the server while the program runs; 0: the server starts late
};

class InputLoss : public ::testing::TestWithParam<Scenario> {};

TEST_P(InputLoss, DatagramsFlowAgainWithin15SecondsOfTheServersReturnAndSigtermStillEndsWithZero) {
    const Scenario scenario = GetParam();
    testsupport::TempFolder folder;
    const std::string home = folder.path() + "/config";
    const std::string server = "tessarel-loss-" + std::to_string(getpid());
    const std::string serverEnv = "JACK_DEFAULT_SERVER=" + server;
    const std::vector<std::string> jackEnv = {serverEnv, "JACK_NO_START_SERVER=1", "JACK_NO_AUDIO_RESERVATION=1"};
    const std::string jackLog = folder.path() + "/jackd.txt";
    const std::string feederLog = folder.path() + "/feeder.txt";
    auto startServer = [&] {
        Process jackd = Process::spawn({"jackd", "--no-realtime", "-n", server, "-d", "dummy", "-r", "192000", "-p",
                                        "1024", "-C", "2", "-P", "2"},
                                       jackEnv, jackLog);
        jackd.endSignal = SIGTERM;
        for (auto end = Clock::now() + 20s; Clock::now() < end && jackd.running();) {
            if (runToEnd({"jack_lsp"}, jackEnv) == 0) break;
            std::this_thread::sleep_for(100ms);
        }
        return jackd;
    };
    auto startFeeder = [&] { return Process::spawn({JACK_TEST_CLIENT, "--composite"}, jackEnv, feederLog); };

    int port = 0;
    const int socketFd = boundUdpSocket(port);
    ASSERT_GE(socketFd, 0);
    ASSERT_EQ(runToEnd({TESSAREL_SEED_TOOL, "--device", kDevice, "--destination", "on", "--host", "127.0.0.1",
                        "--port", std::to_string(port)},
                       {"XDG_CONFIG_HOME=" + home}),
              0);

    Process jackd;
    Process feeder;
    if (scenario.signal != 0) {
        jackd = startServer();
        ASSERT_TRUE(jackd.running()) << readText(jackLog);
    }
    const std::string stdoutFile = folder.path() + "/tessarel.txt";
    Process program =
        Process::spawn({TESSAREL_BINARY}, {serverEnv, "JACK_NO_START_SERVER=1", "XDG_CONFIG_HOME=" + home}, stdoutFile);
    auto output = [&] {
        return readText(stdoutFile) + readFolder(home) + "\nserver:\n" + readText(jackLog) + "\nfeeder:\n" +
               readText(feederLog);
    };

    if (scenario.signal != 0) {
        feeder = startFeeder();
        ASSERT_GE(receive(socketFd, 20s, 50), 50u) << "no stream before the loss\n" << output();
        // The input goes; the feeder goes with its server.
        ASSERT_NE(jackd.stop(scenario.signal, 5000ms), -1);
        feeder.stop(SIGTERM, 5000ms);
        receive(socketFd, 10s);
    } else {
        // The program comes first.
        receive(socketFd, 10s);
    }

    jackd = startServer();
    ASSERT_TRUE(jackd.running()) << readText(jackLog);
    const auto back = Clock::now();
    feeder = startFeeder();
    const size_t flowing = receive(socketFd, 15s, 50);
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    EXPECT_GE(flowing, 50u) << "no stream within 15 s of the server\n" << output();
    std::printf("%zu datagrams %.1f s after the server came\n", flowing, seconds);

    const int status = program.stop(SIGTERM, 15000ms);
    feeder.stop(SIGTERM, 5000ms);
    jackd.stop(SIGTERM, 5000ms);
    removeLeftSemaphores(server);
    close(socketFd);
    const std::string all = output();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << all;

    const std::string label = std::string("\"") + kDevice + "\"";
    std::vector<std::string> expected = {"Failed to open soundcard - attempt #1 on " + label,
                                         "Soundcard " + label + " delivers data again"};
    if (scenario.signal != 0) {
        expected.push_back("Audio callback watchdog timeout. No data flow detected for");
        expected.push_back("Lost the input of soundcard " + label + "; opening it again");
    }
    for (const std::string& text : expected) EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
}

INSTANTIATE_TEST_SUITE_P(JackServer, InputLoss,
                         ::testing::Values(Scenario{"Killed", SIGKILL}, Scenario{"Stopped", SIGTERM},
                                           Scenario{"StartedLate", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
