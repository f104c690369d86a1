// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON remote-control API over a socket pair: exact replies on plain HTTP,
// WebSocket and test frames, typed items of the real tree and of fixtures,
// checked writes, buttons, and large replies. Every reply must be strict JSON
// in valid UTF-8.
#include "web/server/JsonApi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/DisplayRefresh.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PReceiver.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/PWave.h"
#include "params/ParamTree.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/SocketPair.h"
#include "tests/web/support/WireTexts.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamplesView.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"
#include "web/server/JsonText.h"

namespace {

using nlohmann::json;

// Stands in for the server's side of a request: it counts the change marks and hands out ages that
// a test sets beforehand. An age left unset appears in the reply as -1.
struct FakeServices final : web::UpdateServices {
    int marks = 0;
    int32_t triggers[web::kWebClients] = {};
    void markChanged() override { ++marks; }
    // Returned by reference so the caller can store into it. The index is not checked: client must
    // be below kWebClients, as the 29 used by run() has to be.
    int32_t& lastTrigger(int client) override { return triggers[client]; }
    bool webReady() const override { return true; }
    std::optional<int64_t> rowDatagramAgeMs(int row) const override {
        const auto found = rowAges.find(row);
        return found == rowAges.end() ? std::nullopt : std::optional<int64_t>(found->second);
    }
    std::optional<int64_t> inputAgeMs() const override { return inputAge; }
    std::optional<int64_t> queueRefusalAgeMs() const override { return refusalAge; }
    std::optional<int64_t> keylessDropAgeMs() const override { return keylessDropAge; }
    // Keyed by the row counted from zero: switch 4217 is row 0 and 4316 is row 99.
    std::map<int, int64_t> rowAges;
    std::optional<int64_t> inputAge;
    std::optional<int64_t> refusalAge;
    std::optional<int64_t> keylessDropAge;
};

// Selects the flags run() sets: Http sets none, WebSocket sets frameMode and upgraded, TestFrames
// sets frameMode and fakeWebSocket. Only WebSocket replies arrive with frame headers that have to
// be taken apart.
enum class Mode { Http, WebSocket, TestFrames };

struct Frame {
    bool final;
    int opcode;
    std::string payload;
};

struct Reply {
    std::string header;  // plain HTTP only
    std::string body;    // the text, frames joined
    std::vector<Frame> frames;
};

// Steps over ASCII byte by byte and lets utf8SequenceLength() judge the rest, where 0 means no
// valid sequence. substr() shortens the view at the end of the text, so a sequence cut off there
// is judged by the bytes that are left. An empty text is valid.
bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const int n = utf8::utf8SequenceLength(std::string_view(s).substr(i, 4));
        if (n == 0) return false;
        i += size_t(n);
    }
    return true;
}

// The strict check every reply passes.
void expectStrict(const std::string& body) {
    EXPECT_TRUE(validUtf8(body)) << body.substr(0, 400);
    EXPECT_TRUE(json::accept(body)) << body.substr(0, 400);
}

// Takes the server's byte stream apart by the WebSocket frame layout: final bit and opcode in the
// first byte, mask bit and length in the second. For example 81 7E 01 00 opens a final text frame
// of 256 bytes.
std::vector<Frame> parseFrames(const std::string& wire) {
    std::vector<Frame> frames;
    size_t p = 0;
    while (p + 2 <= wire.size()) {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(wire[i]); };
        Frame f{(byte(p) & 0x80) != 0, byte(p) & 0x0F, {}};
        EXPECT_EQ(byte(p + 1) & 0x80, 0) << "server frames are not masked";
        uint64_t length = byte(p + 1) & 0x7F;
        p += 2;
        // 126 and 127 are not lengths but announce a length of two or eight bytes, highest byte
        // first.
        if (length == 126) {
            length = (uint64_t(byte(p)) << 8) | byte(p + 1);
            p += 2;
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | byte(p + size_t(i));
            p += 8;
        }
        // substr() stops at the end of the stream, but p still advances by the announced length. A
        // frame cut short therefore leaves p beyond the end and fails the check after the loop, as
        // do left-over bytes.
        f.payload = wire.substr(p, size_t(length));
        p += size_t(length);
        frames.push_back(std::move(f));
    }
    EXPECT_EQ(p, wire.size());
    return frames;
}

class JsonApiTest : public ::testing::Test {
protected:
    // One model serves the whole suite, so what a test stores stays for the tests after it. Tests
    // that change texts, flags or switches of the real tree therefore put them back, and others
    // read the current value before they compare.
    static void SetUpTestSuite() {
        model_ = new refreshtest::RefreshModel();
        refreshParametersThrice(*model_->tree, *model_->model);  // as at start-up
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }

    // `text` as the front hands it over: from the character after "/json" on.
    Reply run(const std::string& text, Mode mode = Mode::TestFrames, ParamTree* tree = nullptr, int client = 29) {
        // Sends one request straight to the JSON handler and returns the reply split up according
        // to the mode. Without a tree of its own a test works on the shared one; client 29 matches
        // the client that shown() asks for.
        webtest::DrainedSocketPair pair;
        web::HttpRequestState state;
        state.frameMode = mode != Mode::Http;
        state.upgraded = mode == Mode::WebSocket;
        state.fakeWebSocket = mode == Mode::TestFrames;
        state.paramTree = tree ? tree : model_->tree.get();
        // A writable copy, because the context takes a mutable pointer; it has to outlive the
        // handler call.
        std::string request = text;  // the front's request buffer
        web::Reply routeReply = web::Reply::streamed(pair.socket(), *out_, state.upgraded);
        web::RouteContext context{*server_, 0, state, routeReply, request.data()};
        context.webState = webState_.get();
        web::handleJsonRequest(context, request.c_str(), client, services);
        // The handler must leave the output buffer at its start position and outside a fragmented
        // message, since the next run() of the same test writes its reply into the same buffer.
        EXPECT_EQ(out_->writePosition, web::OutputBuffer::kTextStart);
        EXPECT_FALSE(out_->continuation);
        const std::vector<uint8_t>& bytes = pair.finish();
        std::string wire(bytes.begin(), bytes.end());
        Reply reply;
        if (mode == Mode::Http) {
            // The header is split off by length alone, and a shorter reply leaves the body empty.
            // Whether these bytes are the right header is for the test to compare.
            reply.header = wire.substr(0, std::min<size_t>(wire.size(), 51));
            reply.body = wire.substr(reply.header.size());
        } else if (mode == Mode::WebSocket) {
            reply.frames = parseFrames(wire);
            for (const Frame& f : reply.frames) reply.body += f.payload;
        } else {
            reply.body = wire;
        }
        // Sits here so that every reply obtained through run() is checked for UTF-8 and JSON,
        // whatever else its test looks at.
        expectStrict(reply.body);
        return reply;
    }
    std::string body(const std::string& text, ParamTree* tree = nullptr) { return run(text, Mode::TestFrames, tree).body; }
    json parsed(const std::string& text, ParamTree* tree = nullptr) { return json::parse(body(text, tree)); }

    static Param& param(int id) { return model_->param(id); }
    // Reads the text as it is at the time of the call, so it has to be called after the write
    // whose reply it is compared with.
    static std::string shown(int id) { return param(id).getDisplayText(29, 0); }

    static refreshtest::RefreshModel* model_;
    std::unique_ptr<web::HttpServer> server_ = std::make_unique<web::HttpServer>();
    std::unique_ptr<web::WebInterfaceState> webState_ = std::make_unique<web::WebInterfaceState>();
    std::unique_ptr<web::OutputBuffer> out_ = std::make_unique<web::OutputBuffer>();
    FakeServices services;
};

refreshtest::RefreshModel* JsonApiTest::model_ = nullptr;

TEST_F(JsonApiTest, ExactRepliesOnEveryTransport) {
    // The scanner reports a fault as a member of the reply, so even a broken request gets valid
    // JSON. Seven opening braces are accepted and the eighth is one too many. An error that ends
    // the scan inside an object usually brings the unmatched-brackets member along, because the
    // closing braces are then not reached; members finished before it keep their answers.
    const struct {
        const char* document;  // behind "-1/"; null: "/json-1" alone
        const char* reply;
    } cases[] = {
        {nullptr, "{  }\n"},
        {"", "{  }\n"},
        {R"({"99999":{}})", R"({ "99999": "ERROR_UNKNOWN_ID" })" "\n"},
        {R"({"99999":{"speed":"1"}})",
         R"({ "UNKNOWN_KEY_RECEIVED": "speed", "99999": "ERROR_UNKNOWN_ID", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({{"new_value":"5"}})", R"({ "ERROR_NO_ID_SENT": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({{}})", R"({ "ERROR_NO_ID_SENT": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {"}", R"({ "ERROR_TOO_MANY_CLOSING_BRACKETS": "" })" "\n"},
        {"}}", R"({ "ERROR_TOO_MANY_CLOSING_BRACKETS": "" })" "\n"},
        {"{{{{{{{", R"({ "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {"{{{{{{{{", R"({ "ERROR_TOO_MANY_OPENING_BRACKETS": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({"1":{},"2":{}})", R"({ "1": "ERROR_UNKNOWN_ID", "2": "ERROR_UNKNOWN_ID" })" "\n"},
        {R"({"1":{}}{"2":{}})", R"({ "1": "ERROR_UNKNOWN_ID", "2": "ERROR_UNKNOWN_ID" })" "\n"},
        {R"({"1":{}},{"2":{}})", R"({ "1": "ERROR_UNKNOWN_ID", "ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY": "" })" "\n"},
        {R"("abc)", R"({ "ERROR_REACHED_END_WITHOUT_CLOSING_QUITE": "" })" "\n"},
        {R"({"1":{"new_value":"5}})",
         R"({ "ERROR_REACHED_END_WITHOUT_CLOSING_QUITE": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({"1"::"5"}})", R"({ "ERROR_SEMICOLON_FOUND_WITHOUT_KEY": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({"1":{:"5"}})", R"({ "1": "ERROR_UNKNOWN_ID" })" "\n"},
        {R"({"1":{"forced":"1"}})", R"({ "1": "ERROR_UNKNOWN_ID" })" "\n"},
        {R"({"1":{"a\\":"x"}})", R"({ "UNKNOWN_KEY_RECEIVED": "a\\", "1": "ERROR_UNKNOWN_ID", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        // An escaped quote is inside the text.
        {R"({"1":{"a\":"x"}})", R"({ "ERROR_REACHED_END_WITHOUT_CLOSING_QUITE": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({"-5":{},"99999999999":{},"abc":{}})",
         R"({ "-5": "ERROR_UNKNOWN_ID", "ERROR_ID_REFUSED": "\"99999999999\" is beyond the 32-bit range", )"
         R"("ERROR_ID_REFUSED": "\"abc\" is not a whole decimal number" })" "\n"},
        {R"({"11086":{"new_value":"-1"}})", R"({ "11086": {  } })" "\n"},
        {"{", R"({ "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {"{1:{}}", R"({ "ERROR_NO_ID_SENT": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({"1":"2"})", "{  }\n"},
        {R"({"1"{}})", R"({ "1": "ERROR_UNKNOWN_ID" })" "\n"},
        {R"({"1"{},"2":{}})",
         R"({ "1": "ERROR_UNKNOWN_ID", "ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({"1":{},,"2":{}})",
         R"({ "1": "ERROR_UNKNOWN_ID", "ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY": "", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        {R"({"99999abc":{"forced":"{,:}"}})",
         R"({ "ERROR_ID_REFUSED": "\"99999abc\" is not a whole decimal number" })" "\n"},
        {R"({"1":{"new_value":5}})", R"({ "1": "ERROR_UNKNOWN_ID" })" "\n"},
        // The ninth pair takes the eighth's place: the unknown key is gone.
        {R"({"1":{"forced":"","forced":"","forced":"","forced":"","forced":"","forced":"","forced":"","x":"","forced":""}})",
         R"({ "1": "ERROR_UNKNOWN_ID" })" "\n"},
        {R"({"1":{"forced":"","forced":"","forced":"","forced":"","forced":"","forced":"","forced":"","x":""}})",
         R"({ "UNKNOWN_KEY_RECEIVED": "x", "1": "ERROR_UNKNOWN_ID", "ERROR_NOT_ALL_BRACKETS_MATCHED": "" })" "\n"},
        // Nothing after the first error is looked at.
        {R"({"1":{}}}{"2":{}})", R"({ "1": "ERROR_UNKNOWN_ID", "ERROR_TOO_MANY_CLOSING_BRACKETS": "" })" "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document ? c.document : "(no slash)");
        const std::string text = c.document ? std::string("-1/") + c.document : "-1";
        // The HTTP form carries the document percent-encoded and followed by the rest of a
        // request, while the framed forms get it as plain text. All three must give the same body.
        const std::string target =
            "-1" + (c.document ? "/" + webtest::percentEncodeAll(c.document) : std::string()) + " HTTP/1.0\r\nHost: x\r\n\r\n";
        const Reply http = run(target, Mode::Http);
        EXPECT_EQ(http.header, webtest::kJsonHeader);
        EXPECT_EQ(http.body, c.reply);
        const Reply ws = run(text, Mode::WebSocket);
        // Stops the test on a wrong count, because frame 0 is read next.
        ASSERT_EQ(ws.frames.size(), 1u);
        EXPECT_TRUE(ws.frames[0].final);
        EXPECT_EQ(ws.frames[0].opcode, 1);
        EXPECT_EQ(ws.body, c.reply);
        EXPECT_EQ(run(text, Mode::TestFrames).body, c.reply);
    }
    // No document above counts as a change, not even the one that gives 11086 a new_value.
    EXPECT_EQ(services.marks, 0);
}

TEST_F(JsonApiTest, HttpTargetIsDecodedAndEndsAtItsBlank) {
    // The second document, behind the blank line, names id 1; the reply holds only 99999, so
    // reading stopped at the blank after the target.
    const Reply reply = run("-1/%7B%2299999%22%3A%7B%7D%7D HTTP/1.0\r\n\r\n{\"1\":{}}", Mode::Http);
    EXPECT_EQ(reply.header, webtest::kJsonHeader);
    EXPECT_EQ(reply.body, "{ \"99999\": \"ERROR_UNKNOWN_ID\" }\n");
    // '+' is a blank on both transports, lower-case escapes too.
    EXPECT_EQ(body("-1/%7b\"1\"+:+%7b%7d%7D"), "{ \"1\": \"ERROR_UNKNOWN_ID\" }\n");
}

// A missing or invalid hex digit counts as 0: "%4" and "%4x" both give 40 hex, which is "@", and
// "%%41" gives 04 followed by "1". A decoded NUL ends the text, so "a%zzb" leaves "a" and "%00b"
// leaves nothing. A lone "%" at the very end stays.
TEST(PercentDecode, Cases) {
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"%41", "A"},    {"%4a%4A", "JJ"}, {"%7B%7b", "{{"}, {"%2c%2C", ",,"}, {"a+b", "a b"},
        {"ab%", "ab%"},  {"ab%4", "ab@"},  {"ab%4x", "ab@"}, {"a%zzb", "a"},    {"%", "%"},
        {"%00b", ""},    {"%x", ""},       {"%%41", "\x04" "1"}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        // Decoding happens inside the text's own storage and returns the new length; without the
        // resize the old tail would remain in the comparison.
        text.resize(web::percentDecodeInPlace(text.data(), text.size()));
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST_F(JsonApiTest, TypedItemsOfTheRealTree) {
    // number
    json r = parsed(R"(-1/{"542":{"new_value":"0.5"}})");
    EXPECT_EQ(r["542"]["value"], "0.500000");
    EXPECT_EQ(r["542"]["text"], shown(542));
    EXPECT_EQ(r["542"]["enabled"], "1");
    EXPECT_EQ(services.marks, 1);
    // integer: a whole decimal number
    r = parsed(R"(-1/{"4588":{"new_value":"3"}})");
    EXPECT_EQ(r["4588"]["value"], "3");
    EXPECT_EQ(r["4588"]["text"], shown(4588));
    // choice by stored text, trailing blanks ignored
    r = parsed("-1/{\"6637\":{\"new_value\":\"2 \t \"}}");
    EXPECT_EQ(r["6637"]["value"], "2");
    EXPECT_EQ(r["6637"]["text"], shown(6637));
    // The stored choice is "2" without the blank and tab that followed it in the request.
    EXPECT_EQ(static_cast<PEnum&>(param(6637)).getValueText(0), "2");
    // yes/no: "1" sets, "0" clears, "yes" is refused
    r = parsed(R"(-1/{"6679":{"new_value":"1"}})");
    EXPECT_EQ(r["6679"]["value"], "1");
    EXPECT_EQ(r["6679"]["text"], shown(6679));
    r = parsed(R"(-1/{"6679":{"new_value":"0"}})");
    EXPECT_EQ(r["6679"]["value"], "0");
    r = parsed(R"(-1/{"6679":{"new_value":"yes"}})");
    EXPECT_EQ(r["ERROR_VALUE_REFUSED"], "6679");
    EXPECT_EQ(r["6679"]["value"], "0");
    // Six write attempts so far, one each for 542, 4588 and 6637 and three for 6679; the refused
    // "yes" is among them.
    EXPECT_EQ(services.marks, 6);
    // A read marks nothing.
    r = parsed(R"(-1/{"542":{},"6679":{"forced":"1"},"542":{"new_value":0.7}})");
    // The parser keeps one member per name, so the two 542 records count once. The unquoted 0.7 is
    // not taken as a new value, which is why the mark count below stays at 6.
    EXPECT_EQ(r.size(), 2u);  // 542 named twice
    EXPECT_EQ(services.marks, 6);
    // An object's pairs never reach a later one.
    const std::string twice = body(R"(-1/{"4588":{"forced":"","new_value":"7"},"4588":{"forced":""}})");
    EXPECT_EQ(twice,
              "{ \"4588\": { \"enabled\": \"1\", \"value\": \"7\", \"text\": \"" + shown(4588) +
                  "\" }, \"4588\": { \"enabled\": \"1\", \"value\": \"7\", \"text\": \"" + shown(4588) + "\" } }\n");
    EXPECT_EQ(services.marks, 7);
}

TEST_F(JsonApiTest, UnknownKeyStillWritesThenEndsTheScan) {
    // The key "x" stops the scan after its own object: 9 is stored, the following member with 10
    // is never reached, and the outer brace stays open.
    const std::string reply = body(R"(-1/{"4588":{"new_value":"9","x":"2"},"4588":{"new_value":"10"}})");
    EXPECT_EQ(reply, "{ \"UNKNOWN_KEY_RECEIVED\": \"x\", \"4588\": { \"enabled\": \"1\", \"value\": \"9\", \"text\": \"" +
                         shown(4588) + "\" }, \"ERROR_NOT_ALL_BRACKETS_MATCHED\": \"\" }\n");
    EXPECT_EQ(static_cast<PInt&>(param(4588)).value(), 9);
    EXPECT_EQ(services.marks, 1);
}

TEST_F(JsonApiTest, TextsArriveEscapedAndAsUtf8) {
    auto& name = static_cast<PString&>(param(6760));
    // Mixes a lone B5 byte, which is not valid UTF-8, with a proper two-byte sequence. The reply
    // must turn the first into C2 B5 and pass C3 A9 through without encoding it a second time.
    ASSERT_TRUE(name.setText("q\"b\\t\tm\xB5" "e\xC3\xA9"));
    const std::string text = body(R"(-1/{"6760":{}})");
    EXPECT_NE(text.find(R"("value": "q\"b\\t\tm)" "\xC2\xB5" "e\xC3\xA9\""), std::string::npos) << text;
    EXPECT_EQ(json::parse(text)["6760"]["value"], "q\"b\\t\tm\xC2\xB5" "e\xC3\xA9");
    // Clears the text for the tests that follow on the shared model.
    name.setText("");

    // The tilt's time constant carries the micro sign (enabled while the tilt is on).
    param(458).enabled.store(1);
    const Reply ws = run(R"(-1/{"458":{"new_value":"0.001"}})", Mode::WebSocket);
    EXPECT_NE(ws.body.find("\xC2\xB5"), std::string::npos) << ws.body;
    // Puts back the value and the enabled flag that this part changed on the shared model.
    param(458).setValueText(0, "5");
    param(458).enabled.store(0);
}

// Every escape of RFC 8259 is read; a text that cannot be read refuses its
// member alone, and the members around it are read and written.
TEST_F(JsonApiTest, EscapedTextsAreReadAndAFaultyOneRefusesItsMemberAlone) {
    auto& name = static_cast<PString&>(param(6760));
    // Set by hand because a disabled parameter would not take the texts written below.
    param(6760).enabled.store(1);
    const json quoted = parsed(R"(-1/{"6760":{"new_value":"Q\"b\\s\/x\u00e9\ud83d\udce1\tz"}})");
    EXPECT_FALSE(quoted.contains("ERROR_VALUE_REFUSED")) << quoted.dump();
    EXPECT_EQ(name.text(), "Q\"b\\s/x\xC3\xA9\xF0\x9F\x93\xA1\tz");
    EXPECT_EQ(quoted["6760"]["value"], "Q\"b\\s/x\xC3\xA9\xF0\x9F\x93\xA1\tz");
    // Escaped digits, in the id and in the value.
    EXPECT_EQ(parsed(R"(-1/{"\u0034588":{"new_value":"\u0031\u0037"}})")["4588"]["value"], "17");

    const struct {
        const char* value;
        const char* fault;
    } faults[] = {{R"(a\xb)", "ERROR_INVALID_ESCAPE"}, {R"(\u12)", "ERROR_INVALID_ESCAPE"},
                  {R"(x\ud83d)", "ERROR_LONE_SURROGATE"}, {R"(\udce1)", "ERROR_LONE_SURROGATE"},
                  {R"(a\u0000b)", "ERROR_NUL_IN_TEXT"}};
    for (const auto& f : faults) {
        SCOPED_TRACE(f.value);
        // Puts the faulty member between two writes to the same parameter. The parser keeps the
        // last of two equal names, so finding 21 shows that the member behind the fault was
        // carried out.
        const std::string reply = body(std::string(R"(-1/{"4588":{"new_value":"20"},"6760":{"new_value":")") + f.value +
                                       R"("},"4588":{"new_value":"21"}})");
        const json r = json::parse(reply);
        EXPECT_EQ(r["6760"], f.fault) << reply;
        EXPECT_EQ(r["4588"]["value"], "21") << reply;
        EXPECT_EQ(name.text(), "Q\"b\\s/x\xC3\xA9\xF0\x9F\x93\xA1\tz");
    }
    // A fault in the id: the member is refused, named by its fault.
    EXPECT_EQ(body(R"(-1/{"45\q88":{"new_value":"22"}})"), "{ \"ERROR_INVALID_ESCAPE\": \"\" }\n");
    EXPECT_EQ(static_cast<PInt&>(param(4588)).value(), 21);
    // What the parameter refuses stays refused: a line break.
    EXPECT_EQ(parsed(R"(-1/{"6760":{"new_value":"a\nb"}})")["ERROR_VALUE_REFUSED"], "6760");
    // An escaped quote no longer ends the text.
    EXPECT_EQ(parsed(R"(-1/{"6760":{"new_value":"\"}"}})")["6760"]["value"], "\"}");
    name.setText("");
    param(6760).enabled.store(0);
}

TEST_F(JsonApiTest, PasswordValueIsEmpty) {
    auto& password = static_cast<PString&>(param(11284));
    ASSERT_TRUE(password.isPassword());
    ASSERT_TRUE(password.setText("secret"));
    const json r = parsed(R"(-1/{"11284":{}})");
    // The stored text is "secret", yet the value is empty and the display text ends after its
    // title, so the password appears in neither field.
    EXPECT_EQ(r["11284"]["value"], "");
    EXPECT_EQ(r["11284"]["text"], "New password|");
    password.setText("");
}

TEST_F(JsonApiTest, RefusedValuesStoreNothing) {
    const struct {
        int id;
        const char* value;
    } cases[] = {{542, "nan"}, {542, "inf"}, {542, "-inf"}, {542, "1e39"}, {542, "0.1"}, {4588, "300"},
                 {525, "123456"}, {6637, "garbage"}, {4121, "a\r\nb"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.value);
        const std::string id = std::to_string(c.id);
        const std::string before = body("-1/{\"" + id + "\":{}}");
        const int marks = services.marks;
        // Percent-encoding carries the line break in the value for 4121 through the request; the
        // other values decode to themselves.
        const std::string reply = body("-1/{\"" + id + "\":{\"new_value\":\"" + webtest::percentEncodeAll(c.value) + "\"}}");
        // The reply must be the earlier one with the refusal put in front. substr(2) drops its
        // opening "{ " so that both parts join into one object.
        EXPECT_EQ(reply, "{ \"ERROR_VALUE_REFUSED\": \"" + id + "\", " + before.substr(2)) << reply;
        EXPECT_EQ(body("-1/{\"" + id + "\":{}}"), before);
        // A refused write raises the mark count by one, like an accepted one.
        EXPECT_EQ(services.marks, marks + 1);
    }
    // An unknown id gets only its own error and no refusal member, even with a new value.
    EXPECT_EQ(body(R"(-1/{"99999":{"new_value":"1"}})"), "{ \"99999\": \"ERROR_UNKNOWN_ID\" }\n");
}

TEST_F(JsonApiTest, ReadOnlyChoiceKeepsItsSelection) {
    PEnum& version = static_cast<PEnum&>(param(6637));
    const std::string before = version.getValueText(0).value();
    version.setReadOnly();
    // Picks a choice that differs from the current one, since writing the same one could not show
    // whether it was ignored.
    const std::string other = before == "1" ? "2" : "1";
    const json r = parsed("-1/{\"6637\":{\"new_value\":\"" + other + "\"}}");
    EXPECT_EQ(r["6637"]["value"], before);
    EXPECT_EQ(version.getValueText(0), before);
    EXPECT_EQ(r["ERROR_VALUE_REFUSED"], "6637");  // ignored, and said so
    // Gives back the two flags by hand, because the parameter belongs to the shared model and
    // later tests write to it.
    version.editable.store(1);
    version.userChangeable.store(1);
}

TEST_F(JsonApiTest, LongTextItemIsWholeAndValid) {
    auto& whitelist = static_cast<PString&>(param(4121));
    const std::string before = whitelist.text();
    ASSERT_EQ(whitelist.maxLength, 1024);
    // Quotes are a demanding filling: each takes two bytes once escaped, so 1024 of them need 2048
    // bytes in the value alone, and none may be lost.
    ASSERT_TRUE(whitelist.setText(std::string(1024, '"')));
    const json r = parsed(R"(-1/{"4121":{}})");
    EXPECT_EQ(r["4121"]["value"], std::string(1024, '"'));
    EXPECT_EQ(r["4121"]["text"], shown(4121));
    whitelist.setText(before);
}

TEST_F(JsonApiTest, ButtonsPressWhenEnabledAndMark) {
    PInt& active = static_cast<PInt&>(param(6998));
    const int64_t rows = active.value();
    // Pressing needs no new_value. The button adds a row, which raises the count in 6998 by one.
    json r = parsed(R"(-1/{"11815":{}})");
    EXPECT_EQ(active.value(), rows + 1);
    EXPECT_EQ(r["11815"]["enabled"], "1");
    EXPECT_EQ(r["11815"]["text"], shown(11815));
    EXPECT_EQ(services.marks, 1);

    // Establishes that the button is disabled, so that the unchanged mark count below means it was
    // not pressed.
    ASSERT_FALSE(param(11287).isEnabled());
    r = parsed(R"(-1/{"11287":{}})");
    EXPECT_EQ(r["11287"]["enabled"], "0");
    EXPECT_EQ(services.marks, 1);

    r = parsed(R"(-1/{"11915":{"new_value":"1"}})");  // the row's delete
    // Back to the starting count, so the shared model keeps no extra row.
    EXPECT_EQ(active.value(), rows);
    EXPECT_EQ(services.marks, 2);
}

// The enable rules as the server runs them between the rounds of one request.
struct RulesServices final : web::UpdateServices {
    refreshtest::RefreshModel& m;
    explicit RulesServices(refreshtest::RefreshModel& model) : m(model) {}
    int32_t triggers[web::kWebClients] = {};
    void markChanged() override {}
    int32_t& lastTrigger(int client) override { return triggers[client]; }
    bool webReady() const override { return true; }
    // Applies the enable rules in the middle of a request, so that a host or port that was
    // disabled when the request began can be written once its row is on.
    void refreshEnabled() override { refreshParametersThrice(*m.tree, *m.model); }
};

// One request that switches a row on and names its host and port takes all
// three in any order (host and port are enabled only while the row is on);
// the reply keeps request order and still names what was refused.
TEST_F(JsonApiTest, ARowSwitchedOnWithItsHostAndPortInOneRequestTakesAllThree) {
    struct Case {
        const char* document;
        const char* port;      // stored afterwards
        const char* refused;   // the id the reply names as refused, or ""
        std::vector<std::string> order;
    };
    // The switch stands last, in the middle and first in turn. In the fourth case 70000 is
    // refused, so the port keeps 8854 and the refusal stands directly before the record of 4418,
    // while host and switch are still taken.
    const Case cases[] = {
        {R"({"4318":{"new_value":"127.0.0.1"},"4418":{"new_value":"28857"},"4218":{"new_value":"1"}})", "28857", "",
         {"4318", "4418", "4218"}},
        {R"({"4418":{"new_value":"28858"},"4218":{"new_value":"1"},"4318":{"new_value":"127.0.0.1"}})", "28858", "",
         {"4418", "4218", "4318"}},
        {R"({"4218":{"new_value":"1"},"4318":{"new_value":"127.0.0.1"},"4418":{"new_value":"28859"}})", "28859", "",
         {"4218", "4318", "4418"}},
        {R"({"4318":{"new_value":"127.0.0.1"},"4418":{"new_value":"70000"},"4218":{"new_value":"1"}})", "8854", "4418",
         {"4318", "ERROR_VALUE_REFUSED", "4418", "4218"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        auto& on = dynamic_cast<PBool&>(param(4218));
        // Each case starts from a row that is off, with an empty host and port 8854. The refresh
        // afterwards is what disables host and port; without it they would still be enabled from
        // the case before.
        on.setValue(false);
        dynamic_cast<PString&>(param(4318)).setText("");
        param(4418).setValueText(0, "8854");
        refreshParametersThrice(*model_->tree, *model_->model);
        ASSERT_FALSE(param(4318).isEnabled());

        webtest::DrainedSocketPair pair;
        web::HttpRequestState state;
        state.frameMode = state.fakeWebSocket = true;
        state.paramTree = model_->tree.get();
        std::string request = std::string("-1/") + c.document;
        web::Reply routeReply = web::Reply::streamed(pair.socket(), *out_, false);
        RulesServices rules(*model_);
        // Calls the answering function directly, since run() would pass the services of the
        // fixture, which do not refresh the enable rules.
        web::answerJsonRequest(routeReply, state, request.c_str(), 29, rules);
        const std::vector<uint8_t>& bytes = pair.finish();
        const std::string text(bytes.begin(), bytes.end());
        expectStrict(text);

        EXPECT_TRUE(on.value());
        EXPECT_EQ(dynamic_cast<PString&>(param(4318)).text(), "127.0.0.1");
        EXPECT_EQ(param(4418).getValueText(0).value_or(""), c.port);
        const json r = json::parse(text);
        // Members in request order (nlohmann sorts them: read from the text).
        size_t last = 0;
        for (const std::string& key : c.order) {
            // The colon in the search text makes it match member names only: in the refused case
            // "4418" also occurs as the value of ERROR_VALUE_REFUSED, where a comma follows.
            // Searching on from the last hit is what checks the order.
            const size_t at = text.find("\"" + key + "\":", last);
            ASSERT_NE(at, std::string::npos) << key << " in " << text;
            last = at + 1;
        }
        EXPECT_EQ(r.count("ERROR_VALUE_REFUSED") ? r["ERROR_VALUE_REFUSED"].get<std::string>() : "", c.refused);
        EXPECT_EQ(r["4318"]["value"], "127.0.0.1");
        EXPECT_EQ(r["4318"]["enabled"], "1");
        EXPECT_EQ(r["4418"]["value"], c.port);
        EXPECT_EQ(r["4218"]["value"], "1");
    }
    // Leaves the row off and its fields at their starting values for the tests that follow.
    dynamic_cast<PBool&>(param(4218)).setValue(false);
    dynamic_cast<PString&>(param(4318)).setText("");
    param(4418).setValueText(0, "8854");
    refreshParametersThrice(*model_->tree, *model_->model);
}

// A small tree of every kind the real one lacks.
struct Fixture {
    // The order of these members matters: the tree takes the address of app, and view and tap are
    // built from ring, so app and ring have to exist first.
    Application app;
    ParamTree tree{&app};
    std::shared_ptr<OldSamples> ring = std::make_shared<OldSamples>(false);
    OldSamplesView view{ring};
    InterfaceSampleHook tap{ring};
    int presses = 0;
    PInt* hex;
    PFloat* retyped;
    PVelkorKoekError* errors;
    PReceiver* receiver;
    Fixture() {
        hex = tree.add(std::make_unique<PInt>(&app, 100, 0, 255, 16));
        // The type code is overwritten after construction, so the object's class and the code that
        // it reports can differ.
        hex->typeCode = TypeHex;
        hex->addTemplate("Hex|%x");
        retyped = tree.add(std::make_unique<PFloat>(&app, 101, -1.0f, 1.0f, 0.0f, 2));
        retyped->typeCode = 5;
        retyped->addTemplate("Five|%.2f");
        tree.add(std::make_unique<PWave>(&app, 102, &view, 0.025f));
        tree.add(std::make_unique<PWave>(&app, 103, nullptr, 0.025f));
        // The callback holds a pointer to this fixture, so the fixture must stay where it was
        // built.
        tree.add(std::make_unique<PButton>(&app, 104, [this](PButton&) { ++presses; }))->addTemplate("Press|");
        errors = tree.add(std::make_unique<PVelkorKoekError>(&app, 105));
        receiver = tree.add(std::make_unique<PReceiver>(&app, 106));
        // Gives switches six foreign type codes under ids 206 to 242. Their writes are answered by
        // the code and not by the class behind it.
        for (int code : {13, 15, 24, 41, 42, 6}) {
            auto* other = tree.add(std::make_unique<PBool>(&app, 200 + code, false));
            other->typeCode = code;
        }
        ring->ringRate.store(192000.0f);
    }
    // Sends one block of equal samples through the tap into the ring that the view of 102 reads,
    // so the level to expect is the sample value itself.
    void feed(float value) {
        const std::vector<float> block(4096, value);
        tap.process(block.data(), int(block.size()));
    }
};

TEST_F(JsonApiTest, FixtureKinds) {
    Fixture f;
    json r = parsed(R"(-1/{"100":{"new_value":"200"}})", &f.tree);
    EXPECT_EQ(r["100"]["value"], "200");
    // The value field stays decimal, while the display text follows the template: 200 is c8 in
    // hexadecimal.
    EXPECT_EQ(r["100"]["text"], "Hex|c8");
    r = parsed(R"(-1/{"101":{"new_value":"-0.5"}})", &f.tree);
    EXPECT_EQ(r["101"]["value"], "-0.500000");
    // 2 lies outside the range of -1 to 1 given to parameter 101.
    EXPECT_EQ(body(R"(-1/{"101":{"new_value":"2"}})", &f.tree).rfind(R"({ "ERROR_VALUE_REFUSED": "101", )", 0), 0u);
    for (int code : {13, 15, 24, 41, 42, 6}) {
        const std::string id = std::to_string(200 + code);
        EXPECT_EQ(body("-1/{\"" + id + "\":{\"new_value\":\"1\"}}", &f.tree),
                  "{ \"" + id + "\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE\" }\n");
    }
    // One for 100 and two for 101; the six unsupported types add none.
    EXPECT_EQ(services.marks, 3);  // the refused write is marked too
}

TEST_F(JsonApiTest, LevelItems) {
    Fixture f;
    const struct {
        float sample;
        const char* value;
        const char* db;
    } cases[] = {{0.0f, "0.000000", "-120.000000"}, {0.5f, "0.500000", "-6.020600"}, {1.0f, "1.000000", "0.000000"}};
    // The decibel figure is 20 times the base-10 logarithm of the level: 0.5 gives -6.0206 and 1.0
    // gives 0. Silence has no logarithm and reads as -120.
    for (const auto& c : cases) {
        f.feed(c.sample);
        EXPECT_EQ(body(R"(-1/{"102":{"new_value":"1"}})", &f.tree),
                  std::string(R"({ "102": { "enabled": "1", "value": ")") + c.value + R"(", "value_db": ")" + c.db +
                      "\", \"input_age_ms\": \"-1\" } }\n");
    }
    // 103 has no view behind it and answers like silence.
    EXPECT_EQ(body(R"(-1/{"103":{}})", &f.tree),
              R"({ "103": { "enabled": "1", "value": "0.000000", "value_db": "-120.000000", "input_age_ms": "-1" } })" "\n");
    // The input age comes from the services and not from the view, so it also appears on an item
    // without one.
    services.inputAge = 2500;
    EXPECT_EQ(body(R"(-1/{"103":{}})", &f.tree),
              R"({ "103": { "enabled": "1", "value": "0.000000", "value_db": "-120.000000", "input_age_ms": "2500" } })" "\n");
    // The new_value sent to 102 was ignored, as a level cannot be written.
    EXPECT_EQ(services.marks, 0);
}

// The first, the second and the last destination row's switch; a switch of another id has no such member.
TEST_F(JsonApiTest, DestinationSwitchesTellWhenADatagramLastLeft) {
    Fixture f;
    for (int id : {4217, 4218, 4316, 4317}) f.tree.add(std::make_unique<PBool>(&f.app, id, true));
    // Row 1 has no entry and so reads -1, whereas row 99 has an age of 0: a datagram that left
    // just now must not look like one that never left.
    services.rowAges = {{0, 350}, {99, 0}};
    EXPECT_EQ(body(R"(-1/{"4217":{},"4218":{},"4316":{},"4317":{}})", &f.tree),
              R"({ "4217": { "enabled": "1", "value": "1", "datagram_age_ms": "350", "text": "" }, )"
              R"("4218": { "enabled": "1", "value": "1", "datagram_age_ms": "-1", "text": "" }, )"
              R"("4316": { "enabled": "1", "value": "1", "datagram_age_ms": "0", "text": "" }, )"
              R"("4317": { "enabled": "1", "value": "1", "text": "" } })" "\n");
}

// "Limit rate below" tells when the send queue last refused a datagram, and protection when
// it last dropped one for want of a valid key (-1: never); the parameter beside it has no such member.
TEST_F(JsonApiTest, TheRateLimitAndProtectionTellWhenTheyLastLostADatagram) {
    struct Case {
        const char* name;
        int id, other;
        // A pointer to a member of the fake services, so each case can set its own age field in
        // the loop below.
        std::optional<int64_t> FakeServices::*age;
        const char* head;  // the reply's record up to the age's figure
        const char* otherRecord;
    };
    const Case cases[] = {
        {"send queue", 4590, 4589, &FakeServices::refusalAge, R"("4590": { "enabled": "1", "value": "4", "queue_full_age_ms": ")",
         R"("4589": { "enabled": "1", "value": "4", "text": "" })"},
        {"protection", 5349, 5350, &FakeServices::keylessDropAge,
         R"("5349": { "enabled": "1", "value": "1", "no_key_drop_age_ms": ")",
         R"("5350": { "enabled": "1", "value": "1", "text": "" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (int id : {c.id, c.other}) {
            // 4590 and 4589 are whole numbers with the value 4, the protection pair are switches;
            // the expected records depend on these kinds.
            if (c.id == 4590) f.tree.add(std::make_unique<PInt>(&f.app, id, 0, 500, 4));
            else f.tree.add(std::make_unique<PBool>(&f.app, id, true));
        }
        const std::string request = "-1/{\"" + std::to_string(c.id) + "\":{},\"" + std::to_string(c.other) + "\":{}}";
        // Tries both states of the age: unset must show -1, and 120 must appear unchanged.
        for (const auto& [age, figure] : {std::pair<std::optional<int64_t>, const char*>{std::nullopt, "-1"}, {120, "120"}}) {
            services.*c.age = age;
            EXPECT_EQ(body(request.c_str(), &f.tree),
                      std::string("{ ") + c.head + figure + R"(", "text": "" }, )" + c.otherRecord + " }\n");
        }
        // Clears the field again, because the services object is shared by both cases.
        services.*c.age = std::nullopt;
    }
}

TEST_F(JsonApiTest, ButtonNamedTwiceIsPressedTwice) {
    Fixture f;
    // Each mention is carried out on its own, with or without a new_value, so one request gives
    // two presses and two marks.
    EXPECT_EQ(body(R"(-1/{"104":{},"104":{"new_value":"x"}})", &f.tree),
              R"({ "104": { "enabled": "1", "text": "Press|" }, "104": { "enabled": "1", "text": "Press|" } })" "\n");
    EXPECT_EQ(f.presses, 2);
    EXPECT_EQ(services.marks, 2);
    // Taking away the user's right to change the button makes it answer as disabled, and naming it
    // then neither presses nor marks.
    f.tree.getParam(104)->userChangeable.store(0);
    EXPECT_EQ(body(R"(-1/{"104":{}})", &f.tree), R"({ "104": { "enabled": "0", "text": "Press|" } })" "\n");
    EXPECT_EQ(f.presses, 2);
    EXPECT_EQ(services.marks, 2);
}

TEST_F(JsonApiTest, ReceiverItemCountsTheMarks) {
    Fixture f;
    auto timeline = std::make_unique<ReceiverTimeline>();
    // Columns 0 to 9 carry both a received and a key-frame mark. The kinds are counted separately,
    // so this gives 100 and 10 without one reducing the other.
    for (int i = 0; i < 100; ++i) timeline->columns[i].marks[TimelineColumn::Received].present = 1;
    for (int i = 0; i < 10; ++i) timeline->columns[i].marks[TimelineColumn::KeyFrame].present = 1;
    for (int i = 200; i < 205; ++i) timeline->columns[i].marks[TimelineColumn::Recovered].present = 1;
    // Reaches up to column 1023, the last of the 1024 in total_count, so a count that stopped
    // early would miss some of these three.
    for (int i = 1021; i < 1024; ++i) timeline->columns[i].marks[TimelineColumn::Silence].present = 1;
    timeline->columns[500].marks[TimelineColumn::Silence].value = 7;  // a value without its mark counts not
    f.receiver->storeTimeline(*timeline);
    EXPECT_EQ(body(R"(-1/{"106":{"new_value":"1"}})", &f.tree),
              R"({ "106": { "enabled": "1", "total_count": "1024", "keyframes_received": "10", )"
              R"("packets_received": "100", "packets_recovered": "5", "played_silence": "3" } })" "\n");
    EXPECT_EQ(services.marks, 0);
}

TEST_F(JsonApiTest, ErrorListItems) {
    Fixture f;
    // Carriage return and line feed each become a line feed of their own, which is why the reply
    // shows two.
    f.errors->table().addMessage("a\r\nb", 0, 0);
    f.errors->table().addMessage("x\"\x01\xB5", 0, 3);
    EXPECT_EQ(body(R"(-1/{"105":{}})", &f.tree),
              "{ \"105\": { \"0\": { \"count\": 1, \"severity\": \"ok\", \"text\": \"a\\n\\nb\" }, "
              "\"1\": { \"count\": 1, \"severity\": \"critical\", \"text\": \"x\\\"\\u0001\xC2\xB5\" } } }\n");
    // The new value is the number of the entry to remove. The remaining entry keeps its name "1"
    // and does not move up to 0.
    EXPECT_EQ(body(R"(-1/{"105":{"new_value":"0"}})", &f.tree),
              "{ \"105\": { \"1\": { \"count\": 1, \"severity\": \"critical\", \"text\": \"x\\\"\\u0001\xC2\xB5\" } } }\n");
    // Each severity by its name.
    const std::pair<int, const char*> names[] = {{1, "warning"}, {2, "error"}};
    for (const auto& [severity, name] : names) {
        f.errors->table().addMessage(name, 0, severity);
        EXPECT_NE(body(R"(-1/{"105":{}})", &f.tree).find(std::string("\"severity\": \"") + name + "\", \"text\": \"" + name),
                  std::string::npos) << name;
    }
    // -1 empties the whole list, including the two entries added in the loop.
    EXPECT_EQ(body(R"(-1/{"105":{"new_value":"-1"}})", &f.tree), "{ \"105\": {  } }\n");
    EXPECT_EQ(services.marks, 0);
}

TEST_F(JsonApiTest, LargeReplyIsOneFragmentedTextMessage) {
    Fixture f;
    for (int i = 0; i < ErrorListTable::kSlots; ++i) {
        // Every text ends in a B5 byte that grows to two bytes in the reply, so conversion takes
        // place throughout a message that spans several frames.
        std::string text(256, char('A' + i % 26));
        text[0] = char('a' + i / 10);  // letters: texts that differ in numbers only are one message
        text[1] = char('a' + i % 10);
        text[255] = '\xB5';
        f.errors->table().addMessage(text.c_str(), 0);
    }
    // Confirms that no two texts were merged, since the size reckoned on below needs all of them.
    ASSERT_EQ(f.errors->table().listedCount(), 64);
    std::string document = "-1/{";
    // 40 mentions of 64 texts with 256 bytes each make at least 655360 bytes, more than the 524288
    // checked below.
    for (int i = 0; i < 40; ++i) document += "\"105\":{},";
    // Turns the comma left behind the last member into the closing brace.
    document.back() = '}';
    const Reply reply = run(document, Mode::WebSocket, &f.tree);
    ASSERT_GT(reply.body.size(), 524288u);
    ASSERT_GE(reply.frames.size(), 2u);
    for (size_t i = 0; i < reply.frames.size(); ++i) {
        // Only the last frame carries the final bit, and only the first the text opcode 1; those
        // between and after are continuations with opcode 0. A client joins them into one message
        // by these marks.
        EXPECT_EQ(reply.frames[i].final, i + 1 == reply.frames.size());
        EXPECT_EQ(reply.frames[i].opcode, i == 0 ? 1 : 0);
    }
    EXPECT_EQ(json::parse(reply.body).size(), 1u);  // the same member forty times
}

}  // namespace
