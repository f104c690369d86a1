// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Files.h"

namespace {

// Checks how a serial device is chosen by number or by name, and how the port is opened, set up
// and restored. resolveSerialDevice() turns a selection into a path or an error, and
// SerialPort::open() checks that path again, so several refusal tests chain the two and accept the
// cause from either. Plain files with device names are enough where only the choice matters. Where
// a terminal is needed, a pseudo-terminal pair serves, and comparing its settings before and after
// shows whether a device was left as it was.
struct Pty {
    Pty() {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    }
    // Does not run when the constructor throws, so neither close gets the initial -1 of a pair
    // that was not made.
    ~Pty() {
        ::close(slave);
        ::close(master);
    }
    int master = -1, slave = -1;
    // openpty() writes the slave's path here without knowing the size of the array, so it must be
    // roomy.
    char name[256] = {};
};

// Compares the members one by one, because a memcmp of the whole structures could also compare
// padding bytes.
bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b);
}

TEST(SerialDeviceSelection, NodesComeByGroupThenNumber) {
    testsupport::TempFolder dev;
    for (const char* n : {"ttyS0", "ttyUSB10", "ttyUSB2", "ttyACM1", "tty0", "ttyUSBx", "null"})
        std::ofstream(dev.path() + "/" + n).put('x');
    // The groups come in the order ttyACM, ttyUSB, ttyS. Inside a group the number counts as a
    // number, so ttyUSB2 precedes ttyUSB10, which a comparison of text would reverse. Names
    // without a number or with another prefix are left out.
    const std::vector<std::string> want{dev.path() + "/ttyACM1", dev.path() + "/ttyUSB2", dev.path() + "/ttyUSB10",
                                        dev.path() + "/ttyS0"};
    EXPECT_EQ(platform::serialDeviceNodes(dev.path()), want);
    std::string path, error;
    for (int n = 1; n <= 4; ++n) {
        // Selections count from 1, so selection n is element n - 1 of the list, and the name plays
        // no part.
        ASSERT_TRUE(platform::resolveSerialDevice(n, "ignored", dev.path(), path, error)) << error;
        EXPECT_EQ(path, want[size_t(n - 1)]);
    }
}

TEST(SerialDeviceSelection, RefusalsNameTheirCause) {
    testsupport::TempFolder dev;
    std::ofstream(dev.path() + "/ttyUSB0").put('x');
    const std::string regular = dev.path() + "/ttyUSB0";
    const std::string fifo = dev.path() + "/ttyS1";  // a serial name, so the open looks at it
    // The listing goes by name, so this FIFO counts as a device as well: with ttyUSB0 there are
    // two, and selection 3 is the first one past the end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        // A positive value picks by position and -1 takes the name; 0 and -2 are refused.
        int32_t selection;
        std::string name;
        std::string folder;
        std::string message;  // a part of the error
    };
    const Row rows[] = {
        {0, "", dev.path(), "NMEA device selection 0 is not valid"},
        {-2, "", dev.path(), "NMEA device selection -2 is not valid"},
        {3, "", dev.path(), "NMEA device selection 3 is past the 2 serial devices found"},
        {-1, "", "/dev", "NMEA device name is empty"},
        {-1, "dev/ttyS0", "/dev", "is not an absolute path"},
        {-1, "/etc/passwd", "/dev", "is not a device under /dev/"},
        {-1, "/dev/../etc/passwd", "/dev", "is not a device under /dev/"},
        {-1, "/dev/no-such-device-here", "/dev", "cannot be resolved"},
        {-1, regular, dev.path(), "is not a character device"},
        {-1, fifo, dev.path(), "is not a character device"},
        {-1, "/dev/null", "/dev", "is not a serial device"},
        {-1, "/dev/tty", "/dev", "is not a serial device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " / " + std::to_string(row.selection));
        std::string path, error;
        platform::SerialPort port;
        // The port is opened only if the selection resolves. Some rows fail in the first step and
        // others may fail in the second, and error holds the cause in both cases.
        const bool ok = platform::resolveSerialDevice(row.selection, row.name, row.folder, path, error) &&
                        port.open(path, error);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(port.isOpen());
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
    }
    // The open checks again whatever path it is given.
    std::string error;
    platform::SerialPort port;
    EXPECT_FALSE(port.open("/dev/null", error));
    EXPECT_NE(error.find("is not a terminal"), std::string::npos) << error;
    // The message is left unchecked because /dev/tty cannot be opened by a process without a
    // controlling terminal, so the cause depends on where the test runs.
    EXPECT_FALSE(port.open("/dev/tty", error));
}

// A name is read only when it reaches a serial node of the folder, itself or
// through a link (a by-id link, say); any other terminal is refused.
TEST(SerialDeviceSelection, OnlySerialNodesAreTakenByName) {
    testsupport::TempFolder dev;
    for (const char* n : {"ttyS0", "ttyUSB3", "ttyACM12", "tty1", "tty", "console", "ttyS", "ttyUSBx", "ptmx"})
        std::ofstream(dev.path() + "/" + n).put('x');
    std::filesystem::create_directories(dev.path() + "/pts");
    std::ofstream(dev.path() + "/pts/3").put('x');
    std::filesystem::create_directories(dev.path() + "/serial/by-id");
    // A relative link target starts from the link's own folder, so two steps up from serial/by-id
    // lead back to the device folder.
    std::filesystem::create_symlink("../../ttyUSB3", dev.path() + "/serial/by-id/usb-GPS_Receiver-if00");
    std::filesystem::create_symlink("../../pts/3", dev.path() + "/serial/by-id/usb-not-really");
    std::filesystem::create_symlink("tty1", dev.path() + "/ttyUSB9");
    // Resolved paths have their links followed, and the temporary folder may itself lie behind
    // one, so the expected paths are built from its canonical form.
    const std::string folder = std::filesystem::canonical(dev.path()).string() + "/";
    const struct {
        std::string name;
        std::string path;  // empty: refused
    } rows[] = {
        {"ttyS0", "ttyS0"},
        {"ttyUSB3", "ttyUSB3"},
        {"ttyACM12", "ttyACM12"},
        {"serial/by-id/usb-GPS_Receiver-if00", "ttyUSB3"},
        {"tty1", ""},
        {"tty", ""},
        {"console", ""},
        {"ttyS", ""},
        {"ttyUSBx", ""},
        {"ptmx", ""},
        {"pts/3", ""},
        {"serial/by-id/usb-not-really", ""},
        {"ttyUSB9", ""},  // a serial name that links to a console
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path, error;
        const bool ok = platform::resolveSerialDevice(-1, folder + row.name, dev.path(), path, error);
        if (row.path.empty()) {
            EXPECT_FALSE(ok) << path;
            EXPECT_EQ(error, "NMEA device \"" + folder + row.name + "\" is not a serial device: only " + folder +
                                 "ttyS*, " + folder + "ttyUSB* and " + folder +
                                 "ttyACM* (or a link to one) are read, never a pseudo-terminal, a virtual console "
                                 "or the console");
        } else {
            EXPECT_TRUE(ok) << error;
            // The path given back is the node at the end of the link, not the link: the by-id name
            // yields ttyUSB3.
            EXPECT_EQ(path, folder + row.path);
        }
    }
}

// The real pseudo-terminals and consoles of the machine.
TEST(SerialDeviceSelection, PseudoTerminalsAndConsolesAreRefused) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    std::vector<std::string> names{pty.name, "/dev/ptmx", "/dev/tty"};
    // These nodes do not exist on every machine, so only those present are tried.
    for (const char* optional : {"/dev/console", "/dev/tty0", "/dev/tty1"})
        if (::access(optional, F_OK) == 0) names.push_back(optional);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string path, error;
        platform::SerialPort port;
        EXPECT_FALSE(platform::resolveSerialDevice(-1, name, "/dev", path, error) && port.open(path, error));
        EXPECT_NE(error.find("is not a serial device"), std::string::npos) << error;
    }
    termios after{};
    // The settings are read through the slave that the Pty object keeps open, so they can be
    // compared whatever became of the port.
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(sameSettings(before, after));
}

TEST(SerialPortTerminal, OpensRaw9600AndRestoresOnClose) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    std::string path, error;
    // Without this last argument a pseudo-terminal is refused, as the test above shows; with it,
    // opening can be tested without hardware.
    ASSERT_TRUE(platform::resolveSerialDevice(-1, pty.name, "/dev", path, error,
                                              platform::DeviceKinds::SerialOrPseudoTerminal))
        << error;
    platform::SerialPort port;
    ASSERT_TRUE(port.open(path, error)) << error;
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
    EXPECT_EQ(cfgetispeed(&during), speed_t(B9600));
    EXPECT_EQ(during.c_cflag & CSIZE, tcflag_t(CS8));
    // Together with CS8 this means eight data bits, no parity, one stop bit and no hardware flow
    // control.
    EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    // With VMIN and VTIME both 0, a read returns at once with whatever has arrived, possibly
    // nothing, so a caller has to poll as the loop below does.
    EXPECT_EQ(during.c_cc[VMIN], 0);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    // The descriptor must not pass on to programs that the process starts.
    EXPECT_EQ(fcntl(port.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // What is written to the master arrives as input at the slave, which the port has open. There
    // is no newline, so a terminal still in canonical mode would hold the bytes back.
    ASSERT_EQ(write(pty.master, "$GP", 3), 3);
    // The bytes arrive unchanged, in pieces or at once.
    std::string got;
    char buffer[8];
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         got.size() < 3 && std::chrono::steady_clock::now() < end;) {
        // A read may bring one, two or three bytes. Zero or an error only leads to another try,
        // until the five seconds are over.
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

// The kernel's consoles, as a /sys of the test's own names them, by their
// device numbers: a serial port that is one (the kernel console on ttyS0) is
// refused under any name or link, and left as it was.
TEST(SerialPortTerminal, TheKernelsConsoleIsRefusedUnderAnyName) {
    Pty pty;
    struct stat st {};
    ASSERT_EQ(fstat(pty.slave, &st), 0);
    // The device number identifies the terminal whatever path leads to it. Written as
    // "major:minor", the form of the dev files under /sys, it lets a case declare this
    // pseudo-terminal to be a console.
    const std::string ptyNumber = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // A link to the slave's node, which gives the same terminal a second name.
    const std::string viaLink = "/proc/self/fd/" + std::to_string(pty.slave);
    struct Case {
        const char* name;
        std::string active;                                    // "": no such file
        std::vector<std::pair<std::string, std::string>> devs;  // tty name, its "major:minor"
        std::string path;
        std::string console;                                   // "": opened
    };
    // A refusal needs both parts: a name in the active list and a dev file with the port's number.
    // In "another console" ttyS0 is active but has 4:64, so the port opens; in "no console named"
    // the number matches but no list exists.
    const Case cases[] = {
        {"the console", "ttyS0\n", {{"ttyS0", ptyNumber}}, pty.name, "ttyS0"},
        {"through a link", "ttyS0\n", {{"ttyS0", ptyNumber}}, viaLink, "ttyS0"},
        {"second of two", "tty0 ttyS3\n", {{"tty0", "4:0"}, {"ttyS3", ptyNumber}}, pty.name, "ttyS3"},
        {"another console", "ttyS0\n", {{"ttyS0", "4:64"}}, pty.name, ""},
        {"no console named", "", {{"ttyS0", ptyNumber}}, pty.name, ""},
        {"a name with a folder", "../ttyS0\n", {{"ttyS0", ptyNumber}}, pty.name, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder sys;
        std::filesystem::create_directories(sys.path() + "/class/tty/console");
        if (!c.active.empty()) std::ofstream(sys.path() + "/class/tty/console/active") << c.active;
        for (const auto& [tty, number] : c.devs) {
            std::filesystem::create_directories(sys.path() + "/class/tty/" + tty);
            std::ofstream(sys.path() + "/class/tty/" + tty + "/dev") << number << "\n";
        }
        platform::SerialPort port(sys.path());
        std::string error;
        // The path goes straight to open(), because resolveSerialDevice() would refuse a
        // pseudo-terminal before the console check was reached.
        const bool opened = port.open(c.path, error);
        if (c.console.empty()) {
            EXPECT_TRUE(opened) << error;
        } else {
            EXPECT_FALSE(opened);
            EXPECT_FALSE(port.isOpen());
            EXPECT_EQ(error, "NMEA device \"" + c.path + "\" is the kernel's console (" + c.console + " in " +
                                 sys.path() + "/class/tty/console/active): a console is never read");
        }
        // After a successful open this is what restores the settings compared below; after a
        // refusal the port is not open and close() must change nothing.
        port.close();
        termios after{};
        ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
        EXPECT_TRUE(sameSettings(before, after));
    }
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
    // The link lies in the folder that is passed, but it leads to the slave's node elsewhere, so
    // it does not reach a serial node of that folder.
    EXPECT_FALSE(platform::resolveSerialDevice(-1, link, folder.path(), path, error) && port.open(path, error));
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(sameSettings(before, after));
}

}  // namespace
