// SPDX-License-Identifier: GPL-3.0-or-later
// The WebSocket framing cases as one table: the bytes a client sends and what
// the server does with them, in order (a message routed, or bytes sent back),
// and whether it then ends the connection. The frame reader's unit test and
// the server test over raw sockets both run it. Compressed payloads come from
// zlib itself, not from the server's code.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/web/support/ScriptedSource.h"

namespace webtest {

// Raw DEFLATE of `text` in pieces of `piece` bytes, each compressed with a
// sync flush as a compressing client sends fragments, the stream's context
// kept between them; the last piece without its closing 00 00 FF FF.
inline std::vector<std::string> deflatedPieces(const std::string& text, std::size_t piece) {
    // Zeroed allocator fields make zlib use its own malloc and free. The window bits of -15 ask
    // for raw DEFLATE with a 32 KiB window and no zlib header or checksum, which is the form
    // permessage-deflate carries.
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::string> pieces;
    // The at == 0 test gives an empty text one piece, so pieces.back() below has something to
    // trim. piece must be at least 1, or at would stay 0 and the loop would not end; this is why
    // rawDeflate passes size + 1, which also keeps the whole text in one piece.
    for (std::size_t at = 0; at == 0 || at < text.size(); at += piece) {
        const std::string part = text.substr(at, piece);
        // deflate is called once per piece, so the buffer must hold the whole result. The 64 spare
        // bytes cover short or incompressible input, which grows by block headers and the flush
        // marker.
        std::string out(part.size() + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        z.avail_in = static_cast<uInt>(part.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // A sync flush pushes out all pending output, ends on a byte boundary with an empty stored
        // block (00 00 FF FF), and keeps the window, so a later piece may refer back to text in an
        // earlier one.
        deflate(&z, Z_SYNC_FLUSH);
        out.resize(out.size() - z.avail_out);
        pieces.push_back(out);
    }
    deflateEnd(&z);
    // The extension drops the marker at the end of the message alone. Markers of earlier pieces
    // stay, because they are part of the stream the receiver inflates.
    pieces.back().resize(pieces.back().size() - 4);
    return pieces;
}

// Raw DEFLATE of a whole message with the closing 00 00 FF FF left out, as a
// compressing client sends it.
inline std::string rawDeflate(const std::string& text) { return deflatedPieces(text, text.size() + 1)[0]; }

// A compressed message's payload inflated, with the tail put back.
inline std::string rawInflate(const std::string& data) {
    z_stream z{};
    inflateInit2(&z, -15);
    // The length of 4 is needed because the literal starts with a NUL; without it the string would
    // be empty and the tail would be missing.
    const std::string in = data + std::string("\x00\x00\xFF\xFF", 4);
    // One inflate call fills this buffer, so the result is capped at 4 MiB (1 << 22 bytes); longer
    // output would be cut there.
    std::string out(1 << 22, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The stream has no final block, so the end of the stream is not reported; the text is
    // whatever was written by the time the input ran out.
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// A server's close frame: FIN with opcode 8, an unmasked length of 2, then the status with its
// high byte first. For example, 1002 is 0x03EA and gives 88 02 03 EA.
inline std::string closeFrame(int status) {
    return {'\x88', '\x02', static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
}

// One expected step. Bytes sent back to back may stand in a single reaction, as in the row where a
// pong and a close frame are joined, so a reaction is not necessarily one frame.
struct FrameReaction {
    bool message;       // a message routed with this text; else these bytes sent back
    std::string bytes;
};

// One row of the table. frames holds raw wire bytes, often several frames in a row, and some rows
// go on with frames after the one that fails; those must cause no further reaction. ends is true
// in the rows whose last reaction is a close frame.
struct FrameCase {
    std::string name;
    bool deflate;  // the client offered permessage-deflate and the link has it
    std::string frames;
    std::vector<FrameReaction> reactions;
    bool ends;
};

// Builds the table afresh in four groups: framing and compression, reserved opcodes, UTF-8
// checking of text, and close payloads. A new row should break one rule at a time, so that the
// expected status points to a single cause.
inline std::vector<FrameCase> frameCases() {
    const auto message = [](std::string text) { return FrameReaction{true, std::move(text)}; };
    const auto sent = [](std::string bytes) { return FrameReaction{false, std::move(bytes)}; };
    const FrameReaction protocolError = sent(closeFrame(1002));
    const FrameReaction tooBig = sent(closeFrame(1009));
    // The explicit length keeps the last byte, a NUL that belongs to the compressed data.
    const std::string hello("\xF2\x48\xCD\xC9\xC9\x07\x00", 7);  // "Hello" compressed, RFC 7692 7.2.3.1
    // Two halves make 32768 bytes, the largest message accepted; one more byte, as in the rows
    // with an added "a" or a declared length of 32769, must give 1009.
    const std::string half(16384, 'a');
    // clientFrameWith takes the first header byte as it is: 0x80 is FIN, 0x40, 0x20 and 0x10 are
    // RSV1 to RSV3, and the low four bits are the opcode. So 0x01 opens a fragmented text, 0x00
    // continues it, 0x80 ends it, and 0xC1 is a whole compressed text. RSV1 belongs on a message's
    // first frame, hence 0x41 followed by 0x80. Rows that declare a large length with an empty
    // payload expect the refusal from the header alone. Literals such as "\x03" "abc" are split
    // because a hex escape would swallow the letters a to f.
    std::vector<FrameCase> cases = {
        {"text and binary frames are messages", false, clientFrame(1, "/objects.js") + clientFrame(2, "/update"),
         {message("/objects.js"), message("/update")}, false},
        {"a ping gets its pong with FIN set", false, clientFrame(9, "abc"), {sent("\x8A\x03" "abc")}, false},
        {"a pong is taken silently", false, clientFrame(10, "x") + clientFrame(1, "after"), {message("after")},
         false},
        {"a close is echoed", false, clientFrame(8, "\x03\xE8"), {sent("\x88\x02\x03\xE8")}, true},
        {"an unmasked frame", false, clientFrame(1, "plain", false), {protocolError}, true},
        {"an unmasked ping", false, clientFrame(9, "p", false), {protocolError}, true},
        {"a ping with FIN clear", false, clientFrameWith(0x09, "abc"), {protocolError}, true},
        {"a close with FIN clear", false, clientFrameWith(0x08, ""), {protocolError}, true},
        {"a ping of 126 bytes", false, clientFrame(9, std::string(126, 'p')), {protocolError}, true},
        {"a pong with the 64-bit length", false, clientFrame(10, "", true, 64, 3), {protocolError}, true},
        {"RSV1 without the extension", false, clientFrameWith(0xC1, "x"), {protocolError}, true},
        {"RSV2", false, clientFrameWith(0xA1, "x"), {protocolError}, true},
        {"RSV3", false, clientFrameWith(0x91, "x"), {protocolError}, true},
        {"a continuation without a message", false, clientFrame(0, "ab"), {protocolError}, true},
        {"fragments are joined", false, clientFrameWith(0x01, "ab") + clientFrameWith(0x00, "cd") +
                                            clientFrameWith(0x80, "ef"),
         {message("abcdef")}, false},
        {"a ping among fragments is answered, the message stays whole", false,
         clientFrameWith(0x02, "ab") + clientFrame(9, "p") + clientFrameWith(0x80, "cd"),
         {sent("\x8A\x01p"), message("abcd")}, false},
        {"a data frame inside a fragmented message", false, clientFrameWith(0x01, "ab") + clientFrame(1, "cd"),
         {protocolError}, true},
        {"the largest message, in two fragments", false, clientFrameWith(0x01, half) + clientFrameWith(0x80, half),
         {message(half + half)}, false},
        {"fragments over the limit", false, clientFrameWith(0x01, half + half) + clientFrameWith(0x80, "a"),
         {tooBig}, true},
        {"a frame over the limit, refused unread", false, clientFrame(1, "", true, 64, 32769), {tooBig}, true},
        {"a length of 2^63", false, clientFrame(1, "", true, 64, uint64_t{1} << 63), {tooBig}, true},
        {"a compressed message", true, clientFrameWith(0xC1, hello), {message("Hello")}, false},
        {"a compressed message in fragments", true,
         clientFrameWith(0x41, hello.substr(0, 3)) + clientFrameWith(0x80, hello.substr(3)), {message("Hello")},
         false},
        {"an uncompressed message on a compressing link", true, clientFrame(1, "plain"), {message("plain")}, false},
        {"RSV1 on a continuation", true,
         clientFrameWith(0x41, hello.substr(0, 3)) + clientFrameWith(0xC0, hello.substr(3)), {protocolError}, true},
        {"RSV1 on a ping", true, clientFrameWith(0xC9, ""), {protocolError}, true},
        {"RSV2 on a compressing link", true, clientFrameWith(0xA1, "x"), {protocolError}, true},
        {"compressed data that does not inflate", true, clientFrameWith(0xC1, "\xFF\xFF\xFF"),
         {sent(closeFrame(1007))}, true},
        {"a compressed block cut short", true, clientFrameWith(0xC1, hello.substr(0, 3)), {sent(closeFrame(1007))},
         true},
        {"the largest message, compressed", true, clientFrameWith(0xC1, rawDeflate(half + half)),
         {message(half + half)}, false},
        {"a compressed message inflating past the limit", true, clientFrameWith(0xC1, rawDeflate(half + half + "a")),
         {tooBig}, true},
        {"compressed bytes over what may be gathered", true, clientFrameWith(0xC1, "", true, 64, 262145), {tooBig},
         true},
    };
    // The first and last opcodes of the two reserved ranges, 3 to 7 for data and 11 to 15 for
    // control. FIN is set and the payload is short, leaving the opcode as the reason for refusal.
    for (int opcode : {3, 7, 11, 15}) {
        cases.push_back({"opcode " + std::to_string(opcode), false, clientFrame(opcode, "ab"), {protocolError}, true});
    }
    // Text must be UTF-8, checked as it comes; binary is not checked.
    const FrameReaction invalidData = sent(closeFrame(1007));
    // Three and four bytes long; with "a" and C3 A9 they cover the UTF-8 lengths from one to four.
    const std::string euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
    // The checker must carry its state from fragment to fragment: E2 | 82 AC is valid although
    // cut, while E2 82 at the message's end is not. C0 AF is an overlong "/", ED A0 80 encodes the
    // surrogate U+D800, and F4 90 80 80 is U+110000. For compressed text the check applies to the
    // inflated bytes.
    const std::vector<FrameCase> texts = {
        {"a text in every sequence length", false, clientFrame(1, "a\xC3\xA9" + euro + grin),
         {message("a\xC3\xA9" + euro + grin)}, false},
        {"sequences cut across fragments", false,
         clientFrameWith(0x01, "x\xE2") + clientFrameWith(0x00, "\x82\xAC\xF0\x9F") + clientFrameWith(0x80, "\x98\x80"),
         {message("x" + euro + grin)}, false},
        {"a bad byte in the first fragment", false,
         clientFrameWith(0x01, "ab\xFF") + clientFrameWith(0x00, "cd") + clientFrameWith(0x80, "ef"), {invalidData},
         true},
        {"a bad byte in the middle fragment", false,
         clientFrameWith(0x01, "ab") + clientFrameWith(0x00, "c\x80") + clientFrameWith(0x80, "ef"), {invalidData},
         true},
        {"a bad byte in the last fragment", false,
         clientFrameWith(0x01, "ab") + clientFrameWith(0x00, "cd") + clientFrameWith(0x80, "e\xC3("), {invalidData},
         true},
        {"a sequence cut at the message's end", false, clientFrameWith(0x01, "ab") + clientFrameWith(0x80, "\xE2\x82"),
         {invalidData}, true},
        {"a single frame cut inside a sequence", false, clientFrame(1, "\xF0\x9F\x98"), {invalidData}, true},
        {"an overlong form", false, clientFrame(1, "\xC0\xAF"), {invalidData}, true},
        {"a surrogate", false, clientFrame(1, "\xED\xA0\x80"), {invalidData}, true},
        {"beyond U+10FFFF", false, clientFrame(1, "\xF4\x90\x80\x80"), {invalidData}, true},
        {"a bad text after a ping among its fragments", false,
         clientFrameWith(0x01, "\xE2") + clientFrame(9, "p") + clientFrameWith(0x80, "\x82("),
         {sent("\x8A\x01p" + closeFrame(1007))}, true},
        {"a binary message is not checked", false, clientFrame(2, "\xFF\xC0\xAF"), {message("\xFF\xC0\xAF")}, false},
        {"a compressed text in every sequence length", true, clientFrameWith(0xC1, rawDeflate("a\xC3\xA9" + euro + grin)),
         {message("a\xC3\xA9" + euro + grin)}, false},
        {"a compressed text whose inflated bytes are bad", true, clientFrameWith(0xC1, rawDeflate("ab\xED\xA0\x80" "cd")),
         {invalidData}, true},
        {"a compressed text that inflates to a cut sequence", true,
         clientFrameWith(0x41, rawDeflate("ab\xE2\x82").substr(0, 2)) +
             clientFrameWith(0x80, rawDeflate("ab\xE2\x82").substr(2)),
         {invalidData}, true},
        {"a compressed binary message is not checked", true, clientFrameWith(0xC2, rawDeflate("\xFF\xFE")),
         {message("\xFF\xFE")}, false},
    };
    cases.insert(cases.end(), texts.begin(), texts.end());
    // A close is echoed when its status is one a peer may send and its reason UTF-8.
    const auto status = [](int code) { return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; };
    cases.push_back({"an empty close gets an empty one", false, clientFrame(8, ""), {sent(std::string("\x88\x00", 2))}, true});
    // A close payload is either empty or starts with a two-byte status, so a single byte is a
    // protocol error.
    cases.push_back({"a close of one byte", false, clientFrame(8, "a"), {protocolError}, true});
    // Statuses defined for use on the wire, and both ends of the 3000 to 3999 and 4000 to 4999
    // ranges; the echo repeats the same two bytes.
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999}) {
        cases.push_back({"close status " + std::to_string(code), false, clientFrame(8, status(code)),
                         {sent("\x88\x02" + status(code))}, true});
    }
    // Values outside 1000 to 4999, 1004 and the codes barred from a close frame (1005, 1006,
    // 1015), and unassigned ones up to 2999. The answer is 1002, not an echo.
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
        cases.push_back({"close status " + std::to_string(code), false, clientFrame(8, status(code)), {protocolError},
                         true});
    }
    // The length byte 09 counts 2 for the status, 4 for "bye " and 3 for the euro sign.
    cases.push_back({"a close with a UTF-8 reason", false, clientFrame(8, status(1000) + "bye " + euro),
                     {sent("\x88\x09" + status(1000) + "bye " + euro)}, true});
    // The status is a valid one, so the reason text alone causes the 1007.
    cases.push_back({"a close whose reason is not UTF-8", false, clientFrame(8, status(1000) + "b\xFF" "e"),
                     {invalidData}, true});
    // A control frame cannot be continued, so a sequence left open at its end is already invalid.
    cases.push_back({"a close whose reason ends inside a sequence", false, clientFrame(8, status(1001) + "\xE2\x82"),
                     {invalidData}, true});
    return cases;
}

}  // namespace webtest
