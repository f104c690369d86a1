// SPDX-License-Identifier: GPL-3.0-or-later
// The handshake's hash: the Sec-WebSocket-Accept value and its Base64.
#include <crypto++/base64.h>
#include <crypto++/sha.h>

#include <algorithm>
#include <cstring>

#include "web/server/WebSocketHandshake.h"

namespace web {

// Computes the handshake's answer: webSocketAccept joins the client's key with the protocol's
// GUID, hashes the text with SHA-1 and has encodeBase64 turn the digest into text, whose closing
// line feed it then drops.
std::string encodeBase64(const uint8_t* data, std::size_t size) {
    std::string encoded;
    // The encoder owns the sink and deletes it; the sink appends to encoded by reference.
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(encoded));
    encoder.Put(data, size);
    encoder.MessageEnd();
    return encoded;
}

bool webSocketAccept(const char* key, std::size_t keyLength, char (&accept)[64]) {
    static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char joined[128] = {};
    const std::size_t keyPart = keyLength < 127 ? keyLength : 127;
    std::memcpy(joined, key, keyPart);
    // The usual 24-character key leaves room for the whole GUID: 24 + 36 = 60.
    const std::size_t guidPart = std::min(sizeof kGuid - 1, 127 - keyPart);
    std::memcpy(joined + keyPart, kGuid, guidPart);
    const std::size_t textLength = keyPart + guidPart;

    uint8_t digest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(digest, reinterpret_cast<const uint8_t*>(joined), textLength);
    const std::string encoded = encodeBase64(digest, sizeof digest);
    // A 20-byte digest gives 28 characters and the line feed, 29 in all.
    if (encoded.empty() || encoded.size() > 63) return false;
    std::memcpy(accept, encoded.data(), encoded.size() - 1);  // the encoder's closing line feed goes
    accept[encoded.size() - 1] = '\0';
    return true;
}

}  // namespace web
