#!/usr/bin/env bash
# Every program given has a GNU_RELRO segment and is bound at start (BIND_NOW), i.e. full RELRO.
set -euo pipefail
status=0
for program in "$@"; do
    if ! readelf -lW "$program" | grep -q GNU_RELRO; then
        echo "$program: no GNU_RELRO segment (link with -z relro)"
        status=1
    fi
    if ! readelf -dW "$program" | grep -Eq 'BIND_NOW|FLAGS_1.*\bNOW\b'; then
        echo "$program: symbols bound lazily (link with -z now)"
        status=1
    fi
done
[ $status -eq 0 ] && echo "full RELRO: $*"
exit $status
