// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/LockRank.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace lock_rank {
namespace {

const char* nameOf(LockRank rank) noexcept {
    switch (rank) {
        case LockRank::Server: return "the server lock";
        case LockRank::Settings: return "the settings lock";
        case LockRank::Apply: return "the apply lock";
        case LockRank::SettingsFile: return "the settings-file lock";
        case LockRank::None: break;
    }
    return "a lock";
}

void writeBreak(LockRank taken, LockRank held) noexcept {
    std::fprintf(stderr, "%s\n", breakText(taken, held).c_str());
}

void goOnAfterWriting(LockRank taken, LockRank held) noexcept { writeBreak(taken, held); }

std::atomic<BreakHandler> handler{goOnAfterWriting};

}  // namespace

std::string breakText(LockRank taken, LockRank held) {
    return std::string("Lock order broken: ") + nameOf(taken) + " taken while " + nameOf(held) + " is held";
}

void setBreakHandler(BreakHandler breakHandler) noexcept {
    handler.store(breakHandler ? breakHandler : goOnAfterWriting);
}

void endProgramOnBreak(LockRank taken, LockRank held) noexcept {
    writeBreak(taken, held);
    std::abort();
}

#if defined(TESSAREL_LOCK_RANKS)
void reportInversion(LockRank taken, LockRank held) noexcept {
    // A path that breaks the order once breaks it on every pass: once is news, the rest noise.
    static std::atomic<bool> reported[kRanks][kRanks] = {};
    if (reported[int(taken)][int(held)].exchange(true)) return;
    handler.load()(taken, held);
}
#endif

}  // namespace lock_rank
