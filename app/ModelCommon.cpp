// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ModelCommon.h"

#include <cstdio>

#include "core/InstanceConfig.h"
#include "core/TessarelStatus.h"
#include "soundcard/PortaudioWrapper.h"
#include "transport/NetworkInterfaces.h"

// Builds the engine's parts in a fixed order and releases them in another, naming each step to an
// optional callback. The base class fills in the settings paths first, because the encoder host
// later receives a raw pointer to them. The configuration follows, since the status object, the
// sound layer, the encoder host and the interface list are all handed a raw pointer to it.
CommonBase::CommonBase(int instance, std::optional<SettingsPaths> paths)
    : settingsPaths(std::make_unique<SettingsPaths>()) {
    if (paths) {
        *settingsPaths = std::move(*paths);
        return;
    }
    // Logging is not set up yet: problems go to standard error.
    std::string error;
    if (!resolveSettingsPaths(instance, settingsPaths.get(), &error))
        std::fprintf(stderr, "Cannot resolve the settings paths: %s\n", error.c_str());
}

CommonBase::~CommonBase() = default;

TessarelParameters::TessarelParameters(int instance, ModelOptions options)
    : CommonBase(instance, std::move(options.settingsPaths)), onStep_(std::move(options.onStep)) {
    config = std::make_shared<TessarelInstanceConfig>(instance);
    if (options.onConfigCreated) options.onConfigCreated(config);
    status = std::make_shared<StandaloneTessarelStatus>(config.get());
    config->setStatus(status);
    PortaudioWrapper::instance().start(config.get());
    step("portaudio started");
    engineSettings.reset(new EngineSettings());
    // The constructor took only settingsPaths and onStep out of options before this, so controller
    // is still whole here.
    encoderHost = std::make_unique<EncoderHost>(engineSettings.get(), settingsPaths.get(), config.get(),
                                                std::move(options.controller));
    step("encoder host built");
    interfaces = std::make_unique<NetworkInterfaceList>(config.get());
    step("interfaces built");
}

TessarelParameters::~TessarelParameters() {
    // Released by hand because member order would be wrong: destruction in reverse of declaration
    // would drop the configuration before the encoder host, which was given raw pointers to it and
    // to the engine settings.
    encoderHost.reset();
    step("encoder host released");
    engineSettings.reset();
    step("engine settings released");
    interfaces.reset();
    step("interfaces released");
    // The request thread outlives every model root: it must not keep a
    // pointer to a configuration that is about to go.
    PortaudioWrapper::instance().detachConfig();
    step("portaudio detached");
    config.reset();
    step("configuration released");
    status.reset();
    step("status released");
}

int TessarelParameters::getInterfaceCount() { return interfaces->interfaceCount(); }

std::string TessarelParameters::getInterfaceName(int index) { return interfaces->interfaceAt(index).adapterName; }

ModelCommon::ModelCommon(int instance, ModelOptions options) : TessarelParameters(instance, std::move(options)) {}

ModelCommon::~ModelCommon() = default;
