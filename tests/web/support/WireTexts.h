// SPDX-License-Identifier: GPL-3.0-or-later
// Reply texts as they go on the wire, written out by hand, so that a typo in
// the program's own constants shows as a difference.
#pragma once

#include <string>

namespace webtest {

inline const std::string kUpdateHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
inline const std::string kJsonHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
inline const std::string kSessionErrorBody =
    "Session is no longer active. If you are trying to remotely control Velkor Tessarel Encoder, use (fake) "
    "session ID -1, so /update-1/...";

}  // namespace webtest
