// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/LockRank.h"

#if defined(TESSAREL_LOCK_RANKS)
#include <cstdio>
#include <cstdlib>

namespace lock_rank {
namespace {

const char* nameOf(LockRank rank) noexcept {
    switch (rank) {
        case LockRank::Server: return "the server lock";
        case LockRank::Settings: return "the settings lock";
        case LockRank::Apply: return "the apply lock";
        case LockRank::None: break;
    }
    return "a lock";
}

}  // namespace

void reportInversion(LockRank taken, LockRank held) noexcept {
    std::fprintf(stderr, "Lock order broken: %s taken while %s is held\n", nameOf(taken), nameOf(held));
    std::abort();
}

}  // namespace lock_rank
#endif
