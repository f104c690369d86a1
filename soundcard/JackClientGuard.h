// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps PortAudio's JACK host API usable after its JACK server has gone.
//
// Once the server of PortAudio's JACK client is gone (killed, stopped, or it
// dropped the client), PortAudio's stop and close of a started stream wait up
// to ten minutes for a process cycle that never comes: the one wake-up the
// host API gets (its shutdown handler) has usually come and gone before the
// stop begins to wait. Its termination asserts on every failing libjack call,
// which on a dead server is all of them. This guard stands between PortAudio
// and libjack for those calls: it records which clients lost their server,
// reports success to PortAudio for the clean-up calls of such a client, and
// can repeat the shutdown notice to wake a wait on a lost client. It also
// holds a port unregistration back until the notices of the disconnection
// before it have been handled (see jack_port_unregister there).
#pragma once

namespace jackguard {

// Repeats PortAudio's shutdown notice for every client that lost its server,
// so that a start, stop or close waiting for a process cycle ends. Returns
// whether there was such a client. Call it only while such a request is out:
// the notice touches the host API and its list of streams, which nothing
// frees during those requests.
bool wakeLostClients() noexcept;

// Whether a client of PortAudio's has lost its JACK server: what a failed open
// of a JACK device then reports (PortAudio says "Insufficient memory") has this reason.
bool serverLost() noexcept;

}  // namespace jackguard
