// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/MessageDeflate.h"

#include <cstdio>
#include <cstring>

namespace web {

namespace {

constexpr uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};
// A low level keeps the compressor quick; display records repeat at short distances.
constexpr int kLevel = 3;
constexpr int kMemLevel = 8;

bool sameCaseBlind(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && findCaseBlind(a.data(), a.data() + a.size(), b) == a.data();
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The next piece of `list` up to `separator` outside quotes; the rest stays in `list`.
std::string_view nextItem(std::string_view& list, char separator) noexcept {
    bool quoted = false;
    std::size_t i = 0;
    for (; i < list.size(); ++i) {
        if (list[i] == '"') quoted = !quoted;
        if (list[i] == separator && !quoted) break;
    }
    const std::string_view item = list.substr(0, i);
    list.remove_prefix(i < list.size() ? i + 1 : i);
    return trim(item);
}

// A window size as the extension writes it: 8 to 15, no leading zero, quotes allowed.
int windowBitsValue(std::string_view value) noexcept {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.size() == 1 && (value[0] == '8' || value[0] == '9')) return value[0] - '0';
    if (value.size() == 2 && value[0] == '1' && value[1] >= '0' && value[1] <= '5') return 10 + value[1] - '0';
    return 0;
}

// One offer's parameters; false when one is unknown, repeated or invalid.
// `windowNamed`: the offer limits our window itself.
bool readOffer(std::string_view params, int& windowBits, bool& windowNamed) noexcept {
    bool seen[4] = {};
    static constexpr std::string_view kNames[4] = {"server_no_context_takeover", "client_no_context_takeover",
                                                   "server_max_window_bits", "client_max_window_bits"};
    windowBits = kDeflateWindowBits;
    windowNamed = false;
    while (!params.empty()) {
        std::string_view param = nextItem(params, ';');
        const std::size_t equals = param.find('=');
        const std::string_view name = trim(param.substr(0, equals));
        const bool hasValue = equals != std::string_view::npos;
        const std::string_view value = hasValue ? trim(param.substr(equals + 1)) : std::string_view();
        int which = -1;
        for (int i = 0; i < 4; ++i) {
            if (sameCaseBlind(name, kNames[i])) which = i;
        }
        if (which < 0 || seen[which]) return false;
        seen[which] = true;
        if (which < 2 && hasValue) return false;
        if (which == 2) {
            const int bits = hasValue ? windowBitsValue(value) : 0;
            if (bits == 0) return false;
            if (bits < windowBits) windowBits = bits;
            windowNamed = true;
        }
        if (which == 3 && hasValue && windowBitsValue(value) == 0) return false;
    }
    // zlib compresses with no window below 9 bits.
    return windowBits >= 9;
}

}  // namespace

bool acceptDeflateOffer(std::string_view head, WebSocketLink& link, char (&line)[160]) noexcept {
    static constexpr std::string_view kHeader = "Sec-WebSocket-Extensions";
    std::size_t lineStart = head.find('\n');
    while (lineStart != std::string_view::npos) {
        ++lineStart;
        const std::size_t lineEnd = head.find('\n', lineStart);
        std::string_view text =
            head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        lineStart = lineEnd;
        if (trim(text).empty()) break;  // the end of the head
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || !sameCaseBlind(trim(text.substr(0, colon)), kHeader)) continue;
        std::string_view offers = text.substr(colon + 1);
        while (!offers.empty()) {
            std::string_view offer = nextItem(offers, ',');
            const std::string_view name = nextItem(offer, ';');
            int windowBits = 0;
            bool windowNamed = false;
            if (!sameCaseBlind(name, "permessage-deflate") || !readOffer(offer, windowBits, windowNamed)) continue;
            int n = std::snprintf(line, sizeof line,
                                  "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                                  "client_no_context_takeover");
            // The window is named only when the offer named it: some clients refuse it otherwise.
            if (windowNamed) n += std::snprintf(line + n, sizeof line - n, "; server_max_window_bits=%d", windowBits);
            std::snprintf(line + n, sizeof line - n, "\r\n");
            link.deflate = true;
            link.windowBits = static_cast<uint8_t>(windowBits);
            return true;
        }
    }
    return false;
}

MessageDeflate::MessageDeflate() noexcept {
    inflateReady_ = inflateInit2(&inflater_, -15) == Z_OK;
    deflateReady_ =
        deflateInit2(&deflater_, kLevel, Z_DEFLATED, -windowBits_, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
}

MessageDeflate::~MessageDeflate() {
    if (inflateReady_) inflateEnd(&inflater_);
    if (deflateReady_) deflateEnd(&deflater_);
}

MessageDeflate::Inflated MessageDeflate::inflateMessage(const uint8_t* data, std::size_t size, uint8_t* out,
                                                        std::size_t limit, std::size_t& produced) noexcept {
    produced = 0;
    if (!inflateReady_ || inflateReset(&inflater_) != Z_OK) return Inflated::Malformed;
    inflater_.next_out = out;
    inflater_.avail_out = static_cast<uInt>(limit + 1);
    int result = Z_OK;
    for (int part = 0; part < 2 && result == Z_OK; ++part) {
        inflater_.next_in = const_cast<uint8_t*>(part == 0 ? data : kTail);
        inflater_.avail_in = static_cast<uInt>(part == 0 ? size : sizeof kTail);
        result = inflate(&inflater_, Z_SYNC_FLUSH);
        if (result == Z_BUF_ERROR && inflater_.avail_out > 0) result = Z_OK;  // nothing left to do with this part
        if (inflater_.avail_out == 0) break;
    }
    produced = limit + 1 - inflater_.avail_out;
    if (produced > limit) return Inflated::TooLarge;
    if (result == Z_STREAM_END) return Inflated::Ok;
    // Every block must be whole: the data ends where the next block would begin.
    if (result != Z_OK || inflater_.avail_in != 0 || (inflater_.data_type & 128) == 0) return Inflated::Malformed;
    return Inflated::Ok;
}

bool MessageDeflate::deflatePart(const uint8_t* data, std::size_t size, bool start, bool last, int windowBits,
                                 Sink sink, void* context) noexcept {
    if (!deflateReady_) return false;
    if (start) {
        if (windowBits != windowBits_) {
            deflateEnd(&deflater_);
            windowBits_ = windowBits;
            deflateReady_ =
                deflateInit2(&deflater_, kLevel, Z_DEFLATED, -windowBits_, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
            if (!deflateReady_) return false;
        } else if (deflateReset(&deflater_) != Z_OK) {
            return false;
        }
        firstSent_ = false;
        held_ = 0;
    }
    deflater_.next_in = const_cast<uint8_t*>(data);
    deflater_.avail_in = static_cast<uInt>(size);
    for (;;) {
        uint8_t* body = piece_ + kHeadRoom;
        deflater_.next_out = body + held_;
        deflater_.avail_out = static_cast<uInt>(kPieceSize - held_);
        const int result = deflate(&deflater_, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR) return false;
        held_ = kPieceSize - deflater_.avail_out;
        if (deflater_.avail_out != 0) break;
        // A full piece goes out but its last four bytes, which may begin the tail.
        if (!emit(false, sink, context)) return false;
    }
    if (!last) return true;
    if (held_ < sizeof kTail || std::memcmp(piece_ + kHeadRoom + held_ - 4, kTail, 4) != 0) return false;
    held_ -= 4;
    return emit(true, sink, context);
}

bool MessageDeflate::emit(bool last, Sink sink, void* context) noexcept {
    uint8_t* body = piece_ + kHeadRoom;
    const std::size_t out = last ? held_ : held_ - 4;
    if (out > 0 || last) {
        sink(context, body, out, !firstSent_, last);
        firstSent_ = true;
    }
    std::memmove(body, body + out, held_ - out);
    held_ -= out;
    return true;
}

}  // namespace web
