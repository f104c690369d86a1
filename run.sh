#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds and starts the encoder.
#
#   ./run.sh          with a capture device: the encoder on it, with your settings
#                     (destination 0 at 127.0.0.1:8854 when there are none yet);
#                     without one: the demo
#   ./run.sh --demo   the demo: a private JACK dummy server and a test composite
#                     signal feed the encoder, which sends to 127.0.0.1:8854
#
# Ctrl-C stops the encoder in order.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
    echo "usage: ./run.sh [--demo]" >&2
    exit 2
}
[ $# -le 1 ] || usage
demo=0
case "${1:-}" in
    --demo) demo=1 ;;
    "") ;;
    *) usage ;;
esac
if [ "$demo" -eq 0 ] && ! compgen -G '/dev/snd/pcmC*D*c' >/dev/null; then
    echo "No capture device found (/dev/snd/pcmC*D*c): running the demo."
    demo=1
fi

tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(tessarel seed-settings receiver)
[ "$demo" -eq 1 ] && targets+=(jack-test-client)
cmake --build build --target "${targets[@]}"

seed=build/tools/seed-settings/seed-settings

if [ "$demo" -eq 0 ]; then
    # Your settings; a first start gets one destination so that something goes out.
    "$seed" --if-missing --destination on --host 127.0.0.1 --port 8854 >/dev/null
    exec build/app/tessarel
fi

# ---- demo ----
server="tessarel-demo-$$"
logs=build/demo
mkdir -p "$logs"
jackd_pid=""
feeder_pid=""
stop_demo() {
    if [ -n "$feeder_pid" ]; then
        kill "$feeder_pid" 2>/dev/null || true
        wait "$feeder_pid" 2>/dev/null || true
    fi
    if [ -n "$jackd_pid" ]; then
        kill "$jackd_pid" 2>/dev/null || true
        wait "$jackd_pid" 2>/dev/null || true
    fi
}
trap stop_demo EXIT

# No client of ours may start a server of its own.
export JACK_NO_START_SERVER=1

# Real-time scheduling where the machine grants it: without it a loaded
# machine makes the server miss periods (overflow warnings in the log).
jack_mode=--no-realtime
chrt -f 10 true 2>/dev/null && jack_mode=--realtime

# Own session and process group: Ctrl-C in the terminal reaches only the encoder.
# 32 ports hold the dummy card's, the encoder's and the test client's with room
# to spare; the default of 2048 makes the server's shared segment, mapped by
# every client, about 100 MB.
setsid jackd "$jack_mode" --port-max 32 --name "$server" -d dummy --rate 192000 --period 4096 --wait 21333 \
    >"$logs/jackd.log" 2>&1 &
jackd_pid=$!
for _ in $(seq 100); do
    jack_lsp --server "$server" >/dev/null 2>&1 && break
    if ! kill -0 "$jackd_pid" 2>/dev/null; then
        echo "jackd did not start; see $logs/jackd.log" >&2
        exit 1
    fi
    sleep 0.1
done
if ! jack_lsp --server "$server" >/dev/null 2>&1; then
    echo "jackd does not accept clients; see $logs/jackd.log" >&2
    exit 1
fi
export JACK_DEFAULT_SERVER="$server"

# The demo's own settings, apart from yours: seeded on its first start only, so
# that what is changed in the browser (protection included) stays.
export XDG_CONFIG_HOME="$PWD/build/demo-config"
"$seed" --if-missing --device "system (JACK Audio Connection Kit)" --destination on --host 127.0.0.1 \
    --port 8854 --protection off >/dev/null

# Tones at 0.91 with the 9 % pilot and 4 % shaped RDS: every second of the
# composite peaks at 0.9956-0.9957, inside the 0.99-1.0 window of the input
# level check.
setsid build/tools/jack-test-client/jack-test-client --composite --server "$server" \
    --left-level 0.91 --right-level 0.91 \
    >"$logs/feeder.log" 2>&1 &
feeder_pid=$!

echo "Demo: JACK server \"$server\" at 192000 Hz, test composite signal into tessarel:in_*,"
# The ports the settings give, which step 5 of the quick start may have moved.
tools/demo-ports.sh "$XDG_CONFIG_HOME/tessarel/tessarel.ini"
echo
build/app/tessarel
