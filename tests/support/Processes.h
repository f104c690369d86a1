// SPDX-License-Identifier: GPL-3.0-or-later
// For tests that run real processes: a child in its own process group, a JACK
// dummy server of the test's own, and a loopback UDP socket to receive on.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Files.h"

namespace testsupport {

// A child in its own process group, so signals reach it alone; stopped by its
// PID when the owner goes, also when a check has failed.
struct Process {
    enum class Output { Truncate, Append };

    pid_t pid = -1;
    // A JACK server ends with SIGTERM, so that its entry in the machine's table goes.
    int endSignal = SIGKILL;

    // Output: standard output and error go to outputFile. Environment entries
    // are added to the test's own. Not for a test that has threads of its own
    // by then: the child uses the allocator between fork and exec.
    static Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& outputFile, Output output = Output::Truncate) {
        Process p;
        p.pid = fork();
        if (p.pid == 0) {
            setpgid(0, 0);
            const int mode = output == Output::Append ? O_APPEND : O_TRUNC;
            const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | mode, 0600);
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
        for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
        if (pid > 0) stop(endSignal, std::chrono::milliseconds(5000));
    }
};

// The exit code, or -1 when it did not exit; its output is dropped.
inline int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    Process p = Process::spawn(argv, environment, "/dev/null");
    int status = 0;
    waitpid(p.pid, &status, 0);
    p.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// jackd on the dummy driver at 192 kHz, two ports each way, under its own name.
inline std::vector<std::string> jackDummyServerArgs(const std::string& name, int periodFrames) {
    return {"jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "192000", "-p", std::to_string(periodFrames),
            "-C", "2", "-P", "2"};
}

// Starts the dummy server with environment (which names it to jack_lsp) and
// waits up to 20 s for it to answer. Check answered, or running() on the result.
// The machine holds at most eight JACK servers, other tests' too: a server that
// finds the table full starts again once one has ended, for up to 2 min.
inline Process startJackDummyServer(const std::string& name, int periodFrames,
                                    const std::vector<std::string>& environment, const std::string& logFile,
                                    bool* answered = nullptr) {
    const auto fullCount = [&logFile] {
        const std::string text = readFile(logFile);
        size_t count = 0;
        for (size_t at = text.find("Too many servers already active"); at != std::string::npos;
             at = text.find("Too many servers already active", at + 1))
            ++count;
        return count;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        const size_t full = fullCount();
        Process jackd =
            Process::spawn(jackDummyServerArgs(name, periodFrames), environment, logFile, Process::Output::Append);
        jackd.endSignal = SIGTERM;
        bool up = false;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !up && std::chrono::steady_clock::now() < end && jackd.running();) {
            up = runToEnd({"jack_lsp"}, environment) == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (up || jackd.running() || fullCount() == full || std::chrono::steady_clock::now() > giveUp) {
            if (answered) *answered = up;
            return jackd;
        }
        jackd.pid = -1;  // ended, and reaped by running()
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// A client still connected when its server was killed leaves its semaphore
// file behind; the server table itself is reclaimed by the restart.
inline void removeLeftJackSemaphores(const std::string& server) {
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

// A port for the program's web server below the kernel's ephemeral range
// (32768 and up), so that no bind to port 0 and no outgoing connection is
// handed it; another test may still have drawn the same one.
inline int webPortCandidate() {
    static std::mt19937 draw{std::random_device{}()};
    return std::uniform_int_distribution<int>(20000, 32767)(draw);
}

// The program with its web server: seed(port) writes its settings, then the
// program runs until its output says it listens there. When it says the port
// is taken it is stopped and started on another. Returns the listening
// program with its port in `port`; after 20 taken ports or a program that
// says neither within 30 s, one that is not running.
inline Process startListeningProgram(const std::function<bool(int)>& seed, const std::vector<std::string>& argv,
                                     const std::vector<std::string>& environment, const std::string& outputFile,
                                     int& port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = webPortCandidate();
        if (!seed(port)) break;
        Process program = Process::spawn(argv, environment, outputFile);
        const std::string listening = "Web interface at http://127.0.0.1:" + std::to_string(port) + "/\n";
        const std::string refusal = "Web server cannot listen on port " + std::to_string(port) + ":";
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < end && program.running();) {
            const std::string output = readFile(outputFile);
            if (output.find(listening) != std::string::npos) return program;
            if (output.find(refusal) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const bool taken = readFile(outputFile).find(refusal) != std::string::npos;
        program.stop(SIGKILL, std::chrono::seconds(5));
        if (!taken) break;
    }
    return Process();
}

}  // namespace testsupport
