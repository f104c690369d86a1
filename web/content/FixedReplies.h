// SPDX-License-Identifier: GPL-3.0-or-later
// The fixed refusals sent whole, status line to body: here, below web/server,
// so that the frame pages and the server's routes send the same bytes.
#pragma once

namespace web {

// A name of a type the program does not serve, or a socket asked for from another site.
inline constexpr char kForbiddenReply[] =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";
// A session id that no slot holds.
inline constexpr char kSessionGoneReply[] =
    "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\n\r\nSession is no longer active";

}  // namespace web
