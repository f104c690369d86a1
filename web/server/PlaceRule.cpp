// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/PlaceRule.h"

#include <algorithm>
#include <cstring>

namespace web {

namespace {

constexpr auto kIdleAfter = std::chrono::seconds(1);
// After a move by share the newcomer's share is this much below the one that gave way, at least.
constexpr int kShareGap = 3;

// What one network or address holds, counted afresh for each newcomer by
// open addressing; a slot of an earlier count is one of another stamp.
struct Group {
    uint32_t key;
    uint32_t stamp;
    int16_t held;      // its share
    int16_t young;     // an address's requests younger than a second
    uint16_t network;  // an address's network's slot
    bool active;       // holds a connection in service or that spoke in the last second
};

class GroupTable {
public:
    static void begin(GroupTable& a, GroupTable& b, uint32_t& stamp) {
        if (++stamp == 0) {
            std::memset(a.groups_, 0, sizeof a.groups_);
            std::memset(b.groups_, 0, sizeof b.groups_);
            stamp = 1;
        }
    }
    // The key's group, a new one empty.
    int slot(uint32_t key, uint32_t stamp) {
        for (uint32_t i = hash(key);; i = (i + 1) & kMask) {
            Group& g = groups_[i];
            if (g.stamp != stamp) {
                g = Group{key, stamp, 0, 0, 0, false};
                fresh_ = true;
                return static_cast<int>(i);
            }
            if (g.key == key) return static_cast<int>(i);
        }
    }
    // The key's group, or nullptr when it holds nothing.
    const Group* find(uint32_t key, uint32_t stamp) const {
        for (uint32_t i = hash(key);; i = (i + 1) & kMask) {
            const Group& g = groups_[i];
            if (g.stamp != stamp) return nullptr;
            if (g.key == key) return &g;
        }
    }
    Group& operator[](int slot) { return groups_[slot]; }
    // Whether the last slot() made a new group.
    bool madeNew() {
        const bool made = fresh_;
        fresh_ = false;
        return made;
    }

private:
    static constexpr int kSlots = 2 * kMostPlaces;  // a power of two: never more than half full
    static constexpr uint32_t kMask = kSlots - 1;
    static uint32_t hash(uint32_t key) { return (key * 0x9E3779B1u) >> 23; }  // the top 9 bits
    static_assert(kSlots == 1 << 9);
    Group groups_[kSlots] = {};
    bool fresh_ = false;
};

// The listener's counts: kept between calls, so that none is cleared whole.
thread_local GroupTable tNetworks;
thread_local GroupTable tAddresses;
thread_local uint32_t tStamp = 0;

// How little a place has done, least first.
enum Activity : uint8_t { kStaleHead, kSilentSocket, kSocket, kFreshHead, kServed };

// The order in which places give way, as one number, the greatest first: its
// network's places (0 within the newcomer's network), its address's, how
// little it did, how long since (in units of 1.024 µs).
uint64_t wayKey(int network, int address, Activity activity, int64_t ageNs) {
    constexpr int64_t kAgeMost = (int64_t{1} << 43) - 1;
    const int64_t age = ageNs < 0 ? 0 : std::min(ageNs >> 10, kAgeMost);
    return uint64_t(network) << 55 | uint64_t(address) << 46 | uint64_t(kServed - activity) << 43 | uint64_t(age);
}

}  // namespace

int placeToFree(const Place* places, int count, uint32_t address, PlaceClock::time_point now) {
    if (count > kMostPlaces) count = kMostPlaces;
    const PlaceClock::time_point idleSince = now - kIdleAfter;
    GroupTable& networks = tNetworks;
    GroupTable& addresses = tAddresses;
    GroupTable::begin(networks, addresses, tStamp);
    const uint32_t stamp = tStamp;
    uint16_t networkOf[kMostPlaces];
    uint16_t addressOf[kMostPlaces];
    Activity activity[kMostPlaces];
    bool idle[kMostPlaces];
    uint16_t used[kMostPlaces];  // the addresses' slots
    int usedCount = 0;
    int closing = -1;
    for (int i = 0; i < count; ++i) {
        const Place& p = places[i];
        if (p.use == PlaceUse::Free) continue;
        if (p.use == PlaceUse::Closing) {
            if (p.movable && (closing < 0 || p.since < places[closing].since)) closing = i;
            continue;
        }
        const bool quiet = p.since <= idleSince;
        Activity a = kServed;
        if (p.use == PlaceUse::Head) a = quiet ? kStaleHead : kFreshHead;
        else if (p.use == PlaceUse::SilentSocket) a = kSilentSocket;
        else if (p.use == PlaceUse::Socket) a = kSocket;
        activity[i] = a;
        idle[i] = a == kStaleHead || a == kSilentSocket || (a == kSocket && quiet);
        const bool active = a == kServed || (a == kSocket && !quiet);
        const int h = addresses.slot(p.address, stamp);
        Group& own = addresses[h];
        if (addresses.madeNew()) {
            own.network = static_cast<uint16_t>(networks.slot(p.address >> 8, stamp));
            networks.madeNew();
            used[usedCount++] = static_cast<uint16_t>(h);
        }
        Group& network = networks[own.network];
        networkOf[i] = own.network;
        addressOf[i] = static_cast<uint16_t>(h);
        ++network.held;
        ++own.held;
        own.young += !quiet && (a == kFreshHead || a == kServed);
        network.active |= active;
        own.active |= active;
    }
    // One closing after its last word holds no share and goes first, the nearest its end first.
    if (closing >= 0) return closing;
    // An active address's requests younger than a second hold no share: they end in a moment.
    for (int k = 0; k < usedCount; ++k) {
        Group& own = addresses[used[k]];
        if (!own.active || own.young == 0) continue;
        own.held = static_cast<int16_t>(own.held - own.young);
        networks[own.network].held = static_cast<int16_t>(networks[own.network].held - own.young);
    }
    const Group* ownNetwork = networks.find(address >> 8, stamp);
    const Group* ownAddress = addresses.find(address, stamp);
    const int networkShare = ownNetwork ? ownNetwork->held : 0;
    const int addressShare = ownAddress ? ownAddress->held : 0;
    const bool newcomerActive = ownAddress && ownAddress->active;

    int freed = -1;
    uint64_t best = 0;
    for (int i = 0; i < count; ++i) {
        const Place& p = places[i];
        if (!p.movable || p.use == PlaceUse::Free || p.use == PlaceUse::Closing || p.address == address) continue;
        const bool sameNetwork = (p.address >> 8) == (address >> 8);
        // The network or address it is weighed by, against the newcomer's.
        const Group& group = sameNetwork ? addresses[addressOf[i]] : networks[networkOf[i]];
        const int share = sameNetwork ? addressShare : networkShare;
        const bool byShare = group.held >= share + kShareGap;
        const bool idleTie = newcomerActive && !group.active && group.held >= share && idle[i];
        if (!byShare && !idleTie) continue;
        const uint64_t key = wayKey(sameNetwork ? 0 : group.held, addresses[addressOf[i]].held, activity[i],
                                    (now - p.since).count());
        if (key > best) {
            best = key;
            freed = i;
        }
    }
    return freed;
}

}  // namespace web
