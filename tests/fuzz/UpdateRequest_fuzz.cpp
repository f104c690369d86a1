// SPDX-License-Identifier: GPL-3.0-or-later
// The widget-update request over arbitrary text: the input follows "/update"
// (session id, then entries) and is served as a test-frame turn over a small
// tree with one parameter per handled type code, with the recording shell,
// into a socket whose far end a thread reads. Checks the chain of records,
// that the reply buffer's own fields were never written over, and that every
// parameter holds a finite value within its range.
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PLayout.h"
#include "params/PReceiver.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/PWave.h"
#include "params/ParamTree.h"
#include "tests/web/support/RecordChain.h"
#include "tests/web/support/RecordingShell.h"
#include "web/server/UpdateRequest.h"

namespace {

// Serves each input as one update turn against a tree, session table and reply buffer that are
// built once and kept for the life of the process, so parameter values carry over from one input
// to the next. The turn writes into one end of a socket pair while a thread drains the other. Once
// that thread has been joined, the reply is classed as a refusal, which must have changed nothing,
// or as a chain of records. The range check over the tree comes last, under the settings lock. A
// broken rule ends in fail(), whose abort makes the fuzzer keep the input.
const std::vector<EnumOption> kOptions{{1, "one", "One"}, {2, "two", "Two"}, {3, "three", "Three"}};

struct Tree {
    Tree() {
        tree.add(std::make_unique<PBool>(&app, 100, true, 0))->addTemplate("Check|%s");
        tree.add(std::make_unique<PBool>(&app, 101, true, 1))->addTemplate("Switch|%s");
        tree.add(std::make_unique<PFloat>(&app, 102, 0.0f, 100.0f, 25.0f, 3))->addTemplate("Fine|%.3f units");
        tree.add(std::make_unique<PFloatDb>(&app, 103, 0.0f, 31.6227766f, 1.0f, 1))->addTemplate("Gain|%.1f dB");
        tree.add(std::make_unique<PTilt>(&app, 104, 5.0f))->addTemplate("RC|%f");
        tree.add(std::make_unique<PInt>(&app, 105, 0, 255, 4))->addTemplate("Delay|%d packets");
        // The upper bound needs more than 32 signed bits, so values are held and compared as
        // int64_t. The type code is replaced after construction, which puts a PInt behind code 9.
        PInt* hex = tree.add(std::make_unique<PInt>(&app, 106, 0, 0xFFFFFFFFll, 0));
        hex->addTemplate("Hex|%d");
        hex->typeCode = 9;
        // With 0 as both bounds, 0 is the one value the range check accepts here.
        tree.add(std::make_unique<PInt>(&app, 107, 0, 0, 0))->addTemplate("Empty|%d");
        tree.add(std::make_unique<PDec>(&app, 600, 8080))->addTemplate("Port|%d");
        tree.add(std::make_unique<PEnum>(&app, 7, &kOptions, 1, true))->addTemplate("Choice|%s");
        tree.add(std::make_unique<PEnum>(&app, 108, &kOptions, 1))->typeCode = 12;
        tree.add(std::make_unique<PEnum>(&app, 109, &kOptions, 1))->typeCode = 13;
        tree.add(std::make_unique<PSubLevel>(&app, 110, "Main", 0));
        tree.add(std::make_unique<PHr>(&app, 111, "Rule", 1));
        tree.add(std::make_unique<PString>(&app, 112, 1024, "abc"))->addTemplate("Name|%s");
        tree.add(std::make_unique<PButton>(&app, 113, [](PButton&) {}))->addTemplate("Go|");
        tree.add(std::make_unique<PVelkorKoekError>(&app, 11086));
        tree.add(std::make_unique<PReceiver>(&app, 115));
        tree.add(std::make_unique<PWave>(&app, 116, nullptr, 0.025f, nullptr, true));
        tree.add(std::make_unique<PBr>(&app, 2));
    }

    Application app;
    // Declared after app because its initialiser takes app's address; it is also destroyed first.
    ParamTree tree{&app};
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "update request: %s\n", what.c_str());
    std::abort();
}

// Chooses the check by the object's class and not by typeCode, which the tree overwrites for some
// parameters. A parameter that matches none of the three casts passes unchecked.
void checkInRange(Param& p) REQUIRES(settingsLock()) {
    if (auto* f = dynamic_cast<PFloat*>(&p)) {
        const float v = f->value();
        // The finite test is needed because NaN compares false with both bounds and would
        // otherwise pass.
        if (!std::isfinite(v) || v < f->minimum() || v > f->maximum())
            fail("parameter " + std::to_string(p.id) + " holds " + std::to_string(v));
    } else if (auto* i = dynamic_cast<PInt*>(&p)) {
        const int64_t v = i->value();
        if (v < i->minimum() || v > i->maximum()) fail("parameter " + std::to_string(p.id) + " holds " + std::to_string(v));
    } else if (auto* e = dynamic_cast<PEnum*>(&p)) {
        const int32_t v = e->getSelectedValue();
        // The extra value counts as known only while the extra item is active; otherwise the
        // selection must be 1, 2 or 3.
        bool known = v == PEnum::kExtraValue && e->isExtraActive();
        for (const EnumOption& option : kOptions) known = known || option.value == v;
        if (!known) fail("choice " + std::to_string(p.id) + " selects " + std::to_string(v));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Held by pointer and never deleted, so no destructor runs at process exit.
    static Tree* fixture = new Tree();
    static webtest::RecordingShell* shell = new webtest::RecordingShell();
    static web::SessionTable* sessions = new web::SessionTable([] { return 7; });
    static std::atomic<uint8_t> webReady{0};
    static int32_t* integers = new int32_t[web::kEntryIntegers];
    static web::OutputBuffer* out = new web::OutputBuffer();
    // The static initialiser runs on the first input only. Without it every input would open two
    // more sessions, and ids 7 and 8 would not stay the only ones.
    static bool opened = [] {
        sessions->openSession();  // id 7, base 3
        sessions->openSession();  // id 8, base 5
        return true;
    }();
    (void)opened;
    if (size > web::kReceiveLimit) return 0;

    std::string path = "/update" + std::string(reinterpret_cast<const char*>(data), size);
    // Cuts the path at its first zero byte, as a C string ends: the bytes "ab", 0, "c" leave
    // "/updateab".
    path.resize(std::strlen(path.c_str()));
    // Counts how often the turn marks the settings as changed; the counter is mutable because the
    // override is const.
    struct CountingLink final : web::UpdateLink {
        using UpdateLink::UpdateLink;
        void markSettingsChanged() const override { ++marks; }
        mutable int marks = 0;
    };
    const CountingLink link(*sessions, webReady, integers);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::string received;
    // Has to run before the turn starts: a reply larger than the socket's buffer would block the
    // sender if nobody were reading.
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = ::recv(fds[1], chunk, sizeof chunk, 0)) > 0;) received.append(chunk, size_t(n));
    });
    web::HttpRequestState state;
    state.path = path.data();
    state.fakeWebSocket = true;
    state.frameMode = true;
    state.paramTree = &fixture->tree;
    // The buffer and the shell outlive the input, so both are emptied here; the checks below then
    // see this turn alone.
    out->reset();
    shell->calls.clear();
    web::Reply into = web::Reply::streamed(fds[0], *out, state.upgraded);
    // As a worker calls it: under the server lock and the settings lock.
    static web::ServerLock server;
    // The settings lock is taken inside the server lock and released first.
    server.lock();
    settingsLock().lock();
    web::serveUpdateRequest(link, into, state, {}, *shell);
    settingsLock().unlock();
    server.unlock();
    ::close(fds[0]);
    // Closing the sending end makes recv return 0 once the data is drained, which ends the
    // reader's loop. A join before that close would wait for ever. After the join, received
    // belongs to this thread alone.
    reader.join();
    ::close(fds[1]);

    if (out->writePosition != web::OutputBuffer::kTextStart || out->continuation || out->sendFailed)
        fail("the reply buffer's fields were written over");
    static const std::string sessionError =
        std::string("HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n\r\n") + web::kSessionErrorBody;
    // A session that is no number is not found.
    static const std::string notFound = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found";
    // A search that may match only at position 0 is a prefix test, so a status line marks a
    // refusal.
    if (received.rfind("HTTP/1.0 ", 0) == 0) {
        if (received != sessionError && received != notFound) fail("a reply that is neither records, the 409 nor the 404");
        if (link.marks != 0 || !shell->calls.empty()) fail("a refused session changed something");
        return 0;
    }
    // The chain is read as two-byte words, which an odd length cannot fill.
    if (received.size() % 2 != 0) fail("odd reply length " + std::to_string(received.size()));
    const recordchain::Chain chain = recordchain::read(recordchain::wordsOf(received));
    if (!chain.ok()) fail(chain.error);
    // A single shell call does not count as a refresh: with none or one there must be no change
    // mark, with two or more at least one.
    const bool refreshed = shell->calls.size() > 1;
    if (refreshed != (link.marks > 0)) fail("refresh and change marking disagree");
    settingsLock().lock();
    for (std::size_t i = 0; i < fixture->tree.size(); ++i) checkInRange(*fixture->tree.at(i));
    settingsLock().unlock();
    return 0;
}
