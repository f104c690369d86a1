// SPDX-License-Identifier: GPL-3.0-or-later
// The update request on a running server (real tree, real model root, real
// sockets on 127.0.0.1, curl as one client), and its pacing on the post-gain
// sample history's sample events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PVelkorKoekError.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/RecordChain.h"
#include "tests/web/support/Client.h"
#include "tests/web/support/RecordingShell.h"
#include "tests/web/support/SocketPair.h"
#include "tests/web/support/UpdateTestRouter.h"
#include "tests/web/support/WireTexts.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"
#include "web/server/UpdateRequest.h"

namespace {

using namespace std::chrono_literals;
using webtest::Client;

const std::string kHeader = webtest::kUpdateHeader;
const std::string kSessionError =
    "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n\r\n" + webtest::kSessionErrorBody;
const std::string kSessionErrorMessage = std::string("\x82\x7E\x00\x88\x01\x99", 6) + webtest::kSessionErrorBody;

std::string bytesOfWords(const std::vector<uint16_t>& words) {
    std::string bytes;
    for (uint16_t w : words) {
        bytes.push_back(static_cast<char>(w & 0xFF));
        bytes.push_back(static_cast<char>(w >> 8));
    }
    return bytes;
}

const std::string kSwitch524 = bytesOfWords({16, 6, 524, 0, 0, 0, 1, 1, 1, 9999});
constexpr std::size_t kFullErrorListBytes = 2 * 8392;  // a full error list's record and its 9999

class UpdateServer : public ::testing::Test {
protected:
    UpdateServer() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
    }
    void SetUp() override {
        web::ServerOptions o;
        o.serverLockTimeout = 2s;
        o.settingsLockTimeout = 2s;
        o.anyFreePort = true;
        server_ = std::make_unique<web::HttpServer>(router_, o);
        ASSERT_EQ(model_.param(4121).setValueText(0, "127.0.0.0/8"), SetResult::Changed);  // a second client
        ASSERT_TRUE(server_->start(model_.app, 0, "127.0.0.1"));
        port_ = server_->boundPort();
    }
    void TearDown() override { server_->stop(); }
    // One update turn of a session from an address; the reply's bytes.
    std::string update(const std::string& session, const char* from = "127.0.0.1") {
        Client c(port_, from);
        c.send("POST /update" + session + "/ HTTP/1.0\r\n\r\n");
        return c.readAll();
    }

    std::string curl(const std::string& options, const std::string& path) {
        return webtest::commandOutput("curl -s --max-time 5 " + options + " 'http://127.0.0.1:" + std::to_string(port_) + path + "'");
    }
    std::string openSession(const char* from = "127.0.0.1") {
        Client c(port_, from);
        c.send("GET /st HTTP/1.0\r\n\r\n");
        const std::string reply = c.readAll();
        return reply.substr(reply.find("\r\n\r\n") + 4);
    }

    refreshtest::RefreshModel model_;
    webtest::RecordingShell shell_;
    std::shared_ptr<webtest::UpdateTestRouter> router_ = std::make_shared<webtest::UpdateTestRouter>(shell_);
    std::unique_ptr<web::HttpServer> server_;
    int port_ = 0;
};

TEST_F(UpdateServer, CurlGetsTheHeaderAloneOrThe409) {
    for (const char* method : {"-X POST", "-X GET"}) {
        EXPECT_EQ(curl(std::string("--http1.0 -i ") + method, "/update-1/"), kHeader) << method;
        EXPECT_EQ(curl(std::string("--http1.0 -i ") + method, "/update-1/13247,0,0,0,1/"), kHeader) << method;
        EXPECT_EQ(curl(std::string("--http1.0 -i ") + method, "/update31999/524,0,0,0,1/"), kSessionError) << method;
    }
}

TEST_F(UpdateServer, CurlReadsTheWebSwitch) {
    for (const char* method : {"-X POST", "-X GET"}) {
        EXPECT_EQ(curl(std::string("--http1.0 -i ") + method, "/update-1/524,0,0,0,1/"), kHeader + kSwitch524);
    }
}

TEST_F(UpdateServer, TheDisplaysOfTheTreeAnswerWithTheirRecords) {
    const std::string reply =
        curl("--http1.0 -X POST", "/update-1/10252,0,300,100,1/10251,0,300,100,1/10389,0,300,100,1/10390,0,300,100,1/");
    const recordchain::Chain chain = recordchain::read(recordchain::wordsOf(reply));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(chain.records.size(), 4u);
    for (const recordchain::Record& r : chain.records) {
        EXPECT_TRUE(r.kind == 1 || r.kind == 2) << r.id << " kind " << r.kind;  // WAVE or MPX
        EXPECT_GT(r.payload.size(), 4u) << r.id;
    }
}

TEST_F(UpdateServer, AChangeReachesEveryOtherClientOnce) {
    const std::string a = "/update" + openSession() + "/";
    const std::string b = "/update" + openSession() + "/";
    const std::string asked = "457,0,0,0,0/";
    // What the fresh tree had pending for either.
    curl("--http1.0 -X POST", a + asked);
    curl("--http1.0 -X POST", b + asked);
    EXPECT_EQ(curl("--http1.0 -X POST", b + asked), "");

    auto& tilt = static_cast<PBool&>(model_.param(457));
    const bool after = !tilt.value();
    const std::string set = "457,0,0,0,0," + std::string(after ? "1" : "0") + "/";
    const std::string record = bytesOfWords({11, 6, 457, 0, 0, 0, uint16_t(tilt.isEnabled()),
                                             uint16_t(tilt.active.load()), uint16_t(after), 9999});
    EXPECT_EQ(curl("--http1.0 -X POST", a + set), record);
    EXPECT_EQ(curl("--http1.0 -X POST", b + asked), record);
    EXPECT_EQ(curl("--http1.0 -X POST", b + asked), "");
    EXPECT_EQ(curl("--http1.0 -X POST", a + asked), "");
    EXPECT_EQ(server_->settingsDirty.load(), 1);
}

TEST_F(UpdateServer, ARefusedValueStillMarksTheSettingsUnsaved) {
    auto& lock = static_cast<PBool&>(model_.param(11771));
    const bool before = lock.value();
    curl("--http1.0 -X POST", "/update-1/11771,0,0,0,0," + std::string(before ? "0" : "1") + "/");
    EXPECT_EQ(lock.value(), before);
    EXPECT_EQ(server_->settingsDirty.load(), 1);
}

TEST_F(UpdateServer, LargeRepliesArriveAsOneFragmentedMessage) {
    for (int slot = 0; slot < ErrorListTable::kSlots; ++slot) {
        std::string text(ErrorListTable::kTextSize, static_cast<char>('a' + slot % 26));
        text[0] = static_cast<char>('A' + slot / 26);  // no digits: numbers aside, texts would repeat
        static_cast<PVelkorKoekError&>(model_.param(11086)).table().addMessage(text.c_str(), 0);
    }
    std::string entries16;
    for (int i = 0; i < 16; ++i) entries16 += "11086,0,0,0,1/";
    Client c(port_);
    c.upgrade();
    c.sendFrame(1, "/update-1/" + entries16);
    auto first = c.readFrame();
    EXPECT_EQ(first.first, 0x02);
    EXPECT_EQ(first.second.size(), 2 + 16 * kFullErrorListBytes);
    EXPECT_EQ(c.readFrame(), std::make_pair(0x80, std::string()));

    c.sendFrame(1, "/update-1/" + entries16 + "11086,0,0,0,1/");
    first = c.readFrame();
    const auto last = c.readFrame();
    EXPECT_EQ(first.first, 0x02);
    EXPECT_EQ(last.first, 0x80);
    EXPECT_EQ(last.second.size(), kFullErrorListBytes);
    const std::string joined = first.second + last.second;
    ASSERT_EQ(joined.substr(0, 2), std::string("\0\0", 2));

    const std::string plain = curl("--http1.0 -X POST", "/update-1/" + entries16 + "11086,0,0,0,1/");
    EXPECT_EQ(plain, joined.substr(2));
    const recordchain::Chain chain = recordchain::read(recordchain::wordsOf(plain));
    ASSERT_TRUE(chain.ok()) << chain.error;
    EXPECT_EQ(chain.records.size(), 17u);
}

TEST_F(UpdateServer, RawWebSocketGetsOneBinaryMessage) {
    Client c(port_);
    c.upgrade();
    c.sendFrame(1, "/update-1/");
    EXPECT_EQ(c.read(4), std::string("\x82\x02\x00\x00", 4));
    c.sendFrame(1, "/update-1/13247,0,0,0,1/1x2/");
    EXPECT_EQ(c.read(4), std::string("\x82\x02\x00\x00", 4));
    c.sendFrame(1, "/update31999/524,0,0,0,1/");
    EXPECT_EQ(c.read(kSessionErrorMessage.size()), kSessionErrorMessage);
    // The connection goes on after a refusal.
    c.sendFrame(1, "/update-1/");
    EXPECT_EQ(c.read(4), std::string("\x82\x02\x00\x00", 4));
}

TEST_F(UpdateServer, ASessionServesUntilThirteenNewerOnesTakeItsSlot) {
    const std::string first = openSession();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(curl("--http1.0 -i -X POST", "/update" + first + "/"), kHeader);
    // Twelve fill the free slots; the lookup then leaves the first the youngest.
    for (int i = 0; i < web::SessionTable::kSlots - 1; ++i) openSession();
    EXPECT_EQ(curl("--http1.0 -i -X POST", "/update" + first + "/"), kHeader);
    openSession();  // the oldest slot is another's
    EXPECT_EQ(curl("--http1.0 -i -X POST", "/update" + first + "/"), kHeader);
    for (int i = 0; i < web::SessionTable::kSlots; ++i) openSession();
    EXPECT_EQ(curl("--http1.0 -i -X POST", "/update" + first + "/"), kSessionError);
}

// One client opening sessions in a loop takes its own, never the operator's
// (idle or busy), nor its own newest.
TEST_F(UpdateServer, AClientOpeningSessionsInALoopTakesOnlyItsOwn) {
    const std::string idle = openSession();
    const std::string busy = openSession();
    ASSERT_EQ(update(busy), kHeader);
    std::string last;
    for (int i = 0; i < 60; ++i) {
        last = openSession("127.0.0.2");
        ASSERT_FALSE(last.empty());
        ASSERT_EQ(last.find_first_not_of("0123456789"), std::string::npos) << last;
        if (i % 10 == 0) {
            EXPECT_EQ(update(busy), kHeader) << i;
        }
    }
    EXPECT_EQ(update(idle), kHeader);
    EXPECT_EQ(update(busy), kHeader);
    EXPECT_EQ(update(last, "127.0.0.2"), kHeader);
}

// The real shell calls on the real model: a change is refreshed into the
// model and applied while the request holds the server and settings locks.
TEST(UpdateServerRealShell, AChangeIsAppliedAndTheNextRequestIsServed) {
    refreshtest::RefreshModel model;
    model.app.model = model.model.get();
    model.app.paramTree = model.tree.get();
    web::ServerOptions options;
    options.anyFreePort = true;
    web::HttpServer server(std::make_shared<webtest::UpdateTestRouter>(), options);
    ASSERT_TRUE(server.start(model.app, 0, "127.0.0.1"));
    const int port = server.boundPort();
    auto& tilt = static_cast<PBool&>(model.param(457));
    const bool after = !tilt.value();
    const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/update-1/457,0,0,0,0,";
    const std::string reply = webtest::commandOutput("curl -s --max-time 5 --http1.0 -X POST " + url + (after ? "1" : "0") + "/'");
    EXPECT_EQ(reply.size(), 20u);
    EXPECT_EQ(tilt.value(), after);
    // Idle sample tap: the plain request waits for its samples' event, and
    // no longer than curl's 5 s for its whole reply.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(webtest::commandOutput("curl -s --max-time 5 --http1.0 -X POST " + url + (after ? "1" : "0") + "/'").size(), 20u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    server.stop();
}

// Direct turns on the real model: the post-gain ring's events pace them.
class UpdatePacing : public ::testing::Test {
protected:
    UpdatePacing() {
        server_->paramTree = model_.tree.get();
        server_->model = model_.model.get();
        server_->webReady.store(1);
    }

    struct Turn {
        std::chrono::milliseconds took;    // on the clock
        std::chrono::milliseconds asleep;  // of it, neither running nor waiting for a processor
    };
    Turn timedTurn(bool testFrames, bool upgraded = false) {
        webtest::DrainedSocketPair pair;
        char path[] = "/update-1/";
        web::HttpRequestState state;
        state.path = path;
        state.fakeWebSocket = testFrames;
        state.upgraded = upgraded;
        state.frameMode = testFrames || upgraded;
        state.paramTree = model_.tree.get();
        state.model = model_.model.get();
        web::Reply routeReply = web::Reply::streamed(pair.socket(), *out_, state.upgraded);
        web::RouteContext context{*server_, 0, state, routeReply, receive_.data()};
        context.webState = webState_.get();
        const auto start = std::chrono::steady_clock::now();
        const auto awakeBefore = awake();
        web::handleUpdateRequest(context, {}, shell_);
        const auto took = std::chrono::steady_clock::now() - start;
        const auto awakeFor = awake() - awakeBefore;
        pair.finish();
        using std::chrono::duration_cast;
        return {duration_cast<std::chrono::milliseconds>(took),
                duration_cast<std::chrono::milliseconds>(took - std::min(awakeFor, took))};
    }
    // How long this thread has run and waited to run, from the scheduler's
    // statistics; zero where the kernel keeps none, so that a turn counts whole.
    static std::chrono::nanoseconds awake() {
        std::ifstream stat("/proc/thread-self/schedstat");
        long long running = 0, runnable = 0;
        stat >> running >> runnable;
        return std::chrono::nanoseconds(running + runnable);
    }

    refreshtest::RefreshModel model_;
    std::unique_ptr<web::HttpServer> server_ = std::make_unique<web::HttpServer>();
    std::unique_ptr<web::WebInterfaceState> webState_ = std::make_unique<web::WebInterfaceState>();
    std::unique_ptr<web::OutputBuffer> out_ = std::make_unique<web::OutputBuffer>();
    std::vector<char> receive_ = std::vector<char>(web::kReceiveBufferSize);
    webtest::RecordingShell shell_;
};

// A paced turn waits at least 140 ms; ten turns that do not wait sleep less
// than ten waits together. Asleep, not on the clock: the time a busy machine
// keeps the thread from running is no wait of the turn's.
TEST_F(UpdatePacing, IdleTapWaitsFedTapAndTestFramesDoNot) {
    ASSERT_TRUE(model_.model->encoderHost && model_.model->encoderHost->gainedHistory);
    // A machine that keeps the thread from running for the whole wait leaves
    // it nothing to sleep: one of the idle turns within seconds shows the sleep.
    bool sleptOnce = false;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !sleptOnce && std::chrono::steady_clock::now() < until;) {
        const Turn idle = timedTurn(false);
        EXPECT_GE(idle.took, 140ms);
        EXPECT_LT(idle.took, 5s);
        sleptOnce = idle.asleep >= 100ms;
    }
    EXPECT_TRUE(sleptOnce) << "the scheduler's statistics miss the wait";

    InterfaceSampleHook tap(model_.model->encoderHost->gainedHistory);
    std::vector<float> block(256, 0.25f);
    std::chrono::milliseconds fed{0};
    for (int i = 0; i < 10; ++i) {
        tap.process(block.data(), static_cast<int>(block.size()));
        fed += timedTurn(false).asleep;
    }
    EXPECT_LT(fed, 10 * 140ms);
    // The block's event was used up by that turn.
    EXPECT_GE(timedTurn(false).took, 140ms);
    // Test mode is never paced, with a usable key too.
    std::chrono::milliseconds testFrames{0};
    for (int i = 0; i < 10; ++i) testFrames += timedTurn(true).asleep + timedTurn(true, true).asleep;
    EXPECT_LT(testFrames, 20 * 140ms);
    // An upgraded connection is paced as a plain one.
    const Turn upgraded = timedTurn(false, true);
    EXPECT_GE(upgraded.took, 140ms);
    EXPECT_LT(upgraded.took, 5s);
}

TEST_F(UpdatePacing, ReadPositionsOfBothViewsFollowTheDisplayPosition) {
    OldSamples& gained = *model_.model->encoderHost->gainedHistory;
    OldSamples& raw = *model_.model->encoderHost->rawHistory;
    InterfaceSampleHook gainedTap(model_.model->encoderHost->gainedHistory);
    InterfaceSampleHook rawTap(model_.model->encoderHost->rawHistory);
    std::vector<float> block(300, 0.5f);
    gainedTap.process(block.data(), 300);
    rawTap.process(block.data(), 200);
    timedTurn(true);  // base 29: indexes 29 and 30
    EXPECT_EQ(gained.readPosition(29).load(), 300);
    EXPECT_EQ(gained.readPosition(30).load(), 300);
    EXPECT_EQ(raw.readPosition(29).load(), 200);
    EXPECT_EQ(raw.readPosition(30).load(), 200);
    EXPECT_EQ(gained.readPosition(28).load(), 0);
}

}  // namespace
