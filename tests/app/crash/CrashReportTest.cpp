// SPDX-License-Identifier: GPL-3.0-or-later
// A fault in a worker thread is reported on stderr and ends the process by its signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TEST(CrashReport, BadWriteInWorkerIsReportedAndEndsBySegv) {
    const std::string address = "dead0000";  // unmapped in any process we start
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 2);
        execl(CRASH_PROGRAM, CRASH_PROGRAM, address.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string err;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) err.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(WIFSIGNALED(status)) << err;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const size_t report = err.find("HTTP Worker\n(Exception 0xb at address 0x");
    ASSERT_NE(report, std::string::npos) << err;
    EXPECT_NE(err.find("read/write=", report), std::string::npos) << err;
    EXPECT_NE(err.find("r/w location=0x" + address + ")", report), std::string::npos) << err;
    EXPECT_NE(err.find("Offset-info: 0x", report), std::string::npos) << err;
}

}  // namespace
