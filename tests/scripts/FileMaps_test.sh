#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Each product folder's README names every file of the folder in its table's
# first column, and names nothing that is not there; the main README links
# each of them.
set -u
root="$1"
cd "$root" || exit 1
failed=0
folders=(platform core params codec transport pipeline demod soundcard app web/content web/files web/server)
for dir in "${folders[@]}"; do
    readme="$dir/README.md"
    if [ ! -f "$readme" ]; then
        echo "$readme is missing"
        failed=1
        continue
    fi
    grep -qF "($readme)" README.md || { echo "README.md does not link $readme"; failed=1; }
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "$dir" | sed "s|^$dir/||" | grep -vx 'README.md')
    else
        mapfile -t files < <(find "$dir" -type f ! -name README.md | sed "s|^$dir/||")
    fi
    # The names in the first column of the table's rows.
    mapfile -t names < <(grep -E '^\| `' "$readme" | cut -d'|' -f2 | grep -oE '`[^`]+`' | tr -d '`')
    for f in "${files[@]}"; do
        found=0
        for n in "${names[@]}"; do
            # shellcheck disable=SC2053
            if [[ "$f" == $n ]]; then found=1; break; fi
        done
        [ "$found" -eq 1 ] || { echo "$readme does not name $f"; failed=1; }
    done
    for n in "${names[@]}"; do
        found=0
        for f in "${files[@]}"; do
            # shellcheck disable=SC2053
            if [[ "$f" == $n ]]; then found=1; break; fi
        done
        [ "$found" -eq 1 ] || { echo "$readme names $n, which is not in $dir/"; failed=1; }
    done
done
exit "$failed"
