// SPDX-License-Identifier: GPL-3.0-or-later
// The NMEA reader thread on a pseudo-terminal: replayed seconds through the
// pulse synchronisation, stops from every state, hang-ups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "pipeline/GpsNmeaTimeReader.h"
#include "pipeline/PulseSync.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/pipeline/NmeaBurstWriter.h"

using namespace pipelinetest;
using testsupport::LogCapture;
using LogLine = testsupport::RecordedLine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
// The product reads serial devices only; these tests let a pty stand in.
constexpr auto kPtyStandsIn = platform::DeviceKinds::SerialOrPseudoTerminal;

struct Pty {
    Pty() {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    }
    ~Pty() {
        closeMaster();
        if (slave >= 0) ::close(slave);
    }
    void closeMaster() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void write(const std::string& text) const {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(master, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("pty write");
            done += size_t(n);
        }
    }
    // The reader has set the line up once VMIN is 0 and canonical input off.
    bool configured() const {
        termios t{};
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) == 0 && t.c_cc[VMIN] == 0;
    }
    int master = -1, slave = -1;
    char name[256] = {};
};

using testsupport::eventually;

// Whether a stop took half a second or more: a busy machine makes a few
// stops that slow, a stop that waits out the second before a retry all.
bool slowStop(GpsNmeaTimeReader& reader) {
    const auto start = Clock::now();
    reader.stop();
    return Clock::now() - start >= std::chrono::milliseconds(500);
}

class ReaderThread : public ::testing::Test {
protected:
    void useDevice(const std::string& name) {
        config.streamSettings.nmeaPort = -1;
        config.streamSettings.setNmeaDevice(name);
    }
    TessarelInstanceConfig config;
    LogCapture log{config};
    platform::FakeMonotonicClock clock{500 * kSecond};
};

TEST_F(ReaderThread, ReplayedSecondsGiveStampsOnTheTrueSecondStarts) {
    Pty pty;
    useDevice(pty.name);
    const int64_t latency = 40 * kMs;
    config.streamSettings.gpsDelay = 0.04f;
    auto owned = std::make_unique<GpsNmeaTimeReader>(&config, clock, "/dev", kPtyStandsIn);
    GpsNmeaTimeReader& reader = *owned;
    PulseSync sync(&config, std::move(owned), clock);
    sync.startPulseSync();
    ASSERT_TRUE(eventually([&] { return pty.configured(); }));

    // The encode side on its own thread, told block by block what to run.
    const double rate = 192000.0;
    const int64_t blockNs = 10'625'000;
    const int64_t t0 = 600 * kSecond;  // the true start of 12:00:00
    const int32_t first = 12 * 3600;
    struct Stamp {
        int64_t block;
        bool present;
        float position;
        int32_t code;
        int32_t pulses;
    };
    std::vector<Stamp> stamps;
    int64_t block = 0;
    auto runBlocksUntil = [&](int64_t until) {
        std::thread encode([&] {
            for (; t0 + block * blockNs < until; ++block) {
                clock.set(t0 + block * blockNs);
                float position = -1.0f;
                int32_t code = 0;
                const bool present = sync.runPulseSync(2040, rate, position, code);
                if (code != 0) stamps.push_back({block, present, position, code, sync.pulseCount()});
            }
        });
        encode.join();
    };
    // The pty hands bytes on asynchronously, late on a busy machine: only the
    // reader's own count says that it has taken them.
    uint64_t written = 0;
    auto writeAndWaitForTheReader = [&](const std::string& bytes) {
        pty.write(bytes);
        written += bytes.size();
        return eventually([&] { return reader.bytesRead() == written; });
    };
    for (int32_t k = 0; k < 75; ++k) {
        const int64_t arrival = t0 + k * kSecond + latency;
        runBlocksUntil(arrival);
        clock.set(arrival);
        const uint64_t before = reader.acceptedSeconds();
        // The '$' alone first, so that its read holds no bytes behind it.
        const std::string text = burst(first + k, "GP", true);
        ASSERT_TRUE(writeAndWaitForTheReader(text.substr(0, 1))) << k;
        // The burst's tail too, before the clock moves on: read later, its
        // '$'s would carry the next second's time and hide that burst's start.
        ASSERT_TRUE(writeAndWaitForTheReader(text.substr(1) + (k % 5 == 0 ? badChecksum(first + k) + garbage() : "")))
            << k;
        ASSERT_EQ(reader.acceptedSeconds(), before + 1) << k;
    }
    sync.stopPulseSync();

    ASSERT_GT(stamps.size(), 60u);
    const Stamp* previous = nullptr;
    int firstPresentPulses = -1;
    for (const Stamp& s : stamps) {
        SCOPED_TRACE(s.code);
        if (!s.present) continue;
        if (firstPresentPulses < 0) firstPresentPulses = s.pulses;
        // A block is run once its frames are in: its first frame came a block earlier.
        const double stampNs = double(t0 + (s.block - 1) * blockNs) + s.position / rate * 1e9;
        const double trueNs = double(t0 + int64_t(s.code - first) * kSecond);
        EXPECT_LT(std::fabs(stampNs - trueNs), double(blockNs));
        if (previous) {
            EXPECT_EQ(s.code, previous->code + 1);
            const double apart = double(s.block - previous->block) * 2040.0 + s.position - previous->position;
            EXPECT_NEAR(apart, 192000.0, 11.0);
        }
        previous = &s;
    }
    EXPECT_EQ(firstPresentPulses, 33);
    EXPECT_EQ(reader.droppedCount(), 30u) << "15 bad checksums and 15 garbage lines";
    EXPECT_TRUE(log.waitFor("Dropped 2 malformed NMEA sentences or garbage lines"));
    log.flush();
    for (const LogLine& line : log.lines()) {
        EXPECT_EQ(line.text.find("Unexpected GPS timestamp"), std::string::npos);
        EXPECT_LT(line.level, TessarelLogger::LevelError) << line.text;
    }
}

TEST_F(ReaderThread, StopIsPromptFromEveryStateAndRestoresTheLine) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    GpsNmeaTimeReader reader(&config, clock, "/dev", kPtyStandsIn);
    int slow = 0;

    // Idle in poll.
    useDevice(pty.name);
    for (int i = 0; i < 100; ++i) {
        reader.start();
        ASSERT_TRUE(eventually([&] { return pty.configured(); }));
        slow += slowStop(reader);
        termios after{};
        ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
        ASSERT_EQ(after.c_lflag, before.c_lflag);
        ASSERT_EQ(after.c_cflag, before.c_cflag);
        ASSERT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
    }
    // In the middle of a stream of bursts.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        int32_t s = 0;
        while (writing.load()) {
            (void)!::write(pty.master, burst(s % 86400).data(), 60);
            ++s;
            tcflush(pty.master, TCOFLUSH);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (int i = 0; i < 100; ++i) {
        reader.start();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        slow += slowStop(reader);
    }
    writing = false;
    writer.join();
    // In the wait before a new open.
    useDevice("/dev/null");
    for (int i = 0; i < 100; ++i) {
        const uint64_t opens = reader.openAttempts();
        reader.start();
        ASSERT_TRUE(eventually([&] { return reader.openAttempts() > opens; }));
        slow += slowStop(reader);
    }
    EXPECT_LE(slow, 5);
}

// Under the product's rule a pty (another login's terminal, say) is refused
// with the reason, and the reader never touches its settings.
TEST_F(ReaderThread, APseudoTerminalIsRefusedAndKeepsItsSettings) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    useDevice(pty.name);
    GpsNmeaTimeReader reader(&config, clock);
    reader.start();
    const std::string name = pty.name;
    EXPECT_TRUE(log.waitFor("GPS NMEA device unavailable: NMEA device \"" + name + "\" is not a serial device: only "
                            "/dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* (or a link to one) are read, never a "
                            "pseudo-terminal, a virtual console or the console - retrying every second"));
    reader.stop();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

TEST_F(ReaderThread, HangUpIsWarnedAndRetriedAboutOnceASecond) {
    int slow = 0;
    for (int i = 0; i < 100; ++i) {
        Pty pty;
        useDevice(pty.name);
        GpsNmeaTimeReader reader(&config, clock, "/dev", kPtyStandsIn);
        reader.start();
        ASSERT_TRUE(eventually([&] { return pty.configured(); }));
        pty.closeMaster();
        if (i == 0) {
            // Watch the retries for a while: a warning, then quiet reopening.
            ASSERT_TRUE(eventually([&] { return reader.openAttempts() >= 2; }));
            const auto from = Clock::now();
            const uint64_t opens = reader.openAttempts();
            ASSERT_TRUE(eventually([&] { return reader.openAttempts() >= opens + 2; }, std::chrono::seconds(20)));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const uint64_t made = reader.openAttempts() - opens;
            // A second at least between attempts: one at the span's start, one a second after.
            const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
            EXPECT_LE(made, uint64_t(seconds) + 1) << seconds << " s";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        slow += slowStop(reader);
    }
    EXPECT_LE(slow, 5);
    log.flush();
    size_t warnings = 0;
    for (const LogLine& line : log.lines())
        if (line.text.rfind("GPS NMEA device unavailable: ", 0) == 0) ++warnings;
    EXPECT_GE(warnings, 1u);
}

}  // namespace
