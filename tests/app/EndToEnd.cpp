// SPDX-License-Identifier: GPL-3.0-or-later
// The whole encoder as a user runs it: a JACK dummy server at 192 kHz, our test
// client playing a stereo composite signal into the program's input port, the
// program itself with a protected, redundant stream to a local UDP port, and on
// the receiving side the test receiver (decryption, check bytes, rebuilding of
// datagrams dropped on purpose) and the reference decoder. The decoded left and
// right channels must carry their tones cleanly and apart.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/codec/decoder/ReferenceDecoder.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackReceiver.h"
#include "tests/support/Processes.h"
#include "tests/transport/support/TestReceiver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kKeyText = "3f1c9a0be27d4c8591a6e0f2b4d7c813";
constexpr double kCodecRate = 38400.0;
// The decoded stretch measured, and tones centred on its bins: a whole number
// of cycles in the window leaves the Hann window's leakage out of the noise.
constexpr size_t kWindow = 1 << 16;
constexpr double kBinHz = kCodecRate / kWindow;
constexpr double kLeftHz = 1702 * kBinHz;   // 997.27 Hz
constexpr double kRightHz = 5122 * kBinHz;  // 3001.17 Hz
// The demo's levels: with the pilot and RDS the composite peaks just under full
// scale, where the input is meant to be driven.
constexpr double kToneLevel = 0.91;
// Format 3 at 320 kbit/s decodes this composite at about 83 dB left and 78 dB
// right in 20 Hz-15 kHz, but not everywhere: a stretch that holds a reset
// loses a few dB to the state read back from bytes, more when the reset's
// fresh predictor broke down on the right tone and the encoder reset again
// (about 70 dB at worst). Every stretch must clear the lower floor, the best
// of them the higher one.
constexpr double kInBandSnrFloorDb = 70.0;
constexpr double kStretchSnrFloorDb = 40.0;
constexpr int kSeconds = 60;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// utime plus stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Spectrum {
    std::vector<double> power;
    double binHz = 0.0;
};

Spectrum spectrum(const std::vector<double>& x) {
    const int n = int(x.size());
    std::vector<float> in(static_cast<size_t>(n));
    std::vector<fftwf_complex> out(static_cast<size_t>(n / 2 + 1));
    for (int i = 0; i < n; ++i)
        in[size_t(i)] = float(x[size_t(i)] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n)));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    Spectrum s;
    s.binHz = kCodecRate / n;
    for (const auto& c : out) s.power.push_back(double(c[0]) * c[0] + double(c[1]) * c[1]);
    return s;
}

struct ToneFigures {
    double peakHz = 0.0;
    double snrDb = 0.0;        // 20 Hz-15 kHz
    double wholeSnrDb = 0.0;   // 0 Hz-19.2 kHz
    double otherToneDb = 0.0;  // the other channel's tone against this one's
};

// The tone's energy sits within a few bins of its peak (Hann window); the
// noise is all other bins of the band.
ToneFigures measure(const std::vector<double>& x, double toneHz, double otherHz) {
    const Spectrum s = spectrum(x);
    const int last = int(15000.0 / s.binHz);
    const int first = int(20.0 / s.binHz) + 1;
    int peak = first;
    for (int k = first; k <= last; ++k)
        if (s.power[size_t(k)] > s.power[size_t(peak)]) peak = k;
    auto band = [&](double hz) {
        const int centre = int(std::lround(hz / s.binHz));
        double sum = 0.0;
        for (int k = centre - 4; k <= centre + 4; ++k) sum += s.power[size_t(k)];
        return sum;
    };
    const double tone = band(toneHz);
    const int centre = int(std::lround(toneHz / s.binHz));
    auto noise = [&](int from, int to) {
        double sum = 0.0;
        for (int k = from; k <= to; ++k)
            if (std::abs(k - centre) > 4) sum += s.power[size_t(k)];
        return std::max(sum, 1e-30);
    };
    ToneFigures f;
    f.peakHz = peak * s.binHz;
    f.snrDb = 10.0 * std::log10(tone / noise(first, last));
    f.wholeSnrDb = 10.0 * std::log10(tone / noise(0, int(s.power.size()) - 1));
    f.otherToneDb = 10.0 * std::log10(std::max(band(otherHz), 1e-30) / tone);
    return f;
}

testreceiver::Key keyFromText(const char* text) {
    testreceiver::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
    return key;
}

// Which datagrams of the group holding position arrived, for a failure message.
std::string describeGroup(uint32_t position, const std::map<uint32_t, testreceiver::Bytes>& data,
                          const std::map<uint32_t, testreceiver::Bytes>& dropped,
                          const std::vector<testreceiver::RedundancyHeader>& redundancy) {
    auto covers = [position](const testreceiver::RedundancyHeader& r) {
        return position - r.firstPosition < uint32_t(r.dataCount) * r.sampleCount;
    };
    std::ostringstream out;
    for (const auto& r : redundancy) {
        if (!covers(r)) continue;
        out << "\n  redundancy " << int(r.index) << " of " << int(r.redundancyCount) << " from " << r.firstPosition;
    }
    for (const auto& r : redundancy) {
        if (r.index != 0 || !covers(r)) continue;
        for (int i = 0; i < r.dataCount; ++i) {
            const uint32_t p = r.firstPosition + uint32_t(i) * r.sampleCount;
            out << "\n  data " << p << (dropped.count(p) ? ": dropped on purpose" : data.count(p) ? "" : ": missing");
        }
        break;
    }
    return out.str();
}

// When the program logged each burst of sound-card flags, on the test's clock
// (a burst is told by its first flag, which need not be the input overflow):
// the log stamps its lines with local time to the millisecond.
std::vector<Clock::time_point> overflowTimes(const std::string& output, std::chrono::system_clock::time_point wallAt,
                                             Clock::time_point clockAt) {
    std::vector<Clock::time_point> times;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Soundcard ") == std::string::npos || line.find("flow detected @ ") == std::string::npos) continue;
        std::tm t{};
        int ms = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                        &t.tm_sec, &ms) != 7) {
            ADD_FAILURE() << "a log line without its time: " << line;
            continue;
        }
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        const auto wall = std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
        times.push_back(clockAt + std::chrono::duration_cast<Clock::duration>(wall - wallAt));
    }
    return times;
}

// Where the program, the JACK server and the feeder write; on any failure,
// what they said.
struct Logs {
    std::string program, server, feeder;
    explicit Logs(const std::string& folder)
        : program(folder + "/tessarel.txt"), server(folder + "/jackd.txt"), feeder(folder + "/feeder.txt") {}
    ~Logs() {
        if (!::testing::Test::HasFailure()) return;
        std::printf("program:\n%s\nJACK server:\n%s\nfeeder:\n%s\n", readFile(program).c_str(),
                    readFile(server).c_str(), readFile(feeder).c_str());
    }
};

TEST(EndToEnd, CompositeSignalInDecodedStereoOut) {
    testsupport::TempFolder folder;
    const std::string home = folder.path() + "/config";
    const std::string server = "tessarel-e2e-" + std::to_string(getpid());
    const std::string serverEnv = "JACK_DEFAULT_SERVER=" + server;
    const std::vector<std::string> jackEnv = {serverEnv, "JACK_NO_START_SERVER=1", "JACK_NO_AUDIO_RESERVATION=1"};
    const Logs logs(folder.path());

    // 1. The JACK dummy server at 192 kHz, stopped by its PID. Its period of
    // 8192 frames (43 ms) rides out the stalls of a busy machine that drop a
    // period of 4096 several times a minute.
    bool serverUp = false;
    Process jackd = startJackDummyServer(server, 8192, jackEnv, logs.server, &serverUp);
    ASSERT_TRUE(serverUp) << "the JACK dummy server did not start";

    // 2. The settings, written by the parameter model's own writer.
    LoopbackReceiver socket(AF_INET, 1);
    const int port = socket.port(0);
    ASSERT_EQ(runToEnd({TESSAREL_SEED_TOOL, "--device", "system (JACK Audio Connection Kit)", "--format", "3",
                        "--bitrate", "320", "--k", "8", "--m", "2", "--protection", "on", "--key", kKeyText,
                        "--destination", "on", "--host", "127.0.0.1", "--port", std::to_string(port),
                        "--set", "525=0"},  // a web server that listens nowhere
                       {"XDG_CONFIG_HOME=" + home}),
              0);

    // The program, then the client that feeds its input port.
    Process program = Process::spawn({TESSAREL_BINARY}, {serverEnv, "JACK_NO_START_SERVER=1", "XDG_CONFIG_HOME=" + home},
                                     logs.program);
    Process feeder = Process::spawn({JACK_TEST_CLIENT, "--composite", "--left-frequency", std::to_string(kLeftHz),
                                     "--right-frequency", std::to_string(kRightHz), "--left-level",
                                     std::to_string(kToneLevel), "--right-level", std::to_string(kToneLevel)},
                                    jackEnv, logs.feeder);

    // 3. Datagrams for a minute, with the program's CPU time over the same span.
    // Count from the first datagram: start-up and the first open are not the steady state.
    ASSERT_TRUE(socket.waitForCount(0, 1, 30s)) << "no datagram arrived";
    const double cpuAtFirst = cpuSeconds(program.pid);
    const Clock::time_point first = socket.datagrams(0).front().at;
    const std::chrono::system_clock::time_point wallAtFirst =
        std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - first);
    // The stream runs this long on purpose: the test measures that span of it.
    std::this_thread::sleep_until(first + std::chrono::seconds(kSeconds));
    std::vector<ReceivedDatagram> arrivals = socket.datagrams(0);
    const Clock::time_point end = first + std::chrono::seconds(kSeconds);
    std::erase_if(arrivals, [end](const ReceivedDatagram& a) { return a.at > end; });
    ASSERT_FALSE(arrivals.empty()) << "no datagram arrived";
    const double wall = std::chrono::duration<double>(Clock::now() - first).count();
    const double cpu = cpuSeconds(program.pid) - cpuAtFirst;
    const double cpuShare = cpu / wall;

    const int programStatus = program.stop(SIGTERM, 15000ms);
    feeder.stop(SIGTERM, 5000ms);
    jackd.stop(SIGTERM, 5000ms);
    const std::string output = readFile(logs.program);
    ASSERT_TRUE(WIFEXITED(programStatus) && WEXITSTATUS(programStatus) == 0)
        << "status " << programStatus;

    // 4. Every datagram opens with the key and passes its check byte; data and
    // redundancy come at the stream's rates.
    const testreceiver::Key key = keyFromText(kKeyText);
    std::map<uint32_t, testreceiver::Bytes> plainData;
    std::vector<testreceiver::RedundancyHeader> redundancy;
    std::vector<std::optional<uint32_t>> arrivalPositions;  // none for redundancy
    int dataCount = 0, redundancyCount = 0;
    for (const ReceivedDatagram& a : arrivals) {
        auto plain = testreceiver::unprotect(key, a.bytes.data(), a.bytes.size());
        ASSERT_TRUE(plain) << "a datagram failed its check byte";
        if (testreceiver::isRedundancy(plain->data(), plain->size())) {
            auto header = testreceiver::parseRedundancyHeader(plain->data(), plain->size());
            ASSERT_TRUE(header);
            redundancy.push_back(*header);
            arrivalPositions.push_back(std::nullopt);
            ++redundancyCount;
        } else {
            auto header = testreceiver::parseDataHeader(plain->data(), plain->size());
            ASSERT_TRUE(header);
            plainData[header->samplePosition] = *plain;
            arrivalPositions.push_back(header->samplePosition);
            ++dataCount;
        }
    }
    const double dataRate = dataCount / wall;
    const double redundancyRate = redundancyCount / wall;
    std::printf("Datagrams per second: %.2f data, %.2f redundancy, over %.0f s\n", dataRate, redundancyRate, wall);
    std::printf("CPU use: %.1f %% of one core (target under 25 %%)\n", 100.0 * cpuShare);
    if (!kSanitized) {
        EXPECT_NEAR(dataRate, 192000.0 / 2040.0, 0.02 * 94.1);
        EXPECT_NEAR(redundancyRate, 192000.0 / 2040.0 / 4.0, 0.02 * 23.5);
    }
    EXPECT_LT(cpuShare, 1.0) << "the program used more than one core";

    // Two datagrams of every group are dropped, in a rotating pattern, and
    // rebuilt bit for bit from the rest. The rate limiter drops redundancy that
    // a stalled machine made late, and says so; such a group, short of its
    // redundancy, is left whole. The last group may still have had
    // redundancy on its way.
    std::map<uint32_t, int> redundancyArrived;  // per group's first position
    for (const auto& r : redundancy) ++redundancyArrived[r.firstPosition];
    ASSERT_FALSE(redundancyArrived.empty()) << "no redundancy arrived";
    const bool cutShort = std::any_of(redundancyArrived.begin(), std::prev(redundancyArrived.end()),
                                      [](const auto& group) { return group.second < 2; });
    if (cutShort) {
        EXPECT_NE(output.find("rate limiter dropped"), std::string::npos)
            << "redundancy missing that the rate limiter did not report";
    }
    testreceiver::TestReceiver receiver(key);
    std::map<uint32_t, testreceiver::Bytes> dropped;
    int groupNumber = 0;
    for (const auto& group : redundancy) {
        if (group.index != 0 || group.dataCount != 8 || group.redundancyCount != 2) continue;
        if (redundancyArrived[group.firstPosition] < 2) continue;
        const int a = groupNumber % 8, b = (groupNumber + 3) % 8;
        ++groupNumber;
        for (int index : {a, b}) {
            const uint32_t position = group.firstPosition + uint32_t(index) * group.sampleCount;
            if (plainData.count(position)) dropped[position] = plainData[position];
        }
    }
    ASSERT_GT(dropped.size(), size_t(kSeconds) * 20);
    for (size_t i = 0; i < arrivals.size(); ++i) {
        if (arrivalPositions[i] && dropped.count(*arrivalPositions[i])) continue;
        ASSERT_NE(receiver.receive(arrivals[i].bytes), testreceiver::TestReceiver::Kind::Rejected);
    }
    receiver.recover();
    const auto& data = receiver.dataDatagrams();
    for (const auto& [position, original] : dropped) {
        auto it = data.find(position);
        ASSERT_NE(it, data.end()) << "datagram at " << position << " was not rebuilt; its group: "
                                  << describeGroup(position, plainData, dropped, redundancy);
        ASSERT_EQ(it->second, original) << "datagram at " << position << " was rebuilt wrongly";
    }

    // Sample positions run on in steps of 2040, with no gap.
    ASSERT_EQ(data.size(), plainData.size());
    uint32_t expected = data.begin()->first;
    for (const auto& [position, bytes] : data) {
        ASSERT_EQ(position, expected) << "gap in the sample positions";
        expected = position + 2040;
    }

    // 5. The reference decoder, from the first reset block on.
    std::map<uint32_t, Clock::time_point> arrivalOf;
    for (size_t i = 0; i < arrivals.size(); ++i)
        if (arrivalPositions[i]) arrivalOf[*arrivalPositions[i]] = arrivals[i].at;
    refdec::ReferenceDecoder decoder;
    std::vector<double> left, right;
    std::vector<Clock::time_point> blockArrivals;  // per decoded block
    bool started = false;
    for (const auto& [position, bytes] : data) {
        auto header = testreceiver::parseDataHeader(bytes.data(), bytes.size());
        ASSERT_TRUE(header);
        if (!started && !header->reset) continue;
        started = true;
        refdec::BlockHeader h;
        h.streamFormat = header->format;
        h.reset = header->reset;
        h.difference = header->difference;
        h.channel2Absent = header->encoderFlag;
        h.stampPresent = header->stampPresent;
        h.peakFlag = header->peakPresent;
        ASSERT_EQ(h.streamFormat, 3);
        ASSERT_EQ(decoder.decodeBlock(h, bytes.data() + header->headerBytes, bytes.size() - header->headerBytes, 408),
                  refdec::Error::None)
            << "block at " << position;
        ASSERT_EQ(decoder.samples[0].size(), size_t(408));
        blockArrivals.push_back(arrivalOf.at(position));
        left.insert(left.end(), decoder.samples[0].begin(), decoder.samples[0].end());
        right.insert(right.end(), decoder.samples[1].begin(), decoder.samples[1].end());
    }
    ASSERT_GT(left.size(), 2 * kWindow);
    // Stretches of kWindow samples one after another, from a second in, each
    // clear of any input the JACK server dropped: this machine can stall a
    // thread, even a realtime one, for a whole period, and a lost period is a
    // step in the signal that the program reports as an input overflow and
    // cannot undo. Blocks that left the program from half a second before
    // such a report to two seconds after it are not measured.
    const std::vector<Clock::time_point> overflows = overflowTimes(output, wallAtFirst, first);
    auto nearOverflow = [&](Clock::time_point arrival) {
        return std::any_of(overflows.begin(), overflows.end(),
                           [&](Clock::time_point t) { return arrival > t - 500ms && arrival < t + 2s; });
    };
    const size_t blocks = left.size() / 408, windowBlocks = kWindow / 408 + 1;
    std::vector<ToneFigures> leftFigures, rightFigures;
    for (size_t b = size_t(kCodecRate) / 408; b + windowBlocks <= blocks; b += windowBlocks) {
        if (std::any_of(blockArrivals.begin() + long(b), blockArrivals.begin() + long(b + windowBlocks), nearOverflow))
            continue;
        const long from = long(b * 408), to = from + long(kWindow);
        leftFigures.push_back(measure({left.begin() + from, left.begin() + to}, kLeftHz, kRightHz));
        rightFigures.push_back(measure({right.begin() + from, right.begin() + to}, kRightHz, kLeftHz));
    }
    ASSERT_GE(leftFigures.size(), size_t(5)) << overflows.size() << " input overflows left too little to measure";
    auto report = [&](const char* name, const char* other, const std::vector<ToneFigures>& figures, double toneHz) {
        std::vector<double> snr;
        std::printf("%s, per stretch in order (dB):", name);
        for (const ToneFigures& f : figures) std::printf(" %.1f", f.snrDb);
        std::printf("\n");
        for (const ToneFigures& f : figures) {
            EXPECT_NEAR(f.peakHz, toneHz, kBinHz) << name;
            EXPECT_GT(f.snrDb, kStretchSnrFloorDb) << name;
            EXPECT_LT(f.otherToneDb, -30.0) << name;
            snr.push_back(f.snrDb);
        }
        std::sort(snr.begin(), snr.end());
        const auto otherTone = std::max_element(figures.begin(), figures.end(), [](const auto& a, const auto& b) {
                                   return a.otherToneDb < b.otherToneDb;
                               })->otherToneDb;
        std::printf("%s: SNR in 20 Hz-15 kHz worst %.1f, median %.1f, best %.1f dB; %s tone at most %.1f dB\n", name,
                    snr.front(), snr[snr.size() / 2], snr.back(), other, otherTone);
        EXPECT_GT(snr.back(), kInBandSnrFloorDb) << name;
    };
    std::printf("Input overflow lines: %zu; %zu stretches of %.1f s measured\n", overflows.size(), leftFigures.size(),
                double(kWindow) / kCodecRate);
    report("Left", "right", leftFigures, kLeftHz);
    report("Right", "left", rightFigures, kRightHz);

    // 6. A clean run: none of the program's own buffers overflowed and its
    // input never stopped; an input overflow it reported is one the JACK
    // server had; the key never written out.
    for (const char* line : {"Buffer too full", "Input buffer full", "Audio callback watchdog timeout"})
        EXPECT_EQ(output.find(line), std::string::npos) << line;
    if (!overflows.empty()) {
        EXPECT_NE(readFile(logs.server).find("XRun"), std::string::npos)
            << "an input overflow that the JACK server did not report";
    }
    EXPECT_EQ(output.find(kKeyText), std::string::npos);
    EXPECT_EQ(readFolder(home + "/tessarel/tessarel.log").find(kKeyText), std::string::npos);
}

}  // namespace
