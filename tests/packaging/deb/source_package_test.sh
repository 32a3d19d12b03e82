#!/usr/bin/env bash
# debian/ as a Debian builder uses it: dpkg-buildpackage -us -uc -b in a clean clone of this
# commit makes the package cpack makes from this build tree (same files, modes, owners, control
# fields and conffile), lintian finds no error, and dpkg installs and purges it.
#   source_package_test.sh SOURCE_DIR BUILD_DIR
# The clone holds what is committed; changes not yet committed are not in it.
set -Eeuo pipefail
trap 'echo "FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
SRC=$(cd "${1:?source dir}" && pwd)
BUILD=$(cd "${2:?build dir}" && pwd)
PACKAGE=pelmora-client
JOBS=${PELMORA_JOBS:-4}

fail() {
    echo "FAILED: $*" >&2
    [ -f "$WORK/build.log" ] && { echo "--- dpkg-buildpackage" >&2; tail -n 40 "$WORK/build.log" >&2; }
    exit 1
}

if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: installing a package needs root (CI runs as root)"
    exit 77
fi
for tool in dpkg-buildpackage dh cpack dpkg-deb lintian git flock; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/source_package_test.XXXXXX")
installed=
cleanup() {
    [ -z "$installed" ] || dpkg --purge "$PACKAGE" >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/bin/resconf-tool" new "$WORK/admin-resconf" host=gw.example.com port=22 auth=kormila \
    show_connect_wnd=on show_username_box=on >/dev/null

echo "source_package_test: ${SECONDS}s building in a clean clone" >&2
git clone --quiet --no-hardlinks "$SRC" "$WORK/src"
(cd "$WORK/src" && PELMORA_PACKAGE_RESCONF=$WORK/admin-resconf DEB_BUILD_OPTIONS="parallel=$JOBS" \
    nice dpkg-buildpackage -us -uc -b) >"$WORK/build.log" 2>&1 || fail "dpkg-buildpackage failed"
DEB=$WORK/${PACKAGE}_$(dpkg-parsechangelog -l "$WORK/src/debian/changelog" -S Version)_amd64.deb
[ -f "$DEB" ] || fail "dpkg-buildpackage made no $(basename "$DEB"): $(ls "$WORK")"

echo "source_package_test: ${SECONDS}s comparing with cpack's package" >&2
PELMORA_PACKAGE_RESCONF=$WORK/admin-resconf cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/cpack" \
    >"$WORK/cpack.log" 2>&1 || fail "cpack failed: $(tail -5 "$WORK/cpack.log")"
CPACK_DEB=$(ls "$WORK"/cpack/${PACKAGE}_*_amd64.deb)
layout() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6, $7, $8 }'; }
[ "$(layout "$DEB")" = "$(layout "$CPACK_DEB")" ] ||
    fail "the two packages differ in their files: $(diff <(layout "$CPACK_DEB") <(layout "$DEB"))"
for field in Package Version Architecture Section Priority Maintainer Recommends Suggests Description; do
    [ "$(dpkg-deb -f "$DEB" "$field")" = "$(dpkg-deb -f "$CPACK_DEB" "$field")" ] ||
        fail "$field differs: \"$(dpkg-deb -f "$DEB" "$field")\" against cpack's \"$(dpkg-deb -f "$CPACK_DEB" "$field")\""
done
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | grep . | sort; }
[ "$(depends "$DEB")" = "$(depends "$CPACK_DEB")" ] ||
    fail "Depends names other packages: $(diff <(depends "$CPACK_DEB") <(depends "$DEB"))"
[ "$(dpkg-deb -I "$DEB" conffiles)" = /etc/pelmora/resconf ] || fail "conffiles: $(dpkg-deb -I "$DEB" conffiles)"
cmp -s <(dpkg-deb --fsys-tarfile "$DEB" | tar -xOf - ./etc/pelmora/resconf) "$WORK/admin-resconf" ||
    fail "the package's /etc/pelmora/resconf is not the administrator's"
lintian --fail-on error --tag-display-limit 0 "$DEB" >"$WORK/lintian.log" 2>&1 ||
    fail "lintian reports errors: $(grep '^E:' "$WORK/lintian.log")"

echo "source_package_test: ${SECONDS}s installing" >&2
# dpkg and /opt/pelmora belong to the whole machine: the package tests take turns.
mkdir -p /run/lock
exec 8>/run/lock/pelmora-package-test.lock
flock -w 900 8 || fail "another package test held the lock for 15 minutes"
if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$PACKAGE is installed already; this test does not replace it"
fi
installed=1
dpkg -i "$DEB" >"$WORK/dpkg.log" 2>&1 || fail "dpkg -i failed: $(tail -5 "$WORK/dpkg.log")"
/usr/bin/pelmora-cli --version >/dev/null || fail "the installed pelmora-cli does not run"
[ "$(/usr/bin/resconf-tool export /etc/pelmora/resconf | grep -c '^host = "gw.example.com"$')" = 1 ] ||
    fail "the installed resconf-tool does not read /etc/pelmora/resconf"
dpkg --purge "$PACKAGE" >"$WORK/purge.log" 2>&1 || fail "dpkg --purge failed"
installed=
! grep -i warning "$WORK/purge.log" || fail "dpkg --purge warned"
[ ! -e /opt/pelmora ] && [ ! -e /etc/pelmora ] || fail "dpkg --purge left files behind"
echo "PASSED: $(basename "$DEB") in ${SECONDS}s"
