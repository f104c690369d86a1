// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PWave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "params/ParamTree.h"

namespace {

// A sample history whose read positions the test moves by hand.
class FakeRing : public SampleHistoryView {
public:
    FakeRing(double rate, int64_t size, int oversample = 1) : rate_(rate), size_(size), oversample_(oversample) {}

    int64_t readPosition(int slot) const override {
        // EXPECT records a bad slot but lets the call go on, so the return below is what keeps the
        // arrays from being read outside their bounds.
        EXPECT_GE(slot, 0);
        EXPECT_LT(slot, kReadSlots);
        if (slot < 0 || slot >= kReadSlots) return 0;
        ++reads[slot];
        return positions[slot];
    }
    int64_t capacity() const override { return size_; }
    double ringRate() const override { return rate_; }
    int oversampling() const override { return oversample_; }

    int64_t positions[kReadSlots] = {};
    // Mutable because readPosition is const; the counts show which slot a scope really asked for.
    mutable int reads[kReadSlots] = {};

private:
    double rate_;
    int64_t size_;
    int oversample_;
};

class PWaveTest : public ::testing::Test {
protected:
    PWaveTest() : tree(&app) {}

    Application app;
    ParamTree tree;
    FakeRing ring{192000.0, 1 << 20};
    FakeRing otherRing{192000.0, 1 << 20};
};

TEST_F(PWaveTest, FirstTestOfEachClientReportsNews) {
    PWave scope(&app, 10252, &ring, 0.025f, nullptr, true);
    for (int client : {0, 3, 4, 30}) {
        // Every position is still 0 here, so the first news does not depend on any movement; the
        // second call shows that it is given once.
        EXPECT_TRUE(scope.takeChanged(client)) << client;
        EXPECT_FALSE(scope.takeChanged(client)) << client;
    }
}

TEST_F(PWaveTest, MpxNewsThresholdIs6399SamplesAt192kHz) {
    PMpx mpx(&app, 10251, &ring);
    ASSERT_TRUE(mpx.takeChanged(3));
    ring.positions[3] = 10000;
    ASSERT_TRUE(mpx.takeChanged(3));  // moved on from the initial -1: the position is stored
    ring.positions[3] = 10000 + 6399;
    // A test without news must leave the stored position at 10000. Had it moved on to 16399, the
    // next step to 16400 would be a distance of 1 and the news would be lost.
    EXPECT_FALSE(mpx.takeChanged(3));
    ring.positions[3] = 10000 + 6400;
    EXPECT_TRUE(mpx.takeChanged(3));
    EXPECT_FALSE(mpx.takeChanged(3));
    EXPECT_EQ(mpx.takeChanged(4), true) << "every client has its own position";

    // Distances count modulo the ring size.
    const int64_t size = ring.capacity();
    ring.positions[3] = size - 100;
    EXPECT_TRUE(mpx.takeChanged(3));
    ring.positions[3] = 6299;  // 6399 on, across the end
    // The plain difference is negative after the wrap; with the ring size added it is 100 + 6299 =
    // 6399, still one short of news.
    EXPECT_FALSE(mpx.takeChanged(3));
    ring.positions[3] = 6300;
    EXPECT_TRUE(mpx.takeChanged(3));
}

TEST_F(PWaveTest, ShortTimeScalesUseTheirOwnSpan) {
    FakeRing slow(48000.0, 1 << 16);
    PWave scope(&app, 10252, &slow, 0.025f);  // 1200 samples at 48 kHz
    // Uses up the first-look news, so that the results below come from movement alone.
    scope.takeChanged(0);
    slow.positions[0] = 5000;
    ASSERT_TRUE(scope.takeChanged(0));
    // 5000 + 1200 is exactly one shown span and does not count yet; one sample more does.
    slow.positions[0] = 6200;
    EXPECT_FALSE(scope.takeChanged(0));
    slow.positions[0] = 6201;
    EXPECT_TRUE(scope.takeChanged(0));
}

TEST_F(PWaveTest, TimeScaleChangeReportsNewsToEveryClient) {
    PWave scope(&app, 10389, &ring, 0.2f, nullptr, true);
    scope.takeChanged(3);
    scope.takeChanged(4);
    // Lowered by hand, so the 1 found below can come only from the accepted change of scale.
    scope.redrawRequest.store(0);
    EXPECT_FALSE(scope.setTimeScale(0.2f));
    EXPECT_TRUE(scope.setTimeScale(0.4f));
    EXPECT_EQ(scope.redrawRequest.load(), 1);
    EXPECT_TRUE(scope.takeChanged(3));
    EXPECT_FALSE(scope.takeChanged(3));
    EXPECT_TRUE(scope.takeChanged(4));
    EXPECT_FALSE(scope.setTimeScale(std::nanf("")));
    EXPECT_EQ(scope.timeScale(), 0.4f);
}

TEST_F(PWaveTest, LinkedScopeFollowsItsMaster) {
    PWave master(&app, 10389, &ring, 0.2f, nullptr, true, 0);
    // The linked scope keeps a pointer to its master, as linked() hands it out, so the master is
    // declared first and destroyed last.
    PWave linked(&app, 10390, &otherRing, 0.2f, &master, true, 1);
    master.setDelayedView(true);
    linked.setDelayedView(true);

    EXPECT_TRUE(master.takeChanged(3));
    EXPECT_TRUE(linked.takeChanged(3));  // first look
    ring.positions[3] = 50000;
    EXPECT_TRUE(master.takeChanged(3));
    // Each scope remembers per client what it has reported: the master taking its news does not
    // use up that of the linked scope.
    EXPECT_TRUE(linked.takeChanged(3)) << "the master's news";
    EXPECT_FALSE(master.takeChanged(3));
    EXPECT_FALSE(linked.takeChanged(3));
    // Slot 4 is the one that client 3 would read with the offset of 1, so this movement would show
    // if the scope looked at its own ring.
    otherRing.positions[4] = 90000;  // the linked scope's own ring does not decide
    EXPECT_FALSE(linked.takeChanged(3));

    // The master's time scale is the one in force.
    master.setTimeScale(1.0f);
    EXPECT_EQ(linked.timeScaleInForce(), 1.0f);
    EXPECT_TRUE(linked.takeChanged(3));
    EXPECT_FALSE(linked.takeChanged(3));
}

TEST_F(PWaveTest, ClientOffsetReachesTheSpareSlot) {
    PWave scope(&app, 10390, &otherRing, 0.2f, nullptr, true, 1);
    otherRing.positions[31] = 12345;
    EXPECT_TRUE(scope.takeChanged(30));
    EXPECT_EQ(otherRing.reads[31], 1) << "client 30 reads slot 31";
    EXPECT_FALSE(scope.takeChanged(30));

    // Client indexes beyond the clients never reach the ring.
    for (int client : {31, -1, 1000}) EXPECT_FALSE(scope.takeChanged(client)) << client;
    for (int r : otherRing.reads) EXPECT_LE(r, 2);
}

TEST_F(PWaveTest, NoRingYet) {
    PWave scope(&app, 10252, nullptr, 0.025f, nullptr, true);
    // Without a ring the first look still reports news, so the display is drawn once; after that
    // there is nothing to follow.
    EXPECT_TRUE(scope.takeChanged(0));
    EXPECT_FALSE(scope.takeChanged(0));
    EXPECT_FALSE(scope.ensureCaptureCapacity(0, 0.1f, 100));
}

TEST_F(PWaveTest, FullRedrawRule) {
    struct Case {
        bool option;
        float timeScale;
        double rate;
        bool expected;
    } cases[] = {
        {false, 0.025f, 192000, false},  // the option is off
        {true, 0.025f, 192000, true},    // 4800 samples, 0.025 s
        {true, 0.06f, 1000, true},       // at the limit
        {true, 0.08f, 192000, false},    // within 0.1 s but above the limit
        {true, 0.2f, 192000, false},     // more than 0.1 s of samples
        {true, -8192, 192000, true},     // a sample count: 8192 samples = 0.043 s
        {true, -30000, 192000, false},   // 0.156 s
        {true, 0.025f, 0, true},         // no rate: divided by 1
    };
    for (const auto& c : cases) {
        FakeRing r(c.rate, 1 << 16);
        PWave scope(&app, 10252, &r, c.timeScale, nullptr, c.option);
        // Both limits must hold, on the time scale and on the length in seconds. A sample count is
        // negative and so always under the first limit; the length decides: 8192 / 192000 = 0.043
        // s passes, 30000 / 192000 = 0.156 s does not.
        EXPECT_EQ(scope.isFullRedraw(), c.expected) << c.option << " " << c.timeScale << " " << c.rate;
    }

    // A linked scope answers what its master answers, whatever its own option.
    PWave master(&app, 10389, &ring, 0.025f, nullptr, true);
    // Taken alone, this scope would say no twice over: its option is off and 5 s is far too long.
    PWave linked(&app, 10390, &otherRing, 5.0f, &master, false, 1);
    EXPECT_TRUE(linked.isFullRedraw());
    master.setTimeScale(0.2f);
    EXPECT_FALSE(linked.isFullRedraw());

    // The MPX display answers with its option alone.
    PMpx mpx(&app, 10251, &ring);
    EXPECT_TRUE(mpx.isFullRedraw());
    FakeRing fast(1e9, 1 << 16);
    PMpx fastMpx(&app, 10251, &fast);
    EXPECT_TRUE(fastMpx.isFullRedraw());
}

TEST_F(PWaveTest, CaptureCapacityRequestNeverLowers) {
    FakeRing capture(192000.0, 200000, 2);
    PWave scope(&app, 10252, &capture, 0.025f);
    // 2 x 65536 + 8192 samples + 0.1 s of delay (19200 samples).
    EXPECT_TRUE(scope.ensureCaptureCapacity(3, 0.1f, 8192));
    // The sum is 158464, which fits in the ring of 200000, hence the true result.
    EXPECT_EQ(capture.requestedCapacity.load(), 131072 + 8192 + 19200);
    EXPECT_TRUE(scope.ensureCaptureCapacity(3, 0.0f, 10));
    EXPECT_EQ(capture.requestedCapacity.load(), 131072 + 8192 + 19200) << "a smaller need never lowers it";

    // More than 0.1 s of shown samples: no delay term.
    EXPECT_TRUE(scope.ensureCaptureCapacity(3, 1.0f, 30000));
    // 30000 / 192000 = 0.156 s, so the delay of 1 s adds nothing and the need is 161072.
    EXPECT_EQ(capture.requestedCapacity.load(), 131072 + 30000);

    // A need beyond the ring is still requested, and reported as not there yet.
    EXPECT_FALSE(scope.ensureCaptureCapacity(3, 1.0f, 10000));
    EXPECT_EQ(capture.requestedCapacity.load(), 131072 + 10000 + 192000);

    // Wild inputs ask for no delay rather than overflowing.
    const int64_t before = capture.requestedCapacity.load();
    // What is left without a delay is about 131072 + 100, well below the 333072 already requested,
    // so the request must stay.
    scope.ensureCaptureCapacity(3, std::numeric_limits<float>::infinity(), 100);
    scope.ensureCaptureCapacity(3, std::nanf(""), -5);
    EXPECT_EQ(capture.requestedCapacity.load(), before);
}

TEST_F(PWaveTest, SecondRingIsAskedToo) {
    FakeRing first(192000.0, 200000, 1);
    FakeRing second(192000.0, 70000, 1);
    PWave scope(&app, 10252, &first, 0.025f, nullptr, false, 0, &second);
    EXPECT_TRUE(scope.ensureCaptureCapacity(0, 0.0f, 1000));
    EXPECT_EQ(second.requestedCapacity.load(), 65536 + 1000);
    // 65536 + 8000 = 73536 fits in the first ring but not in the second with its 70000, and one
    // failure is enough for false. Both rings still get the request.
    EXPECT_FALSE(scope.ensureCaptureCapacity(0, 0.0f, 8000)) << "the second ring is too small";
    EXPECT_EQ(first.requestedCapacity.load(), 65536 + 8000);
    EXPECT_EQ(second.requestedCapacity.load(), 65536 + 8000);
}

TEST_F(PWaveTest, TimeScaleAsValue) {
    auto* scope = tree.add(std::make_unique<PWave>(&app, 10389, &ring, 0.2f, nullptr, true));
    EXPECT_EQ(scope->typeCode, TypeWave);
    EXPECT_EQ(scope->templates.count(), 1);
    EXPECT_STREQ(scope->getDisplayText(2, 0), "");
    // Nine significant digits are enough to read back exactly the same float; 0.2 itself has no
    // exact float form.
    EXPECT_EQ(scope->getValueText(0), "0.200000003");
    for (const char* bad : {"nan", "inf", "0", "0.001", "11", "-1", "", "fast"})
        EXPECT_EQ(scope->setValueText(0, bad), SetResult::Rejected) << bad;
    EXPECT_EQ(scope->setValueText(0, "0.5"), SetResult::Changed);
    EXPECT_EQ(scope->timeScale(), 0.5f);
    EXPECT_EQ(scope->setValueText(0, "0.5"), SetResult::Unchanged);

    PMpx mpx(&app, 10251, &ring);
    EXPECT_EQ(mpx.typeCode, TypeMpx);
    EXPECT_EQ(mpx.timeScale(), -8192.0f);
    EXPECT_EQ(mpx.topFrequency, 62000);
    EXPECT_EQ(mpx.linked(), nullptr);
    EXPECT_FALSE(mpx.isStored());
    // The MPX display shows a fixed sample count, so even a time scale that the other scopes
    // accept is refused.
    EXPECT_EQ(mpx.setValueText(0, "0.5"), SetResult::Rejected);
    EXPECT_EQ(mpx.timeScale(), -8192.0f);
}

}  // namespace
