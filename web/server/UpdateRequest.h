// SPDX-License-Identifier: GPL-3.0-or-later
// The widget-update request ("/update" session "/" entries) and the front it
// shares with the remote-control request ("/json" session ...): the session,
// the pacing on fresh samples, the status texts, the sample-history alignment,
// then the entries, each answered with the record of its control, and the
// refresh of the model once the reply went out after a change.
// Runs on a request worker under the server lock and the settings lock;
// updateSampleWait before them, taking the server lock for its look alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "params/SettingsLock.h"
#include "web/content/WidgetRecord.h"
#include "web/server/HttpRouter.h"
#include "web/server/NumberText.h"
#include "web/server/ServerLock.h"
#include "web/server/SessionTable.h"

class ModelCommon;
class OldSamples;
class ParamTree;

namespace web {

class DisplayState;

// Takes a "/json" request after the common steps: `text` is what follows
// "/json"; sends its own header and reply. Changes go through `services`.
using JsonRequestHandler = RouteLocked<void(RouteContext&, const char* text, int clientBase, UpdateServices& services)>;

// The application calls of a request; tests record them instead.
class UpdateShell {
public:
    virtual ~UpdateShell() = default;
    // Before any record: status texts and display parameters.
    virtual void formatStatusTexts(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) = 0;
    // After a change, in this order.
    virtual void refreshParametersThrice(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) = 0;
    virtual void refreshRulesOnly(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) = 0;
    virtual void refreshAndApplyStreamSettings(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) = 0;
};

// The real calls (each takes the encoder host's apply lock itself; without a
// model they do nothing).
UpdateShell& defaultUpdateShell();

// What a request needs of its server.
struct UpdateLink {
    SessionTable& sessions;
    std::atomic<uint8_t>& webReady;
    int32_t* entryIntegers;  // kEntryIntegers, the worker's own
    // Sets the unsaved flag and wakes the autosave.
    void (*markSettingsChanged)(void* context);
    void* context;
    // The encoder host's sample histories; null: not paced, nothing aligned.
    OldSamples* gainedHistory = nullptr;  // has the client events
    OldSamples* rawHistory = nullptr;
    // The displays' records (types 19-24) from the server's display state;
    // null: displays write nothing.
    void (*writeDisplayRecord)(DisplayState* displays, Param& param, const UpdateEntry& entry, RecordOutput& out,
                               bool webReady) = nullptr;
    DisplayState* displays = nullptr;
    // The wait for fresh samples ran already, outside the server lock.
    bool samplesAwaited = false;
    // What goes out (see UpdateServices), from the encoder host; null: not known.
    std::optional<int64_t> (*rowDatagramAgeMs)(void* host, int row) = nullptr;
    std::optional<int64_t> (*inputAgeMs)(void* host) = nullptr;
    std::optional<int64_t> (*queueRefusalAgeMs)(void* host) = nullptr;
    std::optional<int64_t> (*keylessDropAgeMs)(void* host) = nullptr;
    void* encoderHost = nullptr;
};

// The JSON hand-over without the route: the text after "/json".
using JsonTurn = RouteLocked<void(const char* text, int clientBase, UpdateServices& services)>;

inline constexpr char kSessionErrorBody[] =
    "Session is no longer active. If you are trying to remotely control Velkor Tessarel Encoder, use (fake) "
    "session ID -1, so /update-1/...";
inline constexpr char kUpdateReplyHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
// Words (from the buffer's start) past which a reply leaves in parts.
inline constexpr int kReplySplitWords = 0x20000;
// Where the records begin, in words: the room in front takes the frame header and status.
inline constexpr int kFirstRecordWord = 18;
// Displays one request draws at most (the Input page shows five); each once however often named.
inline constexpr int kDisplaysPerRequest = 16;
// Bytes of a bad request text quoted on standard error.
inline constexpr int kBadTextQuote = 64;

// A path that begins with "/json" is a remote-control request, any other that
// comes here an update request ("/update..."); the session id follows the prefix.
inline bool isJsonPath(const char* path) noexcept { return std::strncmp(path, "/json", 5) == 0; }
inline std::size_t updatePrefixLength(const char* path) noexcept { return isJsonPath(path) ? 5 : 7; }
// The session of an "/update" or "/json" path (at least its prefix long): the
// number up to the next '/' or the end; none when it is no such number.
inline std::optional<int32_t> readUpdateSession(const char* path) noexcept {
    return readRequestNumber(path + updatePrefixLength(path), "/").value;
}

// A "/json" request without a handler gets 404.
// Under the server lock and the settings lock.
void handleUpdateRequest(RouteContext& context, const JsonRequestHandler& json,
                         UpdateShell& shell = defaultUpdateShell()) REQUIRES(serverLock, settingsLock());

// The same into the turn's reply, on the connection's state, for a server
// that `link` stands for. An empty `json` answers a "/json" request with 404.
void serveUpdateRequest(const UpdateLink& link, Reply& reply, HttpRequestState& state, const JsonTurn& json,
                        UpdateShell& shell) REQUIRES(serverLock, settingsLock());

// Before the locks: what the request's client waits for (as serveUpdateRequest
// would wait inline). The session is only looked up, under the server lock;
// test mode and unknown sessions wait for nothing.
SampleWait updateSampleWait(RouteContext& context);

// Opens a browser session on the context's server; returns its id.
int openBrowserSession(RouteContext& context) REQUIRES(serverLock);

// Reads the entries of an update request's entry text: decimal integers
// split by ",", each entry closed by "/"; text after the last "/" forms none.
// `integers` (kEntryIntegers) is cleared once; after each entry only integer
// 0 is, so later entries inherit the rest. A "-" negates the rest of its
// integer; integers wrap at 32 bits. Other characters are skipped, the first
// reported on standard error with at most kBadTextQuote bytes of the text.
// `entry` gets each entry's integer count, under the settings lock its
// records are written under.
void parseUpdateEntries(const char* text, int32_t* integers, const SettingsLocked<void(int)>& entry) noexcept
    REQUIRES(settingsLock());

}  // namespace web
