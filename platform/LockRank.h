// SPDX-License-Identifier: GPL-3.0-or-later
// The order the program's main locks are taken in. Each of them names its rank
// where it is declared; a thread takes a ranked lock only while every ranked
// lock it holds has a lower rank (a recursive lock may be taken again). The
// builds with tests check it (TESSAREL_LOCK_RANKS) at the first time a lock is
// taken out of order, rather than at the rare time two threads would deadlock
// on it. What a break does is the break handler's: the test programs end at
// it; the program logs it and goes on, because every main lock is taken with
// a time limit and ending the program would end the stream. Elsewhere the
// ranks cost nothing.
#pragma once

#include <cstdint>
#include <string>

enum class LockRank : uint8_t {
    None,          // in no order
    Server,        // each web server's lock (web/server/ServerLock.h)
    Settings,      // the settings lock (params/SettingsLock.h)
    Apply,         // the encoder host's apply lock (app/EncoderHost.h)
    SettingsFile,  // the settings file's lock (ParamTree::settingsFileLock)
};

namespace lock_rank {

inline constexpr int kRanks = 5;

// "Lock order broken: the server lock taken while the settings lock is held".
std::string breakText(LockRank taken, LockRank held);

// Hears a break: taken is being waited for while held, of a higher rank, is
// held. It is called once for each pair of ranks (the first break of a pair),
// on the thread that broke the order; when it returns, the take goes on.
using BreakHandler = void (*)(LockRank taken, LockRank held) noexcept;
// Without a handler a break is written to standard error and the take goes on.
void setBreakHandler(BreakHandler handler) noexcept;
// The test programs' handler: writes the break to standard error and ends the program.
[[noreturn]] void endProgramOnBreak(LockRank taken, LockRank held) noexcept;

#if defined(TESSAREL_LOCK_RANKS)
// How often each rank is held by this thread.
inline thread_local int held[kRanks] = {};

void reportInversion(LockRank taken, LockRank held) noexcept;

// Before a wait for the lock: none of a higher rank may be held.
inline void checkTake(LockRank rank) noexcept {
    if (rank == LockRank::None) return;
    for (int higher = int(rank) + 1; higher < kRanks; ++higher)
        if (held[higher] > 0) reportInversion(rank, LockRank(higher));
}
inline void noteTaken(LockRank rank) noexcept {
    if (rank != LockRank::None) ++held[int(rank)];
}
inline void noteReleased(LockRank rank) noexcept {
    if (rank != LockRank::None) --held[int(rank)];
}
#else
inline void checkTake(LockRank) noexcept {}
inline void noteTaken(LockRank) noexcept {}
inline void noteReleased(LockRank) noexcept {}
#endif

}  // namespace lock_rank
