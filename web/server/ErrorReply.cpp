// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/ErrorReply.h"

#include <cstdio>
#include <cstring>

namespace web {

namespace {

// No Access-Control-Allow-Origin: other sites' pages get no reading of our refusals.
constexpr char kHeaderBlock[] = "Content-Type: text/html\r\n\r\n";

}  // namespace

int sendErrorReply(Reply& reply, int status, const char* reason, const char* body) noexcept {
    OutputBuffer& out = reply.out();
    const std::size_t length = strnlen(body, kErrorBodyLimit);
    if (reply.framed()) {
        uint8_t* payload = out.bytes + OutputBuffer::kTextStart;
        std::memcpy(payload, body, length);
        payload[length] = 0;
        const std::size_t even = length + (length & 1);
        return sendBinaryFrame(reply, payload, even, true, static_cast<uint16_t>(status));
    }
    char line[64];
    int n = std::snprintf(line, sizeof line, "HTTP/1.0 %d ", status);
    if (n < 0) n = 0;
    const std::size_t reasonRoom = sizeof line - 3 - static_cast<std::size_t>(n);
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%.*s\r\n",
                       static_cast<int>(strnlen(reason, reasonRoom)), reason);
    reply.write(line, static_cast<std::size_t>(n));
    reply.write(kHeaderBlock, sizeof kHeaderBlock - 1);
    const int result = reply.write(body, length);
    if (result < 0) out.sendFailed = true;
    return result;
}

}  // namespace web
