// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TrayMenu.h"

#include <mutex>
#include <string>

#include "app/DisplayRefresh.h"
#include "app/ModelCommon.h"
#include "app/WebServerSeam.h"
#include "core/InstanceConfig.h"
#include "core/IntegerText.h"
#include "params/ParamTree.h"
#include "params/ParamIds.h"
#include "params/SettingsFile.h"
#include "params/SettingsLock.h"

namespace {

constexpr size_t kItemTextChars = 16383;

struct WebSettings {
    bool enabled = false;
    int port = 0;
    std::string allowed;
};

// The model's web settings, read under the apply mutex the refresh writes them under.
WebSettings readWebSettings(ModelCommon& model) {
    RecursiveMutexLock lock(model.encoderHost->applyMutex);
    return {model.webServerShouldRun(), model.webPort, model.allowedAddresses};
}

// Opens the web interface page at path; without a browser the address goes to the log.
void openWebPage(const char* path) {
    ModelCommon* model = shell::model.load();
    if (!model) return;
    const std::string url = "http://127.0.0.1:" + std::to_string(readWebSettings(*model).port) + "/" + path;
    if (!platform::currentDesktopShell().openUrl(url)) {
        model->config->logger().log(TessarelLogger::LevelInfo, "Web interface at {}", url);
    }
}

void showWebDialog(ShellWindowHandle window) {
    ParamTree* tree = shell::tree.load();
    if (!tree) return;
    platform::DesktopShell& desktop = platform::currentDesktopShell();
    std::string port;
    std::string allowed;
    {
        settingsLock().lock();
        BoundedLockHold settings(settingsLock(), std::adopt_lock);
        port = tree->getParam(param_id::kWebPort)->getValueText(0).value_or("");
        allowed = tree->getParam(param_id::kWhitelist)->getValueText(0).value_or("");
    }
    desktop.setDialogItemText(window, kPortItem, port);
    desktop.setDialogItemText(window, kAllowedAddressesItem, allowed);
    desktop.showWindow(window, true);
}

void confirmWebDialog(ShellWindowHandle window) {
    platform::DesktopShell& desktop = platform::currentDesktopShell();
    ParamTree* tree = shell::tree.load();
    ModelCommon* model = shell::model.load();
    if (!tree || !model) {
        desktop.showWindow(window, false);
        return;
    }
    const std::string portText = desktop.dialogItemText(window, kPortItem, kItemTextChars);
    const std::string allowedText = desktop.dialogItemText(window, kAllowedAddressesItem, kItemTextChars);
    const std::optional<int> port = parsePortText(portText);
    if (!port) {
        // The dialog stays open with the typed text, so it can be corrected.
        model->config->logger().log(TessarelLogger::LevelWarning, kPortRefusedText);
        desktop.showMessage(window, "Web interface", kPortRefusedText);
        return;
    }

    WebSettings web;
    int portBefore = 0;
    {
        // The same locks, in the same order, as every other writer of the settings
        // followed by an apply: a request's, the key derivation's.
        settingsLock().lock();
        BoundedLockHold settings(settingsLock(), std::adopt_lock);
        RecursiveMutexLock lock(model->encoderHost->applyMutex);
        portBefore = model->webPort;
        tree->getParam(param_id::kWebPort)->setValueText(0, std::to_string(*port));
        tree->getParam(param_id::kWhitelist)->setValueText(0, allowedText);
        desktop.showWindow(window, false);
        refreshAndApplyStreamSettings(*tree, *model);
        web = {model->webServerShouldRun(), model->webPort, model->allowedAddresses};
    }
    if (web.port != portBefore) {
        model->config->logger().log(TessarelLogger::LevelInfo, "Web server moved to port {}", web.port);
    }
    // Outside both locks: stopping a server waits for its requests, which need them.
    if (shell::application) replaceWebServer(*shell::application, web.port, web.allowed.c_str(), web.enabled);
    if (web.enabled && web.port == 0) noteListensNowhere(*model);
    settingsLock().lock();
    BoundedLockHold settings(settingsLock(), std::adopt_lock);
    saveSettingsFile(*tree, *model->settingsPaths, *model->config);
}

}  // namespace

const std::vector<platform::MenuEntry>& trayMenuEntries() {
    static const std::vector<platform::MenuEntry> entries{
        {kMenuOpenWebInterface, "Open web interface"},
        {kMenuConfigureWebInterface, "Configure web interface"},
        {kMenuViewLogFiles, "View log files"},
        {0, {}},
        {kMenuAbout, "About Tessarel"},
        {0, {}},
        {kMenuExit, "Exit"},
    };
    return entries;
}

const platform::DialogDescription& webDialogDescription() {
    using platform::ControlKind;
    static const platform::DialogDescription description{
        "Web interface",
        310,
        67,
        {
            {platform::kButtonOk, ControlKind::DefaultButton, "OK", 199, 46, 50, 14},
            {platform::kButtonCancel, ControlKind::Button, "Cancel", 253, 46, 50, 14},
            {kPortItem, ControlKind::Edit, "", 52, 7, 251, 14},
            {kAllowedAddressesItem, ControlKind::Edit, "", 52, 26, 251, 14},
            {-1, ControlKind::Label, "Port", 30, 9, 14, 8},
            {-1, ControlKind::Label, "White list", 15, 27, 30, 8},
        },
    };
    return description;
}

ShellWindowHandle createWebDialog() {
    return platform::currentDesktopShell().createDialog(webDialogDescription(), trayWindowProc);
}

std::optional<int> parsePortText(std::string_view text) {
    const std::optional<int64_t> value = readIntegerText(text).value;
    if (!value || *value < 0 || *value > 65535) return std::nullopt;
    return int(*value);
}

intptr_t trayWindowProc(ShellWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    platform::DesktopShell& desktop = platform::currentDesktopShell();
    switch (message) {
        case platform::kMessageTray:
            if (lParam == platform::kMouseLeftDown) {
                openWebPage("");
            } else if (lParam == platform::kMouseRightDown) {
                desktop.popupMenu(window, trayMenuEntries());
            }
            break;
        case platform::kMessageCommand:
            switch (wParam) {
                case kMenuOpenWebInterface:
                    openWebPage("");
                    break;
                case kMenuExit:
                    shell::quitRequested.store(1);
                    shell::stopEvent.set();
                    break;
                case kMenuConfigureWebInterface:
                    showWebDialog(window);
                    break;
                case kMenuAbout:
                    openWebPage("files/AboutTessarelEncoder.html");
                    break;
                case kMenuViewLogFiles:
                    openWebPage("log/");
                    break;
                case platform::kButtonOk:
                    confirmWebDialog(window);
                    break;
                case platform::kButtonCancel:
                    desktop.showWindow(window, false);
                    break;
                default:
                    break;
            }
            break;
        case platform::kMessageClose:
            desktop.showWindow(window, false);
            break;
        default:
            break;
    }
    return 0;
}
