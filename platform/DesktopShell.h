// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop-shell layer: tray icon, popup menu, the settings dialog, opening
// a web address, and the queue of window messages that the entry thread serves
// in place of a window message loop.
//
// The process starts with a headless shell (no display: no tray icon, web
// addresses go to the log or to xdg-open when a desktop session exists). A
// desktop implementation or a test's recording shell is installed with
// setCurrentDesktopShell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace platform {

// Opaque window handle (0: none); the same type as the shell state's handle.
using WindowHandle = std::uintptr_t;

// Message codes a window procedure receives.
inline constexpr uint32_t kMessageNull = 0x0000;     // wakes the loop, never dispatched
inline constexpr uint32_t kMessageClose = 0x0010;    // the window's close box
inline constexpr uint32_t kMessageCommand = 0x0111;  // wParam: menu entry or button id
inline constexpr uint32_t kMessageTray = 0x0400;     // tray icon callback; lParam: mouse message
inline constexpr uint32_t kMouseLeftDown = 0x0201;
inline constexpr uint32_t kMouseRightDown = 0x0204;

// Button ids of a dialog's confirm and dismiss buttons.
inline constexpr int kButtonOk = 1;
inline constexpr int kButtonCancel = 2;

struct WindowMessage {
    WindowHandle window = 0;
    uint32_t code = kMessageNull;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

using WindowProcedure = std::function<intptr_t(WindowHandle, uint32_t code, uintptr_t wParam, intptr_t lParam)>;

// A 16 x 16 icon: its AND mask (1 bit a pixel, rows of 2 bytes) and its
// colour bits at 32 (0x00RRGGBB), 16 (RGB 5-6-5) or 1 bit a pixel, top row first,
// little-endian pixels.
struct ShellIcon {
    int width = 16;
    int height = 16;
    int planes = 1;
    int bitsPerPixel = 0;
    std::vector<uint8_t> andMask;
    std::vector<uint8_t> colourBits;
};

// Copies the image into a new icon; planes is always 1 here.
ShellIcon createIcon(int width, int height, int bitsPerPixel, const uint8_t* andMask, const void* colourBits);

// The record with which the tray icon is added, changed and removed.
inline constexpr uint32_t kNotifyRecordSize = 504;
inline constexpr uint32_t kNotifyHasMessage = 1;
inline constexpr uint32_t kNotifyHasIcon = 2;
inline constexpr uint32_t kNotifyHasTip = 4;
struct NotifyRecord {
    uint32_t size = 0;
    WindowHandle window = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t callbackMessage = 0;
    const ShellIcon* icon = nullptr;  // set only for the duration of one call
    char tip[128] = {};
};

enum class NotifyAction { Add, Modify, Delete };

// One popup-menu entry; id 0 is a separator.
struct MenuEntry {
    int id = 0;
    std::string text;
};

enum class ControlKind { Button, DefaultButton, Edit, Label };

// A dialog control; the geometry is in dialog units.
struct DialogControl {
    int id = -1;
    ControlKind kind = ControlKind::Label;
    std::string text;
    int x = 0, y = 0, width = 0, height = 0;
};

struct DialogDescription {
    std::string caption;
    int width = 0, height = 0;
    std::vector<DialogControl> controls;
};

class DesktopShell {
public:
    DesktopShell() = default;
    virtual ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Bits per pixel of the display the window is on; 0 without a display.
    virtual int colourDepth(WindowHandle window) = 0;
    // Adds, changes or removes the tray icon; false when the shell refused.
    // Changing or removing an icon that was never added shows nothing.
    virtual bool notifyIcon(NotifyAction action, const NotifyRecord& record) = 0;
    // Shows a popup menu for window at the pointer; a chosen entry arrives as
    // kMessageCommand with the entry's id. False when no menu could be shown.
    virtual bool popupMenu(WindowHandle window, const std::vector<MenuEntry>& entries) = 0;
    // Opens the address in a browser; false when no browser was started.
    virtual bool openUrl(const std::string& url) = 0;
    // Tells the user about refused input, in the dialog's own place.
    virtual void showMessage(WindowHandle window, const std::string& caption, const std::string& text) = 0;

    // Creates the dialog hidden; messages for it go to procedure.
    virtual WindowHandle createDialog(const DialogDescription& description, WindowProcedure procedure);
    virtual void setDialogItemText(WindowHandle window, int item, const std::string& text);
    // The item's text, cut to maxChars characters; empty for an unknown item.
    virtual std::string dialogItemText(WindowHandle window, int item, size_t maxChars) const;
    virtual void showWindow(WindowHandle window, bool visible);
    bool isWindowVisible(WindowHandle window) const;

    // Queues a message from any thread.
    void post(const WindowMessage& message);
    // The next queued message, without waiting.
    std::optional<WindowMessage> takeEvent();
    // Dispatches queued messages to their windows' procedures without waiting,
    // until the queue is empty or stop (asked after each message) says so.
    // Null messages and messages for unknown windows are dropped. Returns the
    // number of messages dispatched.
    size_t serviceEvents(const std::function<bool()>& stop = {});

private:
    struct Window {
        DialogDescription description;
        WindowProcedure procedure;
        std::map<int, std::string> itemTexts;
        bool visible = false;
    };

    mutable Mutex mutex_;
    std::deque<WindowMessage> queue_ GUARDED_BY(mutex_);
    std::map<WindowHandle, Window> windows_ GUARDED_BY(mutex_);
    WindowHandle nextHandle_ GUARDED_BY(mutex_) = 1;
};

// What decides whether a desktop session can show a web page.
struct DesktopEnvironment {
    std::optional<std::string> display;         // $DISPLAY
    std::optional<std::string> waylandDisplay;  // $WAYLAND_DISPLAY
    std::optional<std::string> path;            // $PATH

    static DesktopEnvironment fromProcess();
};

// The executable file called name in the first folder of the colon-separated
// list that has one; only absolute folders are searched.
std::optional<std::string> findExecutable(const std::string& name, const std::string& folders);

// The argument vector that opens url, or none without a desktop session or
// without xdg-open: the program's full path and the address as one argument,
// never handed to a command interpreter.
std::optional<std::vector<std::string>> browserCommand(const DesktopEnvironment& environment,
                                                       const std::string& url);

// Starts the program with the arguments (argv[0] is its path) with the default
// signal mask and dispositions, and reaps it in the background. False when it
// could not be started.
bool spawnDetached(const std::vector<std::string>& arguments);

// No display: colour depth 0, no icon, no menu; web addresses open through
// xdg-open in a desktop session, else openUrl reports false for the caller to log.
class HeadlessDesktopShell final : public DesktopShell {
public:
    explicit HeadlessDesktopShell(DesktopEnvironment environment = DesktopEnvironment::fromProcess());

    int colourDepth(WindowHandle) override { return 0; }
    bool notifyIcon(NotifyAction, const NotifyRecord&) override { return false; }
    bool popupMenu(WindowHandle, const std::vector<MenuEntry>&) override { return false; }
    bool openUrl(const std::string& url) override;
    void showMessage(WindowHandle, const std::string&, const std::string&) override {}

private:
    DesktopEnvironment environment_;
};

// The process-wide shell; a headless one until another is installed.
DesktopShell& currentDesktopShell();
// Installs shell (not owned; it must outlive its use); null returns to headless.
void setCurrentDesktopShell(DesktopShell* shell);

}  // namespace platform
