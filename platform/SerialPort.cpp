// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SerialPort.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <tuple>

#include "platform/ErrorText.h"

namespace platform {

namespace {

// The group of a serial node's name (0 ttyACM, 1 ttyUSB, 2 ttyS, each with
// digits after it), or -1 for any other name.
int serialGroup(std::string_view name) {
    static const char* const kPrefixes[] = {"ttyACM", "ttyUSB", "ttyS"};
    for (int group = 0; group < 3; ++group) {
        const std::string_view prefix = kPrefixes[group];
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos ? group : -1;
    }
    return -1;
}

}  // namespace

std::vector<std::string> serialDeviceNodes(const std::string& devFolder) {
    // Group, then the number by its digits without leading zeros, then the name.
    using Key = std::tuple<int, size_t, std::string, std::string>;
    std::vector<Key> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(devFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const int group = serialGroup(name);
        if (group < 0) continue;
        const std::string digits = name.substr(name.find_first_of("0123456789"));
        const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
        const std::string number = digits.substr(first);
        found.emplace_back(group, number.size(), number, name);
    }
    std::sort(found.begin(), found.end());
    std::string folder = devFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder != "/") folder += '/';
    std::vector<std::string> devices;
    devices.reserve(found.size());
    for (const Key& key : found) devices.push_back(folder + std::get<3>(key));
    return devices;
}

namespace {

std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

bool sameDevice(dev_t rdev, const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

bool isOwnTerminal(dev_t rdev) {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
    }
    return false;
}

// The kernel console that rdev is, by name, or empty: each tty that
// class/tty/console/active names, compared by its device number
// (class/tty/<name>/dev holds "major:minor"), so that any name or link of it counts.
std::string consoleNamed(const std::string& sysFolder, dev_t rdev) {
    std::ifstream active(sysFolder + "/class/tty/console/active");
    for (std::string name; active >> name;) {
        if (name.find('/') != std::string::npos || name == "..") continue;
        std::ifstream number(sysFolder + "/class/tty/" + name + "/dev");
        unsigned major = 0;
        unsigned minor = 0;
        char colon = 0;
        if (number >> major >> colon >> minor && colon == ':' && makedev(major, minor) == rdev) return name;
    }
    return {};
}

}  // namespace

bool resolveSerialDevice(int32_t selection, const std::string& name, const std::string& devFolder,
                         std::string& path, std::string& error, DeviceKinds kinds) {
    path.clear();
    if (selection >= 1) {
        const std::vector<std::string> nodes = serialDeviceNodes(devFolder);
        if (size_t(selection) > nodes.size()) {
            error = "NMEA device selection " + std::to_string(selection) + " is past the " +
                    std::to_string(nodes.size()) + " serial devices found";
            return false;
        }
        path = nodes[size_t(selection) - 1];
        return true;
    }
    if (selection != -1) {
        error = "NMEA device selection " + std::to_string(selection) + " is not valid";
        return false;
    }
    if (name.empty()) {
        error = "NMEA device name is empty";
        return false;
    }
    if (name.front() != '/') {
        error = "NMEA device name \"" + name + "\" is not an absolute path";
        return false;
    }
    const std::string real = resolved(name);
    if (real.empty()) {
        error = "NMEA device \"" + name + "\" cannot be resolved: " + errorText(errno);
        return false;
    }
    std::string folder = resolved(devFolder);
    if (folder.empty()) folder = devFolder;
    if (folder.back() != '/') folder += '/';
    if (real.size() <= folder.size() || real.compare(0, folder.size(), folder) != 0) {
        error = "NMEA device \"" + name + "\" is not a device under " + folder;
        return false;
    }
    const std::string_view inside = std::string_view(real).substr(folder.size());
    const bool pseudoTerminal = kinds == DeviceKinds::SerialOrPseudoTerminal && inside.rfind("pts/", 0) == 0;
    if (serialGroup(inside) < 0 && !pseudoTerminal) {
        error = "NMEA device \"" + name + "\" is not a serial device: only " + folder + "ttyS*, " + folder +
                "ttyUSB* and " + folder + "ttyACM* (or a link to one) are read, never a pseudo-terminal, a "
                "virtual console or the console";
        return false;
    }
    path = real;
    return true;
}

bool SerialPort::open(const std::string& path, std::string& error) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "NMEA device \"" + path + "\" cannot be opened: " + errorText(errno);
        return false;
    }
    auto refuse = [&](const std::string& why) {
        ::close(fd);
        error = "NMEA device \"" + path + "\" " + why;
        return false;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return refuse("cannot be examined: " + errorText(errno));
    if (!S_ISCHR(st.st_mode)) return refuse("is not a character device");
    if (!isatty(fd)) return refuse("is not a terminal");
    if (sameDevice(st.st_rdev, "/dev/tty") || sameDevice(st.st_rdev, "/dev/console") || isOwnTerminal(st.st_rdev))
        return refuse("is the console or the program's own terminal");
    if (const std::string console = consoleNamed(sysFolder_, st.st_rdev); !console.empty())
        return refuse("is the kernel's console (" + console + " in " + sysFolder_ +
                      "/class/tty/console/active): a console is never read");

    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return refuse("settings cannot be read: " + errorText(errno));
    termios raw = saved;
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    raw.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    raw.c_cflag |= CS8 | CLOCAL | CREAD;
    raw.c_iflag &= ~(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int code = errno;
        tcsetattr(fd, TCSANOW, &saved);
        return refuse("cannot be set to 9600 8N1: " + errorText(code));
    }
    tcflush(fd, TCIFLUSH);
    fd_ = fd;
    saved_ = saved;
    configured_ = true;
    return true;
}

void SerialPort::close() noexcept {
    if (fd_ < 0) return;
    if (configured_) (void)tcsetattr(fd_, TCSANOW, &saved_);  // fails after a hang-up; nothing to do then
    ::close(fd_);
    fd_ = -1;
    configured_ = false;
}

ssize_t SerialPort::read(void* buffer, size_t size) noexcept { return ::read(fd_, buffer, size); }

}  // namespace platform
