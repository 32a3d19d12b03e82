#!/usr/bin/env bash
# Configure in scratch folders with a dependency hidden: a required one stops the configuration
# and names the package to install; an optional one configures and says which feature is off.
set -uo pipefail
cmake=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0

expect() { # label, expected rc (0 or "fail"), text that must appear, cmake arguments...
    local label=$1 want=$2 text=$3
    shift 3
    local out rc
    out=$("$@" 2>&1)
    rc=$?
    local rc_ok=false
    if [ "$want" = 0 ]; then [ $rc -eq 0 ] && rc_ok=true; else [ $rc -ne 0 ] && rc_ok=true; fi
    if ! $rc_ok; then
        echo "$label: configure returned $rc"
        echo "$out" | tail -20
        status=1
    elif ! tr -s ' \n' ' ' <<<"$out" | grep -qF "$text"; then
        echo "$label: configure did not say: $text"
        echo "$out" | tail -20
        status=1
    else
        echo "$label: ok"
    fi
}

expect "missing libssh2" fail "libssh2 (the SSH-2 client library) not found: install libssh2-1-dev" \
    env PKG_CONFIG_LIBDIR=/nonexistent "$cmake" -S "$source" -B "$scratch/no-libssh2" -G Ninja -DPELMORA_SYSTEM_LIBSSH2=ON
expect "missing QtKeychain" 0 "\"save password\" is off" \
    "$cmake" -S "$source" -B "$scratch/no-keychain" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Keychain=ON
expect "feature summary" 0 "Optional features OFF: save password" \
    "$cmake" -S "$source" -B "$scratch/no-keychain" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Keychain=ON
exit $status
