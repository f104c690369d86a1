// SPDX-License-Identifier: GPL-3.0-or-later
// The WebSocket handshake's hash: the Sec-WebSocket-Accept value and its Base64.
// Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace web {

// Base64 with a line feed after every 72 characters and one at the end.
std::string encodeBase64(const uint8_t* data, std::size_t size);

// The Sec-WebSocket-Accept value of a key (its first 127 characters joined
// with the protocol's GUID, the text cut to 127): 28 characters and a NUL in
// `accept`. False when the encoder's output is not 1 to 63 bytes.
bool webSocketAccept(const char* key, std::size_t keyLength, char (&accept)[64]);

}  // namespace web
