// SPDX-License-Identifier: GPL-3.0-or-later
// Reply texts as they go on the wire, written out by hand, so that a typo in
// the program's own constants shows as a difference.
#pragma once

#include <cstdio>
#include <string>

namespace webtest {

inline const std::string kUpdateHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
inline const std::string kJsonHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
inline const std::string kSessionErrorBody =
    "Session is no longer active. If you are trying to remotely control Velkor Tessarel Encoder, use (fake) "
    "session ID -1, so /update-1/...";

// Every byte as %XX, as a client may send a JSON document in a path.
inline std::string percentEncodeAll(const std::string& text) {
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
    }
    return out;
}

}  // namespace webtest
