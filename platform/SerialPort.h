// SPDX-License-Identifier: GPL-3.0-or-later
// A serial receiver port read raw at 9600 baud 8N1, and the choice of its
// device node. The name comes from the settings or the web, so it is checked
// before anything about the device is changed.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform {

// The serial device nodes of a device folder: ttyACM*, then ttyUSB*, then
// ttyS*, each group in numeric order of its suffix, as full paths.
std::vector<std::string> serialDeviceNodes(const std::string& devFolder = "/dev");

// Which devices a name may resolve to: the serial nodes alone (ttyS*, ttyUSB*,
// ttyACM* of the device folder), never a pseudo-terminal, virtual console or
// the console, whose typing another login would lose to us.
enum class DeviceKinds {
    Serial,
    SerialOrPseudoTerminal,  // For tests: a pty stands in for a GPS receiver
};

// The path to open for a device selection: n >= 1 is the n-th entry of
// serialDeviceNodes(devFolder); -1 is name, which must resolve (links
// followed, a by-id link too) to a serial node of devFolder. On refusal
// returns false with a message in error.
bool resolveSerialDevice(int32_t selection, const std::string& name, const std::string& devFolder,
                         std::string& path, std::string& error, DeviceKinds kinds = DeviceKinds::Serial);

class SerialPort {
public:
    // sysFolder: where the kernel tells its consoles (class/tty/console/active).
    explicit SerialPort(std::string sysFolder = "/sys") : sysFolder_(std::move(sysFolder)) {}
    ~SerialPort() { close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens path non-blocking and without becoming its controlling terminal,
    // refuses anything but a terminal other than our own and the kernel's
    // consoles (a serial port may be one), then sets 9600 8N1 raw. On failure
    // nothing stays open and error says why.
    bool open(const std::string& path, std::string& error);
    // Puts back the settings found at open (a failure after a hang-up is
    // ignored) and closes.
    void close() noexcept;

    bool isOpen() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // As read(2); -1 with errno set on failure.
    ssize_t read(void* buffer, size_t size) noexcept;

private:
    std::string sysFolder_;
    int fd_ = -1;
    bool configured_ = false;
    termios saved_{};
};

}  // namespace platform
