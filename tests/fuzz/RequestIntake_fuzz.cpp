// SPDX-License-Identifier: GPL-3.0-or-later
// The request intake over arbitrary client bytes: reception in chunks, the end
// scan, the refusals before any route (a head without its end within the
// limit, ambiguous framing, a Host or absolute target naming another machine,
// a method no route takes), method and path, the upgrade's header
// lines and its refusal, Origin and Sec-Fetch-Site, the accept value, the
// instance prefix, the client a proxy names (X-Forwarded-For), and in frame
// mode the frames that follow. The input is also
// read as a Host value alone and as a hosts file; what a refusal names stays
// one line of printable text without markup.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/FuzzSource.h"
#include "tests/web/support/FrameTurns.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/WebSocketHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view asHost(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 512));
    web::isOwnHostName(asHost, "studio", "studio.example.com");
    web::canonicalNameFromHosts(asHost, "studio");
    const std::vector<std::string> names =
        web::ownNamesFromHosts(asHost, [](std::string_view address) { return address.size() % 2 == 0; });
    web::isOwnHostName(asHost, "studio", "", names);
    // The first byte tells how many chunk-size bytes follow.
    const std::size_t sizeCount = data[0] & 7;
    if (size < 1 + sizeCount) return 0;
    fuzz::ChunkedSource source(data + 1, sizeCount, data + 1 + sizeCount, size - 1 - sizeCount);

    static std::unique_ptr<char[]> buffer(new char[web::kReceiveBufferSize]);
    web::HttpRequestState state;
    web::receiveRequest(source, buffer.get(), state);
    const char* refusal = web::headRefusal(buffer.get(), state, "studio");
    // The client a proxy names comes from an X-Forwarded-For line of the head, or there is none.
    const web::ForwardedClient forwarded = web::forwardedClient(buffer.get(), state.received);
    const int headEnd = web::headLength(buffer.get(), state.received);
    if (forwarded.kind != web::ForwardedClient::Kind::None &&
        !web::findCaseBlind(buffer.get(), buffer.get() + headEnd, "x-forwarded-for")) {
        __builtin_trap();
    }
    // What a refusal names goes to the log and into a page: one line, no markup.
    const auto plain = [](const char (&reason)[web::kReasonSize]) {
        for (const char* p = reason; *p; ++p) {
            if (*p < ' ' || *p > '~' || std::strchr("<>&\"'", *p)) __builtin_trap();
        }
    };
    char reason[web::kReasonSize];
    if (refusal && web::isMisdirectedReply(refusal)) {
        web::misdirectedReason(buffer.get(), state, reason);
        plain(reason);
    }
    // No route may see a head that ran past the limit without its end.
    if (!state.headComplete && state.received >= web::kReceiveLimit && !refusal) __builtin_trap();
    if (refusal) {
        source.send(reinterpret_cast<const uint8_t*>(refusal), std::strlen(refusal));
        return 0;
    }
    // Every head that passes the refusals has a method and path to route.
    if (!web::parseRequestLine(buffer.get(), state)) __builtin_trap();
    const web::WebSocketUpgrade upgrade = web::examineRequest(buffer.get(), state);
    if (state.foreignOrigin) {
        web::foreignReason(buffer.get(), state, reason);
        plain(reason);
    }
    const bool upgraded = upgrade.verdict == web::WebSocketUpgrade::Verdict::Upgrade;
    if (upgraded) {
        char accept[64];
        web::webSocketAccept(upgrade.key.data(), upgrade.key.size(), accept);
    } else if (upgrade.asked()) {
        char reply[256];
        const std::size_t length = web::upgradeRefusal(upgrade, reply);
        source.send(reinterpret_cast<const uint8_t*>(reply), length);
        return 0;
    }
    state.frameMode = upgraded || state.fakeWebSocket;
    if (!state.frameMode) {
        web::applyInstancePrefix(state);
        return 0;
    }
    webtest::FrameTurns frames(state);
    for (int turn = 0; turn < 64 && !state.closing; ++turn) {
        if (frames.next(source, buffer.get(), state) == web::FrameOutcome::Message) {
            web::applyInstancePrefix(state);
        }
    }
    return 0;
}
