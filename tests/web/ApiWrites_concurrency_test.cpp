// SPDX-License-Identifier: GPL-3.0-or-later
// Writes through "/json" and "/update" on the running program's routes (real
// tree, real model root, curl on 127.0.0.1): what is refused, and that a
// refused write stores nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/DisplayRefresh.h"
#include "params/SettingsLock.h"
#include "app/WebServerSeam.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/Client.h"
#include "tests/web/support/WireTexts.h"
#include "web/server/HttpServer.h"
#include "web/server/ProgramRouter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ApiWrites : public ::testing::Test {
protected:
    ApiWrites() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
        refreshParametersThrice(*model_.tree, *model_.model);  // as at start-up
        web::ServerOptions o;
        o.serverLockTimeout = 5s;
        o.settingsLockTimeout = 5s;
        o.anyFreePort = true;
        server_ = std::make_unique<web::HttpServer>(web::makeProgramRouter(), o);
        EXPECT_TRUE(server_->start(model_.app, 0, "127.0.0.1"));
        port_ = server_->boundPort();
    }
    ~ApiWrites() override { server_->stop(); }

    std::string curl(const std::string& options, const std::string& path) {
        return webtest::commandOutput("curl -s --max-time 10 " + options + " 'http://127.0.0.1:" +
                                      std::to_string(port_) + path + "'");
    }
    // The remote-control client's reply to one JSON document.
    json api(const std::string& document) {
        const std::string text = curl("--http1.0", "/json-1/" + webtest::percentEncodeAll(document));
        EXPECT_TRUE(json::accept(text)) << text;
        return json::accept(text) ? json::parse(text) : json();
    }
    json item(int id) { return api("{\"" + std::to_string(id) + "\":{}}")[std::to_string(id)]; }
    json write(int id, const std::string& value) {
        return api("{\"" + std::to_string(id) + "\":{\"new_value\":\"" + value + "\"}}");
    }

    refreshtest::RefreshModel model_;
    std::unique_ptr<web::HttpServer> server_;
    int port_ = 0;
};

// 4588 is a whole number 0..255 (64 at start), 542 the input gain 0.25..31.6,
// 6679 a yes/no, 5349 the protection switch (disabled while no key is set),
// 5350 the active key (read-only); 457 the tilt switch.
TEST_F(ApiWrites, RefusedWritesCarryTheMarkerAndStoreNothing) {
    const struct {
        int id;
        const char* value;
    } cases[] = {
        {4588, "0x10"}, {4588, "1e3"}, {4588, "5abc"}, {4588, "3.7"}, {4588, " 5"},  {4588, "5 "},
        {4588, ""},     {4588, "+-5"}, {4588, "99999999999999999999"}, {542, "0x10"}, {542, "1.5x"},
        {542, "nan"},   {6679, "yes"}, {6679, "0x1"}, {5349, "1"},    {5350, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " \"" + c.value + "\"");
        const json before = item(c.id);
        const json reply = write(c.id, c.value);
        EXPECT_EQ(reply["ERROR_VALUE_REFUSED"], std::to_string(c.id)) << reply.dump();
        EXPECT_EQ(reply[std::to_string(c.id)], before);
        EXPECT_EQ(item(c.id), before);
    }
}

TEST_F(ApiWrites, WholeAndDecimalNumbersAreTaken) {
    const struct {
        int id;
        const char* value;
        const char* stored;
    } cases[] = {
        {4588, "17", "17"}, {4588, "+18", "18"}, {4588, "0019", "19"}, {542, "2", "2.000000"},
        {542, "5e-1", "0.500000"}, {542, "+1.25", "1.250000"}, {6679, "1", "1"}, {6679, "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " \"" + c.value + "\"");
        const json reply = write(c.id, c.value);
        EXPECT_FALSE(reply.contains("ERROR_VALUE_REFUSED")) << reply.dump();
        EXPECT_EQ(reply[std::to_string(c.id)]["value"], c.stored);
        EXPECT_EQ(item(c.id)["value"], c.stored);
    }
}

// The numbers of a request are read whole or refused, never in part: an id of
// the API that is no whole decimal number (or holds a plus sign, or goes beyond
// 32 bits) answers with its reason and writes nothing; so does the session of
// "/json-1x/" (not found), and an "/update" text with a code outside 0-255 or a
// zero inside it stores nothing.
TEST_F(ApiWrites, NumbersThatAreNoneAreRefusedAndChangeNothing) {
    ASSERT_EQ(write(542, "2")["542"]["value"], "2.000000");  // the input gain, 0.25..31.6
    const struct {
        const char* id;
        const char* reason;
    } ids[] = {
        {"542x", "\"542x\" is not a whole decimal number"},
        {" 542", "\" 542\" is not a whole decimal number"},
        {"542.9", "\"542.9\" is not a whole decimal number"},
        {"+542", "\"+542\" has a plus sign"},
        {"4294967838", "\"4294967838\" is beyond the 32-bit range"},  // 542 + 2^32
        {"", "\"\" is empty"},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.id);
        const json reply = api(std::string("{\"") + c.id + "\":{\"new_value\":\"3\"},\"4588\":{}}");
        EXPECT_EQ(reply.size(), 2u) << reply.dump();
        EXPECT_EQ(reply["ERROR_ID_REFUSED"], c.reason) << reply.dump();
        EXPECT_TRUE(reply["4588"].contains("value")) << reply.dump();  // the rest is read
        EXPECT_EQ(item(542)["value"], "2.000000");
    }

    const auto status = [&](const std::string& path) {
        return curl("-o /dev/null -w '%{http_code}' --http1.0", path);
    };
    const std::string document = webtest::percentEncodeAll(R"({"542":{"new_value":"3"}})");
    for (const char* session : {"-1x", "+-1", "-01.0", "", "-1%20"}) {
        SCOPED_TRACE(session);
        EXPECT_EQ(status(std::string("/json") + session + "/" + document), "404");
        EXPECT_EQ(item(542)["value"], "2.000000");
    }
    EXPECT_EQ(status("/update-1x/542,0,0,0,0,2,51/"), "404");
    EXPECT_EQ(item(542)["value"], "2.000000");

    // The slider's typed text, one code per character: "3" is 51.
    for (const char* codes : {"307", "51,0,49", "51,-205", "51,0,0,49"}) {
        SCOPED_TRACE(codes);
        curl("--http1.0 -X POST", std::string("/update-1/542,0,0,0,0,2,") + codes + "/");
        EXPECT_EQ(item(542)["value"], "2.000000");
    }
    // Zeros at the end end it; the text is in dB: 3 dB is a gain of 10^(3/20).
    curl("--http1.0 -X POST", "/update-1/542,0,0,0,0,2,51,0/");
    EXPECT_EQ(item(542)["value"], "1.412538");
}

// An entry number read another way would name another widget or value: the
// id 2^32 + 4417 wrapped to 32 bits, or 44x17 with the x passed over, is
// destination 1's port (4417). Such an entry changes nothing; the same entry
// with 4417 itself types the port ("9000": 57 48 48 48) of the row switched on.
TEST_F(ApiWrites, UpdateEntriesBeyond32BitsOrWithOtherCharactersChangeNothing) {
    ASSERT_EQ(write(4217, "1").value("ERROR_VALUE_REFUSED", std::string()), "");
    ASSERT_EQ(item(4417)["value"], "8854");
    const char* refused[] = {"4294971713,0,0,0,0,0,57,48,48,48,0/", "44x17,0,0,0,0,0,57,48,48,48,0/",
                             "4417,0,0,0,0,0,4294967353,48,48,48,0/"};
    for (const char* entry : refused) {
        SCOPED_TRACE(entry);
        ASSERT_EQ(write(4417, "8854").value("ERROR_VALUE_REFUSED", std::string()), "");
        curl("--http1.0 -X POST", std::string("/update-1/") + entry);
        EXPECT_EQ(item(4417)["value"], "8854");
    }
    curl("--http1.0 -X POST", "/update-1/4417,0,0,0,0,0,57,48,48,48,0/");
    EXPECT_EQ(item(4417)["value"], "9000");
}

// A text longer than its parameter's maximum is refused whole through both
// writers, never cut to another value: an allow-list of 1025 bytes whose last
// entry is 127.0.0.3/32 would admit 96.0.0.0/3 cut to 1024 (4121 holds at most
// 1024 bytes). Host names: the settings file's test in ProcessTest.
TEST_F(ApiWrites, TextsLongerThanTheMaximumAreRefusedWholeByTheApiAndTheUpdateRequest) {
    const auto allowList = [](std::size_t blanks) { return "127.0.0.1" + std::string(blanks, ' ') + "127.0.0.3/32"; };
    ASSERT_EQ(allowList(1004).size(), 1025u);
    const struct {
        int id;
        std::string text;
        std::string fitting;  // one byte less
    } cases[] = {{4121, allowList(1004), allowList(1003)}, {4121, allowList(1500), "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string key = std::to_string(c.id);
        const json before = item(c.id);
        const json reply = write(c.id, c.text);
        EXPECT_EQ(reply["ERROR_VALUE_REFUSED"], key) << reply.dump().substr(0, 200);
        EXPECT_EQ(item(c.id), before);

        // The frames pages' writer: one integer per byte after the value mark.
        std::string entry = "/update-1/" + key + ",0,0,0,0,1";
        for (const char byte : c.text) entry += "," + std::to_string(int(static_cast<unsigned char>(byte)));
        curl("--http1.0 -X POST", entry + "/");
        EXPECT_EQ(item(c.id), before);

        // One byte less is taken.
        EXPECT_FALSE(write(c.id, c.fitting).contains("ERROR_VALUE_REFUSED"));
        EXPECT_EQ(item(c.id)["value"], c.fitting);
    }
}

// The page shows the protection switch disabled while no key is set; the
// update request cannot switch it on either.
// A script's standard JSON library through the real server: Python's
// json.dumps writes every character outside ASCII as \uXXXX (a pair of them
// beyond the first plane), a quote as \" and a backslash as \\.
TEST_F(ApiWrites, PythonJsonDumpsIsReadEscapesAndAll) {
    model_.param(6760).enabled.store(1);  // the NMEA device's name: any text of one line
    const auto dumps = [this](const std::string& members) {
        const std::string encoded = webtest::commandOutput(
            "python3 -c 'import json, urllib.parse; print(urllib.parse.quote(json.dumps({" + members + "})), end=\"\")'");
        EXPECT_FALSE(encoded.empty());
        const std::string text = curl("--http1.0", "/json-1/" + encoded);
        EXPECT_TRUE(json::accept(text)) << text;
        return json::accept(text) ? json::parse(text) : json();
    };
    const std::string name = "Ger\xC3\xA4t \"A\" \\ / \xF0\x9F\x93\xA1";  // U+00E4, U+1F4E1
    json reply = dumps(R"("6760": {"new_value": "Ger\u00e4t \"A\" \\ / \U0001F4E1"}, "4588": {"new_value": "31"})");
    EXPECT_FALSE(reply.contains("ERROR_VALUE_REFUSED")) << reply.dump();
    EXPECT_EQ(reply["6760"]["value"], name);
    EXPECT_EQ(item(6760)["value"], name);
    EXPECT_EQ(item(4588)["value"], "31");

    // A lone surrogate refuses its member alone; a line break stays refused by the parameter.
    reply = dumps(R"("6760": {"new_value": "\ud800"}, "4588": {"new_value": "32"})");
    EXPECT_EQ(reply["6760"], "ERROR_LONE_SURROGATE") << reply.dump();
    EXPECT_EQ(item(4588)["value"], "32");
    reply = dumps(R"("6760": {"new_value": "a\nb"})");
    EXPECT_EQ(reply["ERROR_VALUE_REFUSED"], "6760") << reply.dump();
    EXPECT_EQ(item(6760)["value"], name);
}

// A destination host of bytes that no host name or address holds is refused
// by both web writers and stored by neither; a name or an address is taken.
// The row stays off: nothing is looked up.
TEST_F(ApiWrites, DestinationHostsOfBytesNoNameHoldsAreRefusedByTheApiAndTheUpdateRequest) {
    // Host 4319 as the page shows it while its row is on; each request's refresh takes that back.
    Param& host = model_.param(4319);
    ASSERT_EQ(item(4219)["value"], "0");
    for (const char* bad : {"a\xFE" "b\xC3", "a b", "a\x01" "b"}) {
        SCOPED_TRACE(bad);
        host.enabled.store(1);
        const json reply = write(4319, bad);
        EXPECT_EQ(reply["ERROR_VALUE_REFUSED"], "4319") << reply.dump();
        EXPECT_EQ(item(4319)["value"], "");
        std::string entry = "/update-1/4319,0,0,0,0,1";
        for (const char byte : std::string(bad)) entry += "," + std::to_string(int(static_cast<unsigned char>(byte)));
        dynamic_cast<PString&>(host).setText("");  // whatever the API did, the page's writer on its own
        host.enabled.store(1);
        curl("--http1.0 -X POST", entry + "/");
        EXPECT_EQ(item(4319)["value"], "");
    }
    for (const char* good : {"192.0.2.7", "fe80::1%lo", "studio-2.example"}) {
        host.enabled.store(1);
        const json reply = write(4319, good);
        EXPECT_FALSE(reply.contains("ERROR_VALUE_REFUSED")) << good << " " << reply.dump();
        EXPECT_EQ(item(4319)["value"], good);
    }
}

// HEAD of a JSON request gets GET's head, and makes no write.
TEST_F(ApiWrites, HeadGetsTheHeaderAndWritesNothing) {
    const std::string before = item(4588)["value"];
    const std::string head = curl("-I --http1.0", "/json-1/" + webtest::percentEncodeAll(R"({"4588":{"new_value":"44"}})"));
    EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n");
    EXPECT_EQ(item(4588)["value"], before);
    EXPECT_NE(before, "44");
}

TEST_F(ApiWrites, TheUpdateRequestLeavesADisabledSwitchAlone) {
    ASSERT_EQ(item(5349)["enabled"], "0");
    ASSERT_EQ(item(5349)["value"], "0");
    curl("--http1.0 -X POST", "/update-1/5349,0,0,0,0,1/");
    EXPECT_EQ(item(5349)["value"], "0");
    // An enabled switch beside it is taken, so the request itself was sound.
    const std::string after = item(457)["value"] == "1" ? "0" : "1";
    curl("--http1.0 -X POST", "/update-1/457,0,0,0,0," + after + "/");
    EXPECT_EQ(item(457)["value"], after);
}

// "Password to hash" derives the key off the request (Argon2i takes about half
// a second): eight clients setting a password and pressing it over and over
// leave the server lock free, so the operator's requests are answered while a
// derivation runs, which a derivation under the lock would forbid. A press
// while a derivation runs is answered as busy.
TEST(PasswordToHash, EightClientsPressingItDelayNoOtherRequest) {
    refreshtest::RefreshModel model;
    model.app.model = model.model.get();
    model.app.paramTree = model.tree.get();
    refreshParametersThrice(*model.tree, *model.model);
    // The status messages reach the web's error list, as the main worker routes them.
    model.model->config->statusRing().routeTo(&dynamic_cast<PVelkorKoekError&>(model.param(11086)).table());
    web::ServerOptions o;
    o.anyFreePort = true;
    web::HttpServer server(web::makeProgramRouter(), o);
    ASSERT_TRUE(server.start(model.app, 0, "127.0.0.1"));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.boundPort()) + "/json-1/";
    const auto status = [&](const std::string& document) {
        return webtest::commandOutput("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --http1.0 '" + base +
                                      webtest::percentEncodeAll(document) + "'");
    };
    std::atomic<bool> done{false};
    std::atomic<int> refusedPresses{0};
    std::vector<std::thread> pressers;
    for (int i = 0; i < 8; ++i) {
        pressers.emplace_back([&, i] {
            const std::string press = R"({"11284":{"new_value":"password )" + std::to_string(i) + R"("},"11285":{}})";
            while (!done.load()) refusedPresses += status(press) != "200";
        });
    }
    // The presses are under way: a derivation has started.
    ASSERT_TRUE(apptest::eventually([&] { return model.model->keyDerivation.startedCount() > 0; }, 10s));
    std::vector<std::string> operatorReplies;
    for (int i = 0; i < 12; ++i) operatorReplies.push_back(status(R"({"457":{}})"));
    // The locks a request takes are free while a derivation runs: taken
    // between its start and its end.
    bool takenDuringOne = false;
    for (int i = 0; i < 20 && !takenDuringOne; ++i) {
        if (!apptest::eventually([&] { return model.model->keyDerivation.running(); })) break;
        const uint64_t started = model.model->keyDerivation.startedCount();
        std::lock_guard hold(server.serverLock());
        std::lock_guard settings(settingsLock());
        takenDuringOne = model.model->keyDerivation.running() && model.model->keyDerivation.startedCount() == started;
    }
    // Until a derivation has shown its key and a press met one running (the
    // key message of each new key takes the place of the one before).
    const auto messages = [&] {
        return webtest::commandOutput("curl -s --max-time 10 --http1.0 '" + base +
                                      webtest::percentEncodeAll(R"({"11086":{}})") + "'");
    };
    // Messages of the same text and second share a slot: slots are counted.
    const auto count = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    std::string list;
    const bool seen = apptest::eventually([&] {
        list = messages();
        return count(list, "New authentication key") >= 1 && count(list, "A key is still being derived") >= 1;
    });
    done.store(true);
    for (std::thread& t : pressers) t.join();
    server.stop();
    // The logger thread delivers into the error list: it ends before the tree goes.
    model.model->keyDerivation.wait();
    model.model->config->logger().shutdown();
    EXPECT_TRUE(seen) << list;
    EXPECT_EQ(operatorReplies, std::vector<std::string>(12, "200"));
    EXPECT_EQ(refusedPresses.load(), 0);
    EXPECT_TRUE(takenDuringOne);
}

// A port the test holds (bound on every address, as the server binds), chosen by the kernel.
struct HeldPort {
    HeldPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(socket, 1) == 0 && ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~HeldPort() { release(); }
    void release() {
        if (socket >= 0) ::close(socket);
        socket = -1;
    }
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
};

bool refusedAt(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool refused = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(s);
    return refused;
}

bool logged(refreshtest::LogLines& log, const std::string& text) {
    return log.record->waitUntil(5s, [&](const std::vector<testsupport::RecordedLine>& lines) {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.text == text; });
    });
}

// A port another holds: the listener stays where it is until the port comes
// free, and says it moved once it has.
TEST_F(ApiWrites, AWebPortHeldByAnotherKeepsTheOldPortServingUntilItIsFree) {
    HeldPort held;
    ASSERT_NE(held.port, 0);
    const std::string to = std::to_string(held.port);
    EXPECT_EQ(write(525, to).count("ERROR_VALUE_REFUSED"), 0u);
    ASSERT_TRUE(logged(model_.log, "Web server cannot listen on port " + to +
                                       ": Address already in use; trying again every 3 s"));
    EXPECT_FALSE(model_.log.anyContains("Web server moved"));
    EXPECT_EQ(item(525)["value"], to) << "the old port does not answer";
    held.release();
    ASSERT_TRUE(logged(model_.log, "Web server listens on port " + to + " now"));
    ASSERT_TRUE(logged(model_.log, "Web server moved to port " + to));
    // The old port lets go once what its clients sent is in.
    EXPECT_TRUE(apptest::eventually([&] { return refusedAt(port_); }));
    port_ = held.port;
    EXPECT_EQ(item(525)["value"], to);
}

// Back to the port it listens on while a move waits: it stays, tries nothing
// and logs no move.
TEST_F(ApiWrites, AWebPortSetBackWhileAMoveWaitsStaysWhereItListens) {
    HeldPort held;
    ASSERT_NE(held.port, 0);
    write(525, std::to_string(held.port));
    ASSERT_TRUE(logged(model_.log, "Web server cannot listen on port " + std::to_string(held.port) +
                                       ": Address already in use; trying again every 3 s"));
    write(525, std::to_string(port_));
    // Proves an absence: two attempts' worth (3 s apart) pass without an attempt on either port.
    std::this_thread::sleep_for(7s);
    EXPECT_FALSE(model_.log.anyContains("cannot listen on port " + std::to_string(port_)));
    EXPECT_FALSE(model_.log.anyContains("Web server moved"));
    const auto lines = model_.log.record->snapshot();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const testsupport::RecordedLine& line) {
                  return line.text.find("cannot listen") != std::string::npos;
              }),
              1);
    EXPECT_EQ(item(525)["value"], std::to_string(port_));
}

}  // namespace
