// SPDX-License-Identifier: GPL-3.0-or-later
// The router of the server tests: takes the route locks for every path and
//   /throw        throws
//   /hold/<ms>    holds the locks that long, then answers "held"
//   /text/<n>     answers n bytes of text ('t')
//   /binary/<n>   answers n bytes as a binary message ('b'), in fragments
//   anything else echoes the path
// Plain requests get a "200 OK" header first; frame-mode turns get messages
// (raw in test mode).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "web/server/WebSocketFrames.h"
#include "web/server/HttpRouter.h"

namespace webtest {

class TestRouter final : public web::HttpRouter {
public:
    bool needsRouteLocks(const char*) const override { return true; }

    void routeRequest(web::RouteContext& c) override {
        const std::string path = c.state.path;
        {
            std::lock_guard lock(mutex_);
            paths_.push_back(path);
        }
        routed.fetch_add(1);
        if (!c.state.frameMode) web::sendHttpOkHeader(c.reply, "text/plain", false);
        if (path == "/throw") throw std::runtime_error("test route fault");
        if (path.rfind("/hold/", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(path.c_str() + 6)));
            sendText(c, "held");
        } else if (path.rfind("/text/", 0) == 0) {
            sendText(c, std::string(std::strtoul(path.c_str() + 6, nullptr, 10), 't'));
        } else if (path.rfind("/binary/", 0) == 0) {
            std::size_t left = std::strtoul(path.c_str() + 8, nullptr, 10);
            constexpr std::size_t kFragment = 262144;
            uint8_t* payload = c.reply.out().bytes + 36;
            do {
                const std::size_t n = left < kFragment ? left : kFragment;
                std::memset(payload, 'b', n);
                left -= n;
                web::sendBinaryFrame(c.reply, payload, n, left == 0, 0);
            } while (left > 0);
        } else {
            sendText(c, path);
        }
    }

    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

    std::atomic<int> routed{0};

private:
    // In pieces, as the real writers append.
    static void sendText(web::RouteContext& c, const std::string& text) {
        for (std::size_t at = 0; at < text.size(); at += 32768) {
            web::appendWebSocketText(c.reply, text.substr(at, 32768).c_str());
        }
        web::flushWebSocketFrame(c.reply, true);
    }

    std::mutex mutex_;
    std::vector<std::string> paths_;
};

}  // namespace webtest
