// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden "Web interface" dialog, which is also the window of the tray
// icon: a left click on the icon opens the web interface, a right click its
// menu; the dialog edits the web server's port and allowed addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/ShellState.h"
#include "platform/DesktopShell.h"

inline constexpr int kMenuOpenWebInterface = 30977;
inline constexpr int kMenuExit = 30978;
inline constexpr int kMenuConfigureWebInterface = 30979;
inline constexpr int kMenuAbout = 30980;
inline constexpr int kMenuViewLogFiles = 30981;

inline constexpr int kPortItem = 1001;
inline constexpr int kAllowedAddressesItem = 1002;

inline constexpr const char* kPortRefusedText = "The port must be a number from 0 to 65535; nothing was changed";

// The tray menu's entries in their order (id 0: separator).
const std::vector<platform::MenuEntry>& trayMenuEntries();
// The dialog's caption, edits, labels and buttons.
const platform::DialogDescription& webDialogDescription();

// Creates the hidden dialog with trayWindowProc through the desktop shell.
ShellWindowHandle createWebDialog();

// A port typed into the dialog: decimal digits only, 0 to 65535. It differs
// from a destination's port check (isValidPortText, 1 to 65535) on purpose:
// web port 0 is a setting, a server that exists and listens nowhere, while a
// datagram needs a port to go to.
std::optional<int> parsePortText(std::string_view text);

// The dialog's window procedure; runs on the entry thread and always returns 0.
intptr_t trayWindowProc(ShellWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);
