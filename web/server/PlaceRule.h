// SPDX-License-Identifier: GPL-3.0-or-later
// The place rule: which connection of a full connection table gives its place
// to a newcomer, worked out over what each place holds. The listener fills the
// table's view and closes the connection it names; the rule itself touches no socket.
#pragma once

#include <chrono>
#include <cstdint>

namespace web {

using PlaceClock = std::chrono::steady_clock;

// The most places the rule weighs at once.
inline constexpr int kMostPlaces = 256;

// What a place's connection is doing, as the rule weighs it.
enum class PlaceUse : uint8_t {
    Free,          // no connection
    Closing,       // after its last word: holds no share; `since` is when its drain ends
    Head,          // a head on its way since `since`
    SilentSocket,  // a WebSocket silent since its handshake, which ended at `since`
    Socket,        // a WebSocket that spoke, last at `since`
    Served,        // waiting for a worker or samples, in a worker, or with output going out
};

struct Place {
    uint32_t address = 0;  // host order
    PlaceUse use = PlaceUse::Free;
    bool movable = false;  // false while a worker serves it: it keeps its place for the turn
    PlaceClock::time_point since;
};

// The place that gives way to a newcomer from `address`, or -1 (the newcomer
// is told 503). `count` is at most kMostPlaces. README.md's "Web interface"
// section tells the rule; in short:
// - A movable Closing place goes first, the nearest its end first.
// - Otherwise places are shared by network (a /24), then by address within
//   the newcomer's network; a share counts the places held, less the requests
//   (a head, or one in service) younger than a second of an active address,
//   which end in a moment.
//   With s the newcomer's share and t the share of the network (or address)
//   a connection belongs to, that connection may give way when
//   - t >= s + 3: after the move the newcomer's share, s + 1, is still smaller
//     than the one that gave way, t - 1, so the move is never undone by the
//     connection it closed coming back; or
//   - t >= s, the connection is idle (a head incomplete for 1 s, a
//     WebSocket silent since its handshake or for 1 s), the network (or
//     address) it belongs to holds no active connection, and the newcomer's
//     address holds one (in service, or a WebSocket that spoke in the last
//     second). The one it closes, coming back, is not active: it can only
//     move by share, and moves by share end.
// - Of those, the one whose network, then address, holds the most gives way;
//   between equals the least active (a stale head, a silent WebSocket, one
//   silent longest, a fresh head, one in service), then the oldest.
int placeToFree(const Place* places, int count, uint32_t address, PlaceClock::time_point now);

}  // namespace web
