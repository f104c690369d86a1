// SPDX-License-Identifier: GPL-3.0-or-later
// The real program's web port moved through the remote-control API, with curl
// on 127.0.0.1: a request that writes the port twice, clients that loop
// requests through hundreds of moves, and a move set back while it waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/Processes.h"
#include "tests/web/support/Client.h"
#include "tests/web/support/WireTexts.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A port of the kernel's choosing kept for the test: bound with SO_REUSEADDR and
// never listening, so that no other bind and no outgoing connection is handed it,
// while the program, which binds with SO_REUSEADDR too, may listen on it.
struct ReservedPort {
    ReservedPort() : ReservedPort(false) {}
    ~ReservedPort() { ::close(socket); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;

protected:
    // listening: the port is taken for everyone else, the program included.
    explicit ReservedPort(bool listening) {
        const int one = 1;
        if (!listening) ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            (!listening || ::listen(socket, 1) == 0) &&
            ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
};

// A port another program listens on.
struct HeldPort : ReservedPort {
    HeldPort() : ReservedPort(true) {}
};

std::string curl(const std::string& arguments) {
    return webtest::commandOutput("curl -s --max-time 10 --http1.0 " + arguments);
}

// The remote-control API's reply to one document, parsed (duplicate keys: the last one).
nlohmann::json api(int port, const std::string& document) {
    const std::string text = curl("'http://127.0.0.1:" + std::to_string(port) + "/json-1/" +
                                  webtest::percentEncodeAll(document) + "'");
    EXPECT_TRUE(nlohmann::json::accept(text)) << text.substr(0, 200);
    return nlohmann::json::accept(text) ? nlohmann::json::parse(text) : nlohmann::json();
}

std::string portWrite(int port) { return "\"525\":{\"new_value\":\"" + std::to_string(port) + "\"}"; }

// The message list's texts, one a line.
std::string listTexts(int port) {
    const nlohmann::json list = api(port, "{\"11086\":{\"forced\":\"1\"}}")["11086"];
    std::string texts;
    for (const auto& [slot, entry] : list.items())
        if (entry.contains("text")) texts += entry["text"].get<std::string>() + "\n";
    return texts;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each question here is a request to the program: asked every 20 ms.
bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = 10s) {
    return testsupport::eventually(check, limit, 20ms);
}

std::string listening(int port) { return "Web interface at http://127.0.0.1:" + std::to_string(port) + "/\n"; }
std::string moved(int port) { return "Web server moved to port " + std::to_string(port) + "\n"; }

// The program on its own settings folder, its web interface on `port`.
class Program {
public:
    explicit Program(int port) {
        seeded = testsupport::runToEnd({TESSAREL_SEED_TOOL, "--set", "525=" + std::to_string(port), "--set",
                                        "4121=127.0.0.1", "--destination", "off"},
                                       {"XDG_CONFIG_HOME=" + home_.path()}) == 0;
        if (seeded)
            process_ = testsupport::Process::spawn({TESSAREL_BINARY}, {"XDG_CONFIG_HOME=" + home_.path()}, outputFile_);
    }
    ~Program() { stop(); }

    std::string output() const { return testsupport::readFile(outputFile_); }
    std::size_t count(const std::string& text) const { return occurrences(output(), text); }
    // Until the output holds `text` `times` times.
    bool says(const std::string& text, std::size_t times = 1, std::chrono::seconds limit = 30s) const {
        return eventually([&] { return count(text) >= times; }, limit);
    }
    int stop() { return process_.stop(SIGTERM, 10s); }

    bool seeded = false;

private:
    testsupport::TempFolder home_{"tessarel-web-port"};
    std::string outputFile_ = home_.path() + "/output.txt";
    testsupport::Process process_;
};

// Every entry of one request is written before the listener takes the port: a
// port on the way (0, which no web writer may set, or another) is never where
// it goes, and it never listens nowhere.
TEST(WebPortMoves, ARequestThatWritesThePortTwiceMovesOnlyToTheLastOne) {
    ReservedPort a, b, between;
    ASSERT_TRUE(a.port && b.port && between.port);
    Program program(a.port);
    ASSERT_TRUE(program.seeded);
    ASSERT_TRUE(program.says(listening(a.port))) << program.output();
    int at = a.port;
    for (int run = 0; run < 20; ++run) {
        const int to = at == a.port ? b.port : a.port;
        // Once, or many times over, so that the request lasts.
        const std::string once = run % 2 == 0 ? "\"525\":{\"new_value\":\"0\"}" : portWrite(between.port);
        std::string first = once;
        for (int i = 0; run % 4 >= 2 && i < 80; ++i) first += "," + portWrite(between.port);
        SCOPED_TRACE("run " + std::to_string(run) + ": " + once);
        const nlohmann::json reply = api(at, "{" + first + "," + portWrite(to) + "}");
        EXPECT_EQ(reply["525"]["value"], std::to_string(to)) << reply.dump();
        ASSERT_TRUE(program.says(listening(to), std::size_t(run / 2 + 1) + (to == a.port ? 1 : 0))) << program.output();
        at = to;
    }
    const std::string all = program.output();
    for (const std::string& never : {moved(0), moved(between.port), listening(between.port),
                                     std::string("listens nowhere")})
        EXPECT_EQ(all.find(never), std::string::npos) << never << all;
    EXPECT_EQ(occurrences(all, moved(a.port)) + occurrences(all, moved(b.port)), 20u) << all;
    EXPECT_EQ(program.stop() & 0xFFFF, 0) << all;
}

// The port moves 400 times around four ports while four clients loop
// requests, two to the port in use, two to the port it left last: every
// connection the program took gets its reply. One that comes to a port as it
// closes is refused or, being late, not taken at all; none is reset.
TEST(WebPortMoves, ClientsLoopingRequestsThroughFourHundredMovesMeetNoReset) {
    ReservedPort ports[4];
    for (const ReservedPort& p : ports) ASSERT_NE(p.port, 0);
    Program program(ports[0].port);
    ASSERT_TRUE(program.seeded);
    ASSERT_TRUE(program.says(listening(ports[0].port))) << program.output();

    enum Outcome { Reply, NotTaken, Reset, Other };
    std::mutex mutex;
    std::map<Outcome, int> outcomes;
    std::vector<std::string> others;
    std::atomic<int> current{ports[0].port};
    std::atomic<int> left{ports[3].port};
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k) {
        clients.emplace_back([&, k] {
            while (!done.load()) {
                const int port = k < 2 ? current.load() : left.load();
                // curl's exit code and the time its connection opened (0: never).
                const std::string line = curl("--connect-timeout 3 -o /dev/null -w '%{exitcode} %{time_connect}' "
                                              "http://127.0.0.1:" + std::to_string(port) + "/robots.txt");
                const int code = std::atoi(line.c_str());
                const bool connected = std::atof(line.c_str() + line.find(' ') + 1) > 0.0;
                const Outcome outcome = code == 0                                     ? Reply
                                        : code == 7 || (code == 28 && !connected)     ? NotTaken
                                        : code == 52 || code == 55 || code == 56      ? Reset
                                                                                      : Other;
                std::lock_guard<std::mutex> hold(mutex);
                ++outcomes[outcome];
                if (outcome == Other) others.push_back(line);
            }
        });
    }
    bool moving = true;
    for (int flip = 0; flip < 400 && moving; ++flip) {
        const int from = ports[flip % 4].port;
        const int to = ports[(flip + 1) % 4].port;
        const nlohmann::json reply = api(from, "{" + portWrite(to) + "}");
        moving = reply["525"]["value"] == std::to_string(to) &&
                 program.says(listening(to), std::size_t(flip / 4 + 1) + (to == ports[0].port ? 1 : 0), 10s);
        EXPECT_TRUE(moving) << "flip " << flip << ": " << reply.dump() << program.output();
        current.store(to);
        left.store(from);
    }
    done.store(true);
    for (std::thread& client : clients) client.join();
    const std::string seen = "replies " + std::to_string(outcomes[Reply]) + ", not taken " +
                             std::to_string(outcomes[NotTaken]) + ", reset " + std::to_string(outcomes[Reset]);
    std::printf("%s\n", seen.c_str());
    EXPECT_GT(outcomes[Reply], 400) << seen;
    EXPECT_EQ(outcomes[Reset], 0) << seen;
    EXPECT_EQ(others, std::vector<std::string>()) << seen;
}

// A move that waits for a port another program holds, set back to the port in
// use: it stays, says nothing in the log, and the list's warning gives way. A
// move is said once the listener has the new port.
TEST(WebPortMoves, AMoveSetBackWhileItWaitsLogsNothingAndClearsTheWarning) {
    ReservedPort a, b;
    HeldPort held;
    ASSERT_TRUE(a.port && b.port && held.port);
    Program program(a.port);
    ASSERT_TRUE(program.seeded);
    ASSERT_TRUE(program.says(listening(a.port))) << program.output();
    const std::string warning = "Web server cannot listen on port " + std::to_string(held.port) +
                                ": Address already in use; trying again every 3 s";
    EXPECT_EQ(api(a.port, "{" + portWrite(held.port) + "}")["525"]["value"], std::to_string(held.port));
    ASSERT_TRUE(program.says(warning)) << program.output();
    EXPECT_TRUE(eventually([&] { return listTexts(a.port).find(warning) != std::string::npos; })) << listTexts(a.port);

    EXPECT_EQ(api(a.port, "{" + portWrite(a.port) + "}")["525"]["value"], std::to_string(a.port));
    std::string list;
    EXPECT_TRUE(eventually([&] {
        list = listTexts(a.port);
        return list.find("cannot listen") == std::string::npos;
    })) << list;
    // Proves an absence: two attempts' worth (3 s apart) pass without another try at the held port.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(program.count(warning), 1u) << program.output();
    EXPECT_EQ(program.count("Web server moved"), 0u) << program.output();
    EXPECT_EQ(program.count(listening(a.port)), 1u) << program.output();

    // A move that can bind is said, once, when it has.
    EXPECT_EQ(api(a.port, "{" + portWrite(b.port) + "}")["525"]["value"], std::to_string(b.port));
    ASSERT_TRUE(program.says(listening(b.port))) << program.output();
    EXPECT_TRUE(program.says(moved(b.port))) << program.output();
    EXPECT_EQ(program.count("Web server moved"), 1u) << program.output();
}

}  // namespace
