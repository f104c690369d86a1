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

// Ties a worker's update request to the app. The shell object forwards refresh calls to the app's
// global functions and does nothing without a model. updateSampleWait finds which sample history a
// request could wait for and for which client base, giving an empty result as soon as a condition
// fails. handleUpdateRequest gathers the session table, displays and encoder callbacks into one
// UpdateLink and passes it to serveUpdateRequest with the JSON turn and the shell.
class AppUpdateShell final : public UpdateShell {
public:
    void formatStatusTexts(ParamTree& tree, ModelCommon* model) REQUIRES(settingsLock()) override {
        // The leading :: is needed: inside the class the plain name finds this member, which hides
        // the global function.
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

}  // namespace

UpdateShell& defaultUpdateShell() {
    // One shared object, built at the first call; the language makes that construction
    // thread-safe.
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
    // The remote id has a fixed base, so only other ids need the session table and its lock.
    if (*id != SessionTable::kRemoteId) {
        // The wait for the lock is bounded, and a timeout gives the empty result.
        if (!c.server.serverLock().lockWithin(c.server.options().serverLockTimeout)) return {};
        // The lock is already held here; the hold takes it over and releases it at the block's
        // end.
        ServerLockHold hold(c.server.serverLock(), std::adopt_lock);
        clientBase = c.webState->sessions.peekSession(*id);
    }
    if (clientBase < 0) return {};
    return {gained, clientBase};
}

void handleUpdateRequest(RouteContext& c, const JsonRequestHandler& json, UpdateShell& shell) {
    WebInterfaceState& web = *c.webState;
    UpdateLink link{web.sessions, c.server.webReady, web.entryIntegers(c.worker),
                    [](void* server) { static_cast<HttpServer*>(server)->markSettingsChanged(0); }, &c.server};
    link.writeDisplayRecord = writeDisplayRecord;
    link.displays = web.displays.get();
    link.samplesAwaited = c.samplesAwaited;
    // Without an encoder host these fields keep their defaults.
    if (ModelCommon* model = c.state.model; model && model->encoderHost) {
        link.gainedHistory = model->encoderHost->gainedHistory.get();
        link.rawHistory = model->encoderHost->rawHistory.get();
        link.encoderHost = model->encoderHost.get();
        link.rowDatagramAgeMs = [](void* host, int row) { return static_cast<EncoderHost*>(host)->rowDatagramAgeMs(row); };
        link.inputAgeMs = [](void* host) { return static_cast<EncoderHost*>(host)->inputAgeMs(); };
        link.queueRefusalAgeMs = [](void* host) { return static_cast<EncoderHost*>(host)->queueRefusalAgeMs(); };
        link.keylessDropAgeMs = [](void* host) { return static_cast<EncoderHost*>(host)->keylessDropAgeMs(); };
    }
    JsonTurn turn;
    if (json) {
        // Captures c and json by reference, so turn must not outlive this call; with no json
        // handler it stays empty.
        turn = [&](const char* text, int clientBase, UpdateServices& services) REQUIRES(serverLock, settingsLock()) {
            json(c, text, clientBase, services);
        };
    }
    serveUpdateRequest(link, c.reply, c.state, turn, shell);
}

int openBrowserSession(RouteContext& c) { return c.webState->sessions.openSession(c.state.clientAddress).id; }

}  // namespace web
