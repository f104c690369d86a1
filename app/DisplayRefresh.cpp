// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/DisplayRefresh.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "app/EncoderHost.h"
#include "app/EngineSettings.h"
#include "app/ModelCommon.h"
#include "params/DestinationRows.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "transport/UdpDestination.h"

namespace {

using namespace destination_rows;
using namespace param_id;

// The class behind a declaration, told by its type code (cheaper than a
// dynamic_cast on every one of the walk's six hundred visits).
PBool* asBool(Param* p) {
    // Yields null both for a null parameter and for one of another type, so callers can pass the
    // result of a lookup straight in and test once. The static_cast is valid because the type code
    // has just been compared.
    return p && p->typeCode == TypeBool ? static_cast<PBool*>(p) : nullptr;
}
PInt* asInt(Param* p) {
    // Two type codes share the PInt class, so both must be accepted here; testing for TypeInt
    // alone would make rules skip parameters declared as TypeDec.
    return p && (p->typeCode == TypeInt || p->typeCode == TypeDec) ? static_cast<PInt*>(p) : nullptr;
}
PEnum* asEnum(Param* p) {
    return p && p->typeCode == TypeEnum ? static_cast<PEnum*>(p) : nullptr;
}
PFloat* asFloat(Param* p) {
    return p && isFloatFamily(p->typeCode) ? static_cast<PFloat*>(p) : nullptr;
}
PString* asString(Param* p) {
    return p && p->typeCode == TypeString ? static_cast<PString*>(p) : nullptr;
}

// Enabled and yes.
bool isOn(Param* p) REQUIRES(settingsLock()) {
    // A missing parameter, one of another type and a disabled switch all count as off. Because a
    // disabled switch counts as off even when its value is yes, dependent rules chain: with GPS
    // off, the NMEA flag is disabled and the entries below it become disabled too.
    const PBool* b = asBool(p);
    return b && b->isEnabled() && b->value();
}

int32_t selectedValue(Param* p) REQUIRES(settingsLock()) {
    // A missing or non-enum parameter reads as kExtraValue, so the result can be something other
    // than a listed option and callers must cope with that.
    const PEnum* e = asEnum(p);
    return e ? e->getSelectedValue() : PEnum::kExtraValue;
}

void wipe(std::string& text) {
    // The writes go through a volatile pointer because the string is about to be destroyed; plain
    // stores to memory that is not read again could be optimised away.
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
}

// A text parameter into a fixed field, cut to the field and terminated. Copies
// of secrets are wiped before their memory goes back to the heap.
void copyText(Param* p, char* field, size_t fieldSize, bool secret = false) REQUIRES(settingsLock()) {
    const PString* s = asString(p);
    // A parameter that is not a text leaves the field exactly as it was, without even a terminator
    // written, so the field must already hold a valid string. The size test also keeps fieldSize -
    // 1 from wrapping round below.
    if (!s || fieldSize == 0) return;
    std::string text = s->text();
    // One byte is kept for the terminator: a 40-character text going into a 33-byte field gives n
    // = 32, and the zero lands in field[32].
    const size_t n = std::min(text.size(), fieldSize - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
    if (secret) wipe(text);
}

// One pass over the parameter tree under the settings lock. An ApplyValues walk copies parameter
// values into the engine settings and the other targets; an UpdateEnabled walk sets the enabled
// flags instead. Active, restorable, stored and preset marks and display sizes are written in both
// modes. Rules depend on entries met earlier in the same pass, so the order of declarations in the
// tree is part of the logic, and a Walk object serves for a single run.
class Walk {
public:
    // The targets are held by reference and settings is dereferenced at once, so the targets
    // object must outlive the walk and its settings pointer must not be null.
    Walk(ParamTree& tree, const RefreshTargets& targets, RefreshMode mode)
        : tree_(tree), to_(targets), settings_(*targets.settings), mode_(mode) {}

    size_t run() REQUIRES(settingsLock()) {
        size_t cursor = 0;
        // The size is read once, so rules may change entries during the walk but must not add or
        // remove any.
        const size_t count = tree_.size();
        while (cursor < count) {
            Param& param = *tree_.at(cursor);
            const bool ruled = visit(param);
            // The visited hook is told just about parameters that a rule handled; an id that falls
            // through to the default case is passed over silently. The returned count, in
            // contrast, includes those entries as well.
            if (ruled && to_.visited) to_.visited(to_.visitContext, cursor, param);
            ++cursor;
        }
        return cursor;
    }

private:
    bool applying() const { return mode_ == RefreshMode::ApplyValues; }
    // Does nothing in an applying walk. Rules there that read isEnabled therefore see the flags
    // left by an earlier UpdateEnabled walk, whereas in an UpdateEnabled walk they see flags set
    // moments before in the same pass.
    void enable(Param& p, bool on) {
        if (mode_ == RefreshMode::UpdateEnabled) p.setEnabled(on);
    }
    // Looked up by id rather than remembered from the pass, so the bit rate rules work wherever
    // the stream version is declared.
    int32_t streamVersion() const REQUIRES(settingsLock()) { return selectedValue(tree_.getParam(kStreamVersion)); }

    bool visit(Param& p) REQUIRES(settingsLock());
    bool visitRow(Param& p) REQUIRES(settingsLock());
    void activeKey(Param& p) REQUIRES(settingsLock());

    ParamTree& tree_;
    const RefreshTargets& to_;
    EngineSettings& settings_;
    const RefreshMode mode_;

    // Declarations met earlier in this walk that later rules read.
    Param* webSwitch_ = nullptr;
    // These pointers stay null until their declaration has been visited. A dependent entry placed
    // before its switch would be treated as if the switch were off.
    Param* gpsSwitch_ = nullptr;
    Param* nmeaInput_ = nullptr;
    Param* nmeaFlag_ = nullptr;

    // Destination rows.
    int32_t rowCount_ = 0;
    bool rowOn_ = false;
    bool rowActive_ = true;   // the row being visited (before the first: true)
    bool insertActive_ = true;  // the row before it
};

bool Walk::visit(Param& p) REQUIRES(settingsLock()) {
    // Row ids are ranges starting at a base, not single constants, so they are tried before the
    // switch and need no case of their own.
    if (visitRow(p)) return true;
    EngineSettings& s = settings_;
    switch (p.id) {
        // Headings and entries that are always enabled and have no other rule.
        case kSoftwareVersion:
        case kWebHeading:
        case kStreamHeading:
        case kSecondStreamHeading:
        case kQualityHeading:
        case kErrorRecoveryHeading:
        case kGpsSfnHeading:
        case kGpsSyncHeading:
        case kSecondGpsSyncHeading:
        case kNmeaHeading:
        case kPasswordProtectedHeading:
        case kSecurityHeading:
        case kDestinationsHeading:
        case kInputHeading:
        case kSoundcardHeading:
        case kLowLevelHeading:
        case kTiltHeading:
        case kDetiltedHeading:
        case kInputScope:
            enable(p, true);
            return true;

        // Web interface.
        case kWebEnabled:
            if (applying() && asBool(&p)) *to_.webEnabled = asBool(&p)->value() ? 1 : 0;
            enable(p, true);
            p.preset.store(0);
            webSwitch_ = &p;
            return true;
        case kWebPort:
            if (applying() && asInt(&p)) *to_.webPort = int32_t(asInt(&p)->value());
            enable(p, isOn(webSwitch_));
            p.restorable.store(0);
            p.preset.store(0);
            return true;
        case kWhitelist:
            // The target is a plain pointer, so sizeof cannot supply the length. The number must
            // match the buffer behind it: at most 1024 characters plus the terminator.
            if (applying()) copyText(&p, to_.allowedAddresses, 1025);
            enable(p, isOn(webSwitch_));
            p.restorable.store(0);
            p.preset.store(0);
            return true;

        // Stream and quality.
        case kStreamVersion:
            if (applying()) s.streamFormat = selectedValue(&p);
            enable(p, true);
            return true;
        case kLegacyBitrate:
            if (applying()) s.legacyBitrate = selectedValue(&p);
            enable(p, true);
            // The two bit rate entries exclude each other: version 0 shows this one and a version
            // above 0 shows the other. A negative selection would leave both inactive. The values
            // of both are still copied, whichever is shown.
            p.setActive(streamVersion() == 0);
            return true;
        case kBitrate:
            if (applying()) s.bitrate = selectedValue(&p);
            enable(p, true);
            p.setActive(streamVersion() > 0);
            return true;

        // Error recovery.
        case kKeyframeInterval:
            if (applying() && asFloat(&p)) s.resetInterval = asFloat(&p)->value();
            enable(p, true);
            return true;
        case kErrorCorrectionSize:
            if (applying() && asInt(&p)) s.redundancyK = int32_t(asInt(&p)->value());
            enable(p, true);
            return true;
        case kErrorCorrectionOverhead:
            if (applying() && asInt(&p)) s.redundancyM = int32_t(asInt(&p)->value());
            enable(p, true);
            return true;
        case kLimitRateBelow:
            // The margin is the value; the stream's rate is only added where it is shown.
            if (applying() && asInt(&p)) s.rateLimitMargin = int32_t(asInt(&p)->value());
            enable(p, true);
            // The total rate comes from the engine settings as they stand during this walk, so the
            // shown figure follows a rate change only when another walk is made.
            if (PInt* limit = asInt(&p)) limit->setDisplayOffset(int64_t(s.totalBitrate));
            return true;

        // GPS synchronisation.
        case kGpsTimeEncoding:
            if (applying() && asBool(&p)) s.gpsEnabled = asBool(&p)->value() ? 1 : 0;
            enable(p, true);
            gpsSwitch_ = &p;
            return true;
        case kNmeaDevice:
            if (applying()) s.nmeaPort = selectedValue(&p);
            enable(p, isOn(gpsSwitch_));
            nmeaInput_ = &p;
            return true;
        case kNmeaDeviceName:
            if (applying()) copyText(&p, s.nmeaDevice, sizeof s.nmeaDevice);
            // The free-text device name is open for editing only while the device choice itself is
            // enabled, which needs GPS on, and stands at -1. Any other selection keeps the name's
            // text but disables the entry.
            enable(p, nmeaInput_ && nmeaInput_->isEnabled() && selectedValue(nmeaInput_) == -1);
            return true;
        case kUsbReceptionDelay:
            if (applying() && asFloat(&p)) s.pulseDelay = asFloat(&p)->value();
            enable(p, nmeaInput_ && nmeaInput_->isEnabled());
            return true;
        case kGpsStatusHeading:
            enable(p, isOn(gpsSwitch_));
            return true;
        case kGpsLock:
            // The GPS entries below write to the status kept in the tree, not to the engine
            // settings that the encoder applies.
            if (applying() && asBool(&p)) tree_.gpsStatus.lock = asBool(&p)->value() ? 1 : 0;
            enable(p, isOn(gpsSwitch_));
            return true;
        case kNmeaData:
            if (applying() && asBool(&p)) tree_.gpsStatus.nmeaData = asBool(&p)->value() ? 1 : 0;
            enable(p, isOn(gpsSwitch_));
            nmeaFlag_ = &p;
            return true;
        case kGpsNmeaData:
            if (applying()) copyText(&p, tree_.gpsStatus.nmeaTime, sizeof tree_.gpsStatus.nmeaTime);
            // Two switches decide here: the NMEA flag must say yes and be enabled itself, and it
            // is enabled only while GPS encoding is on.
            enable(p, isOn(nmeaFlag_));
            return true;
        case kRemainingOffset:
            if (applying()) copyText(&p, tree_.gpsStatus.remainingOffset, sizeof tree_.gpsStatus.remainingOffset);
            enable(p, isOn(nmeaFlag_));
            return true;
        case kSamplesBetweenNmea:
            if (applying()) copyText(&p, tree_.gpsStatus.samples, sizeof tree_.gpsStatus.samples);
            enable(p, isOn(nmeaFlag_));
            return true;

        // Security.
        case kPasswordProtect:
            if (applying() && asBool(&p)) s.protectionEnabled = asBool(&p)->value() ? 1 : 0;
            // Without a key the switch cannot be operated, but its value has already been copied
            // above regardless of that.
            enable(p, s.keyPresent != 0);
            return true;
        case kActiveHash:
            activeKey(p);
            enable(p, false);
            return true;
        case kNewPassword:
            if (applying()) copyText(&p, s.protectionPassword, sizeof s.protectionPassword, true);
            enable(p, true);
            p.restorable.store(0);
            p.stored.store(0);
            return true;
        case kPasswordToHash:
            // The test reads the settings field, not the text parameter. A newly typed password
            // therefore enables this button only after an applying walk has copied it and an
            // UpdateEnabled walk has followed.
            enable(p, s.protectionPassword[0] != '\0');
            return true;
        case kNewHash:
            if (applying()) copyText(&p, s.newProtectionKey, sizeof s.newProtectionKey, true);
            enable(p, true);
            p.restorable.store(0);
            p.stored.store(0);
            return true;
        case kActivateHash:
            enable(p, s.newProtectionKey[0] != '\0');
            return true;

        // Destinations: the count, then the rows (visitRow).
        case kActiveOutputs:
            enable(p, false);
            // Starts the row logic and so must be visited before the first row. Setting rowActive_
            // to true stands in for a row before the first one, which keeps insertion at row 0
            // possible even with a count of zero.
            rowCount_ = asInt(&p) ? int32_t(asInt(&p)->value()) : 0;
            rowActive_ = true;
            return true;

        // Input.
        case kInputDevice:
            if (applying()) s.soundcardIndex = selectedValue(&p);
            enable(p, true);
            p.restorable.store(0);
            return true;
        case kInputGain:
            if (applying() && asFloat(&p)) s.inputGain = asFloat(&p)->value();
            enable(p, true);
            p.displayWidth.store(60);
            return true;
        case kTiltEnabled:
            if (applying() && asBool(&p)) s.tiltEnabled = asBool(&p)->value() ? 1 : 0;
            enable(p, true);
            return true;
        case kTiltRc:
            if (applying() && asFloat(&p)) s.tiltRc = asFloat(&p)->value();
            // The switch is looked up by id, so this rule does not depend on the two entries'
            // order for finding it, but the enabled flag it reads is still the one from its latest
            // visit.
            enable(p, isOn(tree_.getParam(kTiltEnabled)));
            p.restorable.store(0);
            p.displayWidth.store(100);
            return true;
        case kMpxScope:
            enable(p, true);
            p.displayHeight.store(100);
            return true;
        case kTiltScope:
            enable(p, true);
            p.stored.store(0);
            p.displayWidth.store(50);
            p.displayHeight.store(300);
            return true;
        case kDetiltedScope:
            enable(p, true);
            p.displayWidth.store(50);
            p.displayHeight.store(300);
            return true;
        default:
            return false;
    }
}

// A row is active below the count; a switched-on row at or beyond it raises
// the count. Host, port and interface are editable only while the row is on.
bool Walk::visitRow(Param& p) REQUIRES(settingsLock()) {
    // Turns an id into a zero-based row number, or -1 outside the range. With base 100, id 103
    // gives row 3. Each range is tried in turn and the first match ends the visit.
    const auto rowOf = [&p](int base) { return p.id >= base && p.id < base + kRows ? p.id - base : -1; };
    EngineSettings& s = settings_;
    if (const int n = rowOf(kDestinationOn); n >= 0) {
        const PBool* on = asBool(&p);
        // The on entry must come first in its row: host, port, interface, insert and delete reuse
        // rowOn_, rowActive_ and insertActive_ from here until the next row's on entry replaces
        // them.
        rowOn_ = on && on->value();
        if (applying()) s.destinationEnabled[n] = rowOn_ ? 1 : 0;
        enable(p, true);
        // With a count of 2 and row index 4 switched on, the count becomes 5 and is written back
        // to its parameter. Row indexes 2 and 3 were visited before that and are marked active by
        // the next walk, which begins with the raised count.
        if (rowOn_ && n >= rowCount_) {
            rowCount_ = n + 1;
            if (PInt* count = asInt(tree_.getParam(kActiveOutputs))) count->setValue(n + 1);
        }
        // Taken before rowActive_ is overwritten, so it describes the preceding row. With a count
        // of 2, insert is active on row indexes 0, 1 and 2 while delete is active on 0 and 1: the
        // extra insert is the place to append a row.
        insertActive_ = rowActive_;
        rowActive_ = n < rowCount_;
        p.setActive(rowActive_);
        return true;
    }
    if (const int n = rowOf(kDestinationHost); n >= 0) {
        if (applying()) copyText(&p, s.destinationHost[n], sizeof s.destinationHost[n]);
        enable(p, rowOn_);
        p.restorable.store(0);
        p.setActive(rowActive_);
        return true;
    }
    if (const int n = rowOf(kDestinationPort); n >= 0) {
        if (applying() && asInt(&p)) s.destinationPort[n] = int32_t(asInt(&p)->value());
        enable(p, rowOn_);
        p.restorable.store(0);
        p.setActive(rowActive_);
        return true;
    }
    if (const int n = rowOf(kDestinationNic); n >= 0) {
        if (applying()) s.destinationInterface[n] = selectedValue(&p);
        enable(p, rowOn_);
        p.setActive(rowActive_);
        return true;
    }
    if (rowOf(kDestinationInsert) >= 0) {
        enable(p, true);
        p.setActive(insertActive_);
        return true;
    }
    if (rowOf(kDestinationDelete) >= 0) {
        enable(p, true);
        p.setActive(rowActive_);
        return true;
    }
    return false;
}

// The active key reaches the encoder once per change: an applying walk that
// finds the parameter's text differing from the key it last copied hands it on.
void Walk::activeKey(Param& p) REQUIRES(settingsLock()) {
    char* field = settings_.protectionKey;
    constexpr size_t kKeyChars = sizeof settings_.protectionKey - 1;
    if (applying()) {
        char before[kKeyChars] = {};
        // Copies at most kKeyChars bytes and leaves the rest zero. The copy may fill the array
        // with no terminator, which is why the comparison below is bounded by the same length.
        std::memcpy(before, field, strnlen(field, kKeyChars));
        // Terminated in advance because copyText leaves the field alone when the parameter is not
        // a text.
        field[kKeyChars] = '\0';
        copyText(&p, field, kKeyChars + 1, true);
        p.setReadOnly();
        p.restorable.store(0);
        // Clearing the key also counts as a change and hands on an empty string. An unchanged text
        // is not passed on again, however many applying walks are made.
        if (std::strncmp(before, field, kKeyChars) != 0) {
            if (to_.setPendingKey) to_.setPendingKey(to_.keyContext, field);
            field[kKeyChars] = '\0';
        }
        // The old key must not linger on the stack, and volatile keeps these last writes from
        // being dropped.
        volatile char* wiped = before;
        for (size_t i = 0; i < kKeyChars; ++i) wiped[i] = 0;
        return;
    }
    p.setReadOnly();
    p.restorable.store(0);
}

// Gathers raw pointers into the model and its encoder host without taking ownership, so the result
// is valid only while both live. The host travels as an untyped context, and the callback casts it
// back to the same type.
RefreshTargets targetsOf(ModelCommon& model) {
    RefreshTargets targets;
    targets.webEnabled = &model.webEnabled;
    targets.webPort = &model.webPort;
    targets.allowedAddresses = model.allowedAddresses;
    targets.settings = model.engineSettings.get();
    targets.keyContext = model.encoderHost.get();
    targets.setPendingKey = [](void* host, const char* key) REQUIRES(settingsLock()) {
        static_cast<EncoderHost*>(host)->setPendingProtectionKey(key);
    };
    return targets;
}

// What an apply may change that takes receivers off air, kept to compare with.
struct OnAir {
    // The copies in the constructor take their sizes from these arrays, so the settings' arrays
    // must be at least as large. The hosts are copied as one block, which also requires the same
    // 65 bytes per row on both sides.
    uint8_t enabled[kDestinationRows];
    char host[kDestinationRows][65];
    int port[kDestinationRows];
    uint8_t protection;
    char key[33];
    int format;
    int bitrate;
    int legacyBitrate;

    explicit OnAir(const EngineSettings& s)
        : protection(s.protectionEnabled), format(s.streamFormat), bitrate(s.bitrate), legacyBitrate(s.legacyBitrate) {
        std::memcpy(enabled, s.destinationEnabled, sizeof enabled);
        std::memcpy(host, s.destinationHost, sizeof host);
        std::memcpy(port, s.destinationPort, sizeof port);
        std::memcpy(key, s.protectionKey, sizeof key);
    }
    // The snapshot holds a copy of the key, so it is wiped on every way out of the scope,
    // including an exception. Copying is deleted so that no second key copy can arise.
    ~OnAir() {
        volatile char* wiped = key;
        for (size_t i = 0; i < sizeof key; ++i) wiped[i] = 0;
    }
    OnAir(const OnAir&) = delete;
    OnAir& operator=(const OnAir&) = delete;
};

// A stream version as the pages name it ("Version 4"), not the number it is stored as.
std::string versionName(int32_t format) {
    for (const EnumOption& option : streamVersionOptions()) {
        if (option.value == format) return option.label;
    }
    // A format that is not among the options still gets a readable log entry, as its plain number.
    return std::to_string(format);
}

// One line for each change that takes receivers off air; the key itself never.
// A row whose host or port changed too was moved or edited, not switched off.
void logOffAirChanges(const OnAir& before, const EngineSettings& after, TessarelLogger::Logger& log) {
    using TessarelLogger::LevelInfo;
    for (int n = 0; n < kDestinationRows; ++n) {
        // A row that had no host gets no line, since it had no receiver to lose. Switching row
        // index 0 off with host and port unchanged logs "Destination 1"; changing its port in the
        // same apply logs nothing here.
        if (before.enabled[n] && !after.destinationEnabled[n] && before.host[n][0] != '\0' &&
            std::strncmp(before.host[n], after.destinationHost[n], sizeof before.host[n]) == 0 &&
            before.port[n] == after.destinationPort[n]) {
            log.log(LevelInfo, "Destination {} ({}) switched off", n + 1,
                    Networking::destinationName(after.destinationHost[n], std::to_string(after.destinationPort[n])));
        }
        // A row that stays on with another host or port moved: its old receiver stops.
        const bool moved = std::strncmp(before.host[n], after.destinationHost[n], sizeof before.host[n]) != 0 ||
                           before.port[n] != after.destinationPort[n];
        if (before.enabled[n] && after.destinationEnabled[n] && before.host[n][0] != '\0' && moved) {
            const std::string from = Networking::destinationName(before.host[n], std::to_string(before.port[n]));
            if (after.destinationHost[n][0] == '\0') {
                log.log(LevelInfo, "Destination {} ({}) stopped: its host was cleared", n + 1, from);
            } else {
                log.log(LevelInfo, "Destination {} moved from {} to {}", n + 1, from,
                        Networking::destinationName(after.destinationHost[n], std::to_string(after.destinationPort[n])));
            }
        }
    }
    if (before.protection != after.protectionEnabled) {
        log.log(LevelInfo, after.protectionEnabled ? "Stream protection switched on" : "Stream protection switched off");
    }
    // The three texts follow from which side is empty: empty before means set, empty after means
    // cleared, and otherwise the key was replaced.
    if (std::strncmp(before.key, after.protectionKey, sizeof before.key) != 0)
        log.log(LevelInfo, before.key[0] == '\0'           ? "Stream key set"
                           : after.protectionKey[0] == '\0' ? "Stream key cleared"
                                                            : "Stream key replaced");
    if (before.format != after.streamFormat) {
        log.log(LevelInfo, "Stream version changed from {} to {}", versionName(before.format),
                versionName(after.streamFormat));
    }
    // The bit rate is reported only if the new version uses it. Going from version 0 to a later
    // one while both rates change logs the version and this rate; the V1 rate stays unmentioned.
    if (before.bitrate != after.bitrate && after.streamFormat != 0) {
        log.log(LevelInfo, "Bit rate changed from {} to {} kbit/s", before.bitrate, after.bitrate);
    }
    if (before.legacyBitrate != after.legacyBitrate && after.streamFormat == 0) {
        log.log(LevelInfo, "Bit rate (V1) changed from {} to {} kbit/s", before.legacyBitrate, after.legacyBitrate);
    }
}

}  // namespace

// Takes no applyMutex itself, so callers in this file lock it first. Returns the number of entries
// walked, whether or not a rule applied to them.
size_t refreshParameters(ParamTree& tree, const RefreshTargets& targets, RefreshMode mode) REQUIRES(settingsLock()) {
    return Walk(tree, targets, mode).run();
}

void refreshParameters(ParamTree& tree, ModelCommon& model, RefreshMode mode) REQUIRES(settingsLock()) {
    // The settings lock is already held when this mutex is taken. Code that needs both must keep
    // that order, or two threads could each wait for the other.
    RecursiveMutexLock lock(model.encoderHost->applyMutex);
    refreshParameters(tree, targetsOf(model), mode);
}

void refreshAndApplyStreamSettings(ParamTree& tree, ModelCommon& model) REQUIRES(settingsLock()) {
    RecursiveMutexLock lock(model.encoderHost->applyMutex);
    const RefreshTargets targets = targetsOf(model);
    // The snapshot must precede the applying walk, which overwrites these very settings; taken
    // later, it would match them and no change would be logged.
    const OnAir before(*model.engineSettings);
    refreshParameters(tree, targets, RefreshMode::ApplyValues);
    // The first apply takes the settings file over the defaults: nothing goes off air.
    if (model.settingsLoaded.load() != 0) logOffAirChanges(before, *model.engineSettings, model.config->logger());
    // Comes after the applying walk, which has by then filled the settings and handed on any
    // changed key.
    model.encoderHost->applyStreamSettings();
    // Enable rules that read the applied settings (a typed key enables "Activate
    // hash") would otherwise show the state before this apply until the next walk.
    refreshParameters(tree, targets, RefreshMode::UpdateEnabled);
}

void refreshParametersThrice(ParamTree& tree, ModelCommon& model) REQUIRES(settingsLock()) {
    RecursiveMutexLock lock(model.encoderHost->applyMutex);
    const RefreshTargets targets = targetsOf(model);
    // Repeated walks let a late rule reach entries visited before it. If a row beyond the count is
    // on, the first walk raises the count and the second marks the rows in between active. No
    // values are copied into the engine settings here.
    for (int walk = 0; walk < 3; ++walk) refreshParameters(tree, targets, RefreshMode::UpdateEnabled);
}
