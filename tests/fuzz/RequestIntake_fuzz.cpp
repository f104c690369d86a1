// SPDX-License-Identifier: GPL-3.0-or-later
// The request intake over arbitrary client bytes: reception in chunks, the end
// scan, method and path, key, Origin, Host and Sec-Fetch-Site, the accept
// value, the instance prefix, and in frame mode the frames that follow.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/fuzz/FuzzSource.h"
#include "web/server/Framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte tells how many chunk-size bytes follow.
    const std::size_t sizeCount = data[0] & 7;
    if (size < 1 + sizeCount) return 0;
    fuzz::ChunkedSource source(data + 1, sizeCount, data + 1 + sizeCount, size - 1 - sizeCount);

    static std::unique_ptr<char[]> buffer(new char[web::kReceiveBufferSize]);
    web::HttpRequestState state;
    web::receiveRequest(source, buffer.get(), state);
    if (!web::parseRequestLine(buffer.get(), state)) return 0;
    const std::string_view key = web::examineRequest(buffer.get(), state);
    if (!key.empty()) {
        char accept[64];
        web::webSocketAccept(key.data(), key.size(), accept);
    }
    state.frameMode = !key.empty() || state.fakeWebSocket;
    if (!state.frameMode) {
        web::applyInstancePrefix(state);
        return 0;
    }
    for (int turn = 0; turn < 64 && !state.closing; ++turn) {
        if (web::readWebSocketFrame(source, buffer.get(), state) == web::FrameOutcome::Message) {
            web::applyInstancePrefix(state);
        }
    }
    return 0;
}
