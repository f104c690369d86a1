// SPDX-License-Identifier: GPL-3.0-or-later
// The web test server as a process: it prints its port, serves the test
// router's paths and ends with 0 on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/web/support/Client.h"

namespace {

TEST(WebTestServer, PrintsItsPortServesAndEndsOnSigterm) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(WEB_TEST_SERVER, WEB_TEST_SERVER, "--allow", "127.0.0.1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Log lines come first on the same output.
    int port = 0;
    std::string line;
    char c;
    while (port == 0 && ::read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        std::sscanf(line.c_str(), "port %d", &port);
        line.clear();
    }
    if (port == 0) ::kill(pid, SIGKILL);
    ASSERT_NE(port, 0);

    webtest::Client plain(port);
    plain.send("GET /instance1/echo HTTP/1.0\r\n\r\n");
    const std::string reply = plain.readAll();
    EXPECT_EQ(reply.substr(reply.size() - 5), "/echo");
    webtest::Client ws(port);
    ws.upgrade();
    ws.sendFrame(1, "/text/3");
    EXPECT_EQ(ws.readFrame(), std::make_pair(0x81, std::string("ttt")));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out[0]);  // open until the end: the server logs to it
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
