#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Says where the demo's datagrams go and where its web interface listens, as its
# settings file has them (after "seed-settings --set 525=… --port …" too).
#
#   tools/demo-ports.sh SETTINGS_FILE
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tools/demo-ports.sh SETTINGS_FILE" >&2; exit 2; }
file="$1"
[ -r "$file" ] || { echo "tools/demo-ports.sh: cannot read $file" >&2; exit 1; }

# The value of KEY in [SECTION]; empty where it is not there.
value() {
    awk -v section="[$1]" -v key="$2" '
        { sub(/\r$/, "") }
        /^\[/ { inside = ($0 == section); next }
        inside && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }
    ' "$file"
}

encoder="Velkor Tessarel Encoder"
on=$(value "$encoder" "Velkor Tessarel Enabled 0")
host=$(value "$encoder" "Velkor Tessarel IP 0")
port=$(value "$encoder" "Velkor Tessarel Port 0")
if [ "$on" = "1" ] && [ -n "$host" ] && [ -n "$port" ]; then
    echo "datagrams to $host:$port. Watch them with: build/tools/receiver/receiver $port"
else
    echo "destination 1 is switched off or has no host and port: no datagrams until it has them."
fi
web=$(value "Web interface" "WebPort")
if [ "$(value "Web interface" "WebEnab")" = "0" ] || [ "${web:-0}" = "0" ]; then
    echo "The web interface is switched off (WebPort and WebEnab under [Web interface])."
else
    echo "The web interface: http://127.0.0.1:$web/"
fi
