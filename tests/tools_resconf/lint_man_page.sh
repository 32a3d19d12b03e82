#!/bin/sh
# Fails when groff warns about a manual page (plain roff, man macros).
set -u
command -v groff >/dev/null || { echo "groff is not installed (scripts/setup installs groff-base)"; exit 77; }
warnings=$(groff -ww -man -z "$1" 2>&1)
[ -z "$warnings" ] && exit 0
echo "$warnings"
exit 1
