// SPDX-License-Identifier: GPL-3.0-or-later
// The update request ("/update..." and the session step of "/json..."): its
// session, its wait for samples, its refresh of the parameters and its reply
// of records. Runs on a request worker, in one turn of one connection, under
// the server lock and then the settings lock that the request cycle took;
#include "web/server/UpdateRequest.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/LastError.h"
#include "params/ParamTree.h"
#include "web/content/OldSamples.h"
#include "web/server/ErrorReply.h"
#include "web/server/WidgetRecords.h"

namespace web {

// Records are native words sent as they lie.
static_assert(std::endian::native == std::endian::little);

namespace {

// One line however many characters are bad, with a short quote: the whole
// rest of a long request would flood the log under the server lock.
void reportBadText(const char* from) noexcept {
    const std::size_t length = std::strlen(from);
    const std::size_t shown = length < kBadTextQuote ? length : kBadTextQuote;
    char line[64 + 4 * kBadTextQuote + 32];
    int n = std::snprintf(line, sizeof line, "Bad character in string - ");
    for (std::size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(from[i]);
        if (byte >= 0x20 && byte <= 0x7E) {
            line[n++] = static_cast<char>(byte);
        } else {
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "\\x%02X", byte);
        }
    }
    if (length > shown) {
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " (+%zu more)", length - shown);
    }
    line[n++] = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(n), stderr);
}

}  // namespace

void parseUpdateEntries(const char* text, int32_t* v, const SettingsLocked<void(int)>& entry) noexcept {
    std::memset(v, 0, sizeof(int32_t) * kEntryIntegers);
    int i = 0;
    bool negative = false;
    bool reported = false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            // Unsigned, so an overlong number wraps without undefined behaviour.
            const uint32_t digit = static_cast<uint32_t>(c - '0');
            const uint32_t tens = static_cast<uint32_t>(v[i]) * 10u;
            v[i] = static_cast<int32_t>(negative ? tens - digit : tens + digit);
        } else if (c == '-') {
            negative = true;
        } else if (c == ',' && i < kEntryIntegers - 1) {
            v[++i] = 0;
            negative = false;
        } else if (c == '/') {
            entry(i + 1);
            i = 0;
            v[0] = 0;
            negative = false;
        } else if (!reported) {
            reportBadText(p);
            reported = true;
        }
    }
}

namespace {

class RequestServices final : public UpdateServices {
public:
    RequestServices(const UpdateLink& link, UpdateShell& shell, ParamTree& tree, ModelCommon* model)
        : link_(link), shell_(shell), tree_(tree), model_(model) {}
    void refreshEnabled() REQUIRES(settingsLock()) override { shell_.refreshParametersThrice(tree_, model_); }
    void markChanged() override {
        link_.markSettingsChanged(link_.context);
        changed = true;
    }
    int32_t& lastTrigger(int clientIndex) override { return link_.sessions.lastTrigger(clientIndex); }
    bool webReady() const override { return link_.webReady.load() != 0; }
    // Each display of a request is drawn once, and only the first kDisplaysPerRequest of them:
    // a request naming one display thousands of times costs no more than one page's.
    void writeDisplayRecord(Param& param, const UpdateEntry& entry, RecordOutput& out) override {
        if (!link_.writeDisplayRecord) return;
        for (int i = 0; i < drawnCount_; ++i) {
            if (drawn_[i].param == &param && drawn_[i].clientIndex == entry.clientIndex) return;
        }
        if (drawnCount_ == kDisplaysPerRequest) return;
        drawn_[drawnCount_++] = {&param, entry.clientIndex};
        link_.writeDisplayRecord(link_.displays, param, entry, out, webReady());
    }

    std::optional<int64_t> rowDatagramAgeMs(int row) const override {
        if (!link_.rowDatagramAgeMs) return std::nullopt;
        return link_.rowDatagramAgeMs(link_.encoderHost, row);
    }
    std::optional<int64_t> inputAgeMs() const override {
        if (!link_.inputAgeMs) return std::nullopt;
        return link_.inputAgeMs(link_.encoderHost);
    }
    std::optional<int64_t> queueRefusalAgeMs() const override {
        if (!link_.queueRefusalAgeMs) return std::nullopt;
        return link_.queueRefusalAgeMs(link_.encoderHost);
    }
    std::optional<int64_t> keylessDropAgeMs() const override {
        if (!link_.keylessDropAgeMs) return std::nullopt;
        return link_.keylessDropAgeMs(link_.encoderHost);
    }

    bool changed = false;

private:
    struct Drawn {
        const Param* param;
        int clientIndex;
    };
    const UpdateLink& link_;
    UpdateShell& shell_;
    ParamTree& tree_;
    ModelCommon* model_;
    Drawn drawn_[kDisplaysPerRequest] = {};
    int drawnCount_ = 0;
};

struct UpdateReply {
    const UpdateLink& link;
    Reply& reply;
    OutputBuffer& buffer;
    ParamTree& tree;
    UpdateServices& services;
    int clientBase;
    int32_t* integers;
    RecordOutput out;
    std::size_t recordStart = kFirstRecordWord;
    bool sending = true;

    uint8_t* recordBytes() { return buffer.bytes + 2 * kFirstRecordWord; }
    std::size_t pendingBytes() const { return 2 * (out.position - kFirstRecordWord); }

    // After one failed send the rest of the reply is dropped; the entries still take effect.
    void send(bool final) {
        if (!sending) return;
        if (sendBinaryFrame(reply, recordBytes(), pendingBytes(), final, 0) < 0) {
            sending = false;
        }
    }

    void handleEntry(int count) REQUIRES(settingsLock()) {
        UpdateEntry entry;
        entry.v = integers;
        entry.count = count;
        entry.forced = integers[4] != 0 || clientBase == SessionTable::kRemoteBase;
        // Entries handled before the start completed are answered in full.
        if (link.webReady.load() == 0 && link.webReady.exchange(1) == 0) entry.forced = true;
        Param* param = tree.getParam(integers[0]);
        if (!param) {
            LastError::setText("HttpServer: Got unknown widget ID", LastError::UnknownWidget);
            return;
        }
        entry.clientIndex = SessionTable::clientIndex(clientBase, integers[1]);
        writeWidgetRecord(*param, entry, out, services);
        if (out.position <= recordStart) return;
        out.put(kRecordEnd);
        if (out.position > static_cast<std::size_t>(kReplySplitWords)) {
            send(false);
            out.position = kFirstRecordWord;
        }
        recordStart = out.position;
    }
};

void runRefresh(ParamTree& tree, ModelCommon* model, UpdateShell& shell) REQUIRES(settingsLock()) {
    shell.refreshParametersThrice(tree, model);
    shell.refreshRulesOnly(tree, model);
    shell.refreshAndApplyStreamSettings(tree, model);
}

}  // namespace

void serveUpdateRequest(const UpdateLink& link, Reply& reply, HttpRequestState& state, const JsonTurn& json,
                        UpdateShell& shell) {
    OutputBuffer& out = reply.out();
    const char* path = state.path;
    const bool isJson = isJsonPath(path);
    if (isJson && !json) {
        sendErrorReply(reply, 404, "NOT FOUND", "Page not found");
        return;
    }
    if (!state.paramTree) return;
    ParamTree& tree = *state.paramTree;
    ModelCommon* model = state.model;

    const std::size_t prefixLength = updatePrefixLength(path);
    if (std::strlen(path) < prefixLength) return;
    const char* afterPrefix = path + prefixLength;
    const std::optional<int32_t> sessionId = readUpdateSession(path);
    if (!sessionId) {
        sendErrorReply(reply, 404, "NOT FOUND", "Page not found");
        return;
    }
    int clientBase = SessionTable::kRemoteBase;
    if (*sessionId != SessionTable::kRemoteId) {
        clientBase = link.sessions.findSession(*sessionId);
        if (clientBase < 0) {
            sendErrorReply(reply, 409, "SESSION ERROR", kSessionErrorBody);
            return;
        }
    }

    OldSamples* gained = link.gainedHistory;
    OldSamples* raw = link.rawHistory;
    // Test mode is never paced.
    if (gained && !link.samplesAwaited && !state.fakeWebSocket) gained->waitForClientChange(clientBase);
    shell.formatStatusTexts(tree, model);
    for (int view = 0; view < 2; ++view) {
        if (gained) gained->syncCaptureReader(clientBase + view);
        if (raw) raw->syncCaptureReader(clientBase + view);
    }

    RequestServices services(link, shell, tree, model);
    // What the entries write is checked against the client that writes it (the
    // allow-list must still admit it); the settings lock is held throughout.
    struct Writer {
        ParamTree& tree;
        Writer(ParamTree& t, uint32_t address) : tree(t) { tree.writingClient.store(address); }
        ~Writer() { tree.writingClient.store(0); }
    } writer(tree, state.clientAddress);
    if (isJson) {
        out.writePosition = OutputBuffer::kTextStart;
        json(afterPrefix, clientBase, services);
    } else {
        UpdateReply records{link, reply, out, tree, services, clientBase, link.entryIntegers,
                            RecordOutput{reinterpret_cast<uint16_t*>(out.bytes), kFirstRecordWord}};
        if (!state.frameMode && reply.write(kUpdateReplyHeader) < 0) records.sending = false;
        if (const char* slash = std::strchr(afterPrefix, '/')) {
            parseUpdateEntries(slash + 1, records.integers,
                               [&records](int count) REQUIRES(settingsLock()) { records.handleEntry(count); });
        }
        records.send(true);
    }
    if (services.changed) runRefresh(tree, model, shell);
}

}  // namespace web
