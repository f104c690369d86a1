// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/StreamProtector.h"

#include <sodium.h>

#include <cstring>

#include "core/InstanceConfig.h"
#include "core/LogLimited.h"
#include "platform/Clock.h"
#include "transport/Packet.h"
#include "transport/Sodium.h"

namespace {

// Turns an outgoing datagram into its protected form and keeps the key that this needs. Key text
// arrives as the configuration's current text or as a pending one, and both are decoded into a
// scratch or pending buffer before they may replace the working key. protectPacket picks up key
// changes, drops what it cannot protect, inserts the check byte and passes whole blocks to the
// virtual encryptBlocks. Each key change ends in onKeyChanged, through which the derived class
// re-keys its cipher. The functions at the end derive a key from a password and feed it back as
// pending text.
constexpr const char* kDecodeFailure = "Failed to decode stream protection key, incorrect length";
constexpr const char* kNoKey = "Stream protection is on but no valid key is loaded - datagrams are dropped";

// Hex text to exactly 16 bytes, without a report; out is written only on success.
bool decodeKeySilently(std::string_view text, uint8_t* out) noexcept {
    uint8_t scratch[StreamProtector::kKeyBytes];
    size_t decoded = 0;
    // With no end pointer given, sodium_hex2bin fails on trailing characters that are not hex, and
    // on more than 16 bytes. Short text passes it, so the count is checked too: 30 digits decode
    // to 15 bytes and are refused.
    const bool ok = sodium_hex2bin(scratch, sizeof scratch, text.data(), text.size(), nullptr, &decoded, nullptr) == 0 &&
                    decoded == sizeof scratch;
    if (ok) std::memcpy(out, scratch, sizeof scratch);
    sodium_memzero(scratch, sizeof scratch);
    return ok;
}

}  // namespace

StreamProtector::StreamProtector(TessarelInstanceConfig* config)
    : config_(config), crcParameters_{0x07, 0x00, 0x00, false, false} {
    // One table entry per byte value, most significant bit first. Entry 1 shifts seven times to
    // 0x80, and the eighth shift drops the top bit and applies the polynomial, giving 0x07.
    for (int i = 0; i < 256; ++i) {
        uint8_t c = uint8_t(i);
        for (int bit = 0; bit < 8; ++bit) c = uint8_t((c & 0x80) ? (c << 1) ^ crcParameters_.polynomial : c << 1);
        crcTable_[i] = c;
    }
    TRP::requireSodium(config_);
    // Random bytes fill both keys, so that a failed load leaves an unpredictable key and not
    // indeterminate memory. This must follow requireSodium.
    randombytes_buf(currentKey_, sizeof currentKey_);
    randombytes_buf(pendingKey_, sizeof pendingKey_);
    loadProtectionKey();
}

StreamProtector::~StreamProtector() {
    sodium_memzero(currentKey_, sizeof currentKey_);
    sodium_memzero(pendingKey_, sizeof pendingKey_);
}

bool StreamProtector::encryptBlocks(uint8_t*, size_t) {
    return false;
}

void StreamProtector::reportDecodeFailure() {
    // Lets protectPacket report drops even if the current text is empty.
    badKeySeen_ = true;
    config_->statusRing().post(StatusCritical, kDecodeFailure);
    config_->logger().log(TessarelLogger::LevelCritical, kDecodeFailure);
}

bool StreamProtector::decodeProtectionKey(std::string_view text, uint8_t* out, size_t outLength) {
    // A wrong outLength is reported in the same way as bad text.
    if (outLength == kKeyBytes && decodeKeySilently(text, out)) return true;
    reportDecodeFailure();
    return false;
}

bool StreamProtector::setKeyText(std::string_view text) {
    if (text.empty()) return false;
    uint8_t scratch[kKeyBytes];
    const bool ok = decodeProtectionKey(text, scratch, sizeof scratch);
    sodium_memzero(scratch, sizeof scratch);
    return ok;
}

// Decodes the current text when it is not empty; the version is remembered so
// that an unchanged bad text is not decoded (and reported) again and again.
void StreamProtector::retryCurrentKey() {
    KeyText text;
    triedVersion_ = config_->streamSettings.copyCurrentKey(text);
    currentTextEmpty_ = text.empty();
    if (text.empty()) return;
    uint8_t scratch[kKeyBytes];
    // Decoding into scratch keeps the old key bytes when the text is bad.
    if (decodeProtectionKey(text.view(), scratch, sizeof scratch)) {
        sodium_memzero(currentKey_, sizeof currentKey_);
        std::memcpy(currentKey_, scratch, sizeof scratch);
        keyLoaded_ = true;
    }
    sodium_memzero(scratch, sizeof scratch);
}

bool StreamProtector::loadProtectionKey() {
    // Cleared first, so the result speaks for the present text alone and not for an earlier key.
    keyLoaded_ = false;
    retryCurrentKey();
    onKeyChanged();
    return keyLoaded_;
}

// A pending text becomes the current one only when it decodes; a bad one is
// reported and discarded, and the working key stays.
void StreamProtector::takePendingKey() {
    KeyText text;
    bool valid = false;
    uint64_t version = 0;
    const bool present = config_->streamSettings.takePendingKey(
        text,
        [this, &valid](const KeyText& pending) {
            // Decoded silently here; a failure is reported only after takePendingKey of the
            // settings has returned.
            valid = decodeKeySilently(pending.view(), pendingKey_);
            return valid;
        },
        &version);
    if (!present) return;
    if (!valid) {
        reportDecodeFailure();
        return;
    }
    sodium_memzero(currentKey_, sizeof currentKey_);
    std::memcpy(currentKey_, pendingKey_, sizeof currentKey_);
    sodium_memzero(pendingKey_, sizeof pendingKey_);
    keyLoaded_ = true;
    triedVersion_ = version;
    onKeyChanged();
}

uint32_t StreamProtector::protectPacket(uint8_t* data, uint32_t n) {
    StreamSettings& settings = config_->streamSettings;
    if (!settings.protectionEnabled) return n;
    if (n == 0) return 0;
    if (n > TRP::kMaxDatagramBytes) {
        logLimited(config_->logger(), oversize_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError,
                   "Datagram of {} bytes is too large to protect", n);
        return 0;
    }

    // Both checks are lock-free; the text lock is taken only while a pending
    // text waits or a new current text has not been tried yet.
    if (settings.hasPendingKey()) takePendingKey();
    // A new current text is looked at only while no key is loaded. A working key is replaced
    // through a pending text or loadProtectionKey.
    if (!keyLoaded_ && settings.currentKeyVersion() != triedVersion_) {
        retryCurrentKey();
        if (keyLoaded_) onKeyChanged();
    }
    if (!keyLoaded_) {
        // With no key text at all the settings side has told the operator;
        // here only a key that does not work is reported.
        if (!dropping_ && (!currentTextEmpty_ || badKeySeen_)) {
            dropping_ = true;
            config_->statusRing().post(StatusCritical, kNoKey);
            config_->logger().log(TessarelLogger::LevelCritical, kNoKey);
        }
        // Counts the present run of drops for the log line, while the atomic total below is never
        // reset and can be read from other threads.
        ++droppedSinceReport_;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        droppedAt_.store(platform::MonotonicClock::system().nowNs(), std::memory_order_relaxed);
        return 0;
    }
    // Set only if the drops were reported, so a run dropped under an empty text ends without this
    // line.
    if (dropping_) {
        dropping_ = false;
        config_->logger().log(TessarelLogger::LevelInfo, "Stream protection key loaded, {} datagrams were dropped",
                              droppedSinceReport_);
    }
    droppedSinceReport_ = 0;
    badKeySeen_ = false;

    uint8_t crc = crcParameters_.initial;
    // Starts at 1 because the format byte is not covered, and runs before the shift, while the
    // input bytes are still in place.
    for (uint32_t i = 1; i < n; ++i) crc = crcTable_[crc ^ data[i]];
    crc = uint8_t(crc ^ crcParameters_.finalXor);
    // The ranges overlap by all but one byte, so memcpy would not do.
    std::memmove(data + 2, data + 1, n - 1);
    data[1] = crc;

    // For n = 40 this is 32: bytes 1 to 32 are encrypted and bytes 33 to 40 stay clear. Below 16
    // it is 0 and the cipher is not called.
    const size_t encrypted = size_t(n / 16) * 16;
    // On refusal the buffer has already been shifted, so it no longer holds the input datagram.
    if (encrypted > 0 && !encryptBlocks(data + 1, encrypted)) return 0;
    return n + 1;
}

std::optional<int64_t> StreamProtector::keylessDropAgeNs() const noexcept {
    const int64_t at = droppedAt_.load(std::memory_order_relaxed);
    if (at == kNeverDropped) return std::nullopt;
    return std::max<int64_t>(0, platform::MonotonicClock::system().nowNs() - at);
}

StreamEncryptor::StreamEncryptor(TessarelInstanceConfig* config) : StreamProtector(config) {
    // While the base constructor runs, its call to onKeyChanged reaches the base version, so the
    // cipher must get its first key here.
    cipher_.SetKey(currentKey(), kKeyBytes);
}

StreamEncryptor::~StreamEncryptor() = default;

void StreamEncryptor::onKeyChanged() {
    cipher_.SetKey(currentKey(), kKeyBytes);
}

bool StreamEncryptor::encryptBlocks(uint8_t* data, size_t length) {
    // Works in place. ECB carries no state from one datagram to the next, so a lost one does not
    // affect the others. The length must be a multiple of 16.
    cipher_.ProcessData(data, data, length);
    return true;
}

bool deriveAuthenticationKey(std::string_view password, TessarelInstanceConfig* config,
                             StreamSettings::KeyText& derived) {
    // Fixed, so that the same password gives the same key on every machine.
    static constexpr uint8_t kSalt[crypto_pwhash_SALTBYTES] = {0x5e, 0x19, 0xc0, 0xa4, 0xd2, 0x87, 0x3b, 0xf6,
                                                               0x01, 0x9e, 0x5c, 0x7a, 0x2d, 0x48, 0xb3, 0xe1};
    // Both cost values enter the derivation, as the salt does: changing either gives a different
    // key for the same password.
    constexpr unsigned long long kOperations = 4;
    constexpr size_t kMemory = 33554432;  // 32 MiB

    TRP::requireSodium(config);
    derived.wipe();
    uint8_t key[StreamProtector::kKeyBytes];
    // An empty view may hold a null pointer, so a valid one is passed with length 0.
    if (crypto_pwhash(key, sizeof key, password.empty() ? "" : password.data(), password.size(), kSalt, kOperations,
                      kMemory, crypto_pwhash_ALG_ARGON2I13) != 0) {
        sodium_memzero(key, sizeof key);
        config->statusRing().post(StatusError, "Failed to derive key from password");
        config->logger().log(TessarelLogger::LevelError, "Failed to derive key from password");
        return false;
    }
    char hex[StreamSettings::KeyText::kCapacity];
    // Needs room for 32 digits and the terminating zero, 33 bytes in all.
    sodium_bin2hex(hex, sizeof hex, key, sizeof key);
    sodium_memzero(key, sizeof key);

    postActiveKeyMessage(config, hex);
    derived.assign(hex);
    // A protector takes this up on its next protectPacket call with protection on.
    config->streamSettings.setPendingKey(hex);
    sodium_memzero(hex, sizeof hex);
    return true;
}

void postActiveKeyMessage(TessarelInstanceConfig* config, const char* hex) {
    config->statusRing().postKeyed(StatusOk, kActiveKeyMessage,
                                   "New authentication key: {}\nSet this key on your server and all your clients so "
                                   "that they can authenticate the stream.",
                                   hex);
}

StreamSettings::KeyText makeAuthenticationKey(TessarelInstanceConfig* config, const char* password) {
    StreamSettings::KeyText derived;
    // A null password is treated as an empty one and still goes through the derivation.
    if (!deriveAuthenticationKey(password != nullptr ? std::string_view(password) : std::string_view(), config,
                                 derived)) {
        derived.wipe();
    }
    return derived;
}
