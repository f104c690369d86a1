// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/ErrorList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Field {
    int index;
    int count;
    std::string text;  // the bytes as sent, padding NUL included
};

// Reads the serialised table back, failing the test on any malformed field.
std::vector<Field> parse(const uint8_t* data, int length) {
    std::vector<Field> fields;
    int at = 0;
    auto u16 = [&](int offset) { return (int(data[offset]) << 8) | int(data[offset + 1]); };
    while (at < length) {
        EXPECT_LE(at + 4, length);
        Field field{u16(at), u16(at + 2), {}};
        at += 4;
        if (field.count > 0) {
            const int textLength = u16(at);
            EXPECT_EQ(textLength % 2, 0) << "slot " << field.index;
            at += 2;
            EXPECT_LE(at + textLength, length);
            field.text.assign(reinterpret_cast<const char*>(data + at), size_t(textLength));
            at += textLength;
        }
        fields.push_back(field);
    }
    return fields;
}

std::string slotText(const ErrorListTable& table, int index) {
    const auto slot = table.slot(index);
    return std::string(slot.text, strnlen(slot.text, ErrorListTable::kTextSize));
}

class ErrorListTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.setChangeCallback([this] { ++changes; });
    }
    void fill(int slots, char base = 'a') {
        for (int i = 0; i < slots; ++i) table.addMessage(name(i, base).c_str(), 0);
    }
    // Distinct texts without digits, which would make them repeats of one message.
    static std::string name(int i, char base = 'a') {
        return std::string("message ") + base + char('a' + i / 26) + char('a' + i % 26);
    }

    ErrorListTable table;
    int changes = 0;
};

TEST_F(ErrorListTest, NewTableIsEmpty) {
    EXPECT_EQ(table.listedCount(), 0);
    for (int i : {0, 63}) {
        EXPECT_EQ(table.slot(i).count, 0);
        EXPECT_EQ(table.slot(i).key, 0);
        EXPECT_EQ(table.slot(i).text[0], '\0');
    }
}

TEST_F(ErrorListTest, AddingPlacesCountsAndReplaces) {
    struct Step {
        const char* text;
        int key;
        int slot;  // where the message is expected
        int count;
        const char* slotText;
    };
    const Step steps[] = {
        {"first", 0, 0, 1, "first"},
        {"second", 0, 1, 1, "second"},
        {"first", 0, 0, 2, "first"},             // equal text raises the count
        {"level 1", 6, 2, 1, "level 1"},         // keyed: a new slot
        {"level 2", 6, 2, 2, "level 2"},         // same key: replaced in place
        {"second", 6, 2, 3, "second"},           // the key wins over an equal text elsewhere
        {"level 1", 7, 3, 1, "level 1"},         // another key with a fresh text
        {"first", 9, 0, 3, "first"},             // unknown key, equal text: counted there
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.text) + " key " + std::to_string(step.key));
        const int before = changes;
        table.addMessage(step.text, step.key);
        EXPECT_EQ(changes, before + 1);
        EXPECT_EQ(table.slot(step.slot).count, step.count);
        EXPECT_EQ(slotText(table, step.slot), step.slotText);
    }
    EXPECT_EQ(table.listedCount(), 4);
    EXPECT_EQ(table.slot(0).key, 0) << "counting an equal text keeps the slot's key";
}

TEST_F(ErrorListTest, EmptyTextIsIgnored) {
    table.addMessage("", 3);
    table.addMessage(nullptr, 0);
    EXPECT_EQ(table.listedCount(), 0);
    EXPECT_EQ(changes, 0);
}

TEST_F(ErrorListTest, TextsAreCutAt256BytesAndCompareOverThem) {
    const std::string longA = std::string(256, 'x') + "A";
    const std::string longB = std::string(256, 'x') + "B";
    table.addMessage(longA.c_str(), 0);
    table.addMessage(longB.c_str(), 0);  // equal over the first 256 bytes
    EXPECT_EQ(table.listedCount(), 1);
    EXPECT_EQ(table.slot(0).count, 2);
    EXPECT_EQ(slotText(table, 0), std::string(256, 'x'));

    // A keyed replacement by a shorter text leaves no tail of the longer one.
    table.addMessage(std::string(200, 'k').c_str(), 4);
    table.addMessage("short", 4);
    EXPECT_EQ(table.slot(1).count, 2);
    const auto slot = table.slot(1);
    EXPECT_STREQ(slot.text, "short");
    for (size_t i = 5; i < sizeof slot.text; ++i) ASSERT_EQ(slot.text[i], '\0') << "byte " << i;
}

TEST_F(ErrorListTest, WhenFullTheEntryAddedToLongestAgoGivesWay) {
    fill(64);
    EXPECT_EQ(table.listedCount(), 64);
    EXPECT_EQ(changes, 64);
    // Slot 0 was renewed: slot 1 is now the one left alone longest.
    table.addMessage(name(0).c_str(), 0);
    table.addMessage("one too many", 0);
    EXPECT_EQ(changes, 66);
    EXPECT_EQ(slotText(table, 1), "one too many");
    EXPECT_EQ(table.slot(1).count, 1) << "the new message counts from 1";
    EXPECT_EQ(table.slot(0).count, 2);
    table.addMessage("and another", 12);
    EXPECT_EQ(slotText(table, 2), "and another");
    EXPECT_EQ(table.slot(2).key, 12);
    EXPECT_EQ(table.listedCount(), 64);

    // Listed texts still count while full.
    table.addMessage(name(10).c_str(), 0);
    EXPECT_EQ(table.slot(10).count, 2);
}

TEST_F(ErrorListTest, SeventyDistinctMessagesKeepTheNewestSixtyFour) {
    fill(70);
    EXPECT_EQ(table.listedCount(), 64);
    std::vector<std::string> listed;
    for (int i = 0; i < 64; ++i) listed.push_back(slotText(table, i));
    for (int i = 0; i < 70; ++i) {
        const bool kept = std::find(listed.begin(), listed.end(), name(i)) != listed.end();
        EXPECT_EQ(kept, i >= 6) << name(i);
    }
}

// Severity: 0 ok, 1 warning, 2 error, 3 critical.
TEST_F(ErrorListTest, EachSlotKeepsTheSeverityOfItsLatestMessage) {
    const struct {
        const char* text;
        int32_t key;
        int32_t severity;
        int slot;
    } steps[] = {
        {"Input level too low! Measured 1.00%", 6, 1, 0},
        {"Socket lost", 0, 2, 1},
        {"Input level is now OK. Measured 99.00%", 6, 0, 0},  // the keyed repeat is ok now
        {"Clock jumped", 0, 3, 2},
        {"Socket lost", 0, 2, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        table.addMessage(step.text, step.key, step.severity);
        EXPECT_EQ(slotText(table, step.slot), step.text);
        EXPECT_EQ(table.slot(step.slot).severity, step.severity);
    }
    EXPECT_EQ(table.slot(0).severity, 0);
    EXPECT_EQ(table.slot(1).severity, 2);
    EXPECT_EQ(table.slot(2).severity, 3);
}

TEST_F(ErrorListTest, WhenFullMilderEntriesGiveWayBeforeAlarms) {
    // Slots 0-3 alarms (error, critical), the rest ok and warning, all older than the burst.
    for (int i = 0; i < 64; ++i) table.addMessage(name(i).c_str(), 0, i < 4 ? 2 + i % 2 : i % 2);
    // A burst of 100 distinct warnings: every ok and warning entry goes, oldest first; no alarm.
    for (int i = 0; i < 100; ++i) {
        table.addMessage(name(i, 'n').c_str(), 0, 1);
        if (i == 0) {
            EXPECT_EQ(slotText(table, 4), name(0, 'n')) << "the oldest mild entry goes first";
        }
    }
    EXPECT_EQ(table.listedCount(), 64);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slotText(table, i), name(i)) << "alarm " << i << " was pushed out";
    // 64 critical ones: the 60 mild entries go first, then the four oldest alarms.
    for (int i = 0; i < 64; ++i) table.addMessage(name(i, 'x').c_str(), 0, 3);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slotText(table, i), name(60 + i, 'x'));
    EXPECT_EQ(table.listedCount(), 64);
}

TEST_F(ErrorListTest, WhenFullClientsEntriesGiveWayBeforeAnyOfTheProgramsOwn) {
    // Slots 0-3 the program's own (ok, warning, error, critical), slots 4-63 clients'
    // entries of every severity, all older than the burst.
    for (int i = 0; i < 64; ++i) table.addMessage(name(i).c_str(), 0, i % 4, i >= 4);
    // 70 clients' critical entries: only clients' entries go, oldest first.
    for (int i = 0; i < 70; ++i) {
        table.addMessage(name(i, 'c').c_str(), 0, 3, true);
        if (i == 0) {
            EXPECT_EQ(slotText(table, 4), name(0, 'c')) << "the oldest client's entry goes first";
        }
    }
    EXPECT_EQ(table.listedCount(), 64);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slotText(table, i), name(i)) << "the program's message " << i << " went";
    // A program's warning makes room among the clients' entries too, the oldest first.
    table.addMessage(name(0, 'p').c_str(), 0, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slotText(table, i), name(i));
    EXPECT_EQ(slotText(table, 4 + 10), name(0, 'p')) << "burst entries 0-9 went round once, 10 is the oldest";
}

TEST(ErrorListSameMessage, TimeAndNumbersAside) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"2026/12/19 06:00:01 No input for 1 s", "2026/12/19 06:00:59 No input for 59 s", true},
        {"2026/1/2 3:04:05 text", "2026/12/19 06:00:59 text", false},  // not the time's shape: its digits count as numbers, the rest differs
        {"Failed to open soundcard after 3 attempts", "Failed to open soundcard after 12 attempts", true},
        {"Measured 0.00%", "Measured 12.5%", true},
        {"2026/12/19 06:00:01 No input", "2026/12/19 06:00:01 No output", false},
        {"No input for 5 s", "No input for s", false},  // a number against none
        {"abc", "abcd", false},
        {"2026/12/19 06:00:01 ", "2026/12/19 07:00:01 ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorListTable::sameMessage(c.a, c.b), c.same) << c.a << " | " << c.b;
        EXPECT_EQ(ErrorListTable::sameMessage(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

TEST_F(ErrorListTest, ALongInputLossIsOneEntryWithItsCount) {
    // One line a second for ten minutes, each with its time and its count of seconds.
    for (int second = 1; second <= 600; ++second) {
        char line[96];
        std::snprintf(line, sizeof line, "2026/12/19 06:%02d:%02d Input lost for %d seconds", second / 60, second % 60,
                      second);
        table.addMessage(line, 0);
    }
    table.addMessage("Input level is now OK. Measured 95.00%", 0);
    EXPECT_EQ(table.listedCount(), 2);
    EXPECT_EQ(table.slot(0).count, 600);
    EXPECT_EQ(slotText(table, 0), "2026/12/19 06:10:00 Input lost for 600 seconds") << "the entry shows the latest";
    EXPECT_EQ(slotText(table, 1), "Input level is now OK. Measured 95.00%");
}

TEST_F(ErrorListTest, ClearedSlotKeepsItsTextAndComesBack) {
    fill(3);
    table.addMessage(name(1).c_str(), 0);
    table.clear(1);
    EXPECT_EQ(table.slot(1).count, 0);
    EXPECT_EQ(slotText(table, 1), name(1));
    EXPECT_EQ(table.listedCount(), 2);

    // Slot 0 is free too and comes first; the equal text still wins.
    table.clear(0);
    table.addMessage(name(1).c_str(), 0);
    EXPECT_EQ(table.slot(1).count, 1) << "a freed slot comes back from 1";
    EXPECT_EQ(table.slot(0).count, 0);
    EXPECT_EQ(slotText(table, 0), name(0));
    EXPECT_EQ(table.listedCount(), 2);

    // A new text takes the first free slot, overwriting a cleared one.
    table.addMessage("new text", 0);
    EXPECT_EQ(slotText(table, 0), "new text");
    EXPECT_EQ(table.slot(0).count, 1);
}

TEST_F(ErrorListTest, ClearedKeyIsNoLongerMatchedByKey) {
    table.addMessage("filler", 0);
    table.addMessage("level low", 6);
    table.clear(1);
    table.clear(0);
    table.addMessage("level high", 6);
    // Slot 1 is free, so the key does not pick it; the first free slot does.
    EXPECT_EQ(slotText(table, 0), "level high");
    EXPECT_EQ(table.slot(0).key, 6);
    EXPECT_EQ(slotText(table, 1), "level low");
    EXPECT_EQ(table.slot(1).count, 0);
}

TEST_F(ErrorListTest, ClearCallsBackOnlyOnChange) {
    struct Step {
        int slot;
        int expectedChanges;  // callbacks caused by this call
        int listedAfter;
    };
    fill(8);
    changes = 0;
    const Step steps[] = {
        {5, 1, 7},   // one listed slot
        {5, 0, 7},   // already free
        {64, 0, 7},  // out of range
        {-2, 0, 7},  // out of range
        {63, 0, 7},  // never used
        {-1, 1, 0},  // every listed slot, one callback
        {-1, 0, 0},  // nothing left to clear
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("clear(" + std::to_string(step.slot) + ")");
        const int before = changes;
        table.clear(step.slot);
        EXPECT_EQ(changes - before, step.expectedChanges);
        EXPECT_EQ(table.listedCount(), step.listedAfter);
    }
    EXPECT_EQ(slotText(table, 7), name(7)) << "clearing keeps the text";
}

TEST_F(ErrorListTest, CallbackRunsOutsideTheLock) {
    // A callback that reads the table would deadlock if it ran under the lock.
    int seen = -1;
    table.setChangeCallback([&] { seen = table.listedCount(); });
    table.addMessage("x", 0);
    EXPECT_EQ(seen, 1);
    table.clear(-1);
    EXPECT_EQ(seen, 0);
}

TEST_F(ErrorListTest, SerializedSizes) {
    int length = -1;
    ASSERT_NE(table.serialize(0, &length), nullptr);
    EXPECT_EQ(length, 256) << "64 slots of index and count";

    for (int i = 0; i < 64; ++i) {
        std::string text(256, char('A' + i % 26));
        text[0] = char('a' + i / 26);  // letters: texts that differ in numbers only are one message
        table.addMessage(text.c_str(), 0);
    }
    ASSERT_EQ(table.listedCount(), 64);
    const uint8_t* data = table.serialize(30, &length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 16768);
    const auto fields = parse(data, length);
    ASSERT_EQ(fields.size(), 64u);
    EXPECT_EQ(fields[63].text, slotText(table, 63));
}

TEST_F(ErrorListTest, SerializedFieldsAreBigEndianAndEven) {
    table.addMessage("abc", 0);     // odd: takes its NUL
    table.addMessage("wxyz", 0);    // even: no padding
    table.addMessage("cleared", 0);
    table.clear(2);
    for (int i = 0; i < 299; ++i) table.addMessage("wxyz", 0);

    int length = 0;
    const uint8_t* data = table.serialize(7, &length);
    ASSERT_NE(data, nullptr);
    const std::vector<uint8_t> head(data, data + 20);
    const std::vector<uint8_t> expected = {
        0, 0, 0, 1, 0, 4, 'a', 'b', 'c', 0,   // slot 0, count 1, L=4
        0, 1, 1, 44, 0, 4, 'w', 'x', 'y', 'z', // slot 1, count 300, L=4
    };
    EXPECT_EQ(head, expected);
    const std::vector<uint8_t> cleared(data + 20, data + 24);
    EXPECT_EQ(cleared, (std::vector<uint8_t>{0, 2, 0, 0})) << "a free slot sends no text";
    EXPECT_EQ(length, 20 + 64 * 4 - 8);

    const auto fields = parse(data, length);
    ASSERT_EQ(fields.size(), 64u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(fields[i].index, i);
}

TEST_F(ErrorListTest, SerializedCountIsHeldAt65535) {
    // 65536 would read as a free slot, and the text behind it as the next slot.
    for (int count : {65535, 65536, 70000}) {
        SCOPED_TRACE(count);
        ErrorListTable fresh;
        for (int i = 0; i < count; ++i) fresh.addMessage("often", 0);
        fresh.addMessage("later", 0);
        EXPECT_EQ(fresh.slot(0).count, count);
        int length = 0;
        const uint8_t* data = fresh.serialize(0, &length);
        ASSERT_NE(data, nullptr);
        const auto fields = parse(data, length);
        ASSERT_EQ(fields.size(), 64u);
        EXPECT_EQ(fields[0].count, 65535);
        EXPECT_EQ(fields[0].text, std::string("often", 5) + '\0');
        EXPECT_EQ(fields[1].index, 1);
        EXPECT_EQ(fields[1].count, 1);
    }
}

TEST_F(ErrorListTest, SerializeRejectsUnknownClients) {
    for (int client : {-1, 31, 1000}) {
        SCOPED_TRACE(client);
        int length = 123;
        EXPECT_EQ(table.serialize(client, &length), nullptr);
        EXPECT_EQ(length, 0);
    }
}

TEST_F(ErrorListTest, EachClientHasItsOwnBuffer) {
    table.addMessage("before", 0);
    int firstLength = 0;
    const uint8_t* first = table.serialize(0, &firstLength);
    const std::vector<uint8_t> snapshot(first, first + firstLength);

    table.addMessage("after", 0);
    int secondLength = 0;
    const uint8_t* second = table.serialize(1, &secondLength);
    EXPECT_NE(first, second);
    EXPECT_GT(secondLength, firstLength);
    EXPECT_EQ(std::vector<uint8_t>(first, first + firstLength), snapshot)
        << "serialising for one client must not touch another's buffer";
    EXPECT_EQ(table.serialize(0, &firstLength), first) << "a client's buffer is reused";
}

}  // namespace
