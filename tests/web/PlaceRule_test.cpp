// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/PlaceRule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

using web::Place;
using web::PlaceUse;
using std::chrono::milliseconds;

// A fixed time makes the ages exact and the results repeatable. It lies an hour after the clock's
// epoch, so subtracting an age of some seconds does not go below zero.
const web::PlaceClock::time_point kNow = web::PlaceClock::time_point{} + std::chrono::hours(1);

// The address is converted to host byte order, which puts the last number in the lowest byte.
// Shifting right by 8 therefore drops the host and leaves the network, as the crowd test relies
// on.
uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// One place: its address, what it does, since how long ago (Closing: how long until its end), in a worker or not.
struct Held {
    const char* address;
    PlaceUse use;
    // The default of 5000 ms is well past the one second after which a connection counts as idle,
    // so the entries without an age are idle ones.
    int ago = 5000;  // milliseconds
    bool inWorker = false;
};

struct Case {
    const char* name;
    std::vector<Held> table;
    const char* newcomer;
    // This is an index into the table above it, counted from 0, so adding or reordering entries in
    // a case changes the expected number.
    int expected;  // the place that gives way, -1 for none
};

Place placeOf(const Held& h) {
    Place p;
    p.address = ip(h.address);
    p.use = h.use;
    // A place being handled by a worker cannot be taken from it, so it is marked as not movable.
    p.movable = !h.inWorker;
    // For a closing place the time lies ahead: 100 means that it ends 100 ms after kNow, and it
    // goes before one with 300. For the other uses the time lies in the past, and a larger number
    // means longer in that state.
    p.since = h.use == PlaceUse::Closing ? kNow + milliseconds(h.ago) : kNow - milliseconds(h.ago);
    return p;
}

constexpr PlaceUse kHead = PlaceUse::Head;
constexpr PlaceUse kSilent = PlaceUse::SilentSocket;
constexpr PlaceUse kSocket = PlaceUse::Socket;
constexpr PlaceUse kServed = PlaceUse::Served;
constexpr PlaceUse kClosing = PlaceUse::Closing;

// A network is the address without its last number. One that holds three places more than the
// newcomer's gives way whoever asks: four young heads against one place free the oldest head,
// index 1. Three places against one do not. With a smaller lead an idle place moves only to a
// newcomer whose address already has an active connection.
TEST(PlaceRule, GivesWayAsTheTableSays) {
    // Many cases differ from a neighbour in one point, so that a failure names the rule. With the
    // newcomer active at 100 ms, a network holding a socket 300 ms old and a silent one keeps
    // both; with two silent ones it loses the older, index 1. Change such cases together.
    const std::vector<Case> cases = {
        {"a closing place goes first, the nearest its end first",
         {{"127.0.1.1", kSilent}, {"127.0.2.1", kClosing, 300}, {"127.0.3.1", kClosing, 100}}, "127.0.9.1", 2},
        {"a closing place in a worker stays",
         {{"127.0.1.1", kSocket, 100}, {"127.0.2.1", kClosing, 100, true}}, "127.0.9.1", -1},
        {"a tie gives way to an active newcomer: the oldest silent WebSocket",
         {{"127.0.0.1", kSocket, 100}, {"127.0.1.1", kSilent, 3000}, {"127.0.2.1", kSilent, 5000},
          {"127.0.3.1", kSocket, 9000}, {"127.0.4.1", kHead, 500}},
         "127.0.0.1", 2},
        {"a stale head goes before a silent WebSocket",
         {{"127.0.0.1", kServed, 100}, {"127.0.1.1", kSilent, 9000}, {"127.0.2.1", kHead, 1500}}, "127.0.0.1", 2},
        {"a head younger than a second is not idle",
         {{"127.0.0.1", kSocket, 100}, {"127.0.1.1", kHead, 900}, {"127.0.2.1", kSocket, 400}}, "127.0.0.1", -1},
        {"the newcomer's young requests do not count to its share",
         {{"127.0.0.1", kSocket, 100}, {"127.0.0.1", kServed, 50}, {"127.0.0.1", kHead, 20}, {"127.0.1.1", kSilent}},
         "127.0.0.1", 3},
        {"a request in service for over a second counts",
         {{"127.0.0.1", kSocket, 100}, {"127.0.0.1", kServed, 1500}, {"127.0.1.1", kSocket, 300},
          {"127.0.1.1", kSocket, 300}, {"127.0.1.2", kSocket, 300}, {"127.0.1.3", kSocket, 300}},
         "127.0.0.1", -1},
        {"an active address's young requests do not count to its network's share",
         {{"127.0.1.1", kSilent}, {"127.0.1.2", kSilent}, {"127.0.1.3", kSocket, 100}, {"127.0.1.3", kServed, 100},
          {"127.0.1.3", kHead, 100}, {"127.0.2.1", kSilent}},
         "127.0.2.9", -1},
        {"those of an address that is not active do",
         {{"127.0.1.1", kHead, 100}, {"127.0.1.2", kHead, 200}, {"127.0.1.3", kHead, 100}, {"127.0.1.4", kHead, 100},
          {"127.0.2.1", kSilent}},
         "127.0.2.9", 1},
        {"a tie never gives way to a newcomer whose address holds nothing",
         {{"127.0.0.1", kSocket, 100}, {"127.0.1.1", kSilent}, {"127.0.2.1", kSilent}}, "127.0.9.1", -1},
        {"nor to one whose connections are idle",
         {{"127.0.0.1", kSocket, 2000}, {"127.0.1.1", kSilent}, {"127.0.2.1", kSilent}}, "127.0.0.1", -1},
        {"nor from a network with an active connection",
         {{"127.0.0.1", kSocket, 100}, {"127.0.1.1", kSocket, 300}, {"127.0.1.2", kSilent}}, "127.0.0.1", -1},
        {"an active newcomer takes an idle place of a network holding more",
         {{"127.0.0.1", kSocket, 100}, {"127.0.1.1", kSilent, 2000}, {"127.0.1.2", kSilent, 1000}}, "127.0.0.1",
         1},
        {"a network a place ahead keeps its places",
         {{"127.0.1.1", kSilent}, {"127.0.1.2", kSilent}, {"127.0.2.1", kSilent}}, "127.0.2.9", -1},
        {"two places ahead too",
         {{"127.0.1.1", kSilent}, {"127.0.1.2", kSilent}, {"127.0.1.3", kSilent}, {"127.0.2.1", kSilent}},
         "127.0.2.9", -1},
        {"three places ahead gives way, its least active first, active or not",
         {{"127.0.1.1", kServed, 5000}, {"127.0.1.2", kSocket, 100}, {"127.0.1.3", kHead, 100},
          {"127.0.1.4", kSocket, 300}, {"127.0.1.5", kSocket, 200}, {"127.0.2.1", kSilent}},
         "127.0.2.9", 3},
        {"the network holding the most gives way first",
         {{"127.0.1.1", kSilent, 9000}, {"127.0.1.2", kSilent}, {"127.0.1.3", kSilent}, {"127.0.1.4", kSilent},
          {"127.0.3.1", kSilent}, {"127.0.3.2", kSilent}, {"127.0.3.3", kSilent}, {"127.0.3.4", kSilent},
          {"127.0.3.5", kSilent}, {"127.0.2.1", kSilent}},
         "127.0.2.9", 4},
        {"within its network, by address: a tie gives way to an active newcomer",
         {{"127.0.0.1", kSocket, 100}, {"127.0.0.2", kSilent, 2000}, {"127.0.0.3", kSilent, 4000}}, "127.0.0.1", 2},
        {"within its network, an address a place ahead keeps its places",
         {{"127.0.0.2", kSilent}, {"127.0.0.2", kSilent}, {"127.0.0.3", kSilent}}, "127.0.0.3", -1},
        {"within its network, three places ahead gives way",
         {{"127.0.0.2", kSocket, 100}, {"127.0.0.2", kSocket, 200}, {"127.0.0.2", kSocket, 150},
          {"127.0.0.2", kSocket, 50}, {"127.0.0.3", kServed}},
         "127.0.0.3", 1},
        {"another network's share goes before an address of its own",
         {{"127.0.0.1", kSocket, 100}, {"127.0.0.2", kSilent, 9000}, {"127.0.0.2", kSilent, 9000},
          {"127.0.0.2", kSilent, 9000}, {"127.0.0.2", kSilent, 9000}, {"127.0.1.1", kSilent},
          {"127.0.1.1", kSilent}, {"127.0.1.2", kSilent}, {"127.0.1.2", kSilent}, {"127.0.1.3", kSilent},
          {"127.0.1.3", kSilent}, {"127.0.1.4", kSilent}, {"127.0.1.4", kSilent}},
         "127.0.0.1", 5},
        {"the newcomer's own address never gives way to it",
         {{"127.0.0.1", kSocket, 100}, {"127.0.0.1", kSilent, 9000}}, "127.0.0.1", -1},
        {"one in a worker keeps its place for its turn",
         {{"127.0.0.1", kSocket, 100}, {"127.0.1.1", kSilent, 9000, true}, {"127.0.2.1", kSilent, 1000}},
         "127.0.0.1", 2},
        {"a free place holds no share",
         {{"127.0.0.1", kSocket, 100}, {"127.0.1.1", PlaceUse::Free}, {"127.0.1.1", PlaceUse::Free},
          {"127.0.1.1", kSilent}},
         "127.0.0.1", 3},
    };
    for (const Case& c : cases) {
        std::vector<Place> table;
        // The order of the case is kept, since the answer is compared as an index into this table.
        for (const Held& h : c.table) table.push_back(placeOf(h));
        EXPECT_EQ(web::placeToFree(table.data(), static_cast<int>(table.size()), ip(c.newcomer), kNow), c.expected)
            << c.name;
    }
}

// 300 addresses in two networks, each asking again at once when refused or
// when it loses its place: whatever the table holds to begin with, the moves
// end, after at most the places that make the shares even, and then each
// network holds half the places or one more or less.
TEST(PlaceRule, ACrowdReconnectingAtOnceSettles) {
    const auto name = [](int network, int host) {
        return "127.0." + std::to_string(network) + "." + std::to_string(host);
    };
    // The starts run from a table held entirely by the second network, through an even split at
    // 128, to one that leaves the second network a single place.
    for (const int first : {0, 40, 128, 200, 255}) {
        std::vector<Place> table(web::kMostPlaces);
        std::deque<uint32_t> waiting;
        for (int i = 0; i < web::kMostPlaces; ++i) {
            // The ages fall from 10000 ms by one per place, so no two are equal and the choice of
            // the oldest is always clear. The address is a placeholder, replaced on the next line.
            table[i] = placeOf({"0.0.0.0", kSilent, 10000 - i});
            // Hosts run from 1 to 150 and then start again, so an address can hold two places at
            // the start.
            table[i].address = ip(name(i < first ? 1 : 2, i % 150 + 1).c_str());
        }
        for (int network = 1; network <= 2; ++network) {
            for (int host = 1; host <= 150; ++host) {
                const uint32_t a = ip(name(network, host).c_str());
                // Only addresses without a place wait. Starting with 40, the first network holds
                // hosts 1 to 40 and its other 110 wait, while the 216 places of the second network
                // cover all its 150 hosts.
                if (std::none_of(table.begin(), table.end(), [&](const Place& p) { return p.address == a; })) {
                    waiting.push_back(a);
                }
            }
        }
        int moves = 0;
        std::size_t refusedInARow = 0;
        // A refusal changes neither the table nor the clock, so once everyone waiting has been
        // refused in a row, another round would give the same answers and the crowd has settled.
        // The limit of 100000 attempts ends the test if places keep changing hands.
        for (int attempt = 0; attempt < 100000 && refusedInARow < waiting.size(); ++attempt) {
            const uint32_t comer = waiting.front();
            waiting.pop_front();
            const int freed = web::placeToFree(table.data(), web::kMostPlaces, comer, kNow);
            if (freed < 0) {
                waiting.push_back(comer);
                ++refusedInARow;
                continue;
            }
            // The address that lost its place queues up at the back. As one address leaves the
            // queue and one joins it at each attempt, its length stays the same, and the count of
            // refusals can be compared with it.
            waiting.push_back(table[freed].address);
            // The new place starts at kNow and is thus the youngest, so older ones of its network
            // give way before it.
            table[freed] = placeOf({"0.0.0.0", kSilent, 0});
            table[freed].address = comer;
            ++moves;
            // A move changes the shares, so those refused earlier may now succeed and have to be
            // asked again.
            refusedInARow = 0;
        }
        const int inFirst = static_cast<int>(std::count_if(
            table.begin(), table.end(), [](const Place& p) { return ((p.address >> 8) & 0xFF) == 1; }));
        EXPECT_EQ(refusedInARow, waiting.size()) << "starting with " << first << ": the moves never end";
        // Each move should shift one place from the larger network to the smaller. Starting with
        // 200, that allows at most 72 moves; more would mean that places went back and forth.
        EXPECT_LE(moves, std::abs(first - 128)) << "starting with " << first;
        // A network two places ahead is left alone, so the moves may stop at 129 against 127. That
        // is why a difference of one from 128 is accepted.
        EXPECT_LE(std::abs(inFirst - 128), 1) << "starting with " << first << ": " << inFirst;
    }
}

}  // namespace
