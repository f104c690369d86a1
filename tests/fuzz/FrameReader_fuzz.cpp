// SPDX-License-Identifier: GPL-3.0-or-later
// The WebSocket frame reader in both modes, with and without compression
// negotiated, over arbitrary bytes in random chunks.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/fuzz/FuzzSource.h"
#include "web/server/MessageDeflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: bit 7 test mode, bit 6 permessage-deflate negotiated, bits 0-2 the count of chunk-size bytes.
    const bool testMode = (data[0] & 0x80) != 0;
    const bool deflate = (data[0] & 0x40) != 0;
    const std::size_t sizeCount = data[0] & 7;
    if (size < 1 + sizeCount) return 0;
    fuzz::ChunkedSource source(data + 1, sizeCount, data + 1 + sizeCount, size - 1 - sizeCount);

    static std::unique_ptr<char[]> buffer(new char[web::kReceiveBufferSize]);
    static web::MessageDeflate inflater;
    web::HttpRequestState state;
    state.fakeWebSocket = testMode;
    state.link.deflate = deflate;
    state.frameMode = true;
    for (int turn = 0; turn < 256 && !state.closing; ++turn) {
        if (web::readWebSocketFrame(source, buffer.get(), state, &inflater) == web::FrameOutcome::Message) {
            web::applyInstancePrefix(state);
        }
    }
    return 0;
}
