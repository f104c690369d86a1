// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/LogPages.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "web/server/ErrorReply.h"
#include "web/server/StaticRoutes.h"

namespace web {

namespace {

constexpr std::size_t kDisplayLine = 256;
constexpr int kLinesPerPause = 32;
constexpr char kPageType[] = "text/html; charset=UTF-8";

void sendText(Reply& reply, std::string_view text) { reply.write(text.data(), text.size()); }

// Colour and weight from the level word's fixed positions.
void lineStyle(const char* line, std::size_t length, const char** colour, bool* bold) {
    auto at = [&](std::size_t i) { return i < length ? line[i] : '\0'; };
    *bold = false;
    if (at(0) == '-' && at(1) == '-') {
        *colour = "#000000";
        *bold = true;
        return;
    }
    switch (at(23)) {
        case 'c': *colour = "#FF0000"; break;
        case 'd': *colour = "#A0A0A0"; break;
        case 'i': *colour = "#009F00"; break;
        case 't': *colour = "#808080"; break;
        case 'w': *colour = "#DF6F00"; break;
        default: *colour = "#0000FF"; break;
    }
    const char* level = nullptr;
    if (at(24) == 'c') level = "#FF0000";
    else if (at(25) == 'w') level = "#DF6F00";
    else if (at(27) == 'd') level = "#A0A0A0";
    else if (at(27) == 't') level = "#808080";
    else if (at(28) == 'i') level = "#009F00";
    if (level) {
        *colour = level;
        *bold = at(24) == '-';
    }
}

// Escapes into a fixed buffer: at most 6 bytes per character.
std::size_t escapeInto(char* to, const char* text, std::size_t length) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#39;"; break;
            default: to[n++] = text[i]; continue;
        }
        const std::size_t e = std::strlen(entity);
        std::memcpy(to + n, entity, e);
        n += e;
    }
    return n;
}

bool sendDisplayLine(const char* line, std::size_t length, const PageSend& send) {
    const char* colour;
    bool bold;
    lineStyle(line, length, &colour, &bold);
    char text[64 + 6 * kDisplayLine];
    std::size_t n = 0;
    auto put = [&](const char* s) {
        const std::size_t l = std::strlen(s);
        std::memcpy(text + n, s, l);
        n += l;
    };
    put("<font color=\"");
    put(colour);
    put(bold ? "\"><b>" : "\">");
    n += escapeInto(text + n, line, length);
    put(bold ? "</b></font><BR/>\n" : "</font><BR/>\n");
    return send(text, n);
}

}  // namespace

void appendHtmlEscaped(std::string& to, std::string_view text) {
    char piece[6 * 64];
    while (!text.empty()) {
        const std::size_t take = std::min<std::size_t>(text.size(), 64);
        to.append(piece, escapeInto(piece, text.data(), take));
        text.remove_prefix(take);
    }
}

bool isPlainLogName(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

void writeLogLines(std::FILE* file, const PageSend& send, const LinePause& pause) {
    char line[kDisplayLine];
    std::size_t length = 0;
    int sent = 0;
    // False once a piece did not go out: a client that has gone, or a reply past its time, gets no more.
    auto emit = [&] {
        const bool out = sendDisplayLine(line, length, send);
        length = 0;
        if (out && ++sent % kLinesPerPause == 0) {
            if (pause) {
                pause();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return out;
    };
    for (int c; (c = std::getc(file)) != EOF;) {
        if (c == '\r' || c == '\n') {
            if (length > 0 && !emit()) return;
            continue;
        }
        if (length == kDisplayLine && !emit()) return;
        line[length++] = static_cast<char>(c);
    }
    // Characters after the last line end are a line still being written: dropped.
    static constexpr char kEnd[] = "<BR/>\nEnd of file.<BR/>";
    send(kEnd, sizeof kEnd - 1);
}

void writeLogFilePage(Reply& reply, const std::string& logFolder, std::string_view name, const LinePause& pause) {
    // A plain name only; the disk routes' own opening keeps it inside the
    // folder (a link out is refused) and refuses a path it would have to cut.
    int fd = -1;
    const DiskOpen opened =
        isPlainLogName(name) ? openUnderRoot(logFolder.c_str(), std::string(name).c_str(), fd) : DiskOpen::Refused;
    if (opened == DiskOpen::Refused) {
        sendErrorReply(reply, 404, "NOT FOUND", "Page not found");
        return;
    }

    sendHttpOkHeader(reply, kPageType, false);
    std::string heading = std::string(kLogPageHead) + "Log file <b>";
    appendHtmlEscaped(heading, name);
    heading += "</b><BR/>\n<BR/><tt>\n";
    sendText(reply, heading);

    std::FILE* file = opened == DiskOpen::Opened ? ::fdopen(fd, "r") : nullptr;
    if (!file) {
        if (fd >= 0) ::close(fd);
        // The name asked for, never the folder: the server's paths are no client's business.
        std::string missing = "<font color=#FF0000><b>File not found</b></font> - ";
        appendHtmlEscaped(missing, name);
        missing += "<BR/>\n";
        sendText(reply, missing);
        return;
    }
    writeLogLines(file, [&reply](const char* data, std::size_t size) { return reply.write(data, size) >= 0; }, pause);
    std::fclose(file);
}

void writeLogFileList(Reply& reply, const std::string& logFolder) {
    sendText(reply, std::string(kLogPageHead) + "Tessarel log files:<BR/>\n<BR/>\n");
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(logFolder.c_str())) {
        const int fd = ::dirfd(folder);
        while (const dirent* entry = ::readdir(folder)) {
            if (strncasecmp(entry->d_name, "tessarel", 8) != 0) continue;
            struct stat st{};
            if (::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
            names.emplace_back(entry->d_name);
        }
        ::closedir(folder);
    }
    // Byte order: the newest log file first.
    std::sort(names.begin(), names.end(), std::greater<>());
    std::string line;
    for (const std::string& name : names) {
        line = "<a href=\"";
        appendHtmlEscaped(line, name);
        line += "\">";
        appendHtmlEscaped(line, name);
        line += "</a><BR/>\n";
        sendText(reply, line);
    }
    sendText(reply, "<BR/>\nEnd of list.<BR/>");
}

}  // namespace web
