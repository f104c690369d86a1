#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# run.sh refuses what it does not know before it installs or builds anything.
set -u
script="$1/run.sh"
failed=0
for args in "--demo extra" "--dmeo" "extra" "-- --demo"; do
    # shellcheck disable=SC2086
    err=$("$script" $args 2>&1 >/dev/null)
    rc=$?
    if [ "$rc" -ne 2 ] || [ "$err" != "usage: ./run.sh [--demo]" ]; then
        echo "run.sh $args: status $rc, stderr: $err"
        failed=1
    fi
done
exit "$failed"
