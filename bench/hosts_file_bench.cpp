// SPDX-License-Identifier: GPL-3.0-or-later
// One read of a 1.3 MB hosts file (a block list) for the machine's names, as the
// web server's own thread makes it after each change: with the interfaces'
// addresses asked once for the read, and, beside it, asked once for each line.
#include "web/server/RequestIntake.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string blockList() {
    std::string text = "127.0.0.1 localhost\n127.0.1.1 station\n";
    for (int i = 0; text.size() < 1300000; ++i) text += "0.0.0.0 ads-" + std::to_string(i) + ".tracker.example\n";
    return text;
}

void BM_HostsFileRead(benchmark::State& state) {
    char path[] = "/tmp/tessarel-hosts-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return state.SkipWithError("no temporary file");
    const std::string text = blockList();
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return state.SkipWithError("the temporary file was not written");
    for (auto _ : state) {
        web::MachineNames names(path);
        benchmark::DoNotOptimize(names.refresh());
    }
    ::unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HostsFileRead)->Unit(benchmark::kMillisecond);

// The names of the same text with the addresses asked line by line.
void BM_HostsNamesAskingEachLine(benchmark::State& state) {
    const std::string text = blockList();
    for (auto _ : state) benchmark::DoNotOptimize(web::ownNamesFromHosts(text, web::isMachineAddress));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HostsNamesAskingEachLine)->Unit(benchmark::kMillisecond);

}  // namespace
