// SPDX-License-Identifier: GPL-3.0-or-later
// A connection's frame turns over a byte source, as the listener and a worker
// take them: the resumable reader is fed what the source hands out (never
// more than it wants, so what follows stays in the source) and each whole
// unit is taken. One call reads on to a message, the end, or a control frame
// answered between messages; a source that runs dry ends a unit left open.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "web/server/MessageDeflate.h"
#include "web/server/RequestIntake.h"
#include "web/server/WebSocketFrames.h"

namespace webtest {

class FrameTurns {
public:
    // `state` gives the mode: test mode, and compression when the link has it and `deflate` is there.
    FrameTurns(const web::HttpRequestState& state, web::MessageDeflate* deflate = nullptr)
        : store_(new uint8_t[web::MessageDeflate::kInputSize]), deflate_(deflate) {
        const bool compressed = state.link.deflate && deflate;
        reader_.begin(store_.get(), web::kMessageLimit, compressed ? store_.get() : nullptr,
                      web::MessageDeflate::kInputSize, state.fakeWebSocket);
    }

    // `buffer` has kReceiveBufferSize bytes.
    web::FrameOutcome next(web::ByteSource& source, char* buffer, web::HttpRequestState& state) noexcept {
        for (;;) {
            while (reader_.event() == web::FrameReader::Event::None) {
                uint8_t chunk[4096];
                const long n = source.receive(chunk, std::min(reader_.wanted(), sizeof chunk));
                if (n <= 0) break;
                reader_.feed(chunk, static_cast<std::size_t>(n));
            }
            const web::FrameOutcome outcome = web::takeFrameUnit(reader_, source, buffer, state, deflate_);
            const bool inMessage = reader_.inMessage();
            reader_.next();
            if (outcome != web::FrameOutcome::Nothing || !inMessage) return outcome;
        }
    }

private:
    std::unique_ptr<uint8_t[]> store_;
    web::MessageDeflate* deflate_;
    web::FrameReader reader_;
};

}  // namespace webtest
