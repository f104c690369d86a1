// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON API over arbitrary request text: percent-decoding, the scanner, the
// key pass and the number conversions, on a small tree of every kind, answered
// in test frames. Every reply must be strict JSON in valid UTF-8, and every
// parameter must stay finite and within its range.
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PReceiver.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/PWave.h"
#include "params/ParamTree.h"
#include "web/content/OldSamplesView.h"
#include "web/server/JsonApi.h"

namespace {

// Holds one trigger slot per web client, and lastTrigger hands out a reference straight into that
// array without a bounds check, so client must lie in 0 to kWebClients - 1. Slots are not cleared
// between inputs.
struct Services final : web::UpdateServices {
    int32_t triggers[web::kWebClients] = {};
    void markChanged() override {}
    int32_t& lastTrigger(int client) override { return triggers[client]; }
    bool webReady() const override { return true; }
};

const std::vector<EnumOption> kVersions{{0, "0", "Version 1"}, {1, "1", "Version 2"}, {2, "2", "Version 3"}};

// Ids as the program's own tree has them, so the seeds read alike.
struct Fixture {
    // Declaration order matters: tree is built from the address of app, and view from ring, so
    // each must follow the member it uses.
    Application app;
    ParamTree tree{&app};
    std::shared_ptr<OldSamples> ring = std::make_shared<OldSamples>(false);
    OldSamplesView view{ring};
    std::vector<PFloat*> floats;
    std::vector<PInt*> ints;
    PEnum* version;

    Fixture() {
        // The tree takes ownership; the raw pointer returned keeps the concrete type, so the
        // constructor can file it in floats or ints or adjust it further.
        auto add = [&](auto param, const char* tpl) {
            auto* p = tree.add(std::move(param));
            p->addTemplate(tpl);
            return p;
        };
        add(std::make_unique<PBool>(&app, 6679, false), "Enable|%s");
        floats.push_back(add(std::make_unique<PFloatDb>(&app, 542, 0.25f, 31.6227766f, 1.0f, 1), "Gain|%.1f dB"));
        floats.push_back(add(std::make_unique<PTilt>(&app, 458, 5.0f), "RC|%.3f"));
        floats.push_back(add(std::make_unique<PFloat>(&app, 300, -1.0f, 1.0f, 0.0f, 2), "Level|%.2f"));
        ints.push_back(add(std::make_unique<PInt>(&app, 4588, 0, 255, 64), "Delay|%d packets"));
        ints.push_back(add(std::make_unique<PDec>(&app, 525, 8080, 1, 65535), "Port|%d"));
        PInt* hex = add(std::make_unique<PInt>(&app, 9, 0, 255, 16), "Hex|%x");
        // Overwriting the type code after construction sends an ordinary PInt down the paths
        // chosen by type, while check() still holds it to 0 to 255.
        hex->typeCode = TypeHex;
        ints.push_back(hex);
        version = add(std::make_unique<PEnum>(&app, 6637, &kVersions, 2), "Version|%s");
        add(std::make_unique<PString>(&app, 4121, 1024, "127.0.0.1"), "Whitelist|%s");
        add(std::make_unique<PString>(&app, 6760, 256, "", "^[a-z]*$"), "Name|%s");
        add(std::make_unique<PString>(&app, 11284, 128, ""), "New password|%s")->password.store(1);
        tree.add(std::make_unique<PWave>(&app, 10252, &view, 0.025f));
        add(std::make_unique<PButton>(&app, 11815, nullptr), "+|");
        auto* errors = tree.add(std::make_unique<PVelkorKoekError>(&app, 11086));
        // The message mixes a line break, a quote, a backslash and the lone byte B5, which is not
        // valid UTF-8 by itself. A reply copying it raw would fail the checks at the end.
        errors->table().addMessage("a\r\nb\"\\\xB5", 0);
        auto* receiver = tree.add(std::make_unique<PReceiver>(&app, 12100));
        auto timeline = std::make_unique<ReceiverTimeline>();
        timeline->columns[3].marks[TimelineColumn::Received].present = 1;
        receiver->storeTimeline(*timeline);
        auto* heading = tree.add(std::make_unique<PBool>(&app, 10168, false));
        heading->typeCode = TypeSubLevel;
        ring->ringRate.store(192000.0f);
    }

    // The finite test has to stand beside the range test: NaN compares false with both bounds and
    // would otherwise pass.
    void check() const REQUIRES(settingsLock()) {
        for (const PFloat* p : floats)
            if (!std::isfinite(p->value()) || p->value() < p->minimum() || p->value() > p->maximum()) std::abort();
        for (const PInt* p : ints)
            if (p->value() < p->minimum() || p->value() > p->maximum()) std::abort();
        if (version->isExtraActive()) std::abort();
    }
};

bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // C0 and C1 could only start overlong forms and F5 upwards lies past U+10FFFF, so these
        // get length 0, as does a stray continuation byte.
        int n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + size_t(n) > s.size()) return false;
        for (int k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + size_t(k)]) & 0xC0) != 0x80) return false;
        const unsigned char second = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0x80;
        // Four lead bytes narrow the second byte further. ED A0 80, for example, has sound
        // continuation bits but encodes the surrogate U+D800, so A0 > 9F rejects it; E0 80 80
        // falls as overlong.
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second > 0x8F))
            return false;
        i += size_t(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The fixture lives across inputs, so parameter values set by one input are still there for
    // the next, and a failure may depend on what ran before.
    static Fixture fixture;
    static Services services;
    static std::unique_ptr<web::OutputBuffer> out = std::make_unique<web::OutputBuffer>();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::string reply;
    // Reading must run alongside the writing, since a reply larger than the socket buffer would
    // block the writer forever. The thread alone touches reply until it is joined.
    std::thread drain([&] {
        char chunk[65536];
        for (ssize_t n; (n = ::recv(fds[1], chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, size_t(n));
    });

    // The text is passed on as a C string, so input bytes after a first NUL are not seen.
    std::string text = "-1/" + std::string(reinterpret_cast<const char*>(data), size);
    web::HttpRequestState state;
    state.frameMode = true;
    state.fakeWebSocket = true;
    state.paramTree = &fixture.tree;
    out->reset();
    web::Reply into = web::Reply::streamed(fds[0], *out, state.upgraded);
    // As a worker calls it: under the server lock and the settings lock.
    static web::ServerLock server;
    // Server lock first, settings lock second, released in reverse.
    server.lock();
    settingsLock().lock();
    web::answerJsonRequest(into, state, text.c_str(), 29, services);
    settingsLock().unlock();
    server.unlock();
    ::close(fds[0]);
    // The join returns only because the writing end is already closed, which makes recv give 0;
    // joining earlier would hang.
    drain.join();
    ::close(fds[1]);

    // An empty reply aborts too, as empty text is not JSON.
    if (!validUtf8(reply) || !nlohmann::json::accept(reply)) std::abort();
    settingsLock().lock();
    fixture.check();
    settingsLock().unlock();
    return 0;
}
