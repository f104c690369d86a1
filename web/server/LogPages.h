// SPDX-License-Identifier: GPL-3.0-or-later
// The log pages: the list of the log files ("/log/") and one file shown as
// coloured lines ("/log/<name>"). Both only read the log folder.
// Served by a request worker under no lock.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "web/server/Reply.h"

namespace web {

// The front end's icon for the pages outside it (the log pages and the frames
// root): without it a browser asks for /favicon.ico, which the routes refuse.
inline constexpr char kIconLink[] = "<link rel=\"icon\" href=\"/images/logo.svg\">\n";
// The log pages' head: the viewport line, so that a phone shows them at its own width, the icon,
// and the way back to the front end's pages ("../" from /log/ and /log/NAME alike, under any prefix).
inline constexpr char kLogPageHead[] =
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<link rel=\"icon\" href=\"/images/logo.svg\">\n"
    "<a href=\"../\">Back to the pages</a><BR/>\n<BR/>\n";

// The yield after every 32 lines of a page (1 ms); tests count it instead.
using LinePause = std::function<void()>;
// Where page text goes; the pages send each piece with one call. False: the
// piece did not go out, and the page stops.
using PageSend = std::function<bool(const char* data, std::size_t size)>;

// Appends text with &, <, >, " and ' replaced by their entities.
void appendHtmlEscaped(std::string& to, std::string_view text);

// A name the viewer takes: not empty, not "." or "..", no "/" or "\", no control byte.
bool isPlainLogName(std::string_view name) noexcept;

// The page of one log file: `name` is the request path after "/log/", taken
// as it comes (not percent-decoded). A name that is not plain, that lies
// outside the folder once links are resolved, or that makes the path longer
// than PATH_MAX gets the 404 "Page not found" reply and nothing else. A plain
// name that is missing gets the heading and the "File not found" line.
void writeLogFilePage(Reply& reply, const std::string& logFolder, std::string_view name,
                      const LinePause& pause = {});

// The display lines of an open log file and the closing text: CR and LF end
// lines, blank lines vanish, a line continues after 256 characters as the
// next one, a last line without a line end is dropped. Stops at the first
// piece that does not go out.
void writeLogLines(std::FILE* file, const PageSend& send, const LinePause& pause);

// The body of the list page (the caller sent the header): every entry of the
// folder that is no directory and whose name begins with "tessarel" in any
// letter case, newest (greatest in byte order) first, as a link to its page.
void writeLogFileList(Reply& reply, const std::string& logFolder);

}  // namespace web
