// SPDX-License-Identifier: GPL-3.0-or-later
// The sound-card source on the real PortAudio against a JACK server of the
// test's own (dummy driver, no sound hardware), fed by our JACK test client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/InstanceConfig.h"
#include "soundcard/AudioEnvironment.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardAudioSource.h"
#include "soundcard/SoundcardList.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Files.h"
#include "tests/support/PipelineFakes.h"
#include "tests/support/Processes.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child in its own process group, with its output in a file; stopped by its
// PID when the owner goes, also when a check has failed.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Returns an empty text on success, else why it failed.
    std::string start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
                      const std::string& outputFile) {
        outputFile_ = outputFile;
        std::vector<std::string> environment(extraEnvironment);
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int error = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            return std::string("cannot run ") + args[0] + ": " + std::strerror(error);
        }
        return {};
    }

    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

    void stop() {
        if (!alive()) return;
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    void send(int signal) {
        if (alive()) kill(pid_, signal);
    }

    // Ends it with the signal and waits for it.
    void end(int signal) {
        if (!alive()) return;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string output() const {
        std::ifstream in(outputFile_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    pid_t pid_ = -1;
    std::string outputFile_;
};

// Keeps what it is handed in a buffer allocated up front: it runs on the
// audio callback thread.
class RecordingTap final : public SampleHook {
public:
    explicit RecordingTap(size_t capacity) : samples_(capacity) {}
    void process(const float* samples, int count) override {
        if (samples == nullptr || count <= 0) return;
        // Once, on request: a callback far too late for the server.
        if (stallOnce.exchange(0.0) > 0.0) std::this_thread::sleep_for(std::chrono::seconds(8));
        const size_t at = size_.load(std::memory_order_relaxed);
        const size_t n = std::min(size_t(count), samples_.size() - at);
        std::copy_n(samples, n, samples_.begin() + long(at));
        size_.store(at + n, std::memory_order_release);
    }
    size_t size() const { return size_.load(std::memory_order_acquire); }
    // Read once the stream has stopped.
    std::vector<float> samples(size_t from = 0, size_t to = SIZE_MAX) const {
        to = std::min(to, size());
        return {samples_.begin() + long(std::min(from, to)), samples_.begin() + long(to)};
    }

    std::atomic<double> stallOnce{0.0};

private:
    std::vector<float> samples_;
    std::atomic<size_t> size_{0};
};

float sequenceValue(uint64_t n) { return float((n & 0x7FFFFFu) + 1u) * 0x1p-24f; }

// Empty when every sample from the first non-zero one on continues the
// sequence; otherwise the first place where it does not.
std::string checkSequence(const std::vector<float>& samples, size_t& checked) {
    size_t i = 0;
    while (i < samples.size() && samples[i] == 0.0f) ++i;
    checked = samples.size() - i;
    if (i == samples.size()) return "no non-zero sample";
    const double scaled = double(samples[i]) * 0x1p24;
    if (scaled != std::floor(scaled) || scaled < 1.0 || scaled > 0x1p23)
        return "the first non-zero sample is no sequence value";
    uint64_t n = uint64_t(scaled) - 1;
    for (size_t k = i; k < samples.size(); ++k, ++n) {
        if (samples[k] != sequenceValue(n)) {
            std::ostringstream why;
            why << "sample " << k << " (" << (k - i) << " after the first non-zero) is " << samples[k]
                << " instead of " << sequenceValue(n);
            return why.str();
        }
    }
    return {};
}

struct SequenceRun {
    uint64_t first;  // sequence position of its first sample
    size_t length;
};

// The stretches of consecutive sequence values, split at zeros and jumps.
std::vector<SequenceRun> sequenceRuns(const std::vector<float>& samples) {
    std::vector<SequenceRun> runs;
    for (float x : samples) {
        if (x == 0.0f) continue;
        const uint64_t n = uint64_t(double(x) * 0x1p24) - 1;
        if (!runs.empty() && sequenceValue(runs.back().first + runs.back().length) == x) {
            ++runs.back().length;
            continue;
        }
        runs.push_back({n, 1});
    }
    return runs;
}

std::string uniqueServerName() {
    return "tessarel-test-" + std::to_string(getpid()) + "-" +
           std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
}

class JackServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        serverName = uniqueServerName();
        // Before any PortAudio initialisation, and before the threads of the
        // fixture exist.
        setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
        prepareAudioEnvironment(nullptr);
    }
    // A client still open when its server stopped leaves its semaphore file.
    static void TearDownTestSuite() { testsupport::removeLeftJackSemaphores(serverName); }
    static std::string serverName;
};

std::string JackServerTest::serverName;

constexpr const char* kJackDevice = "system (JACK Audio Connection Kit)";

int findJackDevice(TessarelInstanceConfig& config, PortaudioWrapper& wrapper) {
    for (const auto& entry : SoundcardList(&config, wrapper).buildDeviceList(1))
        if (entry.shortLabel == kJackDevice) return entry.deviceIndex;
    return -1;
}

TEST_F(JackServerTest, SoundcardSourceReceivesEverySampleOfTheSequenceAt192kAndAgainAfterAReopen) {
    testsupport::TempFolder folder;
    TessarelInstanceConfig config;
    testsupport::LogCapture log{config};
    ChildProcess server;
    PortaudioWrapper wrapper;
    wrapper.start(&config);
    ASSERT_EQ(findJackDevice(config, wrapper), -1) << "a JACK server of this name ran before ours";

    const std::string serverLog = folder.path() + "/jackd.log";
    const std::string failure =
        server.start(testsupport::jackDummyServerArgs(serverName, 4096), {"JACK_NO_AUDIO_RESERVATION=1"}, serverLog);
    ASSERT_EQ(failure, "") << "the JACK server could not be started";

    // Only a re-initialisation of PortAudio finds the server that came later.
    int device = -1;
    const auto serverDeadline = Clock::now() + std::chrono::seconds(30);
    while (device < 0) {
        ASSERT_TRUE(server.alive()) << "the JACK server ended at start:\n" << server.output();
        ASSERT_LT(Clock::now(), serverDeadline) << "PortAudio never listed " << kJackDevice
                                                << "; the JACK server said:\n"
                                                << server.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wrapper.reinitialize();
        device = findJackDevice(config, wrapper);
    }

    testsupport::CapturingSender sender;
    const size_t capacity = 192000 * 15;
    auto raw = std::make_shared<RecordingTap>(capacity);
    auto pushed = std::make_shared<RecordingTap>(capacity);
    config.setSampleHook(TessarelInstanceConfig::RawInputTap, raw);
    config.setSampleHook(TessarelInstanceConfig::PostGainTap, pushed);
    auto source = std::make_unique<SoundcardAudioSource>(&sender, device, &config, wrapper,
                                                         std::make_unique<testsupport::FakeMpxd>(&config));
    ASSERT_FALSE(config.streamSettings.tiltEnabled.load());
    ASSERT_EQ(config.streamSettings.inputGain.load(), 1.0f);
    source->start();

    ChildProcess client;
    ASSERT_EQ(client.start({TESSAREL_JACK_TEST_CLIENT, "--sequence"}, {}, folder.path() + "/client.log"), "");

    std::vector<double> rates;
    // When each measurement was seen, and the samples the tap held then.
    std::vector<std::pair<Clock::time_point, size_t>> seen;
    auto runFor = [&](std::chrono::seconds seconds, auto done) {
        const auto end = Clock::now() + seconds;
        while (Clock::now() < end && !done()) {
            ASSERT_TRUE(server.alive()) << "the JACK server ended:\n" << server.output();
            ASSERT_TRUE(client.alive()) << "the JACK test client ended:\n" << client.output();
            const double rate = source->lastMeasuredRate.load();
            if (rate != 0.0 && (rates.empty() || rates.back() != rate)) {
                rates.push_back(rate);
                seen.emplace_back(Clock::now(), raw->size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    runFor(std::chrono::seconds(8), [] { return false; });
    if (HasFatalFailure()) return;
    const std::vector<double> steadyRates = rates;
    const auto steadySeen = seen;
    const size_t steadyEnd = raw->size();

    // A reopen of the same device: the client feeds the new port as well.
    auto connections = [&] {
        const std::string text = client.output();
        size_t count = 0;
        for (size_t at = text.find("connected to "); at != std::string::npos; at = text.find("connected to ", at + 1))
            count += at == 0 || text[at - 1] != 's';  // not "disconnected"
        return count;
    };
    source->changeDevice(device);
    runFor(std::chrono::seconds(20), [&] { return connections() >= 2 && raw->size() > steadyEnd + 2 * 192000; });
    if (HasFatalFailure()) return;
    source->stop();
    client.stop();
    config.setSampleHook(TessarelInstanceConfig::RawInputTap, nullptr);
    config.setSampleHook(TessarelInstanceConfig::PostGainTap, nullptr);
    const std::string clientOutput = client.output();
    // A busy machine can make the dummy driver miss a period, which it reports
    // as an xrun: the server's loss, not the program's. Each one it reports may
    // lose or repeat up to two periods of the sequence; without one, none may.
    const std::string serverText = testsupport::readFile(serverLog);
    size_t xruns = 0;
    for (size_t at = serverText.find("XRun"); at != std::string::npos; at = serverText.find("XRun", at + 1)) ++xruns;
    const uint64_t slack = xruns > 0 ? 2 * 4096 : 0;
    if (xruns > 0) std::printf("the JACK server reported %zu xruns\n", xruns);

    for (const auto* tap : {raw.get(), pushed.get()}) {
        size_t checked = 0;
        const auto samples = tap->samples(0, steadyEnd);
        if (xruns == 0) {
            EXPECT_EQ(checkSequence(samples, checked), "") << clientOutput;
        } else {
            const auto runs = sequenceRuns(samples);
            EXPECT_LE(runs.size(), 1 + xruns) << clientOutput;
            for (size_t i = 1; i < runs.size(); ++i) {
                const uint64_t end = runs[i - 1].first + runs[i - 1].length;
                EXPECT_LE(runs[i].first, end + slack) << i;
                EXPECT_GE(runs[i].first + slack, end) << i;
            }
            for (const SequenceRun& run : runs) checked += run.length;
        }
        // The client connects within a second or two of the open.
        EXPECT_GT(checked, 192000u * 4) << clientOutput;
        std::printf("%zu samples in sequence\n", checked);
    }
    {
        // After the reopen the sequence goes on where it stopped: it neither
        // starts over nor jumps by more than the samples lost in the reopen.
        std::vector<float> all = raw->samples();
        const auto runs = sequenceRuns(all);
        ASSERT_GE(runs.size(), 2u) << clientOutput;
        for (size_t i = 1; i < runs.size(); ++i) {
            EXPECT_GT(runs[i].first + slack, runs[i - 1].first + runs[i - 1].length - 1) << i;
            EXPECT_LT(runs[i].first, runs[i - 1].first + runs[i - 1].length + 192000) << i;
        }
        EXPECT_LE(runs.size(), 3u + xruns);
        for (const SequenceRun& run : runs)
            std::printf("run of %zu samples from position %llu\n", run.length, (unsigned long long)run.first);
        EXPECT_GT(runs.back().length, 192000u) << clientOutput;
    }

    const std::string opening =
        fmt::format("Opening input device #{} (\"system\" @ JACK Audio Connection Kit)", device);
    EXPECT_TRUE(log.waitFor(opening, 2));
    EXPECT_TRUE(log.waitFor("Successfully opened sound card", 2));
    EXPECT_TRUE(log.waitFor("Soundcard callback loop stopped"));
    // Opened once more, not again and again. The program's own lines count
    // the openings: on a busy machine the client may connect twice to one.
    {
        std::string logText;
        for (const auto& line : log.lines()) logText += line.text + "\n";
        EXPECT_EQ(log.count(opening), 2u) << clientOutput << "\nprogram log:\n" << logText;
    }
    // An overflow the program reports must be one the JACK server had.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("Audio callback watchdog timeout"), std::string::npos) << line.text;
        if (xruns == 0) {
            EXPECT_EQ(line.text.find("flow detected @"), std::string::npos) << line.text;
        }
    }

    // The first measurement spans the wait for the first callback. The
    // dummy driver keeps 192 kHz only as far as a busy machine lets it: the
    // program's figure is held against the samples counted over the same
    // span, each seen up to 20 ms late.
    ASSERT_GE(steadyRates.size(), 5u);
    double sum = 0.0;
    for (size_t i = 1; i < steadyRates.size(); ++i) sum += steadyRates[i];
    const double average = sum / double(steadyRates.size() - 1);
    const double span = std::chrono::duration<double>(steadySeen.back().first - steadySeen.front().first).count();
    const double counted = double(steadySeen.back().second - steadySeen.front().second) / span;
    std::printf("measured input rate: %.3f Hz over %zu measurements; counted %.3f Hz\n", average,
                steadyRates.size() - 1, counted);
    RecordProperty("measured_rate", std::to_string(average));
    EXPECT_NEAR(average, counted, 0.01 * counted);
    EXPECT_NEAR(average, 192000.0, 0.05 * 192000.0);
}


// True once the tap holds target samples; gives up after limit.
bool waitForSamples(const RecordingTap& tap, size_t target, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (tap.size() < target && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return tap.size() >= target;
}

// True once a line of the program's log holds text; gives up after limit.
bool waitForLogged(const testsupport::LogCapture& log, const std::string& text, std::chrono::seconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
        for (const auto& line : log.lines())
            if (line.text.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

constexpr const char* kFirstFailedOpen = "Failed to open soundcard - attempt #1 on \"system (JACK Audio Connection Kit)\"";

// A source that opens the card again by the JACK device's label.
std::unique_ptr<SoundcardAudioSource> labelledSource(testsupport::CapturingSender& sender, int device,
                                                     TessarelInstanceConfig& config, PortaudioWrapper& wrapper) {
    auto source = std::make_unique<SoundcardAudioSource>(&sender, device, &config, wrapper,
                                                         std::make_unique<testsupport::FakeMpxd>(&config));
    source->configuredLabel = [] { return std::string(kJackDevice); };
    return source;
}

// Only a re-initialisation of PortAudio finds a server that came later;
// -1 when none is listed within 20 s.
int waitForJackDevice(TessarelInstanceConfig& config, PortaudioWrapper& wrapper) {
    int device = -1;
    for (const auto end = Clock::now() + std::chrono::seconds(20); device < 0 && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wrapper.reinitialize();
        device = findJackDevice(config, wrapper);
    }
    return device;
}

// The server goes away under a running source and comes back under its name:
// the source reopens the card by its label and the sequence runs on.
class JackServerLossTest : public JackServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(JackServerLossTest, TheInputComesBackWhenTheServerReturnsUnderItsName) {
    const int signal = GetParam();
    testsupport::TempFolder folder;
    TessarelInstanceConfig config;
    testsupport::LogCapture log{config};
    const std::vector<std::string> serverArgs = testsupport::jackDummyServerArgs(serverName, 4096);
    ChildProcess server;
    ASSERT_EQ(server.start(serverArgs, {"JACK_NO_AUDIO_RESERVATION=1"}, folder.path() + "/jackd1.log"), "");
    PortaudioWrapper wrapper;
    wrapper.start(&config);
    const int device = waitForJackDevice(config, wrapper);
    ASSERT_GE(device, 0) << server.output();

    testsupport::CapturingSender sender;
    auto raw = std::make_shared<RecordingTap>(size_t(192000) * 40);
    config.setSampleHook(TessarelInstanceConfig::RawInputTap, raw);
    auto source = labelledSource(sender, device, config, wrapper);
    source->start();
    ChildProcess client;
    ASSERT_EQ(client.start({TESSAREL_JACK_TEST_CLIENT, "--sequence"}, {}, folder.path() + "/client1.log"), "");
    ASSERT_TRUE(waitForSamples(*raw, 192000, std::chrono::seconds(10))) << client.output();

    // The client ends before the server is waited for: a stopping server
    // tells its clients, and can block for good on one that no longer reads.
    server.send(signal);
    client.stop();
    server.end(signal);
    // The watchdog reports the loss once the time-out (5 s) has passed.
    const std::string loss = "Lost the input of soundcard \"system (JACK Audio Connection Kit)\"; opening it again";
    for (const auto end = Clock::now() + std::chrono::seconds(15); log.count(loss) == 0 && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(log.count(loss), 1u) << "no loss reported";
    // The server returns only after the source has tried to open the card without it.
    ASSERT_TRUE(waitForLogged(log, kFirstFailedOpen, std::chrono::seconds(15))) << "no failed reopen reported";
    const size_t before = raw->size();
    // The same name reclaims the server's entry, also after a SIGKILL.
    ASSERT_EQ(server.start(serverArgs, {"JACK_NO_AUDIO_RESERVATION=1"}, folder.path() + "/jackd2.log"), "");
    const auto back = Clock::now();
    // The client waits for the server to accept it.
    ASSERT_EQ(client.start({TESSAREL_JACK_TEST_CLIENT, "--sequence"}, {}, folder.path() + "/client2.log"), "");
    ASSERT_TRUE(waitForSamples(*raw, before + 2 * 192000, std::chrono::seconds(15)))
        << "no input within 15 s of the server's return\n" << client.output() << server.output();
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    std::printf("input back %.1f s after the server\n", seconds);
    source->stop();
    client.stop();
    server.stop();
    testsupport::removeLeftJackSemaphores(serverName);
    config.setSampleHook(TessarelInstanceConfig::RawInputTap, nullptr);

    size_t checked = 0;
    EXPECT_EQ(checkSequence(raw->samples(before), checked), "");
    EXPECT_GT(checked, size_t(192000));
    std::string all;
    for (const auto& line : log.lines()) all += line.text + "\n";
    EXPECT_NE(all.find(kFirstFailedOpen), std::string::npos) << all;
    EXPECT_NE(all.find("Soundcard \"system (JACK Audio Connection Kit)\" delivers data again"), std::string::npos)
        << all;
    EXPECT_EQ(wrapper.abandonedThreads(), 0) << all;
}

INSTANTIATE_TEST_SUITE_P(KillAndTerm, JackServerLossTest, ::testing::Values(SIGKILL, SIGTERM));

TEST_F(JackServerTest, AServerThatStartsAfterTheSourceIsOpenedByTheConfiguredLabel) {
    testsupport::TempFolder folder;
    TessarelInstanceConfig config;
    testsupport::LogCapture log{config};
    PortaudioWrapper wrapper;
    wrapper.start(&config);
    ASSERT_EQ(findJackDevice(config, wrapper), -1) << "a JACK server of this name ran before ours";
    testsupport::CapturingSender sender;
    auto raw = std::make_shared<RecordingTap>(size_t(192000) * 20);
    config.setSampleHook(TessarelInstanceConfig::RawInputTap, raw);
    // The stored label matched no device at load.
    auto source = labelledSource(sender, -9999, config, wrapper);
    source->start();
    // The server starts only after an open has failed without it.
    ASSERT_TRUE(waitForLogged(log, kFirstFailedOpen, std::chrono::seconds(15))) << "no failed open reported";
    ChildProcess server;
    ASSERT_EQ(server.start(testsupport::jackDummyServerArgs(serverName, 4096), {"JACK_NO_AUDIO_RESERVATION=1"},
                           folder.path() + "/jackd.log"),
              "");
    // The client waits for the server to accept it.
    ChildProcess client;
    ASSERT_EQ(client.start({TESSAREL_JACK_TEST_CLIENT, "--sequence"}, {}, folder.path() + "/client.log"), "");
    const auto end = Clock::now() + std::chrono::seconds(15);
    while (raw->size() < 192000u && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(raw->size(), 192000u) << client.output() << server.output();
    source->stop();
    client.stop();
    server.stop();
    config.setSampleHook(TessarelInstanceConfig::RawInputTap, nullptr);
    size_t checked = 0;
    EXPECT_EQ(checkSequence(raw->samples(), checked), "");
}

// A source on a JACK server of its own, fed the sequence by the test client.
class FedJackSourceTest : public JackServerTest {
protected:
    void SetUp() override {
        ASSERT_EQ(server.start(testsupport::jackDummyServerArgs(serverName, 4096), {"JACK_NO_AUDIO_RESERVATION=1"},
                               folder.path() + "/jackd.log"),
                  "");
        wrapper.start(&config);
        device = waitForJackDevice(config, wrapper);
        ASSERT_GE(device, 0) << server.output();
        config.setSampleHook(TessarelInstanceConfig::RawInputTap, raw);
        source = labelledSource(sender, device, config, wrapper);
        source->start();
        ASSERT_EQ(client.start({TESSAREL_JACK_TEST_CLIENT, "--sequence"}, {}, folder.path() + "/client.log"), "");
        ASSERT_TRUE(waitForSamples(*raw, 192000, std::chrono::seconds(10))) << client.output();
    }
    void TearDown() override {
        if (source) source->stop();
        client.stop();
        server.stop();
        config.setSampleHook(TessarelInstanceConfig::RawInputTap, nullptr);
    }

    testsupport::TempFolder folder;
    TessarelInstanceConfig config;
    testsupport::LogCapture log{config};
    ChildProcess server;
    PortaudioWrapper wrapper;
    int device = -1;
    testsupport::CapturingSender sender;
    std::shared_ptr<RecordingTap> raw = std::make_shared<RecordingTap>(size_t(192000) * 60);
    std::unique_ptr<SoundcardAudioSource> source;
    ChildProcess client;
};

// Each close of a connected JACK stream disconnects its port and unregisters
// it while the server's notices of the disconnection reach our client; the
// two must not meet inside libjack. Many reopens in a row give them the chance.
TEST_F(FedJackSourceTest, ManyReopensOfAConnectedStreamAllDeliverData) {
    const std::string opening =
        fmt::format("Opening input device #{} (\"system\" @ JACK Audio Connection Kit)", device);
    constexpr int kReopens = 40;
    for (int i = 0; i < kReopens; ++i) {
        const size_t opened = log.count(opening);
        source->changeDevice(device);
        ASSERT_TRUE(log.waitFor(opening, opened + 1)) << "reopen " << i;
        const size_t before = raw->size();
        ASSERT_TRUE(waitForSamples(*raw, before + 192000 / 2, std::chrono::seconds(5))) << "no data after reopen " << i;
    }
    source->stop();
    EXPECT_EQ(wrapper.abandonedThreads(), 0);
}

// The server stays up, but our callback is late by seconds (as on a loaded
// machine without real-time scheduling): the watchdog closes the stream while
// the callback is still out, and the source gets its input back.
TEST_F(FedJackSourceTest, AfterACallbackFarTooLateTheInputComesBack) {
    raw->stallOnce = 1.0;
    // The watchdog reports the loss once its time-out (5 s) has passed, while the callback is still out.
    ASSERT_TRUE(waitForLogged(log, "Lost the input of soundcard \"system (JACK Audio Connection Kit)\"",
                              std::chrono::seconds(15)))
        << "no loss reported";
    const size_t before = raw->size();
    const auto lost = Clock::now();
    EXPECT_TRUE(waitForSamples(*raw, before + 2 * 192000, std::chrono::seconds(15)))
        << "no input within 15 s\n" << client.output() << server.output();
    std::printf("input back %.1f s after the loss\n", std::chrono::duration<double>(Clock::now() - lost).count());
    source->stop();
    std::string all;
    for (const auto& line : log.lines()) all += line.text + "\n";
    EXPECT_NE(all.find("Lost the input of soundcard \"system (JACK Audio Connection Kit)\""), std::string::npos) << all;
    EXPECT_NE(all.find("Soundcard \"system (JACK Audio Connection Kit)\" delivers data again"), std::string::npos)
        << all;
    EXPECT_EQ(wrapper.abandonedThreads(), 0) << all;
}

}  // namespace
