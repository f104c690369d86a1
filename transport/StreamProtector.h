// SPDX-License-Identifier: GPL-3.0-or-later
// Stream protection: a CRC-8 check byte after the format byte, then AES-128 in
// ECB mode over whole 16-byte blocks, under a 16-byte key that the operator
// sets as 32 hex digits or derives from a password.
//
// Protected datagram of n input bytes -> n + 1 bytes:
//   byte 0        input byte 0 (the format byte), in clear
//   byte 1        CRC-8/SMBUS (poly 0x07, init 0, no reflection) of input bytes 1..n-1
//   bytes 2..n    input bytes 1..n-1
//   floor(n / 16) blocks from byte 1 are encrypted, each by itself; the last
//   n mod 16 bytes stay in clear.
//
// Protection fails closed: while the protection flag is set, a datagram is
// either protected under a valid key or not sent at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <crypto++/aes.h>
#include <crypto++/modes.h>

#include "core/LogThrottle.h"
#include "core/StreamSettings.h"

class TessarelInstanceConfig;

class StreamProtector {
public:
    static constexpr size_t kKeyBytes = 16;
    using KeyText = StreamSettings::KeyText;

    struct CrcParameters {
        uint8_t polynomial;
        uint8_t initial;
        uint8_t finalXor;
        bool reflectInput;
        bool reflectOutput;
    };

    // Loads the current key text of the configuration. Ends the process (exit
    // code 1) when libsodium cannot be initialised.
    explicit StreamProtector(TessarelInstanceConfig* config);
    // Wipes both keys.
    virtual ~StreamProtector();
    StreamProtector(const StreamProtector&) = delete;
    StreamProtector& operator=(const StreamProtector&) = delete;

    // Send thread only. data holds n bytes (1 <= n <= 4095) in a buffer of at
    // least n + 1 bytes. Returns:
    //   n      protection is off: the datagram is left as it is;
    //   n + 1  the datagram was protected in place;
    //   0      protection is on but the datagram cannot be protected (no valid
    //          key, or a length outside 1..4095): send nothing.
    // While the protection flag is set it never returns n.
    uint32_t protectPacket(uint8_t* data, uint32_t n);

    // Decodes the configuration's current key text into the current key and
    // re-keys. Returns whether a current key is loaded.
    bool loadProtectionKey();
    // 32 hex digits (either case) to 16 bytes. A failure is reported (critical
    // status message and log line) and leaves out untouched.
    bool decodeProtectionKey(std::string_view text, uint8_t* out, size_t outLength);
    // Whether text is a valid key text; changes no key. Empty: false, silently.
    bool setKeyText(std::string_view text);

    virtual void onKeyChanged() {}

    bool keyLoaded() const noexcept { return keyLoaded_; }
    // Datagrams not sent because protection was on without a valid key.
    uint64_t droppedDatagrams() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // Since the last of them, in ns of the system's monotonic clock; empty while
    // none was dropped. Safe from any thread.
    std::optional<int64_t> keylessDropAgeNs() const noexcept;

protected:
    // Encrypts whole 16-byte blocks in place. The plain protector has no
    // cipher and refuses, so it never lets a datagram out unencrypted.
    virtual bool encryptBlocks(uint8_t* data, size_t length);

    const uint8_t* currentKey() const noexcept { return currentKey_; }

private:
    void takePendingKey();
    void retryCurrentKey();
    void reportDecodeFailure();

    TessarelInstanceConfig* config_;
    bool keyLoaded_ = false;
    uint8_t currentKey_[kKeyBytes];
    uint8_t pendingKey_[kKeyBytes];
    CrcParameters crcParameters_;
    uint8_t crcTable_[256];

    uint64_t triedVersion_ = 0;  // version of the current text last decoded
    bool dropping_ = false;      // protection on without a working key; reported once
    bool currentTextEmpty_ = true;  // as of the last try of the current text
    bool badKeySeen_ = false;       // a key text failed to decode since the last working key
    uint64_t droppedSinceReport_ = 0;
    std::atomic<uint64_t> dropped_{0};
    static constexpr int64_t kNeverDropped = INT64_MIN;
    std::atomic<int64_t> droppedAt_{kNeverDropped};
    LogThrottle oversize_;  // the line can repeat per datagram
};

// The protector of the send thread: adds the AES-128 encryption.
class StreamEncryptor : public StreamProtector {
public:
    explicit StreamEncryptor(TessarelInstanceConfig* config);
    ~StreamEncryptor() override;

    // Re-keys the cipher with the current key.
    void onKeyChanged() override;

protected:
    bool encryptBlocks(uint8_t* data, size_t length) override;

private:
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher_;  // wipes its key schedule when destroyed
};

// Derives a key from the password with Argon2i, posts it for the operator (the
// status path only: never the log), makes it the pending key text and returns
// it as 32 lower-case hex digits; empty on failure. Runs on the caller's
// thread (it needs 32 MiB and some time) and never blocks the send thread.
StreamSettings::KeyText makeAuthenticationKey(TessarelInstanceConfig* config, const char* password);

// The message that names the key the stream is protected with, for the operator to
// copy to the receivers: one entry of the message list, replaced by every new key.
// It never goes to the log or to standard output.
inline constexpr int kActiveKeyMessage = 7;
void postActiveKeyMessage(TessarelInstanceConfig* config, const char* hex);
// The derivation behind it; derived receives the text on success.
bool deriveAuthenticationKey(std::string_view password, TessarelInstanceConfig* config,
                             StreamSettings::KeyText& derived);
