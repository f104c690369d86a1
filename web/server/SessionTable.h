// SPDX-License-Identifier: GPL-3.0-or-later
// The browser sessions of the web interface and the client indexes they own.
// Thirteen slots; the slot s owns the client indexes 2s + 3 and 2s + 4. The
// remote-control client (session id -1) has the base 29; index 30 takes every
// view that lands outside 0..30. Used only under the server lock.
//
// A full table gives a new session the slot of the oldest (the ageing rule),
// with two exceptions so that one client cannot take everyone's: a client
// holding its share of the slots (13 over the number of clients holding any,
// rounded up) loses its own oldest first, and a session used in the last
// few seconds is not taken while an older one is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "web/content/WidgetRecord.h"

namespace web {

class SessionTable {
public:
    static constexpr int kSlots = 13;
    static constexpr int32_t kMaxAge = 0x7FFFFFF0;
    static constexpr int32_t kRemoteId = -1;
    static constexpr int kRemoteBase = 29;
    static constexpr int kSpillIndex = kWebClients - 1;
    // A session opened or looked up within this time counts as in use.
    static constexpr std::chrono::seconds kRecentUse{5};

    using Clock = std::chrono::steady_clock;

    struct Opened {
        int32_t id;
        int clientBase;
    };

    // `draw` gives candidate ids (0..32767); empty: the worker's sessionRandom.
    // `now` tells the time of a use; empty: the steady clock.
    explicit SessionTable(std::function<int()> draw = {}, std::function<Clock::time_point()> now = {});

    // Ages every open slot; the client base of the session with this id (now
    // the youngest), or -1.
    int findSession(int32_t id) noexcept;
    // The same without ageing anything: only looks.
    int peekSession(int32_t id) const noexcept;
    // Takes the first free slot, else the slot the rules above give (the first
    // of equal ages), for the client at `owner` (its IPv4 address), under a
    // fresh id unique among all 13, and zeroes the trigger counters of its two
    // client indexes, so the new page's first press acts.
    Opened openSession(uint32_t owner = 0);

    // base + view when that is 0..30 taken unsigned, else 30.
    static int clientIndex(int clientBase, int32_t view) noexcept {
        const uint32_t index = static_cast<uint32_t>(clientBase) + static_cast<uint32_t>(view);
        return index < static_cast<uint32_t>(kWebClients) ? static_cast<int>(index) : kSpillIndex;
    }

    // The counter a button last acted on for a client index (0..30; others go to 30).
    int32_t& lastTrigger(int clientIndex) noexcept {
        return triggers_[clientIndex >= 0 && clientIndex < kWebClients ? clientIndex : kSpillIndex];
    }

    int32_t id(int slot) const noexcept { return ids_[slot]; }
    int32_t clientBase(int slot) const noexcept { return bases_[slot]; }
    int32_t age(int slot) const noexcept { return ages_[slot]; }
    // Lets a test reach the age limit without two billion lookups; an open slot only.
    void setAge(int slot, int32_t age) noexcept {
        if (ages_[slot] >= 0 && age >= 0) ages_[slot] = age < kMaxAge ? age : kMaxAge;
    }

private:
    int slotToTake(uint32_t owner) const;

    std::function<int()> draw_;
    std::function<Clock::time_point()> now_;
    uint32_t owners_[kSlots] = {};
    Clock::time_point usedAt_[kSlots] = {};
    int32_t ids_[kSlots];
    int32_t bases_[kSlots];
    int32_t ages_[kSlots];
    int32_t spare_[kSlots];
    int32_t triggers_[kWebClients] = {};
};

}  // namespace web
