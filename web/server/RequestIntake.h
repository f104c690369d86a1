// SPDX-License-Identifier: GPL-3.0-or-later
// Reading what a web client sends: the request head, the method and path, the
// headers that decide the upgrade, the policy on them (Host, Origin, limits)
// and the instance prefix. WebSocket frames are read in WebSocketFrames.h.
// Everything works in the worker's fixed receive buffer and allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/Mutex.h"

class ModelCommon;
class ParamTree;

namespace web {

constexpr int kReceiveLimit = 32768;
constexpr std::size_t kReceiveBufferSize = kReceiveLimit + 128;
// The largest WebSocket message a client may send, after reassembly and inflating.
constexpr std::size_t kMessageLimit = kReceiveLimit;

// Where the bytes of a connection come from and its control replies go.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes; 0 or less when the peer closed, the receive failed,
    // its time ran out or the server stops. For tests: the server's own
    // source only sends, since the listener reads every byte.
    virtual long receive(uint8_t* into, std::size_t size) noexcept = 0;
    virtual void send(const uint8_t* data, std::size_t size) noexcept = 0;
};

// What an upgraded connection keeps of its handshake, and all it keeps
// between messages besides its mode: whether its messages may be compressed
// (permessage-deflate) and with which window we compress.
struct WebSocketLink {
    bool deflate = false;
    uint8_t windowBits = 0;
};

struct HttpRequestState {
    int received = 0;
    bool headComplete = false;
    char* path = nullptr;
    char* pathEnd = nullptr;
    bool upgraded = false;        // the 101 reply went out; replies are framed
    bool fakeWebSocket = false;   // the path began with "FAKEWEBSOCKET"
    bool frameMode = false;       // either of the two: read turn by turn
    bool closing = false;         // the connection ends after this turn
    bool hasMessage = false;      // this turn brought a text or binary message
    bool headOnly = false;        // the method is HEAD: the reply goes out without its body
    int instanceIndex = 0;
    ParamTree* paramTree = nullptr;
    ModelCommon* model = nullptr;
    bool foreignOrigin = false;   // Origin or Sec-Fetch-Site says another site sent it
    uint32_t clientAddress = 0;   // the client's IPv4 address, host order: whose sessions it opens
    WebSocketLink link;
};

// True when [from, end) holds CR LF CR LF or CR CR, the scan starting 4 bytes
// before `previousEnd` so an end split over two receives is found.
bool headEndFound(const char* buffer, int previousEnd, int end) noexcept;

// Where the head ends (behind its CR LF CR LF or CR CR); `received` when it has no end.
int headLength(const char* buffer, int received) noexcept;

// For tests: the listener reads heads itself (`headEndFound`) and a worker
// copies the head it read. Receives into `buffer` (kReceiveBufferSize bytes)
// until the head is complete, kReceiveLimit bytes have arrived, or a receive
// ends; keeps the bytes NUL-terminated. Sets received and headComplete.
void receiveRequest(ByteSource& source, char* buffer, HttpRequestState& state) noexcept;

// Method test (GET, HEAD or POST, any case, then a blank or tab) and the path;
// sets path, pathEnd and headOnly. An absolute-form target ("http://host/p")
// is taken as its path ("/p"; "/" when it names none): headRefusal checks its host.
// False: a method this server does not answer (headRefusal refused it).
bool parseRequestLine(char* buffer, HttpRequestState& state) noexcept;

// Whether the request line's method is HEAD (any case): its replies, the
// refusals too, go out without their bodies.
bool isHeadRequest(const char* buffer) noexcept;

// How much of a reply goes out for HEAD: up to and with the blank line that
// ends its head; all of it when it has none.
std::size_t replyHeadLength(const char* reply, std::size_t length) noexcept;

// ASCII search that ignores letter case; null when not found.
const char* findCaseBlind(const char* begin, const char* end, std::string_view needle) noexcept;

// What a head asks of the WebSocket upgrade, from its header lines alone. It
// asks when it has a Sec-WebSocket-Key or Sec-WebSocket-Version line or an
// Upgrade naming websocket; it is upgraded only as a GET of HTTP/1.1 or later
// with Upgrade: websocket, a Connection naming Upgrade, Sec-WebSocket-Version:
// 13 and a key that is the Base64 of 16 bytes.
struct WebSocketUpgrade {
    enum class Verdict {
        None,          // a plain request
        Upgrade,       // the key is in `key`
        Refused,       // 400; `fault` says what failed
        OtherVersion,  // 426 naming the version we speak
    };
    Verdict verdict = Verdict::None;
    std::string_view key;
    const char* fault = "";
    bool asked() const noexcept { return verdict != Verdict::None; }
};

// After parseRequestLine, before the path is cut.
WebSocketUpgrade examineUpgrade(const char* buffer, const HttpRequestState& state) noexcept;

// The reply to an upgrade that is refused (400 or 426), NUL-terminated in
// `reply`; its length.
std::size_t upgradeRefusal(const WebSocketUpgrade& upgrade, char (&reply)[256]) noexcept;

// Origin's host[:port] differs from Host ("null" too), or Sec-Fetch-Site is
// "cross-site" or "same-site". Host and port are compared whole: a Host
// without a port takes an Origin without one only.
bool isForeignRequest(const char* buffer, const HttpRequestState& state) noexcept;

// What did not match in a refused request, for the log and the page, NUL-
// terminated in `reason`: "Origin https://name:34443 is not this server (Host
// name)", "Sec-Fetch-Site is cross-site", or, for a 421, "Host name is not a
// name of this machine". Printable ASCII but for <, >, & and quotes, each of
// those a '?'; cut to fit.
constexpr std::size_t kReasonSize = 200;
void foreignReason(const char* buffer, const HttpRequestState& state, char (&reason)[kReasonSize]) noexcept;
void misdirectedReason(const char* buffer, const HttpRequestState& state, char (&reason)[kReasonSize]) noexcept;

// Whether a headRefusal reply is the 421 of a name that is not this machine's.
bool isMisdirectedReply(const char* reply) noexcept;

// Whether a Host value names this machine: an IPv4 literal, a bracketed IPv6
// literal, "localhost", `machineName`, `fullName` (its fully qualified
// name) or one of `hostsNames`, each exactly (a name with one trailing dot,
// its absolute form, as the name), with or without a port; letter case is
// ignored. Other names, the machine's name with a domain behind it too, may
// be an attacker's, pointed at this machine (DNS rebinding).
bool isOwnHostName(std::string_view host, std::string_view machineName, std::string_view fullName = {},
                   std::span<const std::string> hostsNames = {}) noexcept;

// The fully qualified name a hosts file (hosts(5)) gives hostName, as the
// resolver's canonical name: the first name of the first line naming it
// (letter case ignored); empty when no line does.
std::string canonicalNameFromHosts(std::string_view hostsText, std::string_view hostName);

// Every name a hosts file gives an address for which `isOwnAddress` holds:
// the machine's names as its administrator wrote them, canonical or alias.
std::vector<std::string> ownNamesFromHosts(std::string_view hostsText,
                                           const std::function<bool(std::string_view)>& isOwnAddress);

// The machine's addresses as its interfaces had them when it was made (one
// getifaddrs), and loopback (127.0.0.0/8, ::1).
class MachineAddresses {
public:
    MachineAddresses();
    // Whether a numeric address (IPv6 with or without a zone) is one of them.
    bool contains(std::string_view address) const;

private:
    std::vector<uint32_t> v4_;                // network order
    std::vector<std::array<uint8_t, 16>> v6_;
};

// MachineAddresses().contains(address).
bool isMachineAddress(std::string_view address);

// The reply a received head gets instead of any route, or null, in this order:
// a head with no end within kReceiveLimit is refused (414 when not even its
// request line ended), so no route decides on headers it never saw; a head
// that two readers could end or read in two ways gets 400 naming the fault
// (a bare CR, a folded line, whitespace before a colon, a Content-Length that
// is no count or two of them that differ, Content-Length beside
// Transfer-Encoding, more than one Host); a Host or an absolute-form target
// that names another machine than isOwnHostName takes gets 421;
// HTTP/1.1 or later without Host gets 400; a method that no route takes
// (PUT, DELETE, OPTIONS, TRACE, CONNECT, PATCH) gets 405 with Allow, one
// this server does not know 501. HTTP/1.0 without Host passes.
const char* headRefusal(const char* buffer, const HttpRequestState& state, std::string_view machineName,
                        std::string_view fullName = {}, std::span<const std::string> hostsNames = {}) noexcept;

// headRefusal with this machine's names: its name as gethostname gives it,
// its fully qualified name and every name the hosts file at `hostsPath`
// gives one of its addresses. They are read by refresh, never by a request:
// a thread of its own calls watch, which reads again when the name or the
// file changed. Only a regular file is read (opened without blocking, so a
// FIFO there holds nothing up), up to kHostsLimit bytes and whole lines;
// `note` is told once that names lie past the limit, or that the file is no
// regular file, until a read finds it otherwise.
class MachineNames {
public:
    static constexpr std::size_t kHostsLimit = std::size_t{1} << 20;
    using Note = std::function<void(const std::string&)>;

    explicit MachineNames(const char* hostsPath, Note note = {}) : hostsPath_(hostsPath), note_(std::move(note)) {}
    // Reads when the name or the file changed since the last read (the first
    // call always reads); true when it read.
    bool refresh();
    // Calls refresh every `interval` until stopWatching.
    void watch(std::chrono::milliseconds interval);
    void stopWatching();
    // With the names of the last read; none before the first.
    const char* refusal(const char* buffer, const HttpRequestState& state) noexcept;

private:
    struct Names {
        std::string hostName;
        std::string fullName;
        std::vector<std::string> hostsNames;
    };
    // What tells a changed file: its identity, size and times, as stat gives them.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        mode_t mode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Stamp& other) const noexcept;
    };
    std::string readHosts();

    const char* const hostsPath_;
    const Note note_;
    Mutex mutex_;
    std::shared_ptr<const Names> names_ GUARDED_BY(mutex_);
    // The reader's own (refresh runs on one thread at a time).
    Stamp stamp_;
    bool read_ = false;
    bool overNoted_ = false;
    bool oddNoted_ = false;
    Mutex watchMutex_;
    ConditionVariable watchWake_;
    bool watchStop_ GUARDED_BY(watchMutex_) = false;
};

// Who a proxy on this machine says the client is: the last member of the
// X-Forwarded-For lines of the head, all its lines read as one list, so the
// address the nearest proxy added (nginx's $proxy_add_x_forwarded_for).
struct ForwardedClient {
    enum class Kind {
        None,        // no X-Forwarded-For line
        Address,     // an IPv4 address in `address`; ::1 and ::ffff:a.b.c.d count as IPv4
        OtherIpv6,   // an IPv6 address, which no IPv4 entry names
        Unreadable,  // empty, not an address, with a port or brackets: judged refused
    };
    Kind kind = Kind::None;
    uint32_t address = 0;  // host order
};
ForwardedClient forwardedClient(const char* buffer, int received) noexcept;

// The refusal of a forwarded client that names no IPv4 address the list admits.
inline constexpr char kForwardedRefusal[] =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
    "must-revalidate\r\n\r\n<HTML><TITLE>Error</TITLE><BODY><H1>Access denied.</H1>The proxy in front of this "
    "server names the client by no IPv4 address that the allow-list admits (X-Forwarded-For)."
    "</BODY></HTML>\r\n";

// After parseRequestLine: sets fakeWebSocket and foreignOrigin, examines the
// upgrade and cuts the path with a NUL.
WebSocketUpgrade examineRequest(char* buffer, HttpRequestState& state) noexcept;

// "/instance<N>" selects instance N - 1 (0 when N < 1, saturating) and is
// taken off the path.
void applyInstancePrefix(HttpRequestState& state) noexcept;

}  // namespace web
