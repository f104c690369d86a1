#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages of packages.txt that are missing. A package
# with a command after it is left out while that command exists; one marked
# "@test" only with --with-tests (the test run), never for running the program.
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
[ "${1:-}" = --with-tests ] && with_tests=1

missing=()
while read -r pkg command _; do
    [ -n "$pkg" ] || continue
    if [ "${command:-}" = "@test" ]; then
        [ "$with_tests" -eq 1 ] || continue
        command=""
    fi
    if [ -n "${command:-}" ] && command -v "$command" >/dev/null 2>&1; then
        continue
    fi
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$pkg")
done < <(grep -v '^\s*#' packages.txt)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "These packages are missing and there is no sudo to install them: ${missing[*]}" >&2
    exit 1
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
