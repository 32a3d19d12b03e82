#!/usr/bin/env bash
# Fails when a backend library calls up: a symbol it leaves undefined (and the libraries below it
# do not define) that a library above it defines.
#   check_layers.sh NM LIB... (lowest first)
set -euo pipefail
nm_tool=$1
shift
(($# >= 2)) || { echo "usage: $0 NM LIB LIB..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

libs=("$@")
for i in "${!libs[@]}"; do
    # Library members print "file.o:" headers and blank lines; --format=posix gives "name type ...".
    "$nm_tool" --format=posix "${libs[$i]}" >"$work/all.$i"
    awk '$2 == "U" { print $1 }' "$work/all.$i" | sort -u >"$work/undefined.$i"
    awk 'NF >= 2 && $2 != "U" && $2 != "w" && $2 != "v" && $1 !~ /:$/ { print $1 }' "$work/all.$i" | sort -u >"$work/defined.$i"
done

failed=0
last=$((${#libs[@]} - 1))
for ((i = 0; i < last; i++)); do
    # What this library needs from others: its undefined symbols that it and the ones below leave open.
    cp "$work/undefined.$i" "$work/open"
    for ((j = 0; j <= i; j++)); do
        comm -23 "$work/open" "$work/defined.$j" >"$work/open.next"
        mv "$work/open.next" "$work/open"
    done
    for ((j = i + 1; j <= last; j++)); do
        comm -12 "$work/open" "$work/defined.$j" >"$work/up"
        if [ -s "$work/up" ]; then
            failed=1
            echo "$(basename "${libs[$i]}") uses symbols of $(basename "${libs[$j]}"), a layer above it:"
            c++filt <"$work/up" | sed 's/^/    /'
        fi
    done
done
if ((failed)); then
    echo "Move the code down to the lowest layer that needs it, or hand it down as a callback."
    exit 1
fi
echo "no library calls a layer above it (${#libs[@]} libraries)"
