// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/DesktopShell.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

// Keeps windows and their messages in memory without drawing anything, and opens URLs by starting
// xdg-open as a separate process. Posted messages wait in a queue until serviceEvents takes them
// out in order and calls the procedure of the window each one names. The window table, the handle
// counter and the queue share one mutex. Callers reach the shell through currentDesktopShell,
// which falls back to a headless one when none is installed.
extern char** environ;

namespace platform {

ShellIcon createIcon(int width, int height, int bitsPerPixel, const uint8_t* andMask, const void* colourBits) {
    ShellIcon icon;
    icon.width = width;
    icon.height = height;
    icon.bitsPerPixel = bitsPerPixel;
    // Rows of both bitmaps are padded to whole 16-bit words: a width of 17 takes 4 mask bytes, and
    // at 24 bits per pixel 52 colour bytes. The caller's buffers must hold height such rows.
    const size_t maskRowBytes = size_t((width + 15) / 16) * 2;
    icon.andMask.assign(andMask, andMask + maskRowBytes * size_t(height));
    const size_t colourRowBits = size_t(width) * size_t(bitsPerPixel);
    const size_t colourRowBytes = (colourRowBits + 15) / 16 * 2;
    const auto* bits = static_cast<const uint8_t*>(colourBits);
    icon.colourBits.assign(bits, bits + colourRowBytes * size_t(height));
    return icon;
}

DesktopShell::~DesktopShell() = default;

WindowHandle DesktopShell::createDialog(const DialogDescription& description, WindowProcedure procedure) {
    MutexLock lock(mutex_);
    const WindowHandle handle = nextHandle_++;
    Window& window = windows_[handle];
    window.description = description;
    window.procedure = std::move(procedure);
    for (const DialogControl& control : description.controls) {
        // Controls with a negative id get no text entry. Where two share an id, the later text
        // wins.
        if (control.id >= 0) window.itemTexts[control.id] = control.text;
    }
    return handle;
}

void DesktopShell::setDialogItemText(WindowHandle window, int item, const std::string& text) {
    MutexLock lock(mutex_);
    auto found = windows_.find(window);
    // An item the dialog did not list is added here; an unknown window is ignored.
    if (found != windows_.end()) found->second.itemTexts[item] = text;
}

std::string DesktopShell::dialogItemText(WindowHandle window, int item, size_t maxChars) const {
    MutexLock lock(mutex_);
    auto found = windows_.find(window);
    if (found == windows_.end()) return {};
    auto text = found->second.itemTexts.find(item);
    if (text == found->second.itemTexts.end()) return {};
    return text->second.substr(0, maxChars);
}

void DesktopShell::showWindow(WindowHandle window, bool visible) {
    MutexLock lock(mutex_);
    auto found = windows_.find(window);
    if (found != windows_.end()) found->second.visible = visible;
}

bool DesktopShell::isWindowVisible(WindowHandle window) const {
    MutexLock lock(mutex_);
    auto found = windows_.find(window);
    return found != windows_.end() && found->second.visible;
}

// The window is not looked up until dispatch, so a message for an unknown handle is still queued.
void DesktopShell::post(const WindowMessage& message) {
    MutexLock lock(mutex_);
    queue_.push_back(message);
}

std::optional<WindowMessage> DesktopShell::takeEvent() {
    MutexLock lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    WindowMessage message = queue_.front();
    queue_.pop_front();
    return message;
}

// Also handles messages that procedures post while it runs, so it ends only when the queue is
// empty or stop returns true. The result leaves out null messages and those for unknown windows.
size_t DesktopShell::serviceEvents(const std::function<bool()>& stop) {
    size_t dispatched = 0;
    while (auto message = takeEvent()) {
        if (message->code == kMessageNull) continue;
        WindowProcedure procedure;
        {
            MutexLock lock(mutex_);
            auto found = windows_.find(message->window);
            if (found == windows_.end()) continue;
            // Copied under the lock, so the call below does not depend on the table entry staying
            // unchanged.
            procedure = found->second.procedure;
        }
        // Called without the lock: the procedure uses the shell itself.
        if (procedure) procedure(message->window, message->code, message->wParam, message->lParam);
        ++dispatched;
        // Asked only after a dispatched message; whatever is still queued waits for the next call.
        if (stop && stop()) break;
    }
    return dispatched;
}

namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

DesktopEnvironment DesktopEnvironment::fromProcess() {
    return {environmentValue("DISPLAY"), environmentValue("WAYLAND_DISPLAY"), environmentValue("PATH")};
}

// The first match in folder order wins. Empty entries, as in "/a::/b", are skipped and do not mean
// the working folder.
std::optional<std::string> findExecutable(const std::string& name, const std::string& folders) {
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // A relative entry would depend on the working folder.
        if (!folder.empty() && folder[0] == '/') {
            std::string candidate = folder;
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            struct stat info {};
            // The regular-file test is needed because a directory can pass X_OK too, where it
            // means permission to search.
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> browserCommand(const DesktopEnvironment& environment,
                                                       const std::string& url) {
    // One non-empty display variable is enough, X11 or Wayland; with neither, a browser would have
    // nowhere to open.
    if (!nonEmpty(environment.display) && !nonEmpty(environment.waylandDisplay)) return std::nullopt;
    if (!environment.path) return std::nullopt;
    auto program = findExecutable("xdg-open", *environment.path);
    if (!program) return std::nullopt;
    // The URL is an argument of its own and no command shell parses it, so characters such as &
    // need no quoting.
    return std::vector<std::string>{*program, url};
}

bool spawnDetached(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    std::vector<char*> argv;
    // These pointers refer to the strings in arguments, which must stay unchanged until
    // posix_spawn returns.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Our blocked shutdown signals and ignored SIGPIPE must not reach the browser.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    // posix_spawn does not search PATH, so argv[0] has to be a path already; browserCommand
    // supplies an absolute one. Failure comes back as an error number, not through errno.
    const int result = posix_spawn(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) return false;
    // Someone has to wait for the child or it stays a zombie after it exits. A detached thread
    // does so, retrying when a signal interrupts it, and the caller returns at once.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

HeadlessDesktopShell::HeadlessDesktopShell(DesktopEnvironment environment) : environment_(std::move(environment)) {}

bool HeadlessDesktopShell::openUrl(const std::string& url) {
    auto command = browserCommand(environment_, url);
    // True means the process was started, not that a page was shown.
    return command && spawnDetached(*command);
}

namespace {

std::atomic<DesktopShell*> installedShell{nullptr};

DesktopShell& headlessShell() {
    static HeadlessDesktopShell shell;
    return shell;
}

}  // namespace

DesktopShell& currentDesktopShell() {
    DesktopShell* shell = installedShell.load(std::memory_order_acquire);
    return shell ? *shell : headlessShell();
}

// The release store pairs with the acquire load in currentDesktopShell, so a thread that sees the
// pointer also sees the shell fully built. The shell is not owned here and must outlive its use;
// null brings back the headless one.
void setCurrentDesktopShell(DesktopShell* shell) { installedShell.store(shell, std::memory_order_release); }

}  // namespace platform
