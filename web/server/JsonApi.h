// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON remote-control API: reads and sets parameters by id. The request
// names ids as the keys of an outer object, each with an inner object of
// "new_value" and "forced"; the reply holds one item per id, or error items.
// Runs on a request worker under the server lock and the settings lock.
#pragma once

#include "params/SettingsLock.h"
#include "web/content/WidgetRecord.h"
#include "web/server/HttpRouter.h"
#include "web/server/ServerLock.h"

namespace web {

// The HTTP header of a JSON reply (51 bytes).
inline constexpr char kJsonReplyHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";

// Answers one "/json" request after the session step. `text` is the request
// text from the character after "/json" (the session id first); on plain HTTP
// it ends at the first blank, tab, CR, LF or NUL, in frame mode at the NUL
// that ends the message. The document behind the first '/' is
// percent-decoded, scanned and answered. Plain HTTP gets the header first;
// the reply body goes through the connection's text framing as one message.
// `clientBase` (0..30) is the client index the texts are made for; every
// value write and every enabled button press calls `services.markChanged()`.
// Under the server lock and the settings lock.
void handleJsonRequest(RouteContext& context, const char* text, int clientBase, UpdateServices& services)
    REQUIRES(serverLock, settingsLock());
// The same on the connection's parts, for callers without a route context.
void answerJsonRequest(Reply& reply, HttpRequestState& state, const char* text, int clientBase,
                       UpdateServices& services) REQUIRES(serverLock, settingsLock());

// Decodes the document in place: '+' is a blank, "%XY" one byte (a non-hex
// character counts 0), a final '%' stays, '%' with one character left gives
// that digit times 16 and ends the text. A decoded 0 byte ends the text.
// Returns the decoded length; a NUL follows it.
std::size_t percentDecodeInPlace(char* text, std::size_t length) noexcept;

}  // namespace web
