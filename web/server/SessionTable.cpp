// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/SessionTable.h"

#include "web/server/SessionRandom.h"

namespace web {

SessionTable::SessionTable(std::function<int()> draw) : draw_(draw ? std::move(draw) : std::function<int()>(sessionRandom)) {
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

SessionTable::Opened SessionTable::openSession() {
    int slot = -1;
    for (int s = 0; s < kSlots && slot < 0; ++s) {
        if (ages_[s] < 0) slot = s;
    }
    if (slot < 0) {
        slot = 0;
        for (int s = 1; s < kSlots; ++s) {
            if (ages_[s] > ages_[slot]) slot = s;
        }
    }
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
    spare_[slot] = 0;
    bases_[slot] = 2 * slot + 3;
    triggers_[bases_[slot]] = 0;
    triggers_[bases_[slot] + 1] = 0;
    return {candidate, bases_[slot]};
}

}  // namespace web
