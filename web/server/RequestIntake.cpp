// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/RequestIntake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Mutex.h"

namespace web {

namespace {

// Judges a request head from its raw bytes before it is routed: where it ends, which path it asks
// for, whether it is a valid WebSocket upgrade, comes from another site or names this machine. The
// order of calls matters. headRefusal reads the head unchanged, parseRequestLine then finds the
// path and may overwrite a byte for it, examineRequest needs that path and ends it with a NUL, and
// applyInstancePrefix strips the instance from it. The machine's names live in a shared snapshot
// that refresh replaces and refusal reads, each under a mutex.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, whatever the locale, so the bytes of other alphabets must match
// exactly.
bool equalsCaseBlind(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool endsToken(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// The text at p must end with a NUL or be longer than the method: the comparison stops at the
// first mismatch, which keeps it inside a short text. The blank is required so that a longer word
// such as "GETX" is not taken for GET.
bool startsMethod(const char* p, std::string_view method) noexcept {
    for (std::size_t i = 0; i < method.size(); ++i) {
        if (lower(p[i]) != lower(method[i])) return false;
    }
    return isBlank(p[method.size()]);
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The head's header lines one at a time, each without its line end; none
// after the blank line that ends the head.
class HeaderLines {
public:
    // Starting at the first line feed skips the request line. A head without a line feed yields no
    // header lines at all.
    explicit HeaderLines(std::string_view head) noexcept : head_(head), next_(head.find('\n')) {}
    bool next(std::string_view& line) noexcept {
        if (next_ == std::string_view::npos) return false;
        const std::size_t start = next_ + 1;
        // For "GET / HTTP/1.1", CR LF, "Host: a", CR LF, CR LF the first line feed is at 15, so
        // the line starts at 16 and the next line feed is at 24. The CR at 23 is taken off below,
        // which leaves "Host: a".
        next_ = head_.find('\n', start);
        line = head_.substr(start, next_ == std::string_view::npos ? std::string_view::npos : next_ - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // An empty line ends the head. The position has already moved past it, so a caller must
        // stop at the first false: a further call would read what lies behind the head.
        return !line.empty();
    }

private:
    std::string_view head_;
    std::size_t next_;
};

// The value of the first header line called `name`, or absent. Only the head
// is read: a head that ended with CR CR may have line feeds behind it.
bool headerValue(const char* buffer, const HttpRequestState& state, std::string_view name,
                 std::string_view& value) noexcept {
    // The head's end is searched for again at each lookup, so nothing has to be kept in step with
    // the buffer. The value handed back is a view into that buffer.
    HeaderLines lines(std::string_view(buffer, static_cast<std::size_t>(headLength(buffer, state.received))));
    std::string_view line;
    while (lines.next(line)) {
        const std::size_t colon = line.find(':');
        // Blanks around the name are trimmed here, so "Host : a" would count as Host. framingFault
        // refuses such a line earlier, in headRefusal.
        if (colon != std::string_view::npos && equalsCaseBlind(trim(line.substr(0, colon)), name)) {
            value = trim(line.substr(colon + 1));
            return true;
        }
    }
    return false;
}

}  // namespace

// Looks for CR LF CR LF or CR CR. The search begins four bytes before the new data, because the
// end may be split between two reads: with 20 bytes read before and CR LF CR at 17 to 19, it
// starts at 16 and sees all four bytes once the LF arrives.
bool headEndFound(const char* buffer, int previousEnd, int end) noexcept {
    for (int p = previousEnd > 4 ? previousEnd - 4 : 0; p + 1 < end; ++p) {
        if (buffer[p] != '\r') continue;
        if (buffer[p + 1] == '\r') return true;
        if (p + 3 < end && buffer[p + 1] == '\n' && buffer[p + 2] == '\r' && buffer[p + 3] == '\n') return true;
    }
    return false;
}

// The length includes the blank line, so what follows the head starts at this offset. Without an
// end of head, everything received counts as head.
int headLength(const char* buffer, int received) noexcept {
    for (int p = 0; p + 1 < received; ++p) {
        if (buffer[p] != '\r') continue;
        if (buffer[p + 1] == '\r') return p + 2;
        if (p + 3 < received && buffer[p + 1] == '\n' && buffer[p + 2] == '\r' && buffer[p + 3] == '\n') return p + 4;
    }
    return received;
}

// Reads until the head has ended, the limit is reached or the source gives nothing more. The
// buffer needs kReceiveLimit + 1 bytes, as a NUL is kept behind the data after each read.
void receiveRequest(ByteSource& source, char* buffer, HttpRequestState& state) noexcept {
    state.received = 0;
    state.headComplete = false;
    buffer[0] = '\0';
    while (!state.headComplete && state.received < kReceiveLimit) {
        const long n = source.receive(reinterpret_cast<uint8_t*>(buffer) + state.received,
                                      static_cast<std::size_t>(kReceiveLimit - state.received));
        // An end of input and an error are treated alike: headComplete stays false and the bytes
        // read so far remain.
        if (n <= 0) break;
        const int previous = state.received;
        state.received += static_cast<int>(n);
        buffer[state.received] = '\0';
        state.headComplete = headEndFound(buffer, previous, state.received);
    }
}

bool isHeadRequest(const char* buffer) noexcept { return startsMethod(buffer, "HEAD"); }

// Gives the length to send when only the reply's head may go out, its blank line included. A reply
// without a blank line counts as head throughout.
std::size_t replyHeadLength(const char* reply, std::size_t length) noexcept {
    const std::string_view text(reply, length);
    const std::size_t end = text.find("\r\n\r\n");
    return end == std::string_view::npos ? length : end + 4;
}

namespace {

// "http://" in any letter case: an absolute-form target.
bool isAbsoluteForm(std::string_view target) noexcept {
    return target.size() >= 7 && equalsCaseBlind(target.substr(0, 7), "http://");
}

// The authority of an absolute-form target: up to its path, query or fragment.
std::string_view authorityOf(std::string_view target) noexcept {
    // The target must have passed isAbsoluteForm: substr throws when the text is shorter than 7
    // bytes, and that would end the program in a noexcept function.
    const std::string_view rest = target.substr(7);
    return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

}  // namespace

// Finds the path in the buffer without copying it, and returns false for a method other than GET,
// POST or HEAD. The path is not terminated yet: pathEnd marks where examineRequest puts the NUL
// after the version behind it has been read.
bool parseRequestLine(char* buffer, HttpRequestState& state) noexcept {
    buffer[state.received] = '\0';
    if (state.received < 3) return false;
    const char* p;
    state.headOnly = false;
    if (startsMethod(buffer, "GET")) {
        p = buffer + 4;
    } else if (state.received >= 5 && startsMethod(buffer, "POST")) {
        p = buffer + 5;
    } else if (state.received >= 5 && startsMethod(buffer, "HEAD")) {
        p = buffer + 5;
        state.headOnly = true;
    } else {
        return false;
    }
    while (isBlank(*p)) ++p;
    const char* end = p;
    while (!endsToken(*end)) ++end;
    char* path = const_cast<char*>(p);
    const std::string_view target(p, static_cast<std::size_t>(end - p));
    if (isAbsoluteForm(target)) {
        // The authority's last byte (or the scheme's last '/') becomes the path's '/' when no path follows.
        char* after = path + 7 + authorityOf(target).size();
        path = after < end && *after == '/' ? after : after - 1;
        *path = '/';
    }
    state.path = path;
    state.pathEnd = const_cast<char*>(end);
    return true;
}

// An empty needle matches at begin, and null means that there is no match. Comparing the remaining
// length keeps each candidate within end.
const char* findCaseBlind(const char* begin, const char* end, std::string_view needle) noexcept {
    if (needle.empty()) return begin;
    for (const char* p = begin; end - p >= static_cast<std::ptrdiff_t>(needle.size()); ++p) {
        if (equalsCaseBlind(std::string_view(p, needle.size()), needle)) return p;
    }
    return nullptr;
}

namespace {

// A comma-separated list of tokens holds `token`, in any letter case.
bool listsToken(std::string_view list, std::string_view token) noexcept {
    // "keep-alive, Upgrade" is split into "keep-alive" and " Upgrade", and each member is trimmed
    // before the comparison. A whole member must match, so "Upgrades" does not count as "Upgrade".
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (equalsCaseBlind(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// HTTP/1.1 or later after the path, then the end of the request line.
bool isHttp11OrLater(const char* pathEnd, const char* end) noexcept {
    const char* p = pathEnd;
    while (p < end && isBlank(*p)) ++p;
    // The protocol name is compared with its case, unlike the method and the header names.
    if (end - p < 5 || std::strncmp(p, "HTTP/", 5) != 0) return false;
    p += 5;
    int major = 0, minor = 0;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 3) major = major * 10 + (*p++ - '0');
    // Each number has at most three digits, which keeps the sums small. A fourth digit stops the
    // loop and then fails here, where a dot is expected, or in the test below, where the line must
    // end.
    if (p == digits || p == end || *p++ != '.') return false;
    digits = p;
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 3) minor = minor * 10 + (*p++ - '0');
    if (p == digits || (p < end && *p != '\r' && *p != '\n')) return false;
    // 1.1, 1.10 and 2.0 pass, and 1.0 does not.
    return major > 1 || (major == 1 && minor >= 1);
}

// 22 Base64 characters and "==": the encoding of 16 bytes.
bool isSixteenByteKey(std::string_view key) noexcept {
    // Sixteen bytes are five groups of three, which make 20 characters, and one byte more, which
    // makes two characters and "==": 24 in all.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (char c : key.substr(0, 22)) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        if (!base64) return false;
    }
    return true;
}

}  // namespace

// Tells a request that asks for no upgrade from one that asks wrongly. The first rule broken sets
// the fault text, so the order of the tests decides what the client is told. pathEnd must be set,
// and the byte there not yet replaced by a NUL, or the version behind it could not be read.
WebSocketUpgrade examineUpgrade(const char* buffer, const HttpRequestState& state) noexcept {
    using Verdict = WebSocketUpgrade::Verdict;
    std::string_view upgrade, connection, version, key;
    const bool hasUpgrade = headerValue(buffer, state, "Upgrade", upgrade);
    const bool hasVersion = headerValue(buffer, state, "Sec-WebSocket-Version", version);
    const bool hasKey = headerValue(buffer, state, "Sec-WebSocket-Key", key);
    const bool websocket = hasUpgrade && listsToken(upgrade, "websocket");
    WebSocketUpgrade result;
    // One of the three signs is enough to count as asking. A request with none of them is an
    // ordinary one and gets the default result.
    if (!hasKey && !hasVersion && !websocket) return result;
    const auto refuse = [&result](const char* fault) {
        result.verdict = Verdict::Refused;
        result.fault = fault;
        return result;
    };
    if (!startsMethod(buffer, "GET")) return refuse("the method is not GET");
    if (!isHttp11OrLater(state.pathEnd, buffer + state.received)) return refuse("the request is not HTTP/1.1 or later");
    if (!websocket) return refuse("there is no Upgrade: websocket");
    if (!headerValue(buffer, state, "Connection", connection) || !listsToken(connection, "Upgrade")) {
        return refuse("there is no Connection: Upgrade");
    }
    if (!hasKey || !isSixteenByteKey(key)) return refuse("Sec-WebSocket-Key is not the Base64 of 16 bytes");
    if (!hasVersion) return refuse("there is no Sec-WebSocket-Version");
    // A well-formed request for another version gets its own verdict, because its reply names the
    // version that is spoken here.
    if (version != "13") {
        result.verdict = Verdict::OtherVersion;
        return result;
    }
    result.verdict = Verdict::Upgrade;
    result.key = key;
    return result;
}

// Meant for a refused upgrade: every verdict but OtherVersion takes the 400 text, which prints the
// fault.
std::size_t upgradeRefusal(const WebSocketUpgrade& upgrade, char (&reply)[256]) noexcept {
    const int n =
        upgrade.verdict == WebSocketUpgrade::Verdict::OtherVersion
            ? std::snprintf(reply, sizeof reply,
                            "HTTP/1.1 426 UPGRADE REQUIRED\r\nSec-WebSocket-Version: 13\r\n"
                            "Content-Type: text/html; charset=UTF-8\r\n\r\n"
                            "This server speaks WebSocket version 13 only.")
            : std::snprintf(reply, sizeof reply,
                            "HTTP/1.1 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                            "No WebSocket upgrade: %s.",
                            upgrade.fault);
    // snprintf returns the length the text would have had, which may exceed the array. The cap of
    // 255 keeps the count to the bytes written, without the NUL.
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof reply - 1);
}

namespace {

// Origin's host[:port]: behind its scheme, up to a path; empty for "null" and
// anything without a scheme.
std::string_view originAuthority(std::string_view origin) noexcept {
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view authority = origin.substr(scheme + 3);
    return authority.substr(0, std::min(authority.find('/'), authority.size()));
}

// "same-site" counts as foreign too: it means another origin under the same site, not this server.
// Other values, such as "same-origin", leave the decision to the Origin header. The site is filled
// in for the caller's message.
bool isCrossSiteFetch(const char* buffer, const HttpRequestState& state, std::string_view& site) noexcept {
    return headerValue(buffer, state, "Sec-Fetch-Site", site) &&
           (equalsCaseBlind(site, "cross-site") || equalsCaseBlind(site, "same-site"));
}

// Appends `text` to `reason` at `at`, each byte that is no printable ASCII or
// could make markup a '?'; stops at the end of the room.
void appendShown(char (&reason)[kReasonSize], std::size_t& at, std::string_view text) noexcept {
    for (char c : text) {
        // One byte is held back for the NUL. As `at` moves along with the text, calls can be
        // chained, and once the room is used up the later ones add nothing.
        if (at + 1 >= kReasonSize) break;
        const bool plain = c >= ' ' && c <= '~' && c != '<' && c != '>' && c != '&' && c != '"' && c != '\'';
        reason[at++] = plain ? c : '?';
    }
    reason[at] = '\0';
}

}  // namespace

// A request without Origin and without a cross-site mark is not foreign, so clients that send
// neither header pass. Once Origin is there it must match Host, and a missing Host counts as a
// mismatch.
bool isForeignRequest(const char* buffer, const HttpRequestState& state) noexcept {
    std::string_view site;
    if (isCrossSiteFetch(buffer, state, site)) return true;
    std::string_view origin;
    if (!headerValue(buffer, state, "Origin", origin)) return false;
    const std::string_view originHost = originAuthority(origin);
    std::string_view host;
    if (!headerValue(buffer, state, "Host", host)) return true;
    return originHost.empty() || !equalsCaseBlind(originHost, host);
}

// Repeats the tests of isForeignRequest in the same order, so that the text names the one that
// decided; a change to either function belongs in both. The reason is empty when there is nothing
// to report.
void foreignReason(const char* buffer, const HttpRequestState& state, char (&reason)[kReasonSize]) noexcept {
    std::size_t at = 0;
    reason[0] = '\0';
    std::string_view site, origin, host;
    if (isCrossSiteFetch(buffer, state, site)) {
        appendShown(reason, at, "Sec-Fetch-Site is ");
        appendShown(reason, at, site);
        return;
    }
    // Nothing in isForeignRequest makes a request without Origin foreign at this point, so there
    // is no reason to give.
    if (!headerValue(buffer, state, "Origin", origin)) return;
    appendShown(reason, at, "Origin ");
    appendShown(reason, at, origin);
    if (!headerValue(buffer, state, "Host", host)) {
        appendShown(reason, at, " is not this server (no Host)");
        return;
    }
    appendShown(reason, at, " is not this server (Host ");
    appendShown(reason, at, host);
    appendShown(reason, at, ")");
}

namespace {

constexpr char kUriTooLong[] =
    "HTTP/1.0 414 URI TOO LONG\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "The address is longer than this server reads.";
constexpr char kHeadTooLarge[] =
    "HTTP/1.0 431 REQUEST HEADER FIELDS TOO LARGE\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "The request head is longer than this server reads.";
constexpr char kMisdirected[] =
    "HTTP/1.0 421 MISDIRECTED REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "This name is not this machine's: open the web interface at the machine's address, localhost or its host name.";

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Digits only, 1 to `maxDigits` of them, at most `maxValue`.
bool isNumber(std::string_view s, std::size_t maxDigits, int maxValue) noexcept {
    // The limit on digits also keeps the sum from overflowing: the callers allow at most five, so
    // it stays below 100000. Leading zeros are accepted within that limit.
    if (s.empty() || s.size() > maxDigits) return false;
    int value = 0;
    for (char c : s) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value <= maxValue;
}

bool isIpv4Literal(std::string_view s) noexcept {
    for (int part = 0; part < 4; ++part) {
        // The last part takes all that is left, so a fifth field leaves a dot in it and isNumber
        // fails. With fewer than four fields a dot is missing and npos ends the check.
        const std::size_t dot = part < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos || !isNumber(s.substr(0, dot), 3, 255)) return false;
        s.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return true;
}

bool isIpv6Literal(std::string_view s) noexcept {
    char text[INET6_ADDRSTRLEN];
    // inet_pton needs text ending in a NUL, which the view does not promise, so it is copied. A
    // text that leaves no room for the NUL is longer than an address can be written.
    if (s.empty() || s.size() >= sizeof text) return false;
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    in6_addr address;
    return ::inet_pton(AF_INET6, text, &address) == 1;
}

}  // namespace

// Decides whether a host with an optional port may be used to reach this server. Address literals
// and localhost pass, and another name must equal one of the given ones. An empty host matches
// nothing, since empty own names are passed over.
bool isOwnHostName(std::string_view host, std::string_view machineName, std::string_view fullName,
                   std::span<const std::string> hostsNames) noexcept {
    std::string_view name = host;
    // An IPv6 address has colons of its own, so it stands in brackets and its port is looked for
    // only behind them. "[" without "]", or anything but a port after it, is refused.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || !isIpv6Literal(host.substr(1, close - 1))) return false;
        const std::string_view after = host.substr(close + 1);
        return after.empty() || (after.front() == ':' && isNumber(after.substr(1), 5, 65535));
    }
    // The split is at the first colon. An IPv6 address without brackets fails here, because what
    // follows that colon is not a plain number.
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        if (!isNumber(host.substr(colon + 1), 5, 65535)) return false;
        name = host.substr(0, colon);
    }
    // An IPv4 address passes whichever machine it belongs to, as does an IPv6 one above: the
    // comparison with the machine's own is for names only.
    if (isIpv4Literal(name)) return true;
    // A name with one trailing dot is its absolute form: the same name.
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    if (equalsCaseBlind(name, "localhost")) return true;
    // Exactly one of the machine's own names: anyone may register one with a domain behind it.
    if ((!machineName.empty() && equalsCaseBlind(name, machineName)) ||
        (!fullName.empty() && equalsCaseBlind(name, fullName))) {
        return true;
    }
    for (const std::string& own : hostsNames) {
        if (!own.empty() && equalsCaseBlind(name, own)) return true;
    }
    return false;
}

namespace {

// Each line of a hosts file as its words (the address, then its names),
// comments and CR aside; `take` gets the words of one line and says whether to go on.
template <typename Take>
void forEachHostsLine(std::string_view hostsText, Take take) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!hostsText.empty()) {
        const std::size_t end = std::min(hostsText.find('\n'), hostsText.size());
        std::string_view line = hostsText.substr(0, end);
        // Steps over the line feed as well, but not past the end when the last line has none.
        hostsText.remove_prefix(std::min(end + 1, hostsText.size()));
        line = line.substr(0, std::min(line.find('#'), line.size()));
        // Words beyond the 64th of a line are ignored. The array lives for one line only, so
        // `take` must not keep the span; the words themselves point into the hosts text.
        std::string_view words[64];
        std::size_t count = 0;
        while (!line.empty() && count < std::size(words)) {
            while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
            std::size_t length = 0;
            while (length < line.size() && !isSpace(line[length])) ++length;
            if (length == 0) break;
            words[count++] = line.substr(0, length);
            line.remove_prefix(length);
        }
        // A line with an address and no name is passed over, so `take` can rely on words[0] and
        // words[1].
        if (count >= 2 && !take(std::span<const std::string_view>(words, count))) return;
    }
}

}  // namespace

// The first line that lists the host name decides, and its first name is the result: for "box" a
// line naming "box.lan box" gives "box.lan". The result is empty when no line lists it.
std::string canonicalNameFromHosts(std::string_view hostsText, std::string_view hostName) {
    if (hostName.empty()) return {};
    std::string canonical;
    forEachHostsLine(hostsText, [&](std::span<const std::string_view> words) {
        for (std::string_view name : words.subspan(1)) {
            if (equalsCaseBlind(name, hostName)) {
                canonical = words[1];
                return false;
            }
        }
        return true;
    });
    return canonical;
}

// Collects the names of each line whose address belongs to this machine. They are copied, so the
// result does not depend on the hosts text, and a name that occurs twice is kept twice.
std::vector<std::string> ownNamesFromHosts(std::string_view hostsText,
                                           const std::function<bool(std::string_view)>& isOwnAddress) {
    std::vector<std::string> names;
    forEachHostsLine(hostsText, [&](std::span<const std::string_view> words) {
        if (isOwnAddress(words[0])) {
            for (std::string_view name : words.subspan(1)) names.emplace_back(name);
        }
        return true;
    });
    return names;
}

MachineAddresses::MachineAddresses() {
    ifaddrs* list = nullptr;
    // On failure both lists stay empty, and contains still recognizes the loopback addresses.
    if (::getifaddrs(&list) != 0) return;
    // push_back may throw, and no destructor runs for an object whose constructor failed, so the
    // list has to be freed here before the exception goes on.
    try {
        for (const ifaddrs* a = list; a; a = a->ifa_next) {
            // An interface may be listed without an address.
            if (!a->ifa_addr) continue;
            if (a->ifa_addr->sa_family == AF_INET) {
                // Kept in network byte order, the form inet_pton gives, so that contains can
                // compare without converting.
                v4_.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                std::array<uint8_t, 16> bytes;
                std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
                v6_.push_back(bytes);
            }
        }
    } catch (...) {
        ::freeifaddrs(list);
        throw;
    }
    ::freeifaddrs(list);
}

bool MachineAddresses::contains(std::string_view address) const {
    // The zone of an address, such as "%eth0", is cut off because inet_pton does not read it and
    // the stored addresses have none. The copy also supplies the closing NUL.
    const std::string text(address.substr(0, std::min(address.find('%'), address.size())));
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // All of 127/8 is loopback, not just the address an interface lists. ntohl brings the
        // first field into the top byte for the test.
        return (ntohl(v4.s_addr) >> 24) == 127 || std::find(v4_.begin(), v4_.end(), v4.s_addr) != v4_.end();
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return std::any_of(v6_.begin(), v6_.end(),
                       [&](const std::array<uint8_t, 16>& own) { return std::memcmp(own.data(), &v6, 16) == 0; });
}

// Asks the system for its interfaces at each call. To test several addresses, build one
// MachineAddresses and reuse it, as refresh does.
bool isMachineAddress(std::string_view address) { return MachineAddresses().contains(address); }

namespace {

// The status line, the headers and the start of the sentence, joined by the compiler with the
// literal that follows. Each reply is thus one constant array and needs no formatting when it is
// sent.
#define TESSAREL_BAD_REQUEST \
    "HTTP/1.0 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nThe request is refused: "
constexpr char kNoRequestLine[] = TESSAREL_BAD_REQUEST "the request line is not a method, a target and a version.";
constexpr char kBareCr[] = TESSAREL_BAD_REQUEST "a CR in the head that does not end a line with LF.";
constexpr char kFoldedLine[] = TESSAREL_BAD_REQUEST "a header line begins with whitespace (a folded line).";
constexpr char kSpaceBeforeColon[] = TESSAREL_BAD_REQUEST "whitespace in a header name or before its colon.";
constexpr char kBadLength[] = TESSAREL_BAD_REQUEST "Content-Length is not a count of bytes (1 to 18 digits).";
constexpr char kTwoLengths[] = TESSAREL_BAD_REQUEST "two different Content-Length values.";
constexpr char kLengthAndEncoding[] = TESSAREL_BAD_REQUEST "Content-Length together with Transfer-Encoding.";
constexpr char kTwoHosts[] = TESSAREL_BAD_REQUEST "more than one Host.";
constexpr char kNoHost[] = TESSAREL_BAD_REQUEST "HTTP/1.1 without Host.";
constexpr char kNoTargetHost[] = TESSAREL_BAD_REQUEST "the absolute address names no host.";
#undef TESSAREL_BAD_REQUEST
constexpr char kNotAllowed[] =
    "HTTP/1.0 405 METHOD NOT ALLOWED\r\nAllow: GET, HEAD, POST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "This server answers GET, HEAD and POST only.";
constexpr char kNotImplemented[] =
    "HTTP/1.0 501 NOT IMPLEMENTED\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "This server does not know this method: it answers GET, HEAD and POST.";

// The parts of the request line: the method up to the first blank, the target up to the next.
struct RequestLine {
    // Says nothing about the target, which may still be empty.
    bool formed = false;  // a method, then a blank
    std::string_view method;
    std::string_view target;
    // Stays null unless the line is formed, whereas lineEnd is set either way.
    const char* targetEnd = nullptr;
    const char* lineEnd = nullptr;
};

// Splits without changing the buffer. For "GET /a HTTP/1.1" the method ends at 3, the target is 4
// to 6, and targetEnd points at the blank from which the version check goes on.
RequestLine splitRequestLine(std::string_view head) noexcept {
    RequestLine line;
    const std::string_view text = head.substr(0, std::min(head.find_first_of("\r\n"), head.size()));
    line.lineEnd = text.data() + text.size();
    std::size_t blank = 0;
    while (blank < text.size() && !isBlank(text[blank])) ++blank;
    // A line that begins with a blank has no method, and one without a blank has nothing after it.
    if (blank == 0 || blank == text.size()) return line;
    line.formed = true;
    line.method = text.substr(0, blank);
    std::size_t from = blank;
    while (from < text.size() && isBlank(text[from])) ++from;
    std::size_t to = from;
    while (to < text.size() && !endsToken(text[to])) ++to;
    line.target = text.substr(from, to - from);
    line.targetEnd = text.data() + to;
    return line;
}

// The methods of RFC 9110 and PATCH: known, and taken by no route here.
bool isOtherKnownMethod(std::string_view method) noexcept {
    for (const char* known : {"PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
        if (equalsCaseBlind(method, known)) return true;
    }
    return false;
}

// 1 to 18 digits (leading zeros aside), so that the count fits 64 bits.
bool isByteCount(std::string_view digits) noexcept {
    if (digits.empty()) return false;
    for (char c : digits) {
        if (!isDigit(c)) return false;
    }
    const std::size_t first = digits.find_first_not_of('0');
    // Eighteen digits reach at most 10^18 - 1, below the signed 64-bit limit of about 9.2 * 10^18.
    // A text of zeros alone is a valid count.
    return first == std::string_view::npos || digits.size() - first <= 18;
}

// The count without its leading zeros ("" for 0): equal counts read equal.
std::string_view significant(std::string_view digits) noexcept {
    // "5" and "005" both become "5", so they compare equal without being converted to numbers.
    return digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
}

// What makes the head's framing or its header lines readable in two ways; null when nothing does.
const char* framingFault(std::string_view head) noexcept {
    for (std::size_t p = 0; p < head.size(); ++p) {
        // The head ends after CR LF CR LF here, so in a well-formed head each CR has its LF. A
        // head that ended with CR CR is refused by this test.
        if (head[p] == '\r' && (p + 1 >= head.size() || head[p + 1] != '\n')) return kBareCr;
    }
    bool hasLength = false, hasEncoding = false, hasHost = false;
    std::string_view length;
    HeaderLines lines(head);
    std::string_view line;
    while (lines.next(line)) {
        // There is a first character to look at, because HeaderLines returns no empty line.
        if (isBlank(line.front())) return kFoldedLine;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return kSpaceBeforeColon;
        const std::string_view value = trim(line.substr(colon + 1));
        if (equalsCaseBlind(name, "Host")) {
            // A second Host is refused even when it repeats the first, unlike Content-Length,
            // where equal counts are accepted.
            if (hasHost) return kTwoHosts;
            hasHost = true;
        } else if (equalsCaseBlind(name, "Transfer-Encoding")) {
            hasEncoding = true;
        } else if (equalsCaseBlind(name, "Content-Length")) {
            // A list of counts ("5, 5") is one count when every member is the same.
            std::string_view list = value;
            for (;;) {
                const std::size_t comma = list.find(',');
                const std::string_view member = trim(list.substr(0, comma));
                if (!isByteCount(member)) return kBadLength;
                // The count is remembered across members and header lines: "5, 05" passes, "5, 6"
                // is refused, and so is a second header with another count. A trailing comma
                // leaves an empty member, which fails the test above.
                if (hasLength && significant(member) != significant(length)) return kTwoLengths;
                hasLength = true;
                length = member;
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
    }
    // Tested after the loop, because the two headers may come in either order.
    if (hasLength && hasEncoding) return kLengthAndEncoding;
    return nullptr;
}

}  // namespace

// Returns a constant reply, or null when the request may go on. Size comes first, then the request
// line, the framing, the host names and last the method, so a wrong host is reported even for an
// unknown method. It must run before parseRequestLine, which can overwrite part of the target's
// host.
const char* headRefusal(const char* buffer, const HttpRequestState& state, std::string_view machineName,
                        std::string_view fullName, std::span<const std::string> hostsNames) noexcept {
    if (!state.headComplete && state.received >= kReceiveLimit) {
        const std::string_view head(buffer, static_cast<std::size_t>(state.received));
        // The limit was reached before the head ended. Without any line end the request line alone
        // filled the room, which is a 414; otherwise it was the headers, a 431.
        return head.find_first_of("\r\n") == std::string_view::npos ? kUriTooLong : kHeadTooLarge;
    }
    const std::string_view head(buffer, static_cast<std::size_t>(headLength(buffer, state.received)));
    const RequestLine line = splitRequestLine(head);
    if (!line.formed) return kNoRequestLine;
    if (const char* fault = framingFault(head)) return fault;
    // An absolute target names a host of its own. It is checked as well as the Host header, not
    // instead of it.
    if (isAbsoluteForm(line.target)) {
        const std::string_view authority = authorityOf(line.target);
        if (authority.empty()) return kNoTargetHost;
        if (!isOwnHostName(authority, machineName, fullName, hostsNames)) return kMisdirected;
    }
    std::string_view host;
    const bool hasHost = headerValue(buffer, state, "Host", host);
    if (hasHost && !isOwnHostName(host, machineName, fullName, hostsNames)) return kMisdirected;
    // Only HTTP/1.1 and later must send Host, so a 1.0 request without one goes on. An empty Host
    // counts as present and was refused above.
    if (!hasHost && isHttp11OrLater(line.targetEnd, line.lineEnd)) return kNoHost;
    if (equalsCaseBlind(line.method, "GET") || equalsCaseBlind(line.method, "HEAD") ||
        equalsCaseBlind(line.method, "POST")) {
        return nullptr;
    }
    return isOtherKnownMethod(line.method) ? kNotAllowed : kNotImplemented;
}

// Compares the pointer, not the text. It holds for the very pointer headRefusal returned; a copy
// of the reply would not be recognized.
bool isMisdirectedReply(const char* reply) noexcept { return reply == kMisdirected; }

void misdirectedReason(const char* buffer, const HttpRequestState& state, char (&reason)[kReasonSize]) noexcept {
    std::size_t at = 0;
    reason[0] = '\0';
    const std::string_view head(buffer, static_cast<std::size_t>(headLength(buffer, state.received)));
    const RequestLine line = splitRequestLine(head);
    std::string_view host;
    // The target's host is named first, in the order headRefusal checks them. Its bytes go through
    // appendShown, as the client chose them.
    if (line.formed && isAbsoluteForm(line.target)) {
        appendShown(reason, at, "the target host ");
        appendShown(reason, at, authorityOf(line.target));
    } else if (headerValue(buffer, state, "Host", host)) {
        appendShown(reason, at, "Host ");
        appendShown(reason, at, host.empty() ? std::string_view("(empty)") : host);
    } else {
        return;
    }
    appendShown(reason, at, " is not a name of this machine");
}

// A file swapped in by renaming differs in its inode, and one whose modification time was set back
// still differs in its change time.
bool MachineNames::Stamp::operator==(const Stamp& o) const noexcept {
    return device == o.device && inode == o.inode && mode == o.mode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

// Returns true when a new snapshot was put in place. stamp_ and read_ are written without the
// mutex, so calls to refresh must not overlap.
bool MachineNames::refresh() {
    char name[256];
    if (::gethostname(name, sizeof name) != 0) name[0] = '\0';
    // gethostname may cut a long name without ending it.
    name[sizeof name - 1] = '\0';
    struct stat st {};
    Stamp stamp;
    // The stamp is taken before the file is read: if the file changes in between, the older stamp
    // is kept and the next refresh reads it again. A missing file leaves the default stamp, which
    // then counts as unchanged until the file appears.
    if (::stat(hostsPath_, &st) == 0) {
        stamp = {st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
    }
    {
        MutexLock lock(mutex_);
        if (read_ && stamp == stamp_ && names_ && names_->hostName == name) return false;
    }
    std::shared_ptr<Names> names;
    try {
        names = std::make_shared<Names>();
        names->hostName = name;
        // Done without the mutex, so requests do not wait for the file or the interface list and
        // go on with the names read last.
        const std::string hosts = readHosts();
        names->fullName = canonicalNameFromHosts(hosts, names->hostName);
        const MachineAddresses own;
        names->hostsNames = ownNamesFromHosts(hosts, [&own](std::string_view a) { return own.contains(a); });
    } catch (...) {
        if (!names) return false;  // out of memory: the names read last stay
        names->fullName.clear();   // the host name alone
        names->hostsNames.clear();
    }
    stamp_ = stamp;
    read_ = true;
    MutexLock lock(mutex_);
    // Only the pointer is replaced. A request that took the former snapshot keeps it alive until
    // it is done.
    names_ = std::move(names);
    return true;
}

// Runs until stopWatching is called and is meant for a thread of its own. The wait comes first, so
// the first refresh is one interval away, and whoever needs names sooner calls refresh before.
void MachineNames::watch(std::chrono::milliseconds interval) {
    for (;;) {
        {
            MutexLock lock(watchMutex_);
            // Fixed before the loop, so that waking early does not lengthen the interval.
            const auto until = std::chrono::steady_clock::now() + interval;
            while (!watchStop_ && watchWake_.waitUntil(lock, until)) {
            }
            if (watchStop_) return;
        }
        // Called with watchMutex_ released, so stopWatching need not wait for the file to be read.
        refresh();
    }
}

void MachineNames::stopWatching() {
    MutexLock lock(watchMutex_);
    // Set under the mutex, so the change cannot fall between the watcher's test and its wait,
    // where the wake-up would be lost. It is not reset here, so a later watch would return at
    // once.
    watchStop_ = true;
    watchWake_.notifyAll();
}

const char* MachineNames::refusal(const char* buffer, const HttpRequestState& state) noexcept {
    std::shared_ptr<const Names> names;
    {
        MutexLock lock(mutex_);
        // The copy keeps the names alive while headRefusal looks at them, even if refresh replaces
        // the snapshot meanwhile.
        names = names_;
    }
    // Until a first snapshot exists there is no machine name to match, but address literals and
    // localhost pass.
    if (!names) return headRefusal(buffer, state, {});
    return headRefusal(buffer, state, names->hostName, names->fullName, names->hostsNames);
}

std::string MachineNames::readHosts() {
    std::string text;
    // Without blocking: a FIFO or a device at the path is opened at once and left unread.
    const int fd = ::open(hostsPath_, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat st {};
    // Asks about the opened file, not the path, so the file examined is the one that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Noted once, not at each refresh. The flag is cleared when a regular file is found again,
        // so a later change is noted anew.
        if (!oddNoted_ && note_) {
            note_(std::string("The hosts file ") + hostsPath_ +
                  " is not a regular file: the web server takes no names from it");
        }
        oddNoted_ = true;
        return text;
    }
    oddNoted_ = false;
    char chunk[65536];
    bool more = false;
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            // An interrupted read is tried again. Any other error ends the loop, and the text read
            // so far is used.
            if (errno == EINTR) continue;
            break;
        }
        // Cannot wrap below zero, since no more than this room is ever appended. At exactly the
        // limit the room is 0, and one more read tells the end of the file from a file that is too
        // large.
        const std::size_t room = kHostsLimit - text.size();
        text.append(chunk, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) {
            more = true;
            break;
        }
    }
    // With no line feed in the text, rfind gives npos, adding 1 wraps to 0, and the whole text is
    // erased.
    if (more) {
        // A line cut at the limit could name a part of a name: it goes whole.
        text.erase(std::min(text.rfind('\n') + 1, text.size()));
        if (!overNoted_ && note_) {
            note_(std::string("The hosts file ") + hostsPath_ + " is larger than " + std::to_string(kHostsLimit) +
                  " bytes: the web server takes no names from the lines past them");
        }
    }
    overNoted_ = more;
    return text;
}

namespace {

// Four decimal fields of 0-255, host order.
bool readIpv4(std::string_view s, uint32_t& address) noexcept {
    if (!isIpv4Literal(s)) return false;
    address = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = std::min(s.find('.'), s.size());
        uint32_t field = 0;
        for (char c : s.substr(0, dot)) field = field * 10 + static_cast<uint32_t>(c - '0');
        // Each field moves the earlier ones up by eight bits: 1, 2, 3 and 4 give 0x01020304.
        // isIpv4Literal has made sure that there are four fields of digits.
        address = address << 8 | field;
        s.remove_prefix(std::min(dot + 1, s.size()));
    }
    return true;
}

}  // namespace

// Uses the last member of the last X-Forwarded-For line, the one added nearest to this server. The
// kind stays None without such a header and Unreadable when that member is no address.
ForwardedClient forwardedClient(const char* buffer, int received) noexcept {
    ForwardedClient client;
    std::string_view last;
    HeaderLines lines(std::string_view(buffer, static_cast<std::size_t>(headLength(buffer, received))));
    std::string_view line;
    while (lines.next(line)) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsCaseBlind(trim(line.substr(0, colon)), "X-Forwarded-For")) {
            client.kind = ForwardedClient::Kind::Unreadable;
            // Each further line replaces the one before, so the last one counts.
            last = trim(line.substr(colon + 1));
        }
    }
    if (client.kind == ForwardedClient::Kind::None) return client;
    const std::size_t comma = last.rfind(',');
    const std::string_view member = trim(comma == std::string_view::npos ? last : last.substr(comma + 1));
    if (readIpv4(member, client.address)) {
        client.kind = ForwardedClient::Kind::Address;
        return client;
    }
    char text[INET6_ADDRSTRLEN];
    in6_addr v6{};
    if (member.empty() || member.size() >= sizeof text) return client;
    std::memcpy(text, member.data(), member.size());
    text[member.size()] = '\0';
    if (::inet_pton(AF_INET6, text, &v6) != 1) return client;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
        client.kind = ForwardedClient::Kind::Address;
        // IPv6 loopback is reported as the IPv4 one, in host order like readIpv4, so callers have
        // one form to compare.
        client.address = 0x7F000001;
    } else if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        client.kind = ForwardedClient::Kind::Address;
        // A mapped address carries the IPv4 address in its last four bytes, the first field
        // foremost.
        client.address = uint32_t{v6.s6_addr[12]} << 24 | uint32_t{v6.s6_addr[13]} << 16 |
                         uint32_t{v6.s6_addr[14]} << 8 | v6.s6_addr[15];
    } else {
        client.kind = ForwardedClient::Kind::OtherIpv6;
    }
    return client;
}

// Needs path and pathEnd from parseRequestLine. The NUL is written last because it replaces the
// blank before the version, and examineUpgrade could not read past it.
WebSocketUpgrade examineRequest(char* buffer, HttpRequestState& state) noexcept {
    state.fakeWebSocket = std::strncmp(state.path, "FAKEWEBSOCKET", 13) == 0;
    state.foreignOrigin = isForeignRequest(buffer, state);
    const WebSocketUpgrade upgrade = examineUpgrade(buffer, state);
    *state.pathEnd = '\0';
    return upgrade;
}

// "/instance2/x" gives index 1 and the path "/x"; "/instance/x" gives index 0 and the same path.
// The prefix is gone afterwards, so a second call on the same state sets the index back to 0.
void applyInstancePrefix(HttpRequestState& state) noexcept {
    state.instanceIndex = 0;
    if (std::strncmp(state.path, "/instance", 9) != 0) return;
    char* after = state.path + 9;
    const char* p = after;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Stops growing once it reaches INT_MAX, so a long row of digits cannot overflow: the
        // largest value is about ten times INT_MAX, which fits a long long, and it is capped
        // below.
        if (n < INT_MAX) n = n * 10 + (*p - '0');
    }
    if (n > INT_MAX) n = INT_MAX;
    // Instances count from 1 in the address and from 0 here. Zero, a negative number and a missing
    // one all mean the first.
    state.instanceIndex = !negative && n >= 1 ? static_cast<int>(n - 1) : 0;
    while (*after >= '0' && *after <= '9') ++after;
    // Only digits directly behind the prefix are removed. After "/instance+2/x" the index is 1,
    // but the path keeps the sign and reads "+2/x".
    state.path = after;
}

}  // namespace web
