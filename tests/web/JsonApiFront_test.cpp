// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON API behind the shared front of "/update" and "/json" on the real
// tree: the session step, the change marking and the refresh after the reply.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/DisplayRefresh.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/RecordingShell.h"
#include "tests/web/support/SocketPair.h"
#include "tests/web/support/WireTexts.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"
#include "web/server/JsonApi.h"
#include "web/server/UpdateRequest.h"

namespace {

// Each test gets its own model, server and buffers, so a value or dirty flag set in one test does
// not reach the next.
class JsonFront : public ::testing::Test {
protected:
    // The server and the application borrow raw pointers into model_, which keeps ownership of the
    // tree and the model.
    JsonFront() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
        server_->paramTree = model_.tree.get();
        server_->model = model_.model.get();
        server_->webReady.store(1);
        refreshParametersThrice(*model_.tree, *model_.model);  // as at start-up
    }

    // One plain HTTP turn; returns every byte the client got.
    std::string turn(const std::string& path) {
        // The path is copied into a writable, NUL-terminated buffer because the request state
        // holds a plain char pointer to it. That buffer and the socket pair must live until the
        // handler has returned and finish() has been read.
        webtest::DrainedSocketPair pair;
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        web::HttpRequestState state;
        state.path = text.data();
        state.paramTree = model_.tree.get();
        state.model = nullptr;  // no rings: never paced
        // The output buffer is shared by all turns of a test, so it is emptied before each reply.
        out_->reset();
        web::Reply routeReply = web::Reply::streamed(pair.socket(), *out_, state.upgraded);
        web::RouteContext context{*server_, 0, state, routeReply, receive_.data()};
        context.webState = webState_.get();
        web::handleUpdateRequest(context, web::handleJsonRequest, shell_);
        const std::vector<uint8_t>& bytes = pair.finish();
        return std::string(bytes.begin(), bytes.end());
    }
    std::string body(const std::string& path) {
        const std::string reply = turn(path);
        EXPECT_EQ(reply.rfind(webtest::kJsonHeader, 0), 0u) << reply;
        // The header check above does not stop the test, so the offset is capped at the reply's
        // length; substr() would throw on a reply shorter than the header.
        const std::string text = reply.substr(std::min(reply.size(), webtest::kJsonHeader.size()));
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
        return text;
    }

    // Declared first and therefore destroyed last, after the server that points into it.
    refreshtest::RefreshModel model_;
    std::unique_ptr<web::HttpServer> server_ = std::make_unique<web::HttpServer>();
    std::unique_ptr<web::WebInterfaceState> webState_ = std::make_unique<web::WebInterfaceState>();
    std::unique_ptr<web::OutputBuffer> out_ = std::make_unique<web::OutputBuffer>();
    std::vector<char> receive_ = std::vector<char>(web::kReceiveBufferSize);
    webtest::RecordingShell shell_;
};

TEST_F(JsonFront, ReadRunsNoRefreshAndMarksNothing) {
    // The path decodes to {"542":{},"11287":{}}: two members without a new value.
    const auto r = nlohmann::json::parse(body("/json-1/%7B%22542%22%3A%7B%7D%2C%2211287%22%3A%7B%7D%7D"));
    EXPECT_EQ(r["542"]["value"], "1.000000");
    EXPECT_EQ(r["11287"]["enabled"], "0");  // no typed key: disabled, not pressed
    EXPECT_EQ(shell_.calls, std::vector<std::string>{"status"});
    EXPECT_EQ(server_->settingsDirty.load(), 0);
}

TEST_F(JsonFront, UnknownSessionGetsTheSessionErrorAndChangesNothing) {
    // Session 77 was never opened here, while -1 in the other tests is accepted without one. The
    // write of 0.5 must not reach the parameter, which keeps 1.0.
    const std::string reply = turn("/json77/%7B%22542%22%3A%7B%22new_value%22%3A%220.5%22%7D%7D");
    EXPECT_EQ(reply.rfind("HTTP/1.0 409 SESSION ERROR\r\n", 0), 0u) << reply;
    EXPECT_EQ(static_cast<PFloat&>(model_.param(542)).value(), 1.0f);
    EXPECT_TRUE(shell_.calls.empty());
    EXPECT_EQ(server_->settingsDirty.load(), 0);
}

TEST_F(JsonFront, RowInsertIsMarkedAndRefreshedOnceAfterTheReply) {
    PInt& active = static_cast<PInt&>(model_.param(6998));
    const int64_t rows = active.value();
    // Naming an enabled button is enough to press it: the empty object behind 11815 adds the row.
    const auto r = nlohmann::json::parse(body("/json-1/%7B%2211815%22%3A%7B%7D%7D"));
    EXPECT_EQ(r["11815"]["enabled"], "1");
    EXPECT_EQ(active.value(), rows + 1);
    EXPECT_EQ(server_->settingsDirty.load(), 1);
    // Comparing the whole call list also shows that the refresh ran once and not once per member.
    EXPECT_EQ(shell_.calls, webtest::RecordingShell::refreshed());
}

TEST_F(JsonFront, RefusedValueIsStillMarkedAndStoresNothing) {
    const std::string text = body("/json-1/%7B%22542%22%3A%7B%22new_value%22%3A%22nan%22%7D%7D");
    // The refusal comes ahead of the parameter's record, which still shows the stored value.
    EXPECT_EQ(text.rfind(R"({ "ERROR_VALUE_REFUSED": "542", "542": { "enabled": "1", "value": "1.000000", )", 0), 0u)
        << text;
    EXPECT_EQ(static_cast<PFloat&>(model_.param(542)).value(), 1.0f);
    // The mark follows the attempt to write, not its success.
    EXPECT_EQ(server_->settingsDirty.load(), 1);
    EXPECT_EQ(shell_.calls, webtest::RecordingShell::refreshed());
}

}  // namespace
