// SPDX-License-Identifier: GPL-3.0-or-later
// The WebSocket frame reader in both modes, with and without compression
// negotiated, over arbitrary bytes in random chunks; and the resumable reader
// under it, whose units must not depend on where the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/fuzz/FuzzSource.h"
#include "tests/web/support/FrameTurns.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/MessageDeflate.h"

namespace {

// A digest of the units the reader finds in `data`, fed in chunks whose
// sizes `sizes` picks in turn (all at once without any).
uint64_t unitDigest(const uint8_t* data, std::size_t size, const uint8_t* sizes, std::size_t sizeCount, bool testMode,
                    bool deflate, uint8_t* store) {
    web::FrameReader reader;
    reader.begin(store, web::kMessageLimit, deflate ? store : nullptr, web::MessageDeflate::kInputSize, testMode);
    uint64_t digest = 1469598103934665603ull;
    auto mix = [&digest](uint64_t value) { digest = (digest ^ value) * 1099511628211ull; };
    std::size_t at = 0;
    for (std::size_t turn = 0; at < size; ++turn) {
        std::size_t chunk = sizeCount ? 1 + sizes[turn % sizeCount] * 37u : size - at;
        if (chunk > size - at) chunk = size - at;
        const std::size_t end = at + chunk;
        while (at < end) {
            at += reader.feed(data + at, end - at);
            const web::FrameReader::Event event = reader.event();
            if (event == web::FrameReader::Event::None) break;
            mix(static_cast<uint64_t>(event));
            if (event == web::FrameReader::Event::Message) {
                mix(reader.compressed());
                for (std::size_t i = 0; i < reader.messageSize(); ++i) mix(reader.message()[i]);
            } else if (event == web::FrameReader::Event::Fail) {
                mix(reader.status());
            } else {
                for (std::size_t i = 0; i < reader.controlSize(); ++i) mix(reader.control()[i]);
            }
            if (event == web::FrameReader::Event::Fail || event == web::FrameReader::Event::Close) return digest;
            reader.next();
        }
    }
    mix(reader.midUnit());
    return digest;
}

}  // namespace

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
    webtest::FrameTurns turns(state, &inflater);
    for (int turn = 0; turn < 256 && !state.closing; ++turn) {
        if (turns.next(source, buffer.get(), state) == web::FrameOutcome::Message) {
            web::applyInstancePrefix(state);
        }
    }
    // Cut where the chunk sizes say, the bytes give the units they give whole.
    static std::unique_ptr<uint8_t[]> store(new uint8_t[web::MessageDeflate::kInputSize]);
    const uint8_t* frames = data + 1 + sizeCount;
    const std::size_t framesSize = size - 1 - sizeCount;
    if (unitDigest(frames, framesSize, nullptr, 0, testMode, deflate, store.get()) !=
        unitDigest(frames, framesSize, data + 1, sizeCount, testMode, deflate, store.get())) {
        __builtin_trap();
    }
    return 0;
}
