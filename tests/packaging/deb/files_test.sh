#!/usr/bin/env bash
# The package's desktop files as the desktop's own validators and man see them (no root needed).
#   files_test.sh SOURCE_DIR
set -euo pipefail
SRC=$(cd "${1:?source dir}" && pwd)
status=0
check() { # what command...
    local what=$1 out
    shift
    if ! out=$("$@" 2>&1); then
        echo "FAILED: $what" >&2
        echo "$out" >&2
        status=1
    fi
}
check "desktop entry" desktop-file-validate "$SRC/packaging/org.pelmora.Client.desktop"
check "AppStream data" appstreamcli validate --no-net "$SRC/packaging/org.pelmora.Client.metainfo.xml"
for page in "$SRC"/docs/man/*.1; do
    # man prints roff's complaints (unknown macros, bad escapes) with --warnings.
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$out" ] || { echo "FAILED: $page: $out" >&2; status=1; }
done
for completion in "$SRC"/packaging/completions/*; do
    check "bash completion $(basename "$completion")" bash -n "$completion"
done
exit $status
