// SPDX-License-Identifier: GPL-3.0-or-later
// A desktop shell for tests: reports a chosen colour depth, records icon
// calls, menus, opened addresses and messages, and installs itself as the
// process-wide shell for its lifetime. Events are injected with post().
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DesktopShell.h"

namespace apptest {

class RecordingDesktopShell final : public platform::DesktopShell {
public:
    struct IconCall {
        platform::NotifyAction action;
        platform::NotifyRecord record;  // icon pointer as passed
        std::optional<platform::ShellIcon> icon;
    };

    explicit RecordingDesktopShell(int depth = 32) : depth_(depth) { platform::setCurrentDesktopShell(this); }
    ~RecordingDesktopShell() override { platform::setCurrentDesktopShell(nullptr); }

    // Whether openUrl reports a started browser.
    bool browserAvailable = true;

    int colourDepth(platform::WindowHandle) override { return depth_; }
    bool notifyIcon(platform::NotifyAction action, const platform::NotifyRecord& record) override {
        std::lock_guard lock(mutex_);
        iconCalls_.push_back({action, record, record.icon ? std::optional(*record.icon) : std::nullopt});
        return true;
    }
    bool popupMenu(platform::WindowHandle, const std::vector<platform::MenuEntry>& entries) override {
        std::lock_guard lock(mutex_);
        menus_.push_back(entries);
        return true;
    }
    bool openUrl(const std::string& url) override {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        return browserAvailable;
    }
    void showMessage(platform::WindowHandle, const std::string&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(text);
    }

    std::vector<IconCall> iconCalls() const {
        std::lock_guard lock(mutex_);
        return iconCalls_;
    }
    std::vector<std::vector<platform::MenuEntry>> menus() const {
        std::lock_guard lock(mutex_);
        return menus_;
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    const int depth_;
    mutable std::mutex mutex_;
    std::vector<IconCall> iconCalls_;
    std::vector<std::vector<platform::MenuEntry>> menus_;
    std::vector<std::string> urls_;
    std::vector<std::string> messages_;
};

}  // namespace apptest
