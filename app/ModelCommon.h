// SPDX-License-Identifier: GPL-3.0-or-later
// The model root: the one object that owns every long-lived part of the
// running program below the parameter tree. Building it builds the engine in a
// fixed order, destroying it takes the engine down in the reverse order:
//
//   settings paths, web settings
//   instance configuration (logger thread, logging still off), status object
//   the process-wide PortAudio request thread
//   engine settings
//   encoder host (logging on, controller and its thread, sample taps)
//   network-interface list
//
// It holds no mutex of its own: writes to the engine settings followed by an
// apply go under the encoder host's applyMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/Controller.h"
#include "app/EncoderHost.h"
#include "app/EngineSettings.h"
#include "app/KeyDerivation.h"
#include "core/AlignedNew.h"
#include "params/SettingsPaths.h"

class NetworkInterfaceList;
class StandaloneTessarelStatus;
class TessarelInstanceConfig;

// What tests may direct when they build a model root.
struct ModelOptions {
    // Settings file and log folder. Empty: resolved for the instance from the
    // process environment ($XDG_CONFIG_HOME, else $HOME/.config), so a test
    // may also point XDG_CONFIG_HOME at a temporary folder instead.
    std::optional<SettingsPaths> settingsPaths;
    // The controller's options (sender options such as the socket thread's
    // pause after an add; the source factory).
    ControllerOptions controller;
    // Runs right after the configuration is made, before anything is logged
    // (a test attaches its log sink here).
    std::function<void(const std::shared_ptr<TessarelInstanceConfig>&)> onConfigCreated;
    // Called with the name of each construction and destruction step as it
    // is taken: "portaudio started", "encoder host built", "interfaces built",
    // "encoder host released", "engine settings released", "interfaces released",
    // "portaudio detached", "configuration released", "status released".
    std::function<void(std::string_view step)> onStep;
};

class CommonBase : public AlignedNew<CommonBase> {
public:
    static constexpr size_t kAllowedAddressChars = 1024;

    CommonBase(int instance, std::optional<SettingsPaths> paths);
    virtual ~CommonBase();
    CommonBase(const CommonBase&) = delete;
    CommonBase& operator=(const CommonBase&) = delete;

    virtual int getInterfaceCount() = 0;
    virtual std::string getInterfaceName(int index) = 0;

    uint8_t webEnabled = 1;
    int webPort = 8080;  // 0: the server exists and nothing listens
    char allowedAddresses[kAllowedAddressChars + 1] = "127.0.0.1";
    std::unique_ptr<SettingsPaths> settingsPaths;
};

class TessarelParameters : public CommonBase {
public:
    TessarelParameters(int instance, ModelOptions options);
    ~TessarelParameters() override;

    // The network-interface list's size (filled on first use) and its entry's
    // adapter name (a placeholder name for a bad index).
    int getInterfaceCount() override;
    std::string getInterfaceName(int index) override;

    // 1 once the settings file was read and applied; 2 when it was, but changes cannot be saved.
    std::atomic<uint8_t> settingsLoaded{0};
    std::atomic<uint8_t> webFlag{0};         // never set by this program
    std::unique_ptr<EngineSettings> engineSettings;
    std::unique_ptr<EncoderHost> encoderHost;
    std::shared_ptr<StandaloneTessarelStatus> status;
    std::shared_ptr<TessarelInstanceConfig> config;  // the only owning reference
    std::unique_ptr<NetworkInterfaceList> interfaces;

private:
    std::function<void(std::string_view)> onStep_;
    void step(std::string_view name) const {
        if (onStep_) onStep_(name);
    }
};

class ModelCommon : public TessarelParameters {
public:
    // instance selects the settings file ("tessarel", "tessarel-<n>").
    explicit ModelCommon(int instance = 0, ModelOptions options = {});
    ~ModelCommon() override;

    // The web server runs only while the web interface is enabled.
    bool webServerShouldRun() const noexcept { return webEnabled != 0; }

    // "Password to hash"; gone (after waiting for a running derivation) before the engine is taken down.
    KeyDerivation keyDerivation;
};
