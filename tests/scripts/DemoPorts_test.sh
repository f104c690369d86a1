#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the demo says of its ports comes from its settings file: the defaults, the
# ports moved as the quick start's step 5 moves them, a destination switched off
# and the web interface switched off.
set -u
root="$1"
seed="$2"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
failed=0
check() {
    local name="$1" expected="$2"
    shift 2
    rm -rf "$folder/config"
    XDG_CONFIG_HOME="$folder/config" "$seed" "$@" >/dev/null || { echo "$name: seed-settings failed"; failed=1; return; }
    local said
    said=$("$root/tools/demo-ports.sh" "$folder/config/tessarel/tessarel.ini" 2>&1)
    if [ "$said" != "$expected" ]; then
        printf '%s:\n  said:     %s\n  expected: %s\n' "$name" "$said" "$expected"
        failed=1
    fi
}
check "the demo's first start" \
    "datagrams to 127.0.0.1:8854. Watch them with: build/tools/receiver/receiver 8854
The web interface: http://127.0.0.1:8080/" \
    --destination on --host 127.0.0.1 --port 8854 --protection off
check "ports moved" \
    "datagrams to 127.0.0.1:9854. Watch them with: build/tools/receiver/receiver 9854
The web interface: http://127.0.0.1:9080/" \
    --destination on --host 127.0.0.1 --port 8854 --set 525=9080 --port 9854
check "destination off, web interface off" \
    "destination 1 is switched off or has no host and port: no datagrams until it has them.
The web interface is switched off (WebPort and WebEnab under [Web interface])." \
    --destination off --host 127.0.0.1 --port 8854 --set 524=0
exit "$failed"
