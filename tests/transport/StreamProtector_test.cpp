// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/StreamProtector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/support/AllocationCounter.h"
#include "tests/transport/support/TestReceiver.h"
#include "tests/transport/support/TransportTestSupport.h"

namespace {

using transporttest::Bytes;
using transporttest::countText;
using transporttest::hexBytes;
using testsupport::LogCapture;

constexpr const char* kDecodeFailure = "Failed to decode stream protection key, incorrect length";
constexpr const char* kNoKey = "Stream protection is on but no valid key is loaded - datagrams are dropped";

constexpr const char* kKeyA = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kKeyB = "2B7E151628AED2A6ABF7158809CF4F3C";  // upper case works too
const testreceiver::Key kBytesA = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const testreceiver::Key kBytesB = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Protects a copy of input in a slot-sized buffer; returns the result length
// and the bytes up to it.
struct Protected {
    uint32_t length;
    Bytes bytes;
};

Protected protect(StreamProtector& protector, const Bytes& input) {
    Bytes slot(TRP::kSlotBytes, 0xCC);
    std::copy(input.begin(), input.end(), slot.begin());
    const uint32_t length = protector.protectPacket(slot.data(), uint32_t(input.size()));
    slot.resize(length);
    return {length, slot};
}

Bytes counting(size_t n, uint8_t first = 0x03) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
    b[0] = first;
    return b;
}

struct ProtectedConfig {
    TessarelInstanceConfig config;
    explicit ProtectedConfig(const char* currentText = kKeyA, bool enabled = true) {
        if (currentText != nullptr) config.streamSettings.setCurrentKey(currentText);
        config.streamSettings.protectionEnabled = enabled;
    }
};

TEST(Protection, CheckByteIsCrc8Smbus) {
    EXPECT_EQ(testreceiver::crc8(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xF4);
    ProtectedConfig p;
    StreamEncryptor protector(&p.config);
    Bytes input{0x03};
    for (char c : std::string("123456789")) input.push_back(uint8_t(c));
    const auto out = protect(protector, input);
    EXPECT_EQ(out.length, 11u);
    EXPECT_EQ(out.bytes, hexBytes("03 F4 31 32 33 34 35 36 37 38 39")) << "nothing encrypted below 16 bytes";
}

TEST(Protection, CipherIsAes128Ecb) {
    // FIPS-197 Appendix C.1.
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher;
    cipher.SetKey(kBytesA.data(), kBytesA.size());
    Bytes block = hexBytes("00112233445566778899aabbccddeeff");
    cipher.ProcessData(block.data(), block.data(), block.size());
    EXPECT_EQ(block, hexBytes("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(Protection, WholeDatagramUnderAKnownKey) {
    ProtectedConfig p;
    StreamEncryptor protector(&p.config);
    Bytes input{0x03};
    for (int i = 1; i <= 0x13; ++i) input.push_back(uint8_t(i));
    const auto out = protect(protector, input);
    EXPECT_EQ(out.bytes, hexBytes("03 bd 11 46 96 38 26 95 2e a3 ae 1e 6e d2 50 2e a2 10 11 12 13"));
    EXPECT_EQ(testreceiver::unprotect(kBytesA, out.bytes.data(), out.bytes.size()), input);
}

TEST(Protection, LayoutByLength) {
    struct Case {
        size_t n;
        size_t encryptedBlocks;
    };
    ProtectedConfig p;
    StreamEncryptor protector(&p.config);
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher;
    cipher.SetKey(kBytesA.data(), kBytesA.size());
    for (const Case c : {Case{1, 0}, Case{15, 0}, Case{16, 1}, Case{100, 6}, Case{4095, 255}}) {
        const Bytes input = counting(c.n, 0x02);
        const auto out = protect(protector, input);
        ASSERT_EQ(out.length, c.n + 1) << c.n;
        // The reference: format byte, check byte, the rest shifted up, then
        // whole blocks from byte 1 encrypted, each by itself.
        Bytes expected{input[0], testreceiver::crc8(input.data() + 1, c.n - 1)};
        expected.insert(expected.end(), input.begin() + 1, input.end());
        for (size_t b = 0; b < c.encryptedBlocks; ++b) cipher.ProcessData(expected.data() + 1 + 16 * b, expected.data() + 1 + 16 * b, 16);
        EXPECT_EQ(out.bytes, expected) << c.n;
        EXPECT_EQ(testreceiver::unprotect(kBytesA, out.bytes.data(), out.bytes.size()), input) << c.n;
    }
    EXPECT_EQ(protect(protector, {0x03}).bytes, hexBytes("03 00"));
}

TEST(Protection, EqualBlocksGiveEqualOutput) {
    ProtectedConfig p;
    StreamEncryptor protector(&p.config);
    Bytes input(49, 0);
    for (size_t i = 16; i < 32; ++i) input[i] = input[i + 16] = uint8_t(i * 7);
    const auto out = protect(protector, input);
    ASSERT_EQ(out.length, 50u);
    EXPECT_EQ(Bytes(out.bytes.begin() + 17, out.bytes.begin() + 33), Bytes(out.bytes.begin() + 33, out.bytes.begin() + 49));
}

TEST(Protection, OffLeavesDatagramAndPendingTextAlone) {
    ProtectedConfig p(kKeyA, false);
    p.config.streamSettings.setPendingKey(kKeyB);
    StreamEncryptor protector(&p.config);
    const Bytes input = counting(40);
    const auto out = protect(protector, input);
    EXPECT_EQ(out.length, 40u);
    EXPECT_EQ(out.bytes, input);
    EXPECT_EQ(p.config.streamSettings.pendingKey(), kKeyB);
    EXPECT_EQ(p.config.streamSettings.currentKey(), kKeyA);
}

TEST(Protection, ReceiverRejectsAFlippedBit) {
    ProtectedConfig p;
    StreamEncryptor protector(&p.config);
    for (size_t n : {15u, 100u}) {
        const auto out = protect(protector, counting(n));
        int accepted = 0, flips = 0;
        for (size_t byte = 1; byte < out.bytes.size(); ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                Bytes damaged = out.bytes;
                damaged[byte] ^= uint8_t(1 << bit);
                const bool ok = testreceiver::unprotect(kBytesA, damaged.data(), damaged.size()).has_value();
                // A flip in a clear byte always breaks the CRC; one in an
                // encrypted block garbles 16 bytes, which the CRC misses 1 time in 256.
                if (byte > 16 * (n / 16)) {
                    EXPECT_FALSE(ok) << "n " << n << " byte " << byte << " bit " << bit;
                }
                accepted += ok;
                ++flips;
            }
        }
        EXPECT_LE(accepted * 50, flips) << n;
    }
}

TEST(Protection, SetKeyTextAcceptsExactly32HexDigits) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", true},
        {"000102030405060708090A0B0C0D0E0F", true},
        {"000102030405060708090a0b0c0d0e0", false},    // 31 digits
        {"000102030405060708090a0b0c0d0e0f0", false},  // 33 digits
        {"000102030405060708090a0b0c0d0e", false},     // 30 digits
        {"000102030405060708090a0b0c0d0e0g", false},
        {"00010203 405060708090a0b0c0d0e0f", false},
        {"0x0102030405060708090a0b0c0d0e0f", false},
        {std::string("00010203040506\0" "708090a0b0c0d0e0f", 32), false},
        {"", false},
    };
    TessarelInstanceConfig config;
    LogCapture capture(config);
    StreamProtector protector(&config);
    size_t reports = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(protector.setKeyText(c.text), c.valid) << c.text;
        if (!c.valid && !c.text.empty()) ++reports;
    }
    EXPECT_FALSE(protector.keyLoaded()) << "setKeyText changes no key";
    EXPECT_EQ(countText(capture.flush(), kDecodeFailure), reports) << "every failed decode but the empty text reports";
}

// The pending key takes over exactly between two datagrams.
TEST(Keys, PendingKeySwitchesBetweenTwoDatagrams) {
    ProtectedConfig p(kKeyA);
    StreamEncryptor protector(&p.config);
    const Bytes input = counting(64);
    const auto before = protect(protector, input);
    p.config.streamSettings.setPendingKey(kKeyB);
    const auto after = protect(protector, input);
    const auto later = protect(protector, input);

    EXPECT_EQ(testreceiver::unprotect(kBytesA, before.bytes.data(), before.bytes.size()), input);
    EXPECT_FALSE(testreceiver::unprotect(kBytesA, after.bytes.data(), after.bytes.size()));
    EXPECT_EQ(testreceiver::unprotect(kBytesB, after.bytes.data(), after.bytes.size()), input);
    EXPECT_EQ(later.bytes, after.bytes);
    EXPECT_EQ(p.config.streamSettings.currentKey(), kKeyB);
    EXPECT_EQ(p.config.streamSettings.pendingKey(), "");
    EXPECT_FALSE(p.config.streamSettings.hasPendingKey());
}

// Protection on without a valid key sends nothing at all, says so once, and
// recovers as soon as a good key arrives.
TEST(Keys, ProtectionFailsClosed) {
    struct Case {
        const char* name;
        const char* current;   // nullptr: none
        const char* pending;   // set after construction
        bool keyWorks;         // datagrams leave protected under key A
        size_t decodeReports;  // over the whole case
        bool dropsTold;        // the drops and their end are reported here (without any key text the
                               // settings side tells the operator)
    };
    const Case cases[] = {
        {"bad current text", "00112233", nullptr, false, 1, true},
        {"bad pending text over a working key", kKeyA, "not-a-key", true, 1, false},
        {"no key text at all", nullptr, nullptr, false, 0, false},
        {"bad pending text without a key", nullptr, "0011", false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProtectedConfig p(c.current);
        LogCapture capture(p.config);
        StreamEncryptor protector(&p.config);
        if (c.pending) p.config.streamSettings.setPendingKey(c.pending);
        const Bytes input = counting(50);
        EXPECT_FALSE(protector.keylessDropAgeNs().has_value()) << "nothing dropped yet";
        for (int i = 0; i < 94; ++i) {
            const auto out = protect(protector, input);
            ASSERT_TRUE(out.length == 0 || out.length == input.size() + 1) << out.length;
            if (c.keyWorks) {
                ASSERT_EQ(testreceiver::unprotect(kBytesA, out.bytes.data(), out.bytes.size()), input);
            } else {
                ASSERT_EQ(out.length, 0u);
            }
        }
        EXPECT_EQ(protector.droppedDatagrams(), c.keyWorks ? 0u : 94u);
        // The age of the last drop, on the system's clock: present only after a drop, never negative.
        const std::optional<int64_t> age = protector.keylessDropAgeNs();
        EXPECT_EQ(age.has_value(), !c.keyWorks);
        EXPECT_GE(age.value_or(0), 0);
        if (c.keyWorks) {
            EXPECT_EQ(p.config.streamSettings.currentKey(), c.current) << "the working text stays";
        }
        EXPECT_FALSE(p.config.streamSettings.hasPendingKey()) << "a bad pending text is discarded";

        // A valid key ends the drops.
        p.config.streamSettings.setPendingKey(kKeyB);
        const auto out = protect(protector, input);
        EXPECT_EQ(testreceiver::unprotect(kBytesB, out.bytes.data(), out.bytes.size()), input);

        const auto status = capture.statusMessages();
        const auto lines = capture.flush();
        EXPECT_EQ(countText(lines, kDecodeFailure), c.decodeReports);
        EXPECT_EQ(countText(lines, kNoKey), c.dropsTold ? 1u : 0u);
        EXPECT_EQ(countText(lines, "Stream protection key loaded, 94 datagrams were dropped"), c.dropsTold ? 1u : 0u);
        size_t criticalPosts = 0;
        for (const auto& [type, text] : status) criticalPosts += type == StatusCritical && (text == kDecodeFailure || text == kNoKey);
        EXPECT_EQ(criticalPosts, c.decodeReports + (c.dropsTold ? 1 : 0));
    }
}

// A bad current text is tried once; a new current text is tried at once.
TEST(Keys, NewCurrentTextIsTriedWhenItChanges) {
    ProtectedConfig p("bad");
    LogCapture capture(p.config);
    StreamEncryptor protector(&p.config);
    const Bytes input = counting(20);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(protect(protector, input).length, 0u);
    p.config.streamSettings.setCurrentKey("still bad");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(protect(protector, input).length, 0u);
    p.config.streamSettings.setCurrentKey(kKeyA);
    const auto out = protect(protector, input);
    EXPECT_EQ(testreceiver::unprotect(kBytesA, out.bytes.data(), out.bytes.size()), input);
    const auto lines = capture.flush();
    EXPECT_EQ(countText(lines, kDecodeFailure), 2u);
    EXPECT_EQ(countText(lines, kNoKey), 1u);
    EXPECT_EQ(countText(lines, "Stream protection key loaded, 10 datagrams were dropped"), 1u);
}

TEST(Keys, PlainProtectorNeverSendsUnencryptedBlocks) {
    ProtectedConfig p(kKeyA);
    StreamProtector protector(&p.config);  // no cipher
    EXPECT_EQ(protect(protector, counting(15)).length, 16u) << "below one block nothing is encrypted anyway";
    EXPECT_EQ(protect(protector, counting(16)).length, 0u);
}

TEST(Keys, ProtectsWithoutAllocating) {
    ProtectedConfig p(kKeyA);
    StreamEncryptor protector(&p.config);
    Bytes slot(TRP::kSlotBytes);
    protector.protectPacket(slot.data(), 1200);
    testsupport::AllocationScope scope;
    for (int i = 0; i < 100; ++i) {
        if (i == 50) p.config.streamSettings.setPendingKey(kKeyB);
        ASSERT_EQ(protector.protectPacket(slot.data(), 1200), 1201u);
    }
    // setPendingKey itself runs on another thread in the program; here it is
    // part of the scope and must not allocate either.
    EXPECT_EQ(scope.count(), 0u);
}

// Argon2i, operations 4, memory 32 MiB, 16 bytes, fixed salt. The same
// password always gives the same key.
TEST(AuthenticationKey, DerivedFromPasswordWithArgon2i) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    const auto first = makeAuthenticationKey(&config, "password");
    EXPECT_STREQ(first.c_str(), "6dde1ef878caeb6158e9b242ea97c88a");
    EXPECT_EQ(config.streamSettings.pendingKey(), first.c_str());

    // The send thread takes the pending text over; the result stays.
    config.streamSettings.protectionEnabled = true;
    StreamEncryptor protector(&config);
    Bytes slot(64, 1);
    EXPECT_EQ(protector.protectPacket(slot.data(), 40), 41u);
    EXPECT_EQ(config.streamSettings.currentKey(), first.c_str());
    EXPECT_STREQ(first.c_str(), "6dde1ef878caeb6158e9b242ea97c88a");

    const auto second = makeAuthenticationKey(&config, "password");
    EXPECT_STREQ(second.c_str(), first.c_str());

    // The status message shows exactly the text that became the pending key;
    // the second derivation's message takes the place of the first.
    size_t shown = 0;
    for (const auto& [type, text] : capture.statusMessages()) {
        if (text.rfind("New authentication key: ", 0) != 0) continue;
        EXPECT_EQ(type, StatusOk);
        const std::string firstLine = text.substr(0, text.find('\n'));
        EXPECT_EQ(firstLine, std::string("New authentication key: ") + first.c_str());
        ++shown;
    }
    EXPECT_EQ(shown, 1u);
    for (const auto& line : capture.flush()) EXPECT_EQ(line.text.find("6dde1ef8"), std::string::npos) << line.text;
}

// No key, key text or password reaches the log or standard output, whatever
// happens to the keys.
TEST(Secrets, NeverLoggedOrPrinted) {
    const std::string password = "Tr0ub4dor&3 stable horse";
    const std::string badText = "c0ffee00c0ffee00c0ffee00c0ffee";  // 30 digits
    TessarelInstanceConfig config;
    LogCapture capture(config);
    config.streamSettings.protectionEnabled = true;
    StreamEncryptor protector(&config);
    Bytes slot(TRP::kSlotBytes, 5);
    std::vector<uint32_t> results;

    // gtest reports on standard output too: check only after the capture.
    ::testing::internal::CaptureStdout();
    results.push_back(protector.protectPacket(slot.data(), 100));  // no key yet: dropped
    const auto derived = makeAuthenticationKey(&config, password.c_str());
    results.push_back(protector.protectPacket(slot.data(), 100));  // the derived key
    config.streamSettings.setPendingKey(badText);
    results.push_back(protector.protectPacket(slot.data(), 100));  // refused, derived key stays
    config.streamSettings.setPendingKey(kKeyB);
    results.push_back(protector.protectPacket(slot.data(), 100));
    const bool accepted = protector.setKeyText(badText);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(results, (std::vector<uint32_t>{0, 101, 101, 101}));
    EXPECT_FALSE(accepted);
    ASSERT_EQ(derived.size(), 32u);
    const auto lines = capture.flush();
    // Protection on without any key text is told where the settings are applied.
    EXPECT_EQ(lines.size(), 2u) << "two failed decodes";

    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return s;
    };
    // Also the start of the derived key, in case a line cut it short.
    const std::vector<std::string> secrets = {derived.c_str(), std::string(derived.view().substr(0, 12)), kKeyA,
                                              kKeyB, badText, password};
    for (const auto& line : lines) {
        for (const auto& secret : secrets) EXPECT_EQ(lower(line.text).find(lower(secret)), std::string::npos) << line.text;
    }
    for (const auto& secret : secrets) EXPECT_EQ(lower(printed).find(lower(secret)), std::string::npos);
}

}  // namespace
