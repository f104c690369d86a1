// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/SessionTable.h"

#include <algorithm>
#include <iterator>

#include "web/server/SessionRandom.h"

namespace web {

SessionTable::SessionTable(std::function<int()> draw, std::function<Clock::time_point()> now)
    : draw_(draw ? std::move(draw) : std::function<int()>(sessionRandom)),
      now_(now ? std::move(now) : std::function<Clock::time_point()>(Clock::now)) {
    for (int s = 0; s < kSlots; ++s) {
        ids_[s] = -1;
        bases_[s] = -1;
        ages_[s] = -1;
        spare_[s] = -1;
    }
}

int SessionTable::findSession(int32_t id) noexcept {
    for (int32_t& age : ages_) {
        if (age >= 0 && age < kMaxAge) ++age;
    }
    for (int s = 0; s < kSlots; ++s) {
        // A free slot's id is -1, which no session has.
        if (ages_[s] >= 0 && ids_[s] == id) {
            ages_[s] = 0;
            usedAt_[s] = now_();
            return bases_[s];
        }
    }
    return -1;
}

int SessionTable::peekSession(int32_t id) const noexcept {
    for (int s = 0; s < kSlots; ++s) {
        if (ages_[s] >= 0 && ids_[s] == id) return bases_[s];
    }
    return -1;
}

int SessionTable::slotToTake(uint32_t owner) const {
    // How many slots the holder of each slot has, and how many holders there are.
    int held[kSlots] = {};
    int holders = 0;
    bool ownerHolds = false;
    for (int s = 0; s < kSlots; ++s) {
        if (ages_[s] < 0) return s;
        for (int t = 0; t < kSlots; ++t) held[s] += owners_[t] == owners_[s];
        bool first = true;
        for (int t = 0; t < s && first; ++t) first = owners_[t] != owners_[s];
        holders += first;
        ownerHolds = ownerHolds || owners_[s] == owner;
    }
    const int sharers = holders + (ownerHolds ? 0 : 1);
    const int share = (kSlots + sharers - 1) / sharers;
    // The oldest slot that passes the test (the first of equal ages), -1 when none does.
    const auto oldest = [this](auto&& eligible) {
        int slot = -1;
        for (int s = 0; s < kSlots; ++s) {
            if (eligible(s) && (slot < 0 || ages_[s] > ages_[slot])) slot = s;
        }
        return slot;
    };
    const int own = oldest([&](int s) { return owners_[s] == owner; });
    if (own >= 0 && held[own] >= share) return own;
    const Clock::time_point now = now_();
    const int idle = oldest([&](int s) { return now - usedAt_[s] >= kRecentUse; });
    if (idle >= 0) return idle;
    // Every session is in use: the holders of the most slots give up their oldest.
    const int most = *std::max_element(std::begin(held), std::end(held));
    return oldest([&](int s) { return held[s] == most; });
}

SessionTable::Opened SessionTable::openSession(uint32_t owner) {
    const int slot = slotToTake(owner);
    // Kept to 0..32767 whatever the draw gives, so -1 never names a session and the raise cannot overflow.
    int32_t candidate = draw_() & 0x7FFF;
    // Every id in the table, the slot's old one too, so a page of the old session never passes.
    for (bool clash = true; clash;) {
        clash = false;
        for (int32_t used : ids_) {
            if (used == candidate) {
                ++candidate;
                clash = true;
            }
        }
    }
    ids_[slot] = candidate;
    ages_[slot] = 0;
    owners_[slot] = owner;
    usedAt_[slot] = now_();
    spare_[slot] = 0;
    bases_[slot] = 2 * slot + 3;
    triggers_[bases_[slot]] = 0;
    triggers_[bases_[slot] + 1] = 0;
    return {candidate, bases_[slot]};
}

}  // namespace web
