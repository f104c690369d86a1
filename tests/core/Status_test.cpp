// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/Status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/ErrorList.h"
#include "platform/Clock.h"
#include "tests/support/AllocationCounter.h"

namespace {

// 2024-03-05 07:08:09 UTC (the test main sets TZ=UTC0).
constexpr int64_t kMarch5 = int64_t(1709622489) * platform::kTicksPerSecond;
const std::string kMarch5Prefix = "2024/03/05 07:08:09 ";

// A number spelt in letters (1 "b", 26 "ba"): texts that differ in numbers only are one message.
std::string letters(int n) {
    std::string out;
    do {
        out.insert(out.begin(), char('a' + n % 26));
        n /= 26;
    } while (n > 0);
    return out;
}

std::string slotText(const ErrorListTable& table, int index) {
    const auto slot = table.slot(index);
    return std::string(slot.text, strnlen(slot.text, ErrorListTable::kTextSize));
}

// The line is the local time, the text and a line break, cut to the line
// buffer; the length returned is that of the whole line before the cut,
// without its line break.
TEST(FormatStatusLine, WritesTimeTextAndLineBreakWithinTheBuffer) {
    const std::string justFits(1022 - 20, 'b');
    const std::string longText(2000, 'a');
    const std::string wide(1500, 'c');
    struct Case {
        const char* what;
        std::function<int(char*)> format;
        std::string line;  // what the buffer holds
        int length;
    };
    const Case cases[] = {
        {"local time prefix, text and line break",
         [](char* b) { return formatStatusLine(b, kMarch5 + 9'999'999, "Input lost"); }, kMarch5Prefix + "Input lost\n",
         20 + 10},
        // 2001-01-02 03:04:05 UTC
        {"single-digit fields are padded",
         [](char* b) { return formatStatusLine(b, int64_t(978404645) * platform::kTicksPerSecond, "x"); },
         "2001/01/02 03:04:05 x\n", 20 + 1},
        {"long text is cut, its length reported in full",
         [&](char* b) { return formatStatusLine(b, kMarch5, longText.c_str()); },
         kMarch5Prefix + std::string(1002, 'a') + "\n", 20 + 2000},
        {"text that just fits is not cut", [&](char* b) { return formatStatusLine(b, kMarch5, justFits.c_str()); },
         kMarch5Prefix + justFits + "\n", 1022},
        {"format arguments count towards the length",
         [&](char* b) { return formatStatusLine(b, kMarch5, "{} {:.1f}", wide, 2.25); },
         kMarch5Prefix + std::string(1002, 'c') + "\n", 20 + 1500 + 4},
        {"an invalid format is written as it stands", [](char* b) { return formatStatusLine(b, kMarch5, "bad {", 1); },
         kMarch5Prefix + "bad {\n", 20 + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[kStatusLineSize + 16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(c.format(buffer), c.length);
        EXPECT_EQ(std::string(buffer, strnlen(buffer, sizeof buffer)), c.line);
        EXPECT_EQ(buffer[kStatusLineSize], '#') << "wrote past the line buffer";
    }
}

class StatusRingTest : public ::testing::Test {
protected:
    platform::FakeWallClock clock{kMarch5};
    StatusMessageRing ring{nullptr, clock};
    ErrorListTable table;
};

TEST_F(StatusRingTest, NewRingHoldsNothing) {
    EXPECT_TRUE(ring.heldMessages().empty());
    EXPECT_FALSE(ring.isRouted());
    ring.drain();
    ring.routeTo(&table);
    EXPECT_TRUE(ring.isRouted());
    EXPECT_EQ(table.listedCount(), 0);
}

TEST_F(StatusRingTest, PostsAreHeldWithTimePrefixUntilDrained) {
    ring.post(StatusWarning, "Level {:.2f} dB", -3.25f);
    EXPECT_TRUE(ring.heldMessages().empty()) << "posting must not deliver by itself";
    ring.drain();
    const auto held = ring.heldMessages();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, StatusWarning);
    EXPECT_EQ(held[0].key, 0);
    EXPECT_STREQ(held[0].text, (kMarch5Prefix + "Level -3.25 dB").c_str());
}

TEST_F(StatusRingTest, EachPostIsStampedWhenPosted) {
    ring.post(StatusOk, "first");
    clock.advance(65 * platform::kTicksPerSecond);
    ring.post(StatusOk, "second");
    ring.drain();
    const auto held = ring.heldMessages();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_STREQ(held[0].text, "2024/03/05 07:08:09 first");
    EXPECT_STREQ(held[1].text, "2024/03/05 07:09:14 second");
}

TEST(StatusRing, PostingVariantsProduceTheirText) {
    struct Case {
        const char* name;
        void (*post)(StatusMessageRing&);
        int type;
        int key;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"post", [](StatusMessageRing& r) { r.post(StatusError, "{} of {}", 3, "x"); }, StatusError, 0,
         kMarch5Prefix + "3 of x"},
        {"postKeyed", [](StatusMessageRing& r) { r.postKeyed(StatusCritical, 9, "k{}", 1); }, StatusCritical,
         9, kMarch5Prefix + "k1"},
        {"postText keeps braces", [](StatusMessageRing& r) { r.postText(StatusOk, "{literal}"); }, StatusOk,
         0, kMarch5Prefix + "{literal}"},
        {"invalid format as it stands", [](StatusMessageRing& r) { r.post(StatusOk, "50 {% done", 1); },
         StatusOk, 0, kMarch5Prefix + "50 {% done"},
        {"a line break inside the text is kept",
         [](StatusMessageRing& r) { r.postText(StatusOk, "New key: 00ff\nSet it on the receiver."); }, StatusOk, 0,
         kMarch5Prefix + "New key: 00ff\nSet it on the receiver."},
        {"push has no prefix added",
         [](StatusMessageRing& r) {
             StatusMessage m{StatusWarning, 4, {}};
             std::strcpy(m.text, "1999/12/31 23:59:59 built by caller");
             r.push(m);
         },
         StatusWarning, 4, "1999/12/31 23:59:59 built by caller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeWallClock clock{kMarch5};
        StatusMessageRing ring{nullptr, clock};
        c.post(ring);
        ring.drain();
        const auto held = ring.heldMessages();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].type, c.type);
        EXPECT_EQ(held[0].key, c.key);
        EXPECT_EQ(std::string(held[0].text), c.text);
    }
}

TEST_F(StatusRingTest, LongTextsAreCutToOneLine) {
    const std::string text(3000, 'z');
    ring.post(StatusOk, "{}", text);
    ring.postText(StatusOk, text.c_str());
    StatusMessage pushed{StatusOk, 0, {}};
    std::memset(pushed.text, 'p', sizeof pushed.text);  // not even terminated
    ring.push(pushed);
    ring.drain();
    const auto held = ring.heldMessages();
    ASSERT_EQ(held.size(), 3u);
    // The formatted line ends at 1022 with its line break, which is dropped.
    EXPECT_EQ(std::strlen(held[0].text), 1022u);
    EXPECT_EQ(std::strlen(held[1].text), 1022u);
    EXPECT_EQ(std::string(held[1].text, 20), kMarch5Prefix);
    EXPECT_EQ(std::string(held[2].text), std::string(kStatusMaxChars, 'p'));
}

TEST_F(StatusRingTest, HeldRingKeepsNewestSixteenAndRoutesThemOldestFirst) {
    for (int i = 1; i <= 20; ++i) ring.post(StatusOk, "message {}", letters(i));
    ring.drain();
    const auto held = ring.heldMessages();
    ASSERT_EQ(held.size(), 16u);
    EXPECT_EQ(std::string(held.front().text), kMarch5Prefix + "message " + letters(5));
    EXPECT_EQ(std::string(held.back().text), kMarch5Prefix + "message " + letters(20));

    ring.routeTo(&table);
    ASSERT_EQ(table.listedCount(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(slotText(table, i), kMarch5Prefix + "message " + letters(i + 5)) << "slot " << i;
        EXPECT_EQ(table.slot(i).count, 1);
    }

    // Later posts go straight on; the held slots stay as they were.
    ring.post(StatusOk, "after");
    ring.drain();
    EXPECT_EQ(slotText(table, 16), kMarch5Prefix + "after");
    EXPECT_EQ(ring.heldMessages().size(), 16u);
}

TEST_F(StatusRingTest, RoutingDeliversWhatIsStillQueued) {
    ring.post(StatusOk, "never drained");
    ring.routeTo(&table);
    EXPECT_EQ(slotText(table, 0), kMarch5Prefix + "never drained");
}

TEST_F(StatusRingTest, SecondRoutingDoesNotReplayHeldMessages) {
    ring.post(StatusOk, "held");
    ring.drain();
    ring.routeTo(&table);
    ErrorListTable other;
    ring.routeTo(&other);
    EXPECT_EQ(table.slot(0).count, 1);
    EXPECT_EQ(other.listedCount(), 0);
    ring.post(StatusOk, "new");
    ring.drain();
    EXPECT_EQ(slotText(other, 0), kMarch5Prefix + "new");
}

TEST_F(StatusRingTest, NewerKeyedMessageSupersedesHeldOne) {
    ring.postKeyed(StatusWarning, 6, "level {}", 1);
    ring.post(StatusOk, "unkeyed");
    ring.postKeyed(StatusWarning, 6, "level {}", 2);
    ring.postKeyed(StatusWarning, 7, "other key");
    ring.drain();
    const auto held = ring.heldMessages();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(std::string(held[0].text), kMarch5Prefix + "unkeyed");
    EXPECT_EQ(std::string(held[1].text), kMarch5Prefix + "level 2");
    EXPECT_EQ(std::string(held[2].text), kMarch5Prefix + "other key");

    ring.routeTo(&table);
    EXPECT_EQ(table.listedCount(), 3);
    EXPECT_EQ(slotText(table, 1), kMarch5Prefix + "level 2");
    EXPECT_EQ(table.slot(1).key, 6);
    EXPECT_EQ(table.slot(1).count, 1);

    // After routing the table keeps one slot for the key, with the newest text.
    for (int i = 3; i <= 5; ++i) {
        ring.postKeyed(StatusWarning, 6, "level {}", i);
        ring.drain();
    }
    EXPECT_EQ(table.listedCount(), 3);
    EXPECT_EQ(slotText(table, 1), kMarch5Prefix + "level 5");
    EXPECT_EQ(table.slot(1).count, 4);
}

TEST(StatusRing, FullQueueDropsOldestWithoutCountingIt) {
    struct Case {
        int posts;
        int firstKept;
    };
    for (const Case c : {Case{StatusMessageRing::kQueueSlots, 1}, Case{100, 100 - StatusMessageRing::kQueueSlots + 1},
                         Case{1000, 1000 - StatusMessageRing::kQueueSlots + 1}}) {
        SCOPED_TRACE(c.posts);
        platform::FakeWallClock clock{kMarch5};
        StatusMessageRing ring{nullptr, clock};
        ErrorListTable table;
        ring.routeTo(&table);
        for (int i = 1; i <= c.posts; ++i) ring.post(StatusOk, "m{}", letters(i));
        EXPECT_EQ(ring.droppedCount(), 0u) << "a discarded oldest post is not a dropped one";
        ring.drain();
        ASSERT_EQ(table.listedCount(), StatusMessageRing::kQueueSlots);
        for (int i = 0; i < StatusMessageRing::kQueueSlots; ++i) {
            ASSERT_EQ(slotText(table, i), kMarch5Prefix + "m" + letters(c.firstKept + i)) << "slot " << i;
        }
    }
}

TEST_F(StatusRingTest, PostingAllocatesNothing) {
    ring.routeTo(&table);
    StatusMessage pushed{StatusOk, 0, {}};
    std::strcpy(pushed.text, "2024/03/05 07:08:09 pushed");
    const std::string longText(2000, 'l');

    testsupport::AllocationScope posting;
    // Twice round the queue, so the drop-oldest path runs too.
    for (int i = 0; i < 2 * StatusMessageRing::kQueueSlots; ++i) {
        ring.post(StatusWarning, "plain");
        ring.postKeyed(StatusWarning, 5, "gain {:.2f} dB at {}", 1.5f + float(i), i);
        ring.postKeyed(StatusWarning, 5, "{}", 0.1f * float(i));
        ring.postText(StatusError, "text");
        ring.postText(StatusError, longText.c_str());
        ring.push(pushed);
    }
    EXPECT_EQ(posting.count(), 0u);

    // The counter does see allocations, so the zero above means something.
    testsupport::AllocationScope probe;
    delete new std::string(100, 'x');
    EXPECT_GT(probe.count(), 0u);
}

}  // namespace
