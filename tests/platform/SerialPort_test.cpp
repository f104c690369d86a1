// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/Files.h"

namespace {

struct Pty {
    Pty() {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    }
    ~Pty() {
        ::close(slave);
        ::close(master);
    }
    int master = -1, slave = -1;
    char name[256] = {};
};

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b);
}

TEST(SerialDeviceSelection, NodesComeByGroupThenNumber) {
    testsupport::TempFolder dev;
    for (const char* n : {"ttyS0", "ttyUSB10", "ttyUSB2", "ttyACM1", "tty0", "ttyUSBx", "null"})
        std::ofstream(dev.path() + "/" + n).put('x');
    const std::vector<std::string> want{dev.path() + "/ttyACM1", dev.path() + "/ttyUSB2", dev.path() + "/ttyUSB10",
                                        dev.path() + "/ttyS0"};
    EXPECT_EQ(platform::serialDeviceNodes(dev.path()), want);
    std::string path, error;
    for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(platform::resolveSerialDevice(n, "ignored", dev.path(), path, error)) << error;
        EXPECT_EQ(path, want[size_t(n - 1)]);
    }
}

TEST(SerialDeviceSelection, RefusalsNameTheirCause) {
    testsupport::TempFolder dev;
    std::ofstream(dev.path() + "/ttyUSB0").put('x');
    const std::string regular = dev.path() + "/ttyUSB0";
    const std::string fifo = dev.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        int32_t selection;
        std::string name;
        std::string folder;
        std::string message;  // a part of the error
    };
    const Row rows[] = {
        {0, "", dev.path(), "NMEA device selection 0 is not valid"},
        {-2, "", dev.path(), "NMEA device selection -2 is not valid"},
        {2, "", dev.path(), "NMEA device selection 2 is past the 1 serial devices found"},
        {-1, "", "/dev", "NMEA device name is empty"},
        {-1, "dev/ttyS0", "/dev", "is not an absolute path"},
        {-1, "/etc/passwd", "/dev", "is not a device under /dev/"},
        {-1, "/dev/../etc/passwd", "/dev", "is not a device under /dev/"},
        {-1, "/dev/no-such-device-here", "/dev", "cannot be resolved"},
        {-1, regular, dev.path(), "is not a character device"},
        {-1, fifo, dev.path(), "is not a character device"},
        {-1, "/dev/null", "/dev", "is not a terminal"},
        {-1, "/dev/tty", "/dev", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " / " + std::to_string(row.selection));
        std::string path, error;
        platform::SerialPort port;
        const bool ok = platform::resolveSerialDevice(row.selection, row.name, row.folder, path, error) &&
                        port.open(path, error);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(port.isOpen());
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
    }
}

TEST(SerialPortTerminal, OpensRaw9600AndRestoresOnClose) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    std::string path, error;
    ASSERT_TRUE(platform::resolveSerialDevice(-1, pty.name, "/dev", path, error)) << error;
    platform::SerialPort port;
    ASSERT_TRUE(port.open(path, error)) << error;
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
    EXPECT_EQ(cfgetispeed(&during), speed_t(B9600));
    EXPECT_EQ(during.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    EXPECT_EQ(during.c_cc[VMIN], 0);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    EXPECT_EQ(fcntl(port.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(write(pty.master, "$GP", 3), 3);
    // The bytes arrive unchanged, in pieces or at once.
    std::string got;
    char buffer[8];
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         got.size() < 3 && std::chrono::steady_clock::now() < end;) {
        const ssize_t n = port.read(buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, size_t(n));
        } else {
            usleep(1000);
        }
    }
    EXPECT_EQ(got, "$GP");
    port.close();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(sameSettings(before, after));
}

TEST(SerialPortTerminal, RefusedDeviceKeepsItsSettings) {
    // A terminal reached through a link outside the device folder is refused
    // before anything about it is changed.
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    testsupport::TempFolder folder;
    const std::string link = folder.path() + "/gps";
    std::filesystem::create_symlink(pty.name, link);
    std::string path, error;
    platform::SerialPort port;
    EXPECT_FALSE(platform::resolveSerialDevice(-1, link, folder.path(), path, error) && port.open(path, error));
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(sameSettings(before, after));
}

}  // namespace
