// SPDX-License-Identifier: GPL-3.0-or-later
// The test router with the update request plugged in: "/update..." and
// "/json..." go to the update handler (with a JSON handler when one is
// given), "/st" opens a session and answers its id as text; everything else
// as TestRouter.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "tests/web/support/TestRouter.h"
#include "web/server/UpdateRequest.h"
#include "web/server/WebInterfaceState.h"

namespace webtest {

class UpdateTestRouter final : public web::HttpRouter {
public:
    explicit UpdateTestRouter(web::UpdateShell& shell = web::defaultUpdateShell(), web::JsonRequestHandler json = {})
        : shell_(shell), json_(std::move(json)) {}

    void start(TessarelLogger::Logger* log) override { state_->start(log); }
    bool needsRouteLocks(const char*) const override { return true; }
    web::SampleWait sampleWait(web::RouteContext& c) override {
        c.webState = state_.get();
        const char* path = c.state.path;
        if (std::strncmp(path, "/update", 7) == 0 || std::strncmp(path, "/json", 5) == 0) return web::updateSampleWait(c);
        return {};
    }

    void routeRequest(web::RouteContext& c) override {
        c.webState = state_.get();
        const char* path = c.state.path;
        if (std::strncmp(path, "/update", 7) == 0 || std::strncmp(path, "/json", 5) == 0) {
            web::handleUpdateRequest(c, json_, shell_);
        } else if (std::strcmp(path, "/st") == 0) {
            const std::string id = std::to_string(web::openBrowserSession(c));
            if (!c.state.frameMode) web::sendHttpOkHeader(c.reply, "text/plain", false);
            web::appendWebSocketText(c.reply, id.c_str());
            web::flushWebSocketFrame(c.reply, true);
        } else {
            rest_.routeRequest(c);
        }
    }

private:
    web::UpdateShell& shell_;
    web::JsonRequestHandler json_;
    TestRouter rest_;
    std::unique_ptr<web::WebInterfaceState> state_ = std::make_unique<web::WebInterfaceState>();
};

}  // namespace webtest
