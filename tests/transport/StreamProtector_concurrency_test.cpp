// SPDX-License-Identifier: GPL-3.0-or-later
// Key texts written by other threads while the send thread protects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/transport/support/TestReceiver.h"
#include "transport/StreamProtector.h"

namespace {

// Two writer threads keep replacing the pending key text, some of it invalid, while the main
// thread plays the send thread and protects 5000 copies of one datagram. Each result is tried
// against all three known keys and counts as undecodable if none restores the input. Once the
// writers are joined, one last hand-over has a single possible outcome and is checked exactly.
const char* const kTexts[] = {"000102030405060708090a0b0c0d0e0f", "2b7e151628aed2a6abf7158809cf4f3c",
                              "ffeeddccbbaa99887766554433221100"};
// Same order as kTexts: kKeys[k] holds the bytes of kTexts[k], so an index found by decoding also
// names the text.
const testreceiver::Key kKeys[] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
    {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00},
};

// Every datagram leaves protected under one of the keys ever handed over
// (bad texts in between never take over), and the last pending text wins.
TEST(KeyHandOver, WritersRaceTheSendThread) {
    TessarelInstanceConfig config;
    config.streamSettings.setCurrentKey(kTexts[0]);
    config.streamSettings.protectionEnabled = true;
    StreamEncryptor protector(&config);

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                // The writers are offset by w, so at equal i they hand over different texts: at i
                // = 4, writer 0 sets kTexts[1] and writer 1 sets kTexts[2]. At i = 3, 10, 17 both
                // set the bad text.
                config.streamSettings.setPendingKey(i % 7 == 3 ? "bad key text" : kTexts[(i + w) % 3]);
                (void)config.streamSettings.currentKey();
            }
        });
    }

    std::vector<uint8_t> input(100);
    for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 3);
    int undecodable = 0;
    bool used[3] = {};
    for (int i = 0; i < 5000; ++i) {
        std::vector<uint8_t> slot(4096);
        std::copy(input.begin(), input.end(), slot.begin());
        // The check byte makes 101 bytes out of 100; a drop would return 0.
        ASSERT_EQ(protector.protectPacket(slot.data(), 100), 101u);
        bool opened = false;
        for (int k = 0; k < 3; ++k) {
            auto plain = testreceiver::unprotect(kKeys[k], slot.data(), 101);
            if (plain && *plain == input) opened = used[k] = true;
        }
        undecodable += !opened;
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(undecodable, 0);
    // Guards against an empty pass in which no new key arrived during the loop.
    EXPECT_GE(used[0] + used[1] + used[2], 2) << "keys changed while the send thread ran";

    // Must follow the joins, or a writer could replace this text before the next datagram takes
    // it.
    config.streamSettings.setPendingKey(kTexts[2]);
    std::vector<uint8_t> slot(4096);
    std::copy(input.begin(), input.end(), slot.begin());
    ASSERT_EQ(protector.protectPacket(slot.data(), 100), 101u);
    EXPECT_EQ(testreceiver::unprotect(kKeys[2], slot.data(), 101), input);
    EXPECT_EQ(config.streamSettings.currentKey(), kTexts[2]);
}

}  // namespace
