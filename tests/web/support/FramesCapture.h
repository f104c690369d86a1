// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a frames page writer with its output going through a socket pair and
// returns the bytes that arrived.
#pragma once

#include <string>

#include "tests/web/support/SocketPair.h"
#include "web/content/frames/PageOut.h"
#include "web/server/Reply.h"

namespace webtest {

template <typename Write>
std::string captureFrames(Write write) {
    DrainedSocketPair pair;
    {
        const int socket = pair.socket();
        web::frames::PageOut out(
            [socket](const char* data, std::size_t size) { web::sendAll(socket, data, size, web::kNoSendDeadline); });
        write(out);
    }
    const auto& bytes = pair.finish();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace webtest
