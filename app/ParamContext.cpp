// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ParamContext.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/DisplayRefresh.h"
#include "app/EncoderHost.h"
#include "app/EngineSettings.h"
#include "app/ModelCommon.h"
#include "params/SettingsLock.h"
#include "app/WebServerSeam.h"
#include "core/LogThrottle.h"
#include "params/DestinationRows.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "platform/Clock.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardList.h"
#include "transport/StreamProtector.h"
#include "transport/UdpDestination.h"
#include "web/content/OldSamplesView.h"

namespace {

using namespace param_id;
constexpr char kWhitelistRefused[] = "Whitelist not changed, the one in use stays: {}";
constexpr char kDestinationHostRefused[] = "Destination host not changed, the one in use stays: {}";
// Why a web writer cannot switch the web interface off or give it port 0 (the
// setting's id in it): the allow-list already refuses a list that would shut out
// its writer. The settings file, written with the program stopped, can.
constexpr char kEndsTheWebInterface[] =
    "would end the web interface for every client, this machine's too; set it with the program stopped: "
    "seed-settings --set {}=0";
constexpr char kWebSettingRefused[] = "{} not changed: {} {}";
// Refused allow-list texts come from clients' requests, each naming what it was sent:
// in the message list they are one entry per client (the latest reason shown, its
// count raised), and at most kRefusalsPerMinute of a client's a minute count there,
// so that a burst of requests neither pushes out the program's own alarms nor alerts
// without end. The log holds them as RefusalLog does.
constexpr int kRefusalsPerMinute = 100;

// A refused value's line in the log: the first at once, then at most one a minute
// for each parameter, carrying the count of those held back, so that a client
// sending refused values as fast as it can does not fill the log.
class RefusalLog {
public:
    RefusalLog(ModelCommon& model, const platform::MonotonicClock& clock) : model_(model), clock_(clock) {}

    template <typename... Args>
    void write(int id, fmt::format_string<Args...> format, Args&&... args) {
        uint64_t more = 0;
        if (!throttle_.take(id, clock_.nowNs(), more)) return;
        const std::string line = fmt::format(format, std::forward<Args>(args)...);
        model_.config->logger().log(TessarelLogger::LevelWarning, "{}", LogThrottle::withCount(line, more, "like it"));
    }

private:
    ModelCommon& model_;
    const platform::MonotonicClock& clock_;
    KeyedLogThrottle throttle_{LogThrottle::kMinuteNs};
};

class ClientRefusals {
public:
    // The key of the entry for client (its IPv4 address; 0: the program itself, the
    // settings file), or 0 once the client has had its share this minute.
    int32_t take(uint32_t client) {
        const auto now = std::chrono::steady_clock::now();
        MutexLock lock(mutex_);
        if (now - windowStart_ >= std::chrono::minutes(1)) {
            windowStart_ = now;
            taken_.clear();
        }
        int& taken = taken_[client];
        if (taken >= kRefusalsPerMinute) return 0;
        ++taken;
        // An address as the key: no client's is 0.0.0.6 or 0.0.0.7, the input level's
        // and the active key's.
        return client == 0 ? kProgramKey : int32_t(client);
    }

private:
    static constexpr int32_t kProgramKey = 8;
    Mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_ GUARDED_BY(mutex_){};
    std::map<uint32_t, int> taken_ GUARDED_BY(mutex_);
};

constexpr const char* kDerivationBusy =
    "A key is still being derived from a password; press \"Password to hash\" again once it is shown";
// An empty password gives the same key on every installation: everyone could decode the stream.
constexpr const char* kEmptyPassword = "No key derived: the password is empty; type a password first";

// A refusal of what a client's request asked for is the client's entry in the list;
// one the settings file or the program met is the program's own.
void postRefusal(ModelCommon& model, const ParamTree& tree, int32_t key, const char* text) {
    StatusMessageRing& ring = model.config->statusRing();
    if (tree.writingClient.load() != 0)
        ring.postFromClient(StatusWarning, key, "{}", text);
    else
        ring.postKeyed(StatusWarning, key, "{}", text);
}

void wipe(char* text, size_t size) {
    volatile char* bytes = text;
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void setText(ParamTree& tree, int id, const char* text) REQUIRES(settingsLock()) {
    Param* p = tree.getParam(id);
    if (p && p->typeCode == TypeString) static_cast<PString*>(p)->setText(text);
}

// The new key becomes the active one in both places, so that the next
// applying walk finds them equal and does not hand it over a second time.
void makeActiveKey(ModelCommon& model, ParamTree& tree, const char* key) REQUIRES(settingsLock()) {
    EngineSettings& settings = *model.engineSettings;
    const size_t length = strnlen(key, sizeof settings.protectionKey - 1);
    // Receivers keyed with the old one stop decoding: said in the log, the key never.
    if (std::strncmp(settings.protectionKey, key, sizeof settings.protectionKey) != 0)
        model.config->logger().log(TessarelLogger::LevelInfo,
                                   settings.protectionKey[0] == '\0' ? "Stream key set" : "Stream key replaced");
    std::memcpy(settings.protectionKey, key, length);
    settings.protectionKey[length] = '\0';
    setText(tree, kActiveHash, settings.protectionKey);
}

void activateTypedKey(ModelCommon& model, ParamTree& tree) REQUIRES(settingsLock()) {
    EncoderHost& host = *model.encoderHost;
    EngineSettings& settings = *model.engineSettings;
    RecursiveMutexLock lock(host.applyMutex);
    char typed[StreamSettings::kKeyChars + 1] = {};
    std::memcpy(typed, settings.newProtectionKey, strnlen(settings.newProtectionKey, StreamSettings::kKeyChars));
    if (queueProtectionKey(host, typed)) {
        makeActiveKey(model, tree, typed);
        // The message of an earlier key would send the operator to set the wrong one.
        postActiveKeyMessage(host.config, typed);
        wipe(settings.newProtectionKey, sizeof settings.newProtectionKey);
        setText(tree, kNewHash, "");
    }
    wipe(typed, sizeof typed);
}

// Runs on the derivation thread: the derivation takes a while, and no lock is
// held meanwhile; it makes the key pending itself. The result is applied
// under the apply mutex, as every change of the engine settings is.
void derivePasswordKey(ModelCommon& model, ParamTree& tree, char* password) {
    EncoderHost& host = *model.encoderHost;
    EngineSettings& settings = *model.engineSettings;
    const StreamSettings::KeyText key = makeAuthenticationKey(host.config, password);
    wipe(password, sizeof settings.protectionPassword);

    // The web server's workers read these parameters under the settings lock.
    if (!settingsLock().lockWithin(std::chrono::seconds(10)))
        throw std::runtime_error("the web server's settings stayed locked for 10 s");
    BoundedLockHold webSettings(settingsLock(), std::adopt_lock);
    {
        RecursiveMutexLock lock(host.applyMutex);
        host.applyStreamSettings();
        if (!key.empty()) {
            makeActiveKey(model, tree, key.c_str());
            wipe(settings.protectionPassword, sizeof settings.protectionPassword);
            setText(tree, kNewPassword, "");
        }
    }
    // No request may follow for a while: the buttons and the protection switch show
    // the new key (and the emptied password) now, not at the next change.
    refreshParameters(tree, model, RefreshMode::UpdateEnabled);
}

// Hands the password to the derivation thread and returns at once; a press
// while a derivation runs is answered as busy and starts nothing.
void hashPassword(ModelCommon& model, ParamTree& tree, RefusalLog& refusalLog) REQUIRES(settingsLock()) {
    EncoderHost& host = *model.encoderHost;
    EngineSettings& settings = *model.engineSettings;
    auto password = std::make_shared<std::array<char, sizeof settings.protectionPassword>>();
    {
        // The password as last typed, not as last applied: a request that empties it and
        // presses in one go must not hash the one before.
        RecursiveMutexLock lock(host.applyMutex);
        const Param* typed = tree.getParam(kNewPassword);
        std::string text = typed && typed->typeCode == TypeString ? static_cast<const PString*>(typed)->text() : "";
        std::memcpy(password->data(), text.data(), std::min(text.size(), password->size() - 1));
        wipe(text.data(), text.size());
    }
    if ((*password)[0] == '\0') {
        refusalLog.write(kPasswordToHash, "{}", kEmptyPassword);
        postRefusal(model, tree, 0, kEmptyPassword);
        return;
    }
    const bool started = model.keyDerivation.start([&model, &tree, password] {
        try {
            derivePasswordKey(model, tree, password->data());
        } catch (const std::exception& error) {
            wipe(password->data(), password->size());
            model.config->logger().log(TessarelLogger::LevelError, "Failed to derive key from password: {}",
                                       error.what());
        }
    });
    if (started) return;
    wipe(password->data(), password->size());
    postRefusal(model, tree, 0, kDerivationBusy);
}

std::vector<EnumOption> soundcardOptions(ModelCommon& model) {
    SoundcardList list(model.config.get(), PortaudioWrapper::instance());
    std::vector<EnumOption> options;
    for (const SoundcardEntry& entry : list.buildDeviceList(1))
        options.push_back({entry.deviceIndex, entry.shortLabel, entry.label});
    sortSoundcardOptions(options.data(), int(options.size()));
    return options;
}

// Every removal leaves a trace, whichever client pressed "-"; rows count from 1
// as on the pages.
void logRowRemoval(ModelCommon& model, ParamTree& tree, int row) REQUIRES(settingsLock()) {
    using namespace destination_rows;
    if (row < 0 || row >= kRows) return;
    const Param* host = tree.getParam(kDestinationHost + row);
    const Param* port = tree.getParam(kDestinationPort + row);
    const std::string hostText = host ? host->getValueText(0).value_or("") : "";
    const std::string portText = port ? port->getValueText(0).value_or("") : "";
    // A row without a host never had an address: "(:8854)" would read as one.
    model.config->logger().log(TessarelLogger::LevelInfo, "Destination {} ({}) removed", row + 1,
                               hostText.empty() ? std::string("no host") : Networking::destinationName(hostText, portText));
}

// The two stream-key buttons, as the declarations' key action calls them.
// "Activate hash" (11287): the typed key, when the encoder host accepts it,
// becomes the active key and the typed field is emptied. "Password to hash"
// (11285): the model's key derivation thread derives a key from the typed
// password, makes it pending and applies it; when one resulted it becomes the
// active key and the password is emptied. The press returns at once; one
// while a derivation runs is answered with a warning and starts nothing.
// Key texts are never logged.
void runKeyAction(ModelCommon& model, ParamTree& tree, int buttonId, RefusalLog& refusalLog)
    REQUIRES(settingsLock()) {
    if (buttonId == kActivateHash)
        activateTypedKey(model, tree);
    else if (buttonId == kPasswordToHash)
        hashPassword(model, tree, refusalLog);
}

}  // namespace

ParamCaptureViews::ParamCaptureViews() = default;
ParamCaptureViews::~ParamCaptureViews() = default;

ParamBuilderContext makeParamBuilderContext(ModelCommon& model, ParamTree& tree, ParamCaptureViews* views,
                                            const platform::MonotonicClock& clock) {
    ParamBuilderContext context;
    const auto refusalLog = std::make_shared<RefusalLog>(model, clock);
    context.web.enabled = model.webEnabled != 0;
    context.web.port = model.webPort;
    context.web.allowedAddresses = model.allowedAddresses;

    ModelCommon* root = &model;
    ParamTree* parameters = &tree;
    // The actions run where parameters change: under the settings lock.
    context.applyStreamSettings = [root, parameters]() REQUIRES(settingsLock()) {
        refreshAndApplyStreamSettings(*parameters, *root);
    };
    // One lock over the move and the apply: no apply in between sees the
    // parameter rows moved and the running copies not yet.
    context.moveDestinationRows = [root, parameters](int row, bool insert) REQUIRES(settingsLock()) {
        EncoderHost& host = *root->encoderHost;
        RecursiveMutexLock lock(host.applyMutex);
        if (insert) {
            // The last row drops out below an insert: a removal too, when it held a destination.
            const Param* on = parameters->getParam(param_id::kDestinationOn + destination_rows::kRows - 1);
            const Param* last = parameters->getParam(param_id::kDestinationHost + destination_rows::kRows - 1);
            if ((on && on->getValueText(0).value_or("0") != "0") ||
                (last && !last->getValueText(0).value_or("").empty()))
                logRowRemoval(*root, *parameters, destination_rows::kRows - 1);
            insertDestinationRow(*parameters, row);
        } else {
            logRowRemoval(*root, *parameters, row);
            deleteDestinationRow(*parameters, row);
        }
        host.moveDestinationRows(row, insert);
        refreshAndApplyStreamSettings(*parameters, *root);
    };
    context.keyAction = [root, parameters, refusalLog](int buttonId) REQUIRES(settingsLock()) {
        runKeyAction(*root, *parameters, buttonId, *refusalLog);
    };
    // Every writer of the allow-list (pages, remote control, settings file) meets the
    // check here; a refusal says why, in the log and in the message list.
    if (const AllowedAddressesCheck& check = allowedAddressesCheck()) {
        auto refusals = std::make_shared<ClientRefusals>();
        context.checkAllowedAddresses = [root, check, parameters, refusals, refusalLog](std::string_view text) {
            const uint32_t writer = parameters->writingClient.load();
            std::string fault = check(text, writer);
            if (!fault.empty()) {
                refusalLog->write(kWhitelist, kWhitelistRefused, fault);
                if (const int32_t key = refusals->take(writer)) {
                    const std::string line = fmt::format(kWhitelistRefused, fault);
                    postRefusal(*root, *parameters, key, line.c_str());
                }
            }
            return fault;
        };
    }

    // Port 0 and the switch off, from a client's request: the log (as RefusalLog does; the
    // port's through its number refusal) and the message list say why and how it is done.
    {
        auto refusals = std::make_shared<ClientRefusals>();
        const auto endsTheWebInterface = [root, parameters, refusals, refusalLog](int id, const char* label,
                                                                                 const char* what, bool log) {
            const uint32_t writer = parameters->writingClient.load();
            std::string reason = fmt::format(kEndsTheWebInterface, id);
            const std::string line = fmt::format(kWebSettingRefused, label, what, reason);
            if (log) refusalLog->write(id, "{}", line);
            if (const int32_t key = refusals->take(writer)) postRefusal(*root, *parameters, key, line.c_str());
            return reason;
        };
        context.checkWebPort = [parameters, endsTheWebInterface](int64_t port) -> std::string {
            if (port != 0 || parameters->writingClient.load() == 0) return {};
            return endsTheWebInterface(kWebPort, "Port (WebPort)", "0", false);
        };
        context.checkWebEnabled = [parameters, endsTheWebInterface](bool on) -> std::string {
            if (on || parameters->writingClient.load() == 0) return {};
            return endsTheWebInterface(kWebEnabled, "Enable web interface (WebEnab)", "off", true);
        };
    }

    // A number a client's request sent and a parameter refused: the log says why.
    // (The settings file names the line itself; the tray's dialog says what it takes.)
    // Called by the parameter while it refuses, under the settings lock.
    context.reportRefusedNumber = [parameters, refusalLog](const PInt& param, std::string_view text,
                                                           const std::string& reason) REQUIRES(settingsLock()) {
        if (parameters->writingClient.load() == 0) return;
        const char* shown = param.templates.get(0);
        std::string label = shown ? std::string(shown) : std::string();
        label = label.substr(0, label.find('|'));
        refusalLog->write(param.id, "{} ({}) not changed, {} stays: \"{}\" {}", label, param.keyName, param.value(),
                          text, reason);
    };
    // Every writer of a destination host meets the check here; the log says why.
    context.checkDestinationHost = [refusalLog](int id, std::string_view text) {
        std::string fault = destinationHostFault(text);
        if (!fault.empty()) refusalLog->write(id, kDestinationHostRefused, fault);
        return fault;
    };

    context.soundcardOptions = soundcardOptions(model);
    const int interfaces = model.getInterfaceCount();
    for (int j = 0; j < interfaces; ++j) context.interfaceNames.push_back(model.getInterfaceName(j));
    context.serialDevices = listSerialDevices();

    EncoderHost& host = *model.encoderHost;
    if (views) {
        if (host.gainedHistory) views->input = std::make_unique<OldSamplesView>(host.gainedHistory);
        if (host.rawHistory) views->raw = std::make_unique<OldSamplesView>(host.rawHistory);
        context.inputCapture = views->input.get();
        context.mpxCapture = views->raw.get();  // the spectrum shows the raw input
        context.tiltCapture = views->raw.get();
    }
    return context;
}
