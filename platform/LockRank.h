// SPDX-License-Identifier: GPL-3.0-or-later
// The order the program's main locks are taken in. Each of them names its rank
// where it is declared; a thread takes a ranked lock only while every ranked
// lock it holds has a lower rank (a recursive lock may be taken again). The
// builds with tests check it (TESSAREL_LOCK_RANKS): a lock taken out of order
// ends the program with both locks named, at the first time it happens rather
// than at the rare time two threads would deadlock on it. Elsewhere the ranks
// cost nothing.
#pragma once

#include <cstdint>

enum class LockRank : uint8_t {
    None,      // in no order
    Server,    // each web server's lock (web/server/ServerLock.h)
    Settings,  // the settings lock (params/SettingsLock.h)
    Apply,     // the encoder host's apply lock (app/EncoderHost.h)
};

namespace lock_rank {

#if defined(TESSAREL_LOCK_RANKS)
inline constexpr int kRanks = 4;
// How often each rank is held by this thread.
inline thread_local int held[kRanks] = {};

[[noreturn]] void reportInversion(LockRank taken, LockRank held) noexcept;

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
