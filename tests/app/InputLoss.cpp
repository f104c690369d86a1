// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program through a lost JACK input: a JACK dummy server of the
// test's own, our test client playing a composite signal, the program sending
// to a local UDP port. The server is killed or stopped and started again under
// its name, or starts only after the program: datagrams flow again without a
// restart of the program, and a SIGTERM still ends it with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/LoopbackReceiver.h"
#include "tests/support/Processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kDevice = "system (JACK Audio Connection Kit)";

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
    auto startServer = [&] { return startJackDummyServer(server, 1024, jackEnv, jackLog); };
    auto startFeeder = [&] {
        return Process::spawn({JACK_TEST_CLIENT, "--composite"}, jackEnv, feederLog, Process::Output::Append);
    };

    LoopbackReceiver receiver(AF_INET, 1, 0);
    const int port = receiver.port(0);
    ASSERT_EQ(runToEnd({TESSAREL_SEED_TOOL, "--device", kDevice, "--destination", "on", "--host", "127.0.0.1",
                        "--port", std::to_string(port), "--set", "525=0"},  // a web server that listens nowhere
                       {"XDG_CONFIG_HOME=" + home}),
              0);

    Process jackd;
    Process feeder;
    if (scenario.signal != 0) {
        jackd = startServer();
        ASSERT_TRUE(jackd.running()) << readFile(jackLog);
    }
    const std::string stdoutFile = folder.path() + "/tessarel.txt";
    Process program =
        Process::spawn({TESSAREL_BINARY}, {serverEnv, "JACK_NO_START_SERVER=1", "XDG_CONFIG_HOME=" + home}, stdoutFile,
                       Process::Output::Append);
    auto output = [&] {
        return readFile(stdoutFile) + readFolder(home) + "\nserver:\n" + readFile(jackLog) + "\nfeeder:\n" +
               readFile(feederLog);
    };

    if (scenario.signal != 0) {
        feeder = startFeeder();
        ASSERT_GE(receiver.receiveMore(0, 50, 20s), 50u) << "no stream before the loss\n" << output();
        // The input goes; the feeder goes with its server. The feeder ends
        // before the server is waited for: a stopping server tells its clients,
        // and can block for good on one that no longer reads.
        kill(jackd.pid, scenario.signal);
        feeder.stop(SIGTERM, 5000ms);
        ASSERT_NE(jackd.stop(scenario.signal, 5000ms), -1);
        // The outage lasts this long on purpose: the program's retries run meanwhile.
        std::this_thread::sleep_for(10s);
    } else {
        // The program comes first, and runs this long without an input on purpose.
        std::this_thread::sleep_for(10s);
    }

    jackd = startServer();
    ASSERT_TRUE(jackd.running()) << readFile(jackLog);
    const auto back = Clock::now();
    feeder = startFeeder();
    const size_t flowing = receiver.receiveMore(0, 50, 15s);
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    EXPECT_GE(flowing, 50u) << "no stream within 15 s of the server\n" << output();
    std::printf("%zu datagrams %.1f s after the server came\n", flowing, seconds);

    // The return is logged at the watchdog's next look, which may come after
    // the first datagrams.
    const std::string returned = std::string("Soundcard \"") + kDevice + "\" delivers data again";
    for (const auto end = Clock::now() + 5s; readFile(stdoutFile).find(returned) == std::string::npos && Clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    const int status = program.stop(SIGTERM, 15000ms);
    feeder.stop(SIGTERM, 5000ms);
    jackd.stop(SIGTERM, 5000ms);
    removeLeftJackSemaphores(server);
    const std::string all = output();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << all;

    const std::string label = std::string("\"") + kDevice + "\"";
    std::vector<std::string> expected = {"Failed to open soundcard - attempt #1 on " + label,
                                         "Soundcard " + label + " delivers data again"};
    if (scenario.signal != 0) {
        expected.push_back("Audio callback watchdog timeout. No data flow detected for");
        expected.push_back("Lost the input of soundcard " + label + "; opening it again");
        // PortAudio's own text for the failed open says nothing of the server.
        expected.push_back("Failed to open soundcard stream: ");
        expected.push_back(" (the JACK server is gone)");
    }
    for (const std::string& text : expected) EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    // The clock did not move while the input was away.
    EXPECT_EQ(all.find("System time offset detected"), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(JackServer, InputLoss,
                         ::testing::Values(Scenario{"Killed", SIGKILL}, Scenario{"Stopped", SIGTERM},
                                           Scenario{"StartedLate", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
