// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/EncoderHost.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "core/InstanceConfig.h"
#include "params/Param.h"
#include "params/ParamTree.h"
#include "params/ParamIds.h"
#include "params/SettingsPaths.h"
#include "soundcard/SoundcardStream.h"
#include "transport/ErasureCode.h"
#include "transport/StreamProtector.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamples.h"

using namespace TessarelLogger;

namespace {

// Turns the engine settings into sender commands, stream fields and controller calls, and keeps
// the send rate limit in step with the rate blocks are coded at. Both key hand-overs store a
// pending key and then run the apply pass, so key presence and protection are worked out together.
// Row moves shift the running copies and the settings alike, so the next pass finds no difference
// to send. The mutex serialises all of this except the limit's terms, which are atomics because
// the coded rate arrives through a callback that does not take it.
constexpr size_t kHostChars = 64;
// Both sizes leave out the ending zero: the buffers they bound hold 65 and 257 bytes, so a text of
// full length still ends in a zero after the copy and memset.
constexpr size_t kDeviceChars = 256;
// Used for the status ring and the log alike; the placeholders take k, m and kMaxBlocks in that
// order.
constexpr const char* kOversizedRedundancy =
    "Redundancy of {} data and {} redundant blocks exceeds the {} blocks a group can have; sending without redundancy";
constexpr const char* kNoProtectionKey = "Stream protection is on but no key is set; nothing is sent";

// A NaN on either side always counts as a change.
bool differs(float a, float b) noexcept { return std::isnan(a) || std::isnan(b) || a != b; }

bool set(uint8_t value) noexcept { return value != 0; }

// Limits a 64-bit result to the int range, where a bare cast would wrap: 3000000000 becomes
// 2147483647.
int32_t clampToInt(int64_t value) noexcept {
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Wide arithmetic, so that no setting can overflow; divisions truncate.
int64_t totalKbits(int bitrate, int k, int m) noexcept {
    int64_t bits = int64_t(bitrate) * 1000;
    // Reached with a division by k only when the pair is accepted. 320 kbit/s with k 64 and m 4
    // gives 320000 * 68 / 64 = 340000 bits.
    if (TRP::Erasure::groupSendsRedundancy(k, m)) bits = bits * (int64_t(k) + m) / k;
    // Adding 999 rounds up to a whole kbit: 426666 bits count as 427, so the total is not
    // understated.
    return (bits + 999) / 1000;
}

int rateLimitFor(int bitrate, int k, int m, int margin, bool enabled) noexcept {
    // One kbit is 125 bytes, so the result is in bytes per second: a total of 340 plus a margin of
    // 100 gives 440 * 125 = 55000. A disabled limit is 0.
    return enabled ? clampToInt((totalKbits(bitrate, k, m) + margin) * 125) : 0;
}

}  // namespace

// ---- LoggingHolder

void LoggingHolder::setUp(const std::string& folder) { config_->setUpLogging(folder); }

// The host's destructor calls this early and the holder's own destructor calls it again; the flag
// makes the second call do nothing.
void LoggingHolder::shutdown() noexcept {
    if (shutDown_) return;
    shutDown_ = true;
    config_->logger().shutdown();
}

// ---- EncoderHost

EncoderHost::EncoderHost(EngineSettings* engineSettings, SettingsPaths* paths, TessarelInstanceConfig* config,
                         ControllerOptions controllerOptions)
    : config(config), engineSettings(engineSettings), logging(config) {
    resetRunningCopies();
    logging.setUp(paths != nullptr ? paths->logFolder : std::string());
    // The callback can run once the controller has started. The terms it reads already have their
    // initial values by then, and with the limit still disabled it publishes a rate limit of 0.
    controllerOptions.codedRateChanged = [this](int32_t bitRate) { followCodedRate(bitRate); };
    controller.reset(new TessarelStandaloneEncoderController(config, std::move(controllerOptions)));
    controller->start();
    gainedHistory.reset(new OldSamples(true));
    rawHistory.reset(new OldSamples(false));
    config->setSampleHook(TessarelInstanceConfig::RawInputTap, std::make_shared<InterfaceSampleHook>(rawHistory));
    config->setSampleHook(TessarelInstanceConfig::PostGainTap, std::make_shared<InterfaceSampleHook>(gainedHistory));
}

EncoderHost::~EncoderHost() {
    if (controller) {
        controller->stop();
        controller->join();
    }
    // From here on nothing is logged, the controller's own teardown included.
    logging.shutdown();
    controller.reset();
    gainedHistory.reset();
    rawHistory.reset();
}

// Runs at construction and again when sending stops. By then the apply pass has queued the removal
// of the applied rows, so forgetting their ids leaves no destination behind in the sender.
void EncoderHost::resetRunningCopies() noexcept {
    appliedEnabled = 0;
    appliedFormat = -1;
    appliedGain = -1.0f;
    for (int n = 0; n < kDestinationRows; ++n) {
        appliedDestinationOn[n] = 0;
        std::memset(appliedDestinationHost[n], 0, sizeof appliedDestinationHost[n]);
        appliedDestinationInterface[n] = -1;
        appliedDestinationPort[n] = -1;
        destinationId[n] = -1;
    }
    appliedBitrate = -1;
    appliedResetInterval = -1.0f;
    appliedProtection = 0;
    appliedK = 0;
    appliedM = 0;
    appliedRateLimit = 0;
    appliedTilt = 0;
    appliedTiltRc = 5.0f;
    appliedGps = 0;
    appliedNmeaPort = -1;
    std::memset(appliedNmeaDevice, 0, sizeof appliedNmeaDevice);
    appliedPulseDelay = 0.0f;
    appliedSoundcard = -2;
    appliedSampleRate = -1;
}

// A changed row is replaced, not edited: the old destination's removal is queued first, then an
// add that yields a new id. With sending off, the only change is a row that is still applied, and
// it ends at the removal.
void EncoderHost::applyDestinationRow(int n, bool sending) {
    const EngineSettings& s = *engineSettings;
    // A row switched on with no host yet waits for one: nothing to resolve, nothing to report.
    const bool wanted = set(s.destinationEnabled[n]) && s.destinationHost[n][0] != '\0';
    const bool applied = set(appliedDestinationOn[n]);
    bool changed;
    if (sending) {
        // The address is compared only while the row is both applied and wanted. Editing the port
        // of a row that is switched off therefore queues nothing; the new port is picked up when
        // the row is switched on.
        changed = applied != wanted ||
                  (applied && wanted &&
                   (std::strncmp(s.destinationHost[n], appliedDestinationHost[n], kHostChars) != 0 ||
                    s.destinationInterface[n] != appliedDestinationInterface[n] ||
                    s.destinationPort[n] != appliedDestinationPort[n]));
    } else {
        changed = applied;
    }
    if (!changed) return;

    Networking::Sender& sender = controller->sender;
    if (destinationId[n] >= 0) {
        Networking::DestinationCommand remove;
        remove.remove = true;
        remove.destinationId = destinationId[n];
        sender.queueDestinationCommand(std::move(remove));
    }
    // Set before the early return below, so a row that is only removed keeps no old id that a
    // later pass could remove a second time.
    destinationId[n] = -2;

    appliedDestinationOn[n] = uint8_t(sending && wanted);
    if (!appliedDestinationOn[n]) return;

    // Bounded to 64 characters, so the copy fits and the memset clears at least one byte. A host
    // of 9 characters leaves 56 zero bytes, and nothing of a longer earlier host remains.
    const size_t hostLength = strnlen(s.destinationHost[n], kHostChars);
    std::memcpy(appliedDestinationHost[n], s.destinationHost[n], hostLength);
    std::memset(appliedDestinationHost[n] + hostLength, 0, sizeof appliedDestinationHost[n] - hostLength);
    appliedDestinationInterface[n] = s.destinationInterface[n];
    appliedDestinationPort[n] = s.destinationPort[n];

    Networking::DestinationCommand add;
    add.host.assign(appliedDestinationHost[n], hostLength);
    add.port = std::to_string(appliedDestinationPort[n]);
    // The setting is only an option number; the sender wants a name, which is read from this row's
    // parameter, found by adding the row to the first interface id. That read needs the settings
    // lock.
    if (appliedDestinationInterface[n] != -1) {
        if (ParamTree* tree = paramTree.load()) {
            if (Param* choice = tree->getParam(param_id::kDestinationNic + n)) add.interfaceName = choice->getValueText(0).value_or("");
        }
    }
    add.qosRequest = true;
    add.remove = false;
    destinationId[n] = sender.queueDestinationCommand(std::move(add));
}

// Carries the sender's id along with the address, so the destination goes on under its new row
// without any sender command.
void EncoderHost::copyDestinationRow(int from, int to) noexcept {
    appliedDestinationOn[to] = appliedDestinationOn[from];
    std::memcpy(appliedDestinationHost[to], appliedDestinationHost[from], sizeof appliedDestinationHost[to]);
    appliedDestinationInterface[to] = appliedDestinationInterface[from];
    appliedDestinationPort[to] = appliedDestinationPort[from];
    destinationId[to] = destinationId[from];
}

void EncoderHost::clearDestinationRow(int n) noexcept {
    appliedDestinationOn[n] = 0;
    std::memset(appliedDestinationHost[n], 0, sizeof appliedDestinationHost[n]);
    appliedDestinationInterface[n] = -1;
    appliedDestinationPort[n] = -1;
    destinationId[n] = -1;
}

std::optional<int64_t> EncoderHost::rowDatagramAgeMs(int row) {
    if (row < 0 || row >= kDestinationRows || !controller) return std::nullopt;
    int id;
    {
        // Held just long enough to read the id. The sender is asked afterwards without the lock,
        // so the answer belongs to the id read here even if the row changes meanwhile.
        RecursiveMutexLock lock(applyMutex);
        id = destinationId[row];
    }
    // Covers both -1, no destination, and -2, removal queued.
    if (id < 0) return std::nullopt;
    const std::optional<int64_t> ns = controller->sender.datagramAgeNs(id);
    if (!ns) return std::nullopt;
    return *ns / 1000000;
}

std::optional<int64_t> EncoderHost::inputAgeMs() const {
    if (!controller) return std::nullopt;
    // Only a source driven by sound-card callbacks has a last callback time; with another kind of
    // source the cast gives null and the age is empty.
    const auto* input = dynamic_cast<const AudioCallbackProvider*>(controller->currentSource());
    if (!input) return std::nullopt;
    // A callback may store a time later than the clock reading used here; the floor keeps the age
    // from going negative.
    return std::max<int64_t>(0, input->clock.nowNs() - input->lastCallbackTime.load()) / 1000000;
}

std::optional<int64_t> EncoderHost::queueRefusalAgeMs() const {
    if (!controller) return std::nullopt;
    const std::optional<int64_t> ns = controller->sender.queueRefusalAgeNs();
    if (!ns) return std::nullopt;
    return *ns / 1000000;
}

std::optional<int64_t> EncoderHost::keylessDropAgeMs() const {
    if (!controller) return std::nullopt;
    const std::optional<int64_t> ns = controller->sender.keylessDropAgeNs();
    if (!ns) return std::nullopt;
    return *ns / 1000000;
}

void EncoderHost::moveDestinationRows(int row, bool insert) {
    if (row < 0 || row >= kDestinationRows) return;
    RecursiveMutexLock lock(applyMutex);
    const int leaving = insert ? kDestinationRows - 1 : row;
    // Must come before the copies below, which overwrite this id; afterwards the destination could
    // no longer be named for removal.
    if (destinationId[leaving] >= 0) {
        Networking::DestinationCommand remove;
        remove.remove = true;
        remove.destinationId = destinationId[leaving];
        controller->sender.queueDestinationCommand(std::move(remove));
    }
    if (insert) {
        // Runs from the end so that each row is read before it is overwritten: inserting at 97
        // copies 98 to 99, then 97 to 98. Going upward would repeat row 97 in every row after it.
        // Deleting runs the other way for the same reason.
        for (int n = kDestinationRows - 2; n >= row; --n) copyDestinationRow(n, n + 1);
        clearDestinationRow(row);
    } else {
        for (int n = row; n < kDestinationRows - 1; ++n) copyDestinationRow(n + 1, n);
        clearDestinationRow(kDestinationRows - 1);
    }
    // The settings the next apply compares with move too: a row moved by "+" or "-"
    // is the same destination, not one given another address.
    EngineSettings& s = *engineSettings;
    const auto copySettingsRow = [&s](int from, int to) {
        s.destinationEnabled[to] = s.destinationEnabled[from];
        std::memcpy(s.destinationHost[to], s.destinationHost[from], sizeof s.destinationHost[to]);
        s.destinationInterface[to] = s.destinationInterface[from];
        s.destinationPort[to] = s.destinationPort[from];
    };
    const int cleared = insert ? row : kDestinationRows - 1;
    if (insert) {
        for (int n = kDestinationRows - 2; n >= row; --n) copySettingsRow(n, n + 1);
    } else {
        for (int n = row; n < kDestinationRows - 1; ++n) copySettingsRow(n + 1, n);
    }
    // An empty, disabled row is enough: the next apply finds it neither wanted nor applied,
    // whatever interface and port it still holds.
    s.destinationEnabled[cleared] = 0;
    std::memset(s.destinationHost[cleared], 0, sizeof s.destinationHost[cleared]);
}

// The order matters: format before bitrate, bitrate before the decision to send, redundancy before
// the totals and the limit. The enable flag comes last, so an encoder being switched on finds the
// stream fields already written.
void EncoderHost::applyStreamSettings() {
    RecursiveMutexLock lock(applyMutex);
    EngineSettings& s = *engineSettings;
    StreamSettings& stream = config->streamSettings;

    if (s.streamFormat != appliedFormat) {
        appliedFormat = s.streamFormat;
        stream.streamFormat = appliedFormat;
    }
    // Format 0 has its own bitrate setting, so a change of format alone can change the applied
    // rate.
    const int bitrate = appliedFormat == 0 ? s.legacyBitrate : s.bitrate;
    if (bitrate != appliedBitrate) {
        appliedBitrate = bitrate;
        stream.bitRate = appliedBitrate;
    }
    // A bitrate of 0 or less stops sending even while the encoder is enabled, which also removes
    // the destinations below.
    const bool sending = set(s.encoderEnabled) && appliedBitrate > 0;

    for (int n = 0; n < kDestinationRows; ++n) applyDestinationRow(n, sending);

    if (s.soundcardIndex != appliedSoundcard) {
        appliedSoundcard = s.soundcardIndex;
        stream.gpsRestart = true;
        controller->changeSoundcard(appliedSoundcard);
    }
    if (s.sampleRate != appliedSampleRate) {
        appliedSampleRate = s.sampleRate;
        // The histories hold oversampled data, so their ring rate is the input rate times the
        // oversampling; both must follow a new sample rate.
        for (OldSamples* history : {gainedHistory.get(), rawHistory.get()})
            history->ringRate = float(appliedSampleRate) * float(history->oversampling);
        config->inputSampleRate = appliedSampleRate;
        stream.gpsRestart = true;
    }
    if (s.tiltEnabled != appliedTilt) {
        appliedTilt = s.tiltEnabled;
        stream.tiltEnabled = set(appliedTilt);
    }
    if (differs(s.tiltRc, appliedTiltRc)) {
        appliedTiltRc = s.tiltRc;
        stream.tiltRc = appliedTiltRc;
    }
    if (differs(s.inputGain, appliedGain)) {
        appliedGain = s.inputGain;
        stream.inputGain = appliedGain;
    }

    // Both numbers must be nonzero: k 64 with m 0 means no redundancy, and both then go out as 0.
    bool redundancy = s.redundancyK != 0 && s.redundancyM != 0;
    // The erasure code takes at most 256 blocks per group: a larger pair
    // would fail at every group, so it is refused here, once, and the data
    // goes out without redundancy.
    const bool oversized = redundancy && !TRP::Erasure::groupSendsRedundancy(s.redundancyK, s.redundancyM);
    // Forgetting the refused pair once the settings are acceptable lets the same pair warn again
    // if it comes back, while repeated applies of one bad pair warn once.
    if (!oversized) {
        refusedRedundancy_.reset();
    } else if (refusedRedundancy_ != std::pair(s.redundancyK, s.redundancyM)) {
        refusedRedundancy_ = std::pair(s.redundancyK, s.redundancyM);
        config->statusRing().post(StatusWarning, kOversizedRedundancy, s.redundancyK, s.redundancyM,
                                  TRP::Erasure::kMaxBlocks);
        config->logger().log(LevelWarning, kOversizedRedundancy, s.redundancyK, s.redundancyM,
                             TRP::Erasure::kMaxBlocks);
    }
    if (oversized) redundancy = false;
    const int k = redundancy ? s.redundancyK : 0;
    const int m = redundancy ? s.redundancyM : 0;
    if (k != appliedK) {
        appliedK = k;
        stream.redundancyK = appliedK;
    }
    if (m != appliedM) {
        appliedM = m;
        stream.redundancyM = appliedM;
    }

    // Based on the applied rate, not on the rate last coded, so it shows the new setting at once.
    s.totalBitrate = clampToInt(totalKbits(appliedBitrate, appliedK, appliedM));
    const int rateLimit = rateLimitFor(appliedBitrate, appliedK, appliedM, s.rateLimitMargin, s.rateLimitEnabled != 0);
    // Different terms can give the same limit: without redundancy, 320 plus a margin of 100 and
    // 420 plus 0 both give 52500. The terms must still be stored, because the published limit is
    // worked out again from them with the coded rate.
    const bool termsChanged = limitBitrate_.load() != appliedBitrate || limitK_.load() != appliedK ||
                              limitM_.load() != appliedM || limitMargin_.load() != s.rateLimitMargin ||
                              limitEnabled_.load() != (s.rateLimitEnabled != 0);
    if (rateLimit != appliedRateLimit || termsChanged) {
        appliedRateLimit = rateLimit;
        limitBitrate_.store(appliedBitrate);
        limitK_.store(appliedK);
        limitM_.store(appliedM);
        limitMargin_.store(s.rateLimitMargin);
        limitEnabled_.store(s.rateLimitEnabled != 0);
        limitChanges_.fetch_add(1);
        publishRateLimit();
    }

    if (differs(s.resetInterval, appliedResetInterval)) {
        appliedResetInterval = s.resetInterval;
        stream.keyFrameInterval = appliedResetInterval;
    }

    // Through the key-text guard: the send thread empties the pending text.
    bool keyPresent;
    {
        StreamSettings::KeyText key;
        stream.copyCurrentKey(key);
        keyPresent = !key.empty();
        // A key that is handed over but not yet current counts as present, so no missing key is
        // reported in between.
        if (!keyPresent) {
            stream.copyPendingKey(key);
            keyPresent = !key.empty();
        }
    }
    s.keyPresent = uint8_t(keyPresent);
    // Protection asked for is protection given: without a key the sender
    // sends nothing rather than the stream in clear.
    const uint8_t protection = uint8_t(set(s.protectionEnabled));
    if (protection != appliedProtection) {
        appliedProtection = protection;
        stream.protectionEnabled = set(appliedProtection);
    }
    // Called on every pass, not just when the switch changes, because a key can arrive or go while
    // protection stays on.
    reportProtection(set(protection), keyPresent);

    if (s.gpsEnabled != appliedGps) {
        appliedGps = s.gpsEnabled;
        stream.gpsEnabled = set(appliedGps);
        stream.gpsRestart = true;
    }
    if (std::strncmp(s.nmeaDevice, appliedNmeaDevice, kDeviceChars) != 0) {
        const size_t length = strnlen(s.nmeaDevice, kDeviceChars);
        std::memcpy(appliedNmeaDevice, s.nmeaDevice, length);
        std::memset(appliedNmeaDevice + length, 0, sizeof appliedNmeaDevice - length);
        stream.setNmeaDevice(std::string_view(appliedNmeaDevice, length));
        stream.gpsRestart = true;
    }
    if (s.nmeaPort != appliedNmeaPort) {
        appliedNmeaPort = s.nmeaPort;
        stream.nmeaPort = appliedNmeaPort;
        stream.gpsRestart = true;
    }
    // Unlike the other GPS settings, a new delay is passed on without asking for a GPS restart.
    if (differs(s.pulseDelay, appliedPulseDelay)) {
        appliedPulseDelay = s.pulseDelay;
        stream.gpsDelay = appliedPulseDelay;
    }

    if (uint8_t(sending) != appliedEnabled) {
        appliedEnabled = uint8_t(sending);
        // The flag changes before the event is posted, so a thread woken by the event reads the
        // new state.
        controller->enabled.exchange(sending);
        controller->event.post(1);
        if (!sending) resetRunningCopies();
    }
}

void EncoderHost::followCodedRate(int32_t bitRate) noexcept {
    codedBitrate_.store(bitRate);
    limitChanges_.fetch_add(1);
    publishRateLimit();
}

void EncoderHost::publishRateLimit() noexcept {
    uint32_t changes;
    // Reads the change count before the terms and again after writing. If another writer counted a
    // change in between, the values just written may mix old and new terms, so they are computed
    // again.
    do {
        changes = limitChanges_.load();
        const int32_t coded = codedBitrate_.load();
        // With k 64, m 4 and a margin of 100, lowering 320 to 128 keeps the limit at 55000 while
        // blocks are still coded at 320. Once one is coded at 128 it becomes (136 + 100) * 125 =
        // 29500.
        const int32_t bitrate = coded > 0 ? coded : limitBitrate_.load();
        const int limit = rateLimitFor(bitrate, limitK_.load(), limitM_.load(), limitMargin_.load(), limitEnabled_.load());
        // The sender's late check pairs the limit with the rate it was worked out for.
        config->streamSettings.limitBitRate = bitrate;
        // A negative margin can outweigh the rate: 320 with -400 gives -10000, which the unsigned
        // cast alone would turn into 4294957296.
        config->streamSettings.rateLimit = uint32_t(std::max(limit, 0));
    } while (limitChanges_.load() != changes);
}

void EncoderHost::reportProtection(bool on, bool keyPresent) {
    // Empty until the first report, so the first apply logs the state even when protection is off.
    if (!protectionReported_ || *protectionReported_ != on) {
        protectionReported_ = on;
        config->logger().log(LevelInfo, on ? "Stream protection is on" : "Stream protection is off");
    }
    const bool missing = on && !keyPresent;
    if (missing == keyMissing_) return;
    keyMissing_ = missing;
    // When the lack of a key ends because protection was switched off, neither branch logs; the
    // switch itself was reported above.
    if (missing) {
        config->statusRing().post(StatusCritical, kNoProtectionKey);
        config->logger().log(LevelCritical, kNoProtectionKey);
    } else if (on) {
        config->logger().log(LevelInfo, "Stream protection key set; the stream is sent protected");
    }
}

void EncoderHost::setPendingProtectionKey(const char* text) {
    RecursiveMutexLock lock(applyMutex);
    // A null pointer must not reach string_view, which would read through it; it is treated as an
    // empty text.
    const std::string_view key = text != nullptr ? std::string_view(text) : std::string_view();
    // The text is a secret: a refusal is reported without it.
    if (!config->streamSettings.setPendingKey(key))
        config->logger().log(LevelWarning, "Stream protection key not taken: longer than {} characters",
                             StreamSettings::kKeyChars);
    // Runs after a refusal too, and takes the mutex a second time, which works because it is
    // recursive.
    applyStreamSettings();
}

// The mutex spans the check, the hand-over and the apply, so no other key can slip in between. A
// false result, from a bad text or a refused hand-over, returns before the apply.
bool queueProtectionKey(EncoderHost& host, const char* text) {
    RecursiveMutexLock lock(host.applyMutex);
    bool ok;
    {
        // Also reports key texts already in the configuration that do not decode.
        StreamProtector checker(host.config);
        // The trial protector lives only inside this block; the stream has not been touched when
        // the text fails here.
        ok = text != nullptr && checker.setKeyText(text);
    }
    if (!ok) return false;
    if (!host.config->streamSettings.setPendingKey(text)) return false;
    host.applyStreamSettings();
    return true;
}
