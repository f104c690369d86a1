// SPDX-License-Identifier: GPL-3.0-or-later
// The update request's front and entry loop over a socket pair, on the real
// tree, with the recording shell; the parser and the session id alone.
#include "web/server/UpdateRequest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/LastError.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PVelkorKoekError.h"
#include "tests/web/support/RecordChain.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/RecordingShell.h"
#include "tests/web/support/SocketPair.h"
#include "tests/web/support/WireTexts.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"

namespace {

using webtest::bytesOf;

// One element in each list per entry the parser reported. Both hold copies, because the parser
// goes on to use the same array for the next entry.
struct Parsed {
    std::vector<std::vector<int32_t>> entries;  // integers 0 .. count - 1
    std::vector<std::vector<int32_t>> arrays;   // the first 8 integers of the array
};

Parsed parse(const std::string& text) {
    Parsed parsed;
    // Filled with 77 instead of zero, so a test can see whether the parser cleared the array
    // before it wrote.
    std::vector<int32_t> integers(web::kEntryIntegers, 77);
    int32_t* v = integers.data();
    web::parseUpdateEntries(text.c_str(), v, [&parsed, v](int count) {
        parsed.entries.emplace_back(v, v + count);
        // Copied whatever the count is, so that integers left over from earlier entries beyond the
        // entry's own become visible.
        parsed.arrays.emplace_back(v, v + 8);
    });
    return parsed;
}

// For tests that look at the report alone. Google Test allows one capture of stderr at a time, so
// a caller must not have one open already.
std::string stderrOf(const std::string& text) {
    testing::internal::CaptureStderr();
    parse(text);
    return testing::internal::GetCapturedStderr();
}

TEST(UpdateEntryParser, Integers) {
    // A minus sign is accepted anywhere in a number and makes the digits after it count down:
    // "1-2" is 1 * 10 - 2 = 8 and "12-3" is 12 * 10 - 3 = 117. A comma always starts another
    // integer, so ",," gives three zeros and "1,2," ends with a zero. Both ends of the 32-bit
    // range are still accepted.
    struct Case {
        const char* text;
        std::vector<int32_t> first;
    } cases[] = {
        {"1-2/", {8}},
        {"12-3/", {117}},
        {"5-/", {5}},
        {",,/", {0, 0, 0}},
        {"-5/", {-5}},
        {"524,0,0,0,1/", {524, 0, 0, 0, 1}},
        {"1,2,/", {1, 2, 0}},
        {"2147483647,-2147483648/", {2147483647, -2147483648}},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.text);
        ASSERT_EQ(p.entries.size(), 1u) << c.text;
        EXPECT_EQ(p.entries[0], c.first) << c.text;
    }
}

// An entry read some other way would name another widget or value: 2^32 + 4417
// wrapped, or 44x17 with the x passed over, is destination 1's port (4417).
// Such an entry is not handled; the ones around it are.
TEST(UpdateEntryParser, AnEntryBeyond32BitsOrWithOtherCharactersIsRefused) {
    // The report starts at the character that could not be taken. In "4294971713", 429497171 still
    // fits and the final 3 would pass the limit, so the text starts at "3,". Of the twenty nines,
    // nine fit, which leaves eleven to print.
    struct Case {
        const char* text;
        const char* report;
    } cases[] = {
        {"4294971713,0,0,0,1/", "Number beyond 32 bits in string - 3,0,0,0,1/"},
        {"2147483648/", "Number beyond 32 bits in string - 8/"},
        {"-2147483649/", "Number beyond 32 bits in string - 9/"},
        {"4417,0,0,0,0,2,99999999999999999999/", "Number beyond 32 bits in string - 99999999999/"},
        {"44x17,0,0,0,1/", "Bad character in string - x17,0,0,0,1/"},
        {"4417,0,0,0,1 /", "Bad character in string -  /"},
        {"4417.0,0,0,0,1/", "Bad character in string - .0,0,0,0,1/"},
        {"4417,0,0,0,1,\xff/", "Bad character in string - \\xFF/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        // The bad entry stands between two good ones, so the test sees both that it is dropped and
        // that reading resumes after its slash.
        const Parsed p = parse(std::string("524/") + c.text + "525/");
        // The text in the report runs on to the end of the request and not just of the entry,
        // hence the "525/".
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.report) + "525/\n");
        ASSERT_EQ(p.entries.size(), 2u);
        EXPECT_EQ(p.entries[0], std::vector<int32_t>{524});
        EXPECT_EQ(p.entries[1], std::vector<int32_t>{525});
    }
}

TEST(UpdateEntryParser, OnlyClosedEntriesAndArrayClearedOnce) {
    EXPECT_TRUE(parse("").entries.empty());
    // Without its closing slash an entry may have been cut off, so it is dropped without a report.
    EXPECT_TRUE(parse("123,0,0,0,1").entries.empty());
    // Three entries are closed here; the final "3" has no slash and is not reported.
    const Parsed p = parse("524,1,2,3,1,7/9/11,5/3");
    ASSERT_EQ(p.entries.size(), 3u);
    // Cleared before the first entry (the array came full of 77s).
    EXPECT_EQ(p.arrays[0], (std::vector<int32_t>{524, 1, 2, 3, 1, 7, 0, 0}));
    // Later entries keep what the earlier ones left beyond their own integers.
    EXPECT_EQ(p.entries[1], (std::vector<int32_t>{9}));
    EXPECT_EQ(p.arrays[1], (std::vector<int32_t>{9, 1, 2, 3, 1, 7, 0, 0}));
    // {11, 5} overwrites the first two places only; 2, 3, 1 and 7 still come from the first entry.
    // This is how a short entry takes view, size and forced from an earlier one.
    EXPECT_EQ(p.arrays[2], (std::vector<int32_t>{11, 5, 2, 3, 1, 7, 0, 0}));
}

TEST(UpdateEntryParser, ValuesBeyondTheEntryReadZero) {
    std::vector<int32_t> v(web::kEntryIntegers, 0);
    v[0] = 9;
    v[5] = 7;
    web::UpdateEntry entry;
    entry.v = v.data();
    entry.count = 1;
    // The 7 in place 5 lies beyond the count of 1, so it is a leftover and must not pass for a
    // value this entry sent. With a count of 6 the same place is the entry's own.
    EXPECT_EQ(entry.value(5), 0);
    entry.count = 6;
    EXPECT_EQ(entry.value(5), 7);
}

TEST(UpdateEntryParser, OneLinePerRequestHoweverManyEntriesAreBad) {
    // Both entries are bad, yet there is a single line. It starts at the first bad character and
    // shows the second entry only as part of the remaining text.
    EXPECT_EQ(stderrOf("a1y/b2/"), "Bad character in string - a1y/b2/\n");
    EXPECT_EQ(stderrOf("1,0\x01\xff/"), "Bad character in string - \\x01\\xFF/\n");
    EXPECT_EQ(stderrOf("9999999999/1x/"), "Number beyond 32 bits in string - 9/1x/\n");
    EXPECT_EQ(stderrOf("1,0,0,0,1/"), "");
    // A long bad text prints 64 bytes and the count of the rest.
    const std::string flood = "1/" + std::string(32000, 'q') + "/";
    // The bad text is 32000 letters and the closing slash, 32001 bytes; less the 64 printed, 31937
    // remain.
    EXPECT_EQ(stderrOf(flood), "Bad character in string - " + std::string(64, 'q') + " (+31937 more)\n");
}

TEST(UpdateEntryParser, At2048IntegersACommaRefusesTheEntry) {
    std::string text;
    // Writes 2049 one-digit integers, 0 to 9 over and over, which is one more than an entry may
    // hold.
    for (int k = 0; k < 2049; ++k) text += (k ? "," : "") + std::to_string(k % 10);
    testing::internal::CaptureStderr();
    // The second entry is the first 4095 characters of the text: 2048 digits and the 2047 commas
    // between them. It fills the array exactly and has to be accepted.
    const Parsed p = parse(text + "/" + text.substr(0, 4095) + "/");
    // The comma after the 2048th integer is refused, so the report starts with ",8/". With those 3
    // bytes, 61 of the second entry fit into the 64 printed, and of its 4096 bytes, slash
    // included, 4035 remain.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad character in string - ,8/" + text.substr(0, 61) + " (+4035 more)\n");
    ASSERT_EQ(p.entries.size(), 1u);
    ASSERT_EQ(p.entries[0].size(), 2048u);
    EXPECT_EQ(p.entries[0][2047], 7);
}

// A session is the whole text up to the next '/' or the end, or none: no
// prefix of digits, blank, plus sign or saturated value stands for another.
TEST(UpdateSessionId, Reading) {
    // "/update" and "/json" paths are read alike. Leading zeros are allowed, so "-0001" is -1. A
    // text that is empty, has any other character or lies beyond 32 bits gives no session. The
    // lowest value is written as -2147483647 - 1 because 2147483648 does not fit an int before the
    // minus applies.
    struct Case {
        const char* path;
        std::optional<int32_t> id;
    } cases[] = {{"/update-1/", -1},
                 {"/update12/1,0/", 12},
                 {"/update7", 7},
                 {"/json-1/", -1},
                 {"/update-0001/", -1},
                 {"/update2147483647/", 2147483647},
                 {"/update-2147483648/", -2147483647 - 1},
                 {"/update/1,0,0,0,1/", std::nullopt},
                 {"/update", std::nullopt},
                 {"/updateX/", std::nullopt},
                 {"/update \t7/", std::nullopt},
                 {"/update+7/", std::nullopt},
                 {"/update7 /", std::nullopt},
                 {"/update7.0/", std::nullopt},
                 {"/json-1x/", std::nullopt},
                 {"/update2147483648/", std::nullopt},
                 {"/update4294967295/", std::nullopt},
                 {"/update99999999999999999999999/", std::nullopt},
                 {"/update-2147483649/", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(web::readUpdateSession(c.path), c.id) << c.path;
}

// The three forms of a reply: Http sends a header and the body, Upgraded sends WebSocket frames
// whose message starts with a two-byte status, and TestFrames sends the bare body with neither.
enum class Mode { Http, Upgraded, TestFrames };

class UpdateHandler : public ::testing::Test {
protected:
    // The application, the server and the request state all have to point at the same parameter
    // tree, or a value set by a request would not be the one a test reads back.
    UpdateHandler() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
        server_->paramTree = model_.tree.get();
        server_->model = model_.model.get();
        server_->webReady.store(1);
        // The last error is shared by the whole process, so one left by an earlier test is cleared
        // before each test.
        LastError::clear();
    }

    // One request turn; returns every byte the client got.
    std::vector<uint8_t> turn(const std::string& path, Mode mode = Mode::Http, const web::JsonRequestHandler& json = {}) {
        webtest::DrainedSocketPair pair;
        // The path is copied into a buffer of its own and closed with a zero, since the request
        // state takes a writable, terminated text.
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        web::HttpRequestState state;
        state.path = text.data();
        state.upgraded = mode == Mode::Upgraded;
        state.fakeWebSocket = mode == Mode::TestFrames;
        // Set for both frame modes; fakeWebSocket or upgraded then tells which of the two it is.
        state.frameMode = mode != Mode::Http;
        // Taken from tree_ and not from model_, so that a test can put a tree of its own in place
        // for its turns.
        state.paramTree = tree_;
        // No rings: these turns are never paced.
        state.model = nullptr;
        // The buffer is shared by all turns of a test, so whatever the last one left, a failed
        // send included, has to go first.
        out_->reset();
        web::Reply routeReply = web::Reply::streamed(pair.socket(), *out_, state.upgraded);
        web::RouteContext context{*server_, 0, state, routeReply, receive_.data()};
        context.webState = webState_.get();
        // The shell records calls instead of carrying them out, which lets the tests check how
        // often and in which order the handler makes them.
        web::handleUpdateRequest(context, json, shell_);
        return pair.finish();
    }

    refreshtest::RefreshModel model_;
    // Initialised from model_, so it must stay declared after it.
    ParamTree* tree_ = model_.tree.get();
    std::unique_ptr<web::HttpServer> server_ = std::make_unique<web::HttpServer>();
    std::unique_ptr<web::WebInterfaceState> webState_ = std::make_unique<web::WebInterfaceState>();
    std::unique_ptr<web::OutputBuffer> out_ = std::make_unique<web::OutputBuffer>();
    std::vector<char> receive_ = std::vector<char>(web::kReceiveBufferSize);
    webtest::RecordingShell shell_;
};

const std::string kHeader = webtest::kUpdateHeader;
const std::string kBody = webtest::kSessionErrorBody;

std::string sessionError() { return "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n\r\n" + kBody; }

std::vector<uint8_t> frame(std::vector<uint8_t> head, const std::string& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

// Records are sent as 16-bit words with the low byte first: 524 is 0x020C and becomes 0C 02.
std::vector<uint8_t> bytesOfWords(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The web switch's record on a fresh tree.
const std::vector<uint16_t> kSwitch524{16, 6, 524, 0, 0, 0, 1, 1, 1, 9999};

// Fills the error list: 64 messages of 256 characters, so its record has 8391 words.
void fillErrorList(Param& errorList) {
    // The texts are built to differ from each other. Slots 0 and 26 are both filled with 'A', but
    // start with 'a' and 'b'.
    for (int slot = 0; slot < ErrorListTable::kSlots; ++slot) {
        std::string text(ErrorListTable::kTextSize, static_cast<char>('A' + slot % 26));
        text[0] = static_cast<char>('a' + slot / 26);  // no digits: numbers aside, texts would repeat
        // The cast holds only for the error list's own parameter, 11086 in these tests; another
        // one must not be passed in.
        static_cast<PVelkorKoekError&>(errorList).table().addMessage(text.c_str(), 0);
    }
}

constexpr std::size_t kFullErrorListWords = 8392;  // its 9999 included

std::string repeat(const std::string& text, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += text;
    return all;
}

// The frames of a reply: {first byte, payload}.
std::vector<std::pair<int, std::vector<uint8_t>>> framesOf(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<int, std::vector<uint8_t>>> frames;
    std::size_t at = 0;
    // Expects whole frames, as turn() returns them: once the two head bytes are there, the length
    // and the payload are read without a further check.
    while (at + 2 <= bytes.size()) {
        // The first byte tells where a frame stands in its message: 0x82 is a complete binary
        // message, 0x02 its first part with more to come, and 0x80 the last part.
        const int first = bytes[at];
        // The low seven bits hold a length up to 125. The values 126 and 127 say that the length
        // follows in 2 or 8 bytes, high byte first. Frames from a server carry no mask, so the
        // payload comes right after.
        uint64_t length = bytes[at + 1] & 0x7F;
        at += 2;
        if (length == 126) {
            length = static_cast<uint64_t>(bytes[at]) << 8 | bytes[at + 1];
            at += 2;
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = length << 8 | bytes[at + static_cast<std::size_t>(i)];
            at += 8;
        }
        frames.emplace_back(first, std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                                        bytes.begin() + static_cast<long>(at + length)));
        at += length;
    }
    return frames;
}

TEST_F(UpdateHandler, HeaderAndBodyTexts) {
    EXPECT_EQ(kHeader.size(), 59u);
    EXPECT_EQ(kBody.size(), 134u);
}

TEST_F(UpdateHandler, UnknownSessionGets409InTheConnectionsForm) {
    EXPECT_EQ(turn("/update12345/524,0,0,0,1/"), bytesOf(sessionError()));
    EXPECT_EQ(turn("/update12345/524,0,0,0,1/", Mode::TestFrames), bytesOf(sessionError()));
    // The length is the two status bytes and the 134 of the body, 136, which is over 125 and so
    // takes the 126 form. The status is sent high byte first, unlike the record words: 0x0199 is
    // 409.
    EXPECT_EQ(turn("/update12345/524,0,0,0,1/", Mode::Upgraded), frame({0x82, 126, 0, 136, 0x01, 0x99}, kBody));
    // No session has the id 0.
    EXPECT_EQ(turn("/update0/524,0,0,0,1/"), bytesOf(sessionError()));
    // The handler fails the test if it is reached, so an unknown session must be turned away
    // before the JSON text is handed over.
    EXPECT_EQ(turn("/json77/", Mode::Http, [](web::RouteContext&, const char*, int, web::UpdateServices&) {
                  ADD_FAILURE() << "handed over";
              }),
              bytesOf(sessionError()));
    // Nothing waited, refreshed or changed.
    EXPECT_TRUE(shell_.calls.empty());
    EXPECT_EQ(server_->settingsDirty.load(), 0);
}

TEST_F(UpdateHandler, EmptyRequestsGetEmptyReplies) {
    // No entry, an empty one, or one that was not closed: each is a valid request that has nothing
    // to answer.
    for (const char* path : {"/update-1/", "/update-1", "/update-1//", "/update-1/1,2"}) {
        EXPECT_EQ(turn(path), bytesOf(kHeader)) << path;
        // Even an empty reply is one message here, made of the status 0 alone, so the client still
        // sees an answer.
        EXPECT_EQ(turn(path, Mode::Upgraded), (std::vector<uint8_t>{0x82, 0x02, 0x00, 0x00})) << path;
        EXPECT_EQ(turn(path, Mode::TestFrames), std::vector<uint8_t>{}) << path;
    }
    // Four paths in three modes make twelve turns, each with one status call and no refresh.
    EXPECT_EQ(shell_.calls, std::vector<std::string>(12, "status"));
}

TEST_F(UpdateHandler, SessionsOpenedHereAreServedUntilTakenOver) {
    web::HttpRequestState state;
    // This context serves only to open sessions, so -1 stands where a turn would have its socket.
    web::Reply routeReply = web::Reply::streamed(-1, *out_, state.upgraded);
    web::RouteContext context{*server_, 0, state, routeReply, receive_.data()};
    context.webState = webState_.get();
    const int first = web::openBrowserSession(context);
    const std::string path = "/update" + std::to_string(first) + "/";
    EXPECT_EQ(turn(path), bytesOf(kHeader));
    // As many new sessions as there are slots take over every one of them, the first session's
    // included, so its id is no longer known.
    for (int i = 0; i < web::SessionTable::kSlots; ++i) web::openBrowserSession(context);
    EXPECT_EQ(turn(path), bytesOf(sessionError()));
}

TEST_F(UpdateHandler, UnknownWidgetSetsLastErrorAndTheReadyFlagIsTakenFirst) {
    // Lowered here, so that the 1 expected at the end can come only from the turn itself.
    server_->webReady.store(0);
    // An unknown widget is no failure for the client: the reply is the plain header with an empty
    // body, and only LastError tells of it.
    EXPECT_EQ(turn("/update-1/13247,0,0,0,1/-5,0,0,0,0/"), bytesOf(kHeader));
    const LastError::Snapshot error = LastError::read();
    EXPECT_STREQ(error.text, "HttpServer: Got unknown widget ID");
    EXPECT_EQ(error.code, LastError::UnknownWidget);
    EXPECT_EQ(server_->webReady.load(), 1);
}

TEST_F(UpdateHandler, JsonIsHandedOverAfterTheFront) {
    // Without a JSON handler the route does not exist.
    EXPECT_EQ(turn("/json-1/{}"),
              bytesOf("HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found"));
    EXPECT_TRUE(shell_.calls.empty());

    std::string seenText;
    // A start value that neither call hands over, so a handler that did not run would show.
    int seenBase = -2;
    web::JsonRequestHandler json = [&](web::RouteContext& c, const char* text, int base, web::UpdateServices& s) {
        seenText = text;
        seenBase = base;
        EXPECT_TRUE(s.webReady());
        c.reply.write("reply");
    };
    EXPECT_EQ(turn("/json-1/{\"a\":1}", Mode::Http, json), bytesOf("reply"));
    // The text handed over starts at the session id and not after it, so a handler has to pass
    // over "-1/" itself.
    EXPECT_EQ(seenText, "-1/{\"a\":1}");
    EXPECT_EQ(seenBase, 29);
    EXPECT_EQ(shell_.calls, std::vector<std::string>{"status"});

    web::HttpRequestState state;
    web::Reply routeReply = web::Reply::streamed(-1, *out_, state.upgraded);
    web::RouteContext context{*server_, 0, state, routeReply, receive_.data()};
    context.webState = webState_.get();
    web::openBrowserSession(context);
    const int second = web::openBrowserSession(context);
    turn("/json" + std::to_string(second) + "/x", Mode::TestFrames, json);
    // A session owns two client indices. The first session's base is 3, as the button test below
    // confirms, so the second's is 5; the remote client, session -1, has 29 and 30.
    EXPECT_EQ(seenBase, 5);
}

TEST_F(UpdateHandler, ChangeRunsTheRefreshOnceAfterTheReply) {
    web::JsonRequestHandler json = [&](web::RouteContext& c, const char*, int, web::UpdateServices& s) {
        s.markChanged();
        s.markChanged();
        c.reply.write("reply");
        // Checked from inside the handler: neither mark may start the refresh while the reply is
        // still being written.
        EXPECT_EQ(shell_.calls, std::vector<std::string>{"status"});
    };
    EXPECT_EQ(turn("/json-1/", Mode::Http, json), bytesOf("reply"));
    // Two marks, one refresh: the change is a flag and not a count.
    EXPECT_EQ(shell_.calls, webtest::RecordingShell::refreshed());
    EXPECT_EQ(server_->settingsDirty.load(), 1);
}

TEST_F(UpdateHandler, TriggerCountersAreTheSessionTables) {
    web::JsonRequestHandler json = [&](web::RouteContext&, const char*, int base, web::UpdateServices& s) {
        s.lastTrigger(base) = 41;
        // An index beyond the table lands on the last one, 30, which is the remote client's second
        // index.
        s.lastTrigger(99) = 42;
    };
    turn("/json-1/", Mode::TestFrames, json);
    EXPECT_EQ(webState_->sessions.lastTrigger(29), 41);
    EXPECT_EQ(webState_->sessions.lastTrigger(30), 42);
}

TEST_F(UpdateHandler, ARecordInEachConnectionsForm) {
    const std::vector<uint8_t> body = bytesOfWords(kSwitch524);
    EXPECT_EQ(turn("/update-1/524,0,0,0,1/"), join(bytesOf(kHeader), body));
    EXPECT_EQ(turn("/update-1/524,0,0,0,1/", Mode::TestFrames), body);
    // The ten words of the record make 20 bytes, and the status adds two. 22 is below 126, so the
    // length fits into the second byte.
    EXPECT_EQ(turn("/update-1/524,0,0,0,1/", Mode::Upgraded), join({0x82, 22, 0x00, 0x00}, body));
}

TEST_F(UpdateHandler, EntriesInheritTheEarlierEntriesIntegers) {
    web::HttpRequestState state;
    web::Reply routeReply = web::Reply::streamed(-1, *out_, state.upgraded);
    web::RouteContext context{*server_, 0, state, routeReply, receive_.data()};
    context.webState = webState_.get();
    const std::string update = "/update" + std::to_string(web::openBrowserSession(context)) + "/";
    // Gives the session the current record, so that the next unforced request finds nothing new to
    // send.
    turn(update + "524,0,0,0,0/", Mode::TestFrames);
    // Unforced and unchanged: nothing, not even a 9999.
    EXPECT_EQ(turn(update + "524,0,0,0,0/", Mode::TestFrames), std::vector<uint8_t>{});
    // 524 takes view, size and forced from the unknown entry before it; the text after the last "/" is ignored.
    EXPECT_EQ(turn(update + "13247,0,0,0,1/524/524", Mode::TestFrames), bytesOfWords(kSwitch524));
    // An entry that yields nothing adds nothing between two records.
    EXPECT_EQ(turn(update + "524,1,0,0,1/42/524,0/", Mode::TestFrames),
              bytesOfWords({16, 6, 524, 1, 0, 0, 1, 1, 1, 9999, 16, 6, 524, 0, 0, 0, 1, 1, 1, 9999}));
}

TEST_F(UpdateHandler, AValueRunsTheRefreshOnceAndAReadOnlyRequestNone) {
    // Two records of 20 bytes each. Session -1 may ask as often as it likes without starting a
    // refresh.
    EXPECT_EQ(turn("/update-1/524,0,0,0,1/524,0,0,0,1/", Mode::TestFrames).size(), 40u);
    EXPECT_EQ(shell_.calls, std::vector<std::string>{"status"});
    EXPECT_EQ(server_->settingsDirty.load(), 0);

    // 11771 is read-only: the value is refused, the change marked all the same.
    auto& lock = static_cast<PBool&>(model_.param(11771));
    const bool before = lock.value();
    // The opposite of the current value, so that an accepted write could not go unnoticed.
    const std::string value = before ? "0" : "1";
    shell_.calls.clear();
    // The value is sent twice in one request, and the check below still expects a single refresh.
    turn("/update-1/11771,0,0,0,0," + value + "/11771,0,0,0,0," + value + "/", Mode::TestFrames);
    EXPECT_EQ(lock.value(), before);
    EXPECT_EQ(shell_.calls, webtest::RecordingShell::refreshed());
    EXPECT_EQ(server_->settingsDirty.load(), 1);
}

TEST_F(UpdateHandler, RepliesPastTheLimitLeaveInParts) {
    fillErrorList(model_.param(11086));
    const std::string entry = "11086,0,0,0,1/";
    // 16 records pass the limit: a fragment with all of them, then an empty final frame.
    auto frames = framesOf(turn("/update-1/" + repeat(entry, 16), Mode::Upgraded));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, 0x02);
    // One frame holds the status and all 16 records, about 268 KB, so its length comes in the
    // eight-byte form.
    EXPECT_EQ(frames[0].second.size(), 2 + 2 * 16 * kFullErrorListWords);
    // The records left as an unfinished fragment, because more might have followed. The empty
    // final frame closes the message, and without it the client would go on waiting.
    EXPECT_EQ(frames[1], (std::pair<int, std::vector<uint8_t>>{0x80, {}}));

    frames = framesOf(turn("/update-1/" + repeat(entry, 17), Mode::Upgraded));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, 0x02);
    EXPECT_EQ(frames[1].first, 0x80);
    // The second frame holds exactly the 17th record, so the cut falls between records and not
    // inside one.
    EXPECT_EQ(frames[1].second.size(), 2 * kFullErrorListWords);
    const std::vector<uint8_t> joined = join(frames[0].second, frames[1].second);
    // The status stands once, at the start of the message; the second frame goes on with record
    // words directly.
    ASSERT_EQ(joined[0], 0);
    ASSERT_EQ(joined[1], 0);

    // The plain body is the same records without the status.
    const std::vector<uint8_t> plain = turn("/update-1/" + repeat(entry, 17));
    ASSERT_GT(plain.size(), kHeader.size());
    const std::vector<uint8_t> body(plain.begin() + static_cast<long>(kHeader.size()), plain.end());
    EXPECT_EQ(body, std::vector<uint8_t>(joined.begin() + 2, joined.end()));
    const std::vector<uint16_t> words = recordchain::wordsOf(std::string(body.begin(), body.end()));
    // Reading the parts as one chain shows that no record was lost, cut or doubled at the place
    // where the reply was divided.
    const recordchain::Chain chain = recordchain::read(words);
    ASSERT_TRUE(chain.ok()) << chain.error;
    EXPECT_EQ(chain.records.size(), 17u);
    for (const auto& record : chain.records) EXPECT_EQ(record.kind, 23);
}

TEST_F(UpdateHandler, AFailedSendEndsTheReplyButNotTheWork) {
    fillErrorList(model_.param(11086));
    auto& tilt = static_cast<PBool&>(model_.param(457));
    const bool before = tilt.value();
    int fds[2];
    // Made by hand because turn() keeps a reading client. The far end is closed before the request
    // starts, so the first send has to fail.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    // The 17 large records make the reply leave, and fail, before the last entry is reached. That
    // entry changes a value, which shows that the remaining work is still done.
    const std::string path = "/update-1/" + repeat("11086,0,0,0,1/", 17) + "457,0,0,0,0," + (before ? "0" : "1") + "/";
    std::vector<char> text(path.begin(), path.end());
    text.push_back('\0');
    web::HttpRequestState state;
    state.path = text.data();
    state.upgraded = true;
    state.frameMode = true;
    state.paramTree = model_.tree.get();
    out_->reset();
    web::Reply routeReply = web::Reply::streamed(fds[0], *out_, state.upgraded);
    web::RouteContext context{*server_, 0, state, routeReply, receive_.data()};
    context.webState = webState_.get();
    web::handleUpdateRequest(context, {}, shell_);
    ::close(fds[0]);
    EXPECT_TRUE(out_->sendFailed);
    EXPECT_EQ(tilt.value(), !before);
    EXPECT_EQ(shell_.calls, webtest::RecordingShell::refreshed());
}

TEST_F(UpdateHandler, ButtonPressesCountPerClientAndANewSessionStartsAfresh) {
    Application app;
    ParamTree tree(&app);
    int presses = 0;
    // The handler counts the presses that really run, so a press that is answered but not acted on
    // can be told apart.
    tree.add(std::make_unique<PButton>(&app, 113, [&](PButton&) { ++presses; }))->addTemplate("Go|");
    // From here on turn() uses this tree, which holds only the button, in place of the model's.
    tree_ = &tree;
    web::HttpRequestState state;
    web::Reply routeReply = web::Reply::streamed(-1, *out_, state.upgraded);
    web::RouteContext context{*server_, 0, state, routeReply, receive_.data()};
    context.webState = webState_.get();
    const std::string first = "/update" + std::to_string(web::openBrowserSession(context)) + "/";
    const std::vector<uint8_t> record = bytesOfWords({20, 3, 113, 0, 1, 1, 9999});

    // The sixth integer is the page's press number. The button acts when it differs from the
    // number last kept for that client, which is what makes a repeated request harmless.
    EXPECT_EQ(turn(first + "113,0,0,0,0,1/", Mode::TestFrames), record);
    EXPECT_EQ(presses, 1);
    // The same press sent again runs nothing but is answered.
    EXPECT_EQ(turn(first + "113,0,0,0,0,1/", Mode::TestFrames), record);
    EXPECT_EQ(presses, 1);
    turn(first + "113,0,0,0,0,2/", Mode::TestFrames);
    EXPECT_EQ(presses, 2);
    // View 1 is the session's second client index, with its own count.
    turn(first + "113,1,0,0,0,2/", Mode::TestFrames);
    EXPECT_EQ(presses, 3);

    // Thirteen newer sessions: the last takes the first's slot, and its page's
    // first press acts though it carries the number the old page last sent.
    std::string reused;
    for (int i = 0; i < web::SessionTable::kSlots; ++i) {
        reused = "/update" + std::to_string(web::openBrowserSession(context)) + "/";
    }
    // The same base as the first session had, so the new page really shares the old one's place in
    // the trigger table.
    EXPECT_EQ(webState_->sessions.findSession(*web::readUpdateSession(reused.c_str())), 3);
    // Press 2 is also the last number the old page sent. It acts only because opening the session
    // cleared the count kept for the slot.
    turn(reused + "113,0,0,0,0,2/", Mode::TestFrames);
    EXPECT_EQ(presses, 4);

    // The remote client: every entry forced, view 1 on client index 30.
    EXPECT_EQ(turn("/update-1/113,0,0,0,0/", Mode::TestFrames), record);
    // Sets the count of view 1 by hand. Press 5 on view 1 then looks like a repeat and does
    // nothing, while the same number on view 0 is new to index 29 and acts.
    webState_->sessions.lastTrigger(30) = 5;
    turn("/update-1/113,1,0,0,0,5/", Mode::TestFrames);
    EXPECT_EQ(presses, 4);
    turn("/update-1/113,0,0,0,0,5/", Mode::TestFrames);
    EXPECT_EQ(presses, 5);
    EXPECT_EQ(webState_->sessions.lastTrigger(29), 5);
}

}  // namespace
