// SPDX-License-Identifier: GPL-3.0-or-later
// Refusals of a request (404, 409): a plain HTTP reply, or on an upgraded
// connection one binary message whose status word is the code. The refusals
// sent whole (403, the 409 of a lost session) are in web/content/FixedReplies.h.
// Written by a request worker into its turn's reply, under the locks its route holds.
#pragma once

#include <cstddef>

#include "web/content/FixedReplies.h"
#include "web/server/WebSocketFrames.h"

namespace web {

// Longest body: its even length must fit the 16-bit count the clients read.
inline constexpr std::size_t kErrorBodyLimit = 65534;

// Plain (the reply is not framed): the status line, "Content-Type: text/html\r\n\r\n" and the body, in
// three sends. Upgraded: the body with its NUL is copied to the text start of
// the reply's buffer (odd lengths keep the NUL, so the payload is even) and framed there
// like a final binary fragment; the reason is not sent. Leaves the pending
// text count alone and clears the continuation. A longer body is cut at
// kErrorBodyLimit, a reason at what fits a 63-character status line.
// Returns the last send's result.
int sendErrorReply(Reply& reply, int status, const char* reason, const char* body) noexcept;

}  // namespace web
