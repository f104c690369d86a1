// SPDX-License-Identifier: GPL-3.0-or-later
// The update request on a worker of the server, and the real shell calls.
#include "app/DisplayRefresh.h"
#include "app/EncoderHost.h"
#include "app/ModelCommon.h"
#include "app/GpsStatusTexts.h"

#include <cstring>

#include "web/content/DisplayRecords.h"
#include "web/content/OldSamples.h"
#include "web/server/HttpServer.h"
#include "web/server/UpdateRequest.h"
#include "web/server/WebInterfaceState.h"

namespace web {

namespace {

class AppUpdateShell final : public UpdateShell {
public:
    void formatStatusTexts(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) override {
        if (model) ::formatStatusTexts(tree, *model);
    }
    void refreshParametersThrice(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) override {
        if (model) ::refreshParametersThrice(tree, *model);
    }
    void refreshRulesOnly(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) override {
        if (model) ::refreshParameters(tree, *model, RefreshMode::RulesOnly);
    }
    void refreshAndApplyStreamSettings(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) override {
        if (model) ::refreshAndApplyStreamSettings(tree, *model);
    }
};

// A request on the server's worker: the server's autosave, its displays and
// the encoder host, when there is one.
class ServerUpdateLink final : public UpdateLink {
public:
    ServerUpdateLink(RouteContext& c, WebInterfaceState& web)
        : UpdateLink(web.sessions, c.server.webReady, web.entryIntegers(c.worker)), server_(c.server),
          displays_(web.displays.get()) {
        samplesAwaited = c.samplesAwaited;
        if (ModelCommon* model = c.state.model; model && model->encoderHost) {
            gainedHistory = model->encoderHost->gainedHistory.get();
            rawHistory = model->encoderHost->rawHistory.get();
            host_ = model->encoderHost.get();
        }
    }
    void markSettingsChanged() const override { server_.markSettingsChanged(0); }
    void writeDisplayRecord(Param& param, const UpdateEntry& entry, RecordOutput& out, bool webReady) const
        REQUIRES(settingsLock()) override {
        web::writeDisplayRecord(displays_, param, entry, out, webReady);
    }
    std::optional<int64_t> rowDatagramAgeMs(int row) const override {
        return host_ ? host_->rowDatagramAgeMs(row) : std::nullopt;
    }
    std::optional<int64_t> inputAgeMs() const override { return host_ ? host_->inputAgeMs() : std::nullopt; }
    std::optional<int64_t> queueRefusalAgeMs() const override {
        return host_ ? host_->queueRefusalAgeMs() : std::nullopt;
    }
    std::optional<int64_t> keylessDropAgeMs() const override {
        return host_ ? host_->keylessDropAgeMs() : std::nullopt;
    }

private:
    HttpServer& server_;
    DisplayState* displays_;
    EncoderHost* host_ = nullptr;
};

}  // namespace

UpdateShell& defaultUpdateShell() {
    static AppUpdateShell shell;
    return shell;
}

SampleWait updateSampleWait(RouteContext& c) {
    ModelCommon* model = c.state.model;
    OldSamples* gained = model && model->encoderHost ? model->encoderHost->gainedHistory.get() : nullptr;
    if (!gained || c.state.fakeWebSocket) return {};
    const char* path = c.state.path;
    const std::size_t prefix = updatePrefixLength(path);
    if (std::strlen(path) < prefix) return {};
    const std::optional<int32_t> id = readUpdateSession(path);
    if (!id) return {};
    int clientBase = SessionTable::kRemoteBase;
    if (*id != SessionTable::kRemoteId) {
        if (!c.server.serverLock().lockWithin(c.server.options().serverLockTimeout)) return {};
        ServerLockHold hold(c.server.serverLock(), std::adopt_lock);
        clientBase = c.webState->sessions.peekSession(*id);
    }
    if (clientBase < 0) return {};
    return {gained, clientBase};
}

void handleUpdateRequest(RouteContext& c, const JsonRequestHandler& json, UpdateShell& shell) {
    const ServerUpdateLink link(c, *c.webState);
    JsonTurn turn;
    if (json) {
        turn = [&](const char* text, int clientBase, UpdateServices& services) REQUIRES(serverLock, settingsLock()) {
            json(c, text, clientBase, services);
        };
    }
    serveUpdateRequest(link, c.reply, c.state, turn, shell);
}

int openBrowserSession(RouteContext& c) { return c.webState->sessions.openSession(c.state.clientAddress).id; }

}  // namespace web
