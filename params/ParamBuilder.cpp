// SPDX-License-Identifier: GPL-3.0-or-later
// The one declaration list of the program. The display refresh walks the tree by
// position, not by id: a declaration added, moved or removed here must be made
// there at the same place.
#include "params/ParamBuilder.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "params/DestinationRows.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PLayout.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/PWave.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"

namespace {

using namespace param_id;

// Fills an empty tree with the program's parameters in one pass. buildParameters first prepares
// the option lists that live in the tree, then a short-lived Declarations object runs its section
// methods in sequence. Each of them goes through small typed helpers that end in put, which stamps
// the current section and key on the parameter, adds its templates and hands ownership to the
// tree. The raw pointers that come back serve only to attach checks and flags. Button handlers
// outlive the pass, so they hold copies of the context's callbacks.
constexpr int kRows = destination_rows::kRows;

// Holds the state of one declaration pass: the target tree, the owner passed to each parameter and
// the current settings section. It keeps a reference to the context, so the context must live
// until declareAll returns.
class Declarations {
public:
    Declarations(ParamTree& tree, const ParamBuilderContext& context)
        : tree_(tree), owner_(tree.application()), context_(context) {}

    void declareAll();

private:
    // Appends the parameter under the current section with its key and templates.
    template <typename T>
    T* put(std::unique_ptr<T> param, const std::string& key = {}, const char* first = nullptr,
           const char* second = nullptr) {
        // Section, key and templates are set while the parameter is still held here. A template
        // that fails its check throws before add, so the parameter is destroyed and never enters
        // the tree.
        param->groupName = group_;
        param->keyName = key;
        if (first) param->addTemplate(first);
        if (second) param->addTemplate(second);
        return tree_.add(std::move(param));
    }

    // Stays in force until the next call. Headings and sub levels do not change it: the GPS and
    // Security pages still store under the encoder's section.
    void section(const char* name) { group_ = name; }

    // A plain store: declaring is not a change the settings must be saved for.
    static void readOnly(Param* param) { param->editable.store(0); }

    // Layout elements carry their own single template.
    void subLevel(int id, const char* label, int level) {
        put(std::make_unique<PSubLevel>(owner_, id, label, level));
    }
    void rule(int id, const char* label, int columns = 1) { put(std::make_unique<PHr>(owner_, id, label, columns)); }
    void lineBreak(int columns) { put(std::make_unique<PBr>(owner_, columns)); }

    PBool* yesNo(int id, const std::string& key, const char* tpl, bool value, int style = 0) {
        return put(std::make_unique<PBool>(owner_, id, value, style), key, tpl);
    }
    PString* text(int id, const std::string& key, const char* tpl, int maxLength, const std::string& value) {
        return put(std::make_unique<PString>(owner_, id, maxLength, value.c_str()), key, tpl);
    }
    PEnum* choice(int id, const std::string& key, const char* tpl, const std::vector<EnumOption>* options,
                  int32_t value) {
        return put(std::make_unique<PEnum>(owner_, id, options, value), key, tpl);
    }
    PInt* integer(int id, const std::string& key, const char* tpl, int64_t minimum, int64_t maximum,
                  int64_t value, const char* second = nullptr) {
        PInt* param = put(std::make_unique<PInt>(owner_, id, minimum, maximum, value), key, tpl, second);
        param->setRefusalReport(context_.reportRefusedNumber);
        return param;
    }
    PDec* decimal(int id, const std::string& key, const char* tpl, int64_t value, int64_t minimum = 0,
                  int64_t maximum = 99999) {
        // PDec takes the value before its limits, while PInt above takes it after them. All three
        // are int64_t, so a swapped order would compile without complaint.
        PDec* param = put(std::make_unique<PDec>(owner_, id, value, minimum, maximum), key, tpl);
        param->setRefusalReport(context_.reportRefusedNumber);
        return param;
    }
    // A float's template shows the label with the parameter's own number of decimals.
    template <typename T>
    T* floating(std::unique_ptr<T> param, const std::string& key, const char* label) {
        // A parameter with 3 decimals and the label "USB reception delay" gets "USB reception
        // delay|%.3f", which prints 0.05 as 0.050. The text is built before put takes the
        // parameter, and the template list copies it, so the local string may end here.
        const std::string tpl = std::string(label) + "|%." + std::to_string(param->decimals()) + "f";
        return put(std::move(param), key, tpl.c_str());
    }
    PButton* button(int id, const char* caption, ParamAction action) {
        // Nothing follows the bar because a button has no value to print; the caption before it is
        // what labelText returns. The empty key keeps the button out of the settings.
        const std::string tpl = std::string(caption) + "|";
        return put(std::make_unique<PButton>(owner_, id, std::move(action)), {}, tpl.c_str());
    }

    void declareWeb();
    void declareEncoder();
    void declareDestinationRow(int n);
    void declareInput();

    ParamTree& tree_;
    Application* const owner_;
    const ParamBuilderContext& context_;
    std::string group_;
};

void Declarations::declareAll() {
    // Declared before the first section call and without a key, so it has an empty group and is
    // not written to the settings.
    readOnly(text(kSoftwareVersion, {}, "Software version|%s", 32, "4.0.1"));
    subLevel(kMainGroup, "Main", 0);
    declareWeb();
    declareEncoder();
    declareInput();
    put(std::make_unique<PVelkorKoekError>(owner_, kErrorList));
}

void Declarations::declareWeb() {
    section("Web interface");
    subLevel(kWebGroup, "Web interface", 1);
    rule(kWebHeading, "Web");
    // Presets leave the web access alone; a restore never locks the user out.
    PBool* enabled = yesNo(kWebEnabled, "WebEnab", "Enable web interface|%s", context_.web.enabled, 1);
    // Only the preset flag is cleared, so the switch stays restorable, unlike the port and the
    // allowed addresses below.
    enabled->preset.store(0);
    enabled->setValueCheck(context_.checkWebEnabled);
    // 0 listens nowhere; a TCP port has 16 bits.
    PDec* port = decimal(kWebPort, "WebPort", "Port|%d", context_.web.port, 0, 65535);
    port->setValueCheck(context_.checkWebPort);
    port->restorable.store(0);
    port->preset.store(0);
    PString* whitelist = text(kWhitelist, "WebWhite", "Whitelist|%s", 1024, context_.web.allowedAddresses);
    whitelist->restorable.store(0);
    whitelist->preset.store(0);
    whitelist->setTextCheck(context_.checkAllowedAddresses);
}

void Declarations::declareEncoder() {
    section("Velkor Tessarel Encoder");
    subLevel(kEncoderGroup, "Tessarel", 1);
    // The two "Stream" headings share a label but have their own ids and their own places in the
    // tree. Merging them would shift every later position.
    rule(kStreamHeading, "Stream");
    rule(kSecondStreamHeading, "Stream");
    rule(kQualityHeading, "Quality settings");
    // The key has two blanks before "version". Settings are stored under exactly this text, so
    // tidying it would separate the parameter from values already saved.
    choice(kStreamVersion, "Velkor Tessarel  version", "Version|%s", &streamVersionOptions(), 3)->unmatchedEffect =
        "the encoder does not run until a listed stream version is chosen";
    choice(kLegacyBitrate, "Velkor Tessarel Bitrate", "Bitrate (V1)|%s", &legacyBitRateOptions(), 320)
        ->unmatchedEffect = "stream version 1 does not run until a listed bit rate is chosen";
    choice(kBitrate, "Velkor Tessarel Bitrate V2", "Bitrate|%s", &bitRateOptions(), 320)->unmatchedEffect =
        "the encoder does not run until a listed bit rate is chosen";

    rule(kErrorRecoveryHeading, "Error recovery");
    // Declared through put because floating would build a template without the "sec" unit and has
    // no room for a second, shorter label. The range is 0.5 to 5.0 and the default is its upper
    // end.
    put(std::make_unique<PFloat>(owner_, kKeyframeInterval, 0.5f, 5.0f, 5.0f, 1),
        "Velkor Tessarel Reset packet interval", "Keyframe interval|%.1f sec", "Keyframe|%.1f sec");
    integer(kErrorCorrectionSize, "Velkor Tessarel Redundancy packet delay",
            "Error correction size / Delay|%d packets", 0, 255, 64, "Error correction|%d packets");
    integer(kErrorCorrectionOverhead, "Velkor Tessarel Redundancy packet overhead",
            "Error correction overhead|%d packets", 0, 255, 4);
    integer(kLimitRateBelow, "Velkor Tessarel Rate limiter", "Limit rate below|%d kbit/s", 0, 500, 100);

    subLevel(kGpsGroup, "GPS", 2);
    rule(kGpsSfnHeading, "GPS SFN");
    rule(kGpsSyncHeading, "GPS synchronization");
    rule(kSecondGpsSyncHeading, "GPS synchronization");
    yesNo(kGpsTimeEncoding, "Enable GPS time encoding", "Enable GPS time encoding|%s", false);
    rule(kNmeaHeading, "NMEA");
    // The enumeration keeps a pointer to the tree's own list, which buildParameters has filled
    // before this runs.
    choice(kNmeaDevice, "Velkor Tessarel GPS NMEA device", "GPS NMEA device|%s", &tree_.gpsInputOptions, -1);
    text(kNmeaDeviceName, "Velkor Tessarel GPS NMEA device name", "Name|%s", 256, "");
    floating(std::make_unique<PFloat>(owner_, kUsbReceptionDelay, 0.0f, 0.5f, 0.05f, 3),
             "Velkor Tessarel GPS NMEA USB timestamp reception delay", "USB reception delay");
    rule(kGpsStatusHeading, "Status");
    // Status values come from the GPS reader; the user only looks at them.
    readOnly(yesNo(kGpsLock, {}, "GPS lock|%s", false));
    readOnly(yesNo(kNmeaData, {}, "NMEA data|%s", false));
    readOnly(text(kGpsNmeaData, {}, "GPS NMEA data|%s", 64, ""));
    readOnly(text(kRemainingOffset, {}, "Remaining offset to be compensated|%s", 64, ""));
    readOnly(text(kSamplesBetweenNmea, {}, "Average samples between NMEA|%s", 64, ""));

    subLevel(kSecurityGroup, "Security", 2);
    rule(kPasswordProtectedHeading, "Password Protected Stream");
    rule(kSecurityHeading, "Security");
    yesNo(kPasswordProtect, "Password protect stream", "Password protect stream|%s", false);
    // The active key is stored but only ever set by the key buttons.
    PString* activeKey = text(kActiveHash, "Stream hash key", "Active hash|%s", 32, "");
    // Clears only the editable flag, which makes acceptsOutsideWrite false.
    readOnly(activeKey);
    activeKey->restorable.store(0);
    // A copy, because the handler below runs on a button press, when the context may be gone.
    const auto keyAction = context_.keyAction;
    // Both key buttons share this handler; the id of the pressed one tells the action which step
    // is wanted. Without an action a press does nothing.
    const auto runKeyAction = [keyAction](PButton& pressed) REQUIRES(settingsLock()) {
        if (keyAction) keyAction(pressed.id);
    };
    // Typed secrets live only in memory: never written, read back or sent to a browser.
    const auto secret = [this](int id, const char* key, const char* tpl, int length) {
        PString* typed = text(id, key, tpl, length, "");
        typed->stored.store(0);
        typed->loadable.store(0);
        typed->restorable.store(0);
        typed->password.store(1);
    };
    secret(kNewPassword, "Password (unsaved)", "New password|%s", 128);
    button(kPasswordToHash, "Password to hash", runKeyAction);
    // The limit of 32 characters matches that of the active hash above.
    secret(kNewHash, "Hash key (unsaved)", "New hash|%s", 32);
    button(kActivateHash, "Activate hash", runKeyAction);

    lineBreak(4);
    rule(kDestinationsHeading, "Destinations", 4);
    integer(kActiveOutputs, {}, "Number of active outputs|%d", 0, 0, 0);
    // Each row appends six parameters, so row 2 starts 12 places after row 0. Adding a column
    // shifts all later rows and the whole input page.
    for (int n = 0; n < kRows; ++n) declareDestinationRow(n);
}

void Declarations::declareDestinationRow(int n) {
    using namespace destination_rows;
    // The row number ends each stored key and is also added to each column's first id: row 3 keeps
    // its host under "Velkor Tessarel IP 3" with id 4320.
    const std::string number = std::to_string(n);
    // The first ids of the on, host and port columns lie 100 apart, as do those of the insert and
    // delete buttons. More than 100 rows would make ids collide.
    yesNo(kDestinationOn + n, "Velkor Tessarel Enabled " + number, "On|%s", false, 1);
    // Host and port follow the row buttons, not a restore.
    PString* host = text(kDestinationHost + n, "Velkor Tessarel IP " + number, "IP|%s", 64, "");
    host->restorable.store(0);
    // Bytes that no name or address holds never reach a lookup.
    if (const auto& check = context_.checkDestinationHost)
        host->setTextCheck([check, id = host->id](std::string_view text) { return check(id, text); });
    else
        host->setTextCheck(destinationHostFault);
    decimal(kDestinationPort + n, "Velkor Tessarel Port " + number, "Port|%d", kDefaultPort, kMinPort, kMaxPort)
        ->restorable.store(0);
    // The default is the value of the "Automatic" entry that buildParameters puts first, so it
    // matches an option even on a machine without adapters.
    choice(kDestinationNic + n, "Velkor Tessarel Interface " + number, "NIC|%s", &tree_.interfaceOptions,
           kAnyInterface);

    // The handlers capture the tree and copies of the callbacks, not this object, which is a
    // temporary. The tree owns the buttons, so the pointer stays good as long as they do.
    ParamTree* tree = &tree_;
    const auto apply = context_.applyStreamSettings;
    const auto move = context_.moveDestinationRows;
    const auto rowAction = [tree, apply, move, n](bool insert) REQUIRES(settingsLock()) {
        // The supplied mover also applies the settings, so the return keeps them from being
        // applied a second time.
        if (move) {
            move(n, insert);
            return;
        }
        if (insert)
            insertDestinationRow(*tree, n);
        else
            deleteDestinationRow(*tree, n);
        // Runs after the rows have moved, so the encoder receives the new arrangement.
        if (apply) apply();
    };
    // The pressed button is ignored because the handler already carries its row number.
    button(kDestinationInsert + n, "+", [rowAction](PButton&) REQUIRES(settingsLock()) { rowAction(true); });
    button(kDestinationDelete + n, "-", [rowAction](PButton&) REQUIRES(settingsLock()) { rowAction(false); });
}

void Declarations::declareInput() {
    section("Input sound card");
    subLevel(kInputGroup, "Input", 1);
    rule(kInputHeading, "Input");
    rule(kSoundcardHeading, "Input sound card");
    PEnum* device = choice(kInputDevice, "Device ID", "Input Device ID|%s", &tree_.soundcardOptions, -1);
    device->restorable.store(0);
    device->unmatchedEffect = "no input is opened until a sound card of that name appears";
    rule(kLowLevelHeading, "Low input level correction");
    floating(std::make_unique<PFloatDb>(owner_, kInputGain, 0.25f, 31.6227766f, 1.0f, 1), "Gain", "Input gain")
        ->displayWidth.store(60);
    lineBreak(1);
    rule(kTiltHeading, "Input tilt");
    yesNo(kTiltEnabled, "Tilt correction - Enabled", "Correction enabled|%s", false);
    // floating returns the concrete type and asks the parameter itself for its decimals, so none
    // are passed here.
    PTilt* tilt = floating(std::make_unique<PTilt>(owner_, kTiltRc, 5.0f), "Tilt correction - RC", "RC");
    tilt->restorable.store(0);
    tilt->displayWidth.store(100);

    // The null pointer means that this scope follows no other scope's time scale.
    put(std::make_unique<PWave>(owner_, kInputScope, context_.inputCapture, 0.025f, nullptr, true));
    put(std::make_unique<PMpx>(owner_, kMpxScope, context_.mpxCapture))->displayHeight.store(100);
    rule(kDetiltedHeading, "Input & detilted input");
    // Must come before the detilted scope, which takes this pointer as the scope to follow.
    PWave* tiltScope = put(std::make_unique<PWave>(owner_, kTiltScope, context_.tiltCapture, 0.2f, nullptr, true),
                           "ScInTilt");
    tiltScope->stored.store(0);
    tiltScope->loadable.store(0);
    // The second trace follows the first one's time scale and reads its own client slot.
    PWave* detilted =
        put(std::make_unique<PWave>(owner_, kDetiltedScope, context_.inputCapture, 0.2f, tiltScope, true, 1));
    // Both traces get the same view and size. The detilted scope's client offset of 1 makes client
    // 30 use slot 31, the spare one in the change byte arrays.
    for (PWave* scope : {tiltScope, detilted}) {
        scope->setDelayedView(true);
        scope->displayWidth.store(50);
        scope->displayHeight.store(300);
    }
}

}  // namespace

void buildParameters(ParamTree& tree, const ParamBuilderContext& context) {
    // Checked before the option lists are touched: a second pass would declare every id twice and
    // refill lists that existing enumerations point to.
    if (tree.size() != 0) throw std::logic_error("parameters are declared into an empty tree only");

    // The enumerations read these lists through pointers: fill them first and
    // never resize them afterwards.
    tree.interfaceOptions.clear();
    tree.interfaceOptions.push_back({destination_rows::kAnyInterface, "Automatic", "Automatic"});
    // An adapter's value is its index in interfaceNames, not its place in the option list: the
    // first adapter has value 0 but stands second, after "Automatic".
    for (size_t j = 0; j < context.interfaceNames.size(); ++j) {
        const std::string& name = context.interfaceNames[j];
        tree.interfaceOptions.push_back({int32_t(j), name, name});
    }
    // Copied into the tree so that the enumerations do not depend on the context's lifetime.
    tree.soundcardOptions = context.soundcardOptions;
    tree.gpsInputOptions = gpsInputOptions(context.serialDevices);

    // If a declaration throws, the parameters added so far stay in the tree, and another attempt
    // on it is then refused by the check for an empty tree.
    Declarations(tree, context).declareAll();
}
