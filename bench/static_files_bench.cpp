// SPDX-License-Identifier: GPL-3.0-or-later
// Requests per second for a 1 KiB embedded file on loopback: HTTP/1.0
// without keep-alive, 10 clients each connecting anew for every request,
// through the program's route chain (the file route runs outside the locks).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/HttpLoad.h"
#include "web/server/Routes.h"

namespace {

const char* const kNames[] = {"file.js"};
const uint32_t kOffsets[] = {0};
const uint32_t kSizes[] = {1024};
const std::string kBlock(1024, 'f');
const web::EmbeddedFileTable kTable{1, kNames, kOffsets, kSizes, reinterpret_cast<const uint8_t*>(kBlock.data())};

void BM_EmbeddedFileRequestsPerSecond(benchmark::State& state) {
    const std::size_t expected =
        std::strlen("HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=UTF-8\r\n"
                    "Cache-Control: hmax-age=3600\r\n\r\n") + 1024;
    web::RouteOptions files;
    files.front = &kTable;
    benchsupport::runRequestLoad(state, std::make_shared<web::WebRouter>(web::RouteHandlers{}, files),
                                 "GET /file.js HTTP/1.0\r\n\r\n", expected);
}
BENCHMARK(BM_EmbeddedFileRequestsPerSecond)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
