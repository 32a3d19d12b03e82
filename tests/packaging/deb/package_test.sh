#!/usr/bin/env bash
# The .deb as an administrator and its users meet it: built by cpack from this build tree with the
# administrator's resconf (twice: the same bytes), checked by lintian, installed with dpkg, used
# from /usr/bin and /opt by unprivileged users (a headless session, the desktop application with
# "save data" reading /etc/pelmora/resconf before the bundle's, a bundle that a group shares), its
# conffile changed locally and then updated by a new package, then removed and purged.
#   package_test.sh BUILD_DIR
set -Eeuo pipefail
trap 'echo "FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
BUILD=$(cd "${1:?build dir}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/demo-env.sh
source "$HERE/../../../scripts/demo-env.sh"

PACKAGE=pelmora-client
PREFIX=/opt/pelmora
CONFFILE=/etc/pelmora/resconf
BUNDLE_RESCONF=$PREFIX/Resources/resconf
USER_A=pelmorapkga
USER_B=pelmorapkgb
GROUP=pelmorapkg
WAIT=60 # seconds, generous for the sanitizer build under load

step() { echo "package_test: ${SECONDS}s $*" >&2; }

fail() {
    echo "FAILED: $*" >&2
    local f
    for f in "$WORK"/*.log "$WORK"/*.err; do
        [ -s "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
    done
    exit 1
}

if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: installing a package and adding users needs root (CI runs as root)"
    exit 77
fi
for tool in cpack dpkg dpkg-deb lintian desktop-file-validate appstreamcli Xvfb xdotool setpriv useradd flock jq man; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

# dpkg, /opt/pelmora and the test users belong to the whole machine: one package test at a time,
# also across build trees and worktrees.
mkdir -p /run/lock
exec 8>/run/lock/pelmora-package-test.lock
flock -w 900 8 || { echo "FAILED: another package test held the lock for 15 minutes" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/package_test.XXXXXX")
chmod 755 "$WORK"
DEMO_GW_EVENTS=$WORK/none

remove_users() {
    local u
    for u in "$USER_A" "$USER_B"; do
        id "$u" >/dev/null 2>&1 && userdel -r -f "$u" >/dev/null 2>&1 || true
    done
    getent group "$GROUP" >/dev/null && groupdel "$GROUP" || true
}
cleanup() {
    demo_stop_all
    if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q installed; then
        dpkg --purge "$PACKAGE" >/dev/null 2>&1 || true
    fi
    rm -f "$PREFIX/pelmora.log" "$BUNDLE_RESCONF"
    rmdir "$PREFIX/Resources" "$PREFIX" 2>/dev/null || true
    remove_users
    rm -rf "$WORK"
}
trap cleanup EXIT
# Left over from a run that was killed.
cleanup_leftovers() {
    remove_users
    dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q installed && dpkg --purge "$PACKAGE" >/dev/null
    return 0
}
cleanup_leftovers

# Becomes a command run as one of the test users, with the environment a login gives (no session
# bus, no runtime folder) and the sanitizers' options of this build. It replaces the shell that
# calls it, so call it in a background job or coprocess: the job's PID is then the program's.
as_user() { # user command...
    local user=$1
    shift
    exec setpriv --reuid="$user" --regid="$user" --init-groups --reset-env -- \
        env ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$@"
}

# Waits until the command succeeds, up to WAIT seconds.
wait_for() { # what command...
    local what=$1 deadline=$((SECONDS + WAIT))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || fail "$what within ${WAIT}s"
        sleep 0.2
    done
}

json_field() { # file field
    resconf-tool show --json "$1" | jq -r --arg f "$2" '.entries[] | select(.name == $f) | .value'
}

file_state() { stat -c '%U:%G %a' "$1"; }

# Every file of /opt/pelmora with its owner, mode and checksum: the install must not change.
snapshot_opt() {
    find "$PREFIX" -printf '%p %u:%g %m %s\n' | sort
    find "$PREFIX" -type f -exec md5sum {} + | sort
}

# ---- the gateway and the administrator's resconf
printf '[{"name":"web","type":"http","remote_ip":"127.0.0.1","remote_port":"9"}]\n' >"$WORK/services.json"
demo_start_gateway "$BUILD" "$WORK" "$WORK/services.json" || fail "the gateway simulator did not start"
"$BUILD/bin/resconf-tool" new "$WORK/admin-resconf" host=127.0.0.1 port="$DEMO_GW_PORT" hash="$DEMO_GW_MD5" \
    auth=kormila user=admin show_connect_wnd=1 show_username_box=1 loglevel=2 >/dev/null

# ---- build and check the package
step "building the package"
pack() { # admin-resconf output-dir: cpack of this build tree with that resconf, into that folder
    PELMORA_PACKAGE_RESCONF=$1 cpack --config "$BUILD/CPackConfig.cmake" -B "$2" >"$2.log" 2>&1
}
the_deb() { # dir
    local debs=("$1"/${PACKAGE}_*_amd64.deb)
    [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no ${PACKAGE}_VERSION_amd64.deb: $(ls "$1")"
    echo "${debs[0]}"
}
pack "$WORK/admin-resconf" "$WORK/pkg" || fail "cpack failed: $(tail -5 "$WORK/pkg.log")"
DEB=$(the_deb "$WORK/pkg")
dpkg-deb -I "$DEB" conffiles | grep -qx "$CONFFILE" || fail "$CONFFILE is not a conffile"
dpkg-deb -f "$DEB" Depends | grep -q libqt6widgets6 || fail "Depends lacks the Qt libraries: $(dpkg-deb -f "$DEB" Depends)"
[ "$(dpkg-deb -f "$DEB" Recommends)" = "xdg-utils, dbus-daemon, gnome-keyring | libkf5wallet-bin" ] ||
    fail "Recommends is \"$(dpkg-deb -f "$DEB" Recommends)\""
# base-files makes /opt; a package that ships the folder itself becomes its owner.
contents=$(dpkg-deb -c "$DEB" | awk '{ print $6 }')
grep -qx './opt/' <<<"$contents" && fail "the package ships /opt itself"
grep -qx './opt/pelmora/' <<<"$contents" || fail "the package has no /opt/pelmora"
[ "$(sort <<<"$contents")" = "$contents" ] || fail "the package's files are not in sorted order"
lintian --fail-on error --tag-display-limit 0 "$DEB" >"$WORK/lintian.log" 2>&1 ||
    fail "lintian reports errors: $(grep '^E:' "$WORK/lintian.log")"
grep -E '^[WE]:' "$WORK/lintian.log" >&2 || true

step "packing again: the same bytes"
# Other file times in the build tree and another umask change nothing.
find "$BUILD/bin" "$BUILD/Resources" -exec touch -d '2030-01-02 03:04:05' {} +
(umask 077 && pack "$WORK/admin-resconf" "$WORK/pkg2") || fail "the second cpack failed"
[ "$(sha256sum <"$DEB")" = "$(sha256sum <"$(the_deb "$WORK/pkg2")")" ] ||
    fail "two packs of one build differ: $(diff <(dpkg-deb -c "$DEB") <(dpkg-deb -c "$(the_deb "$WORK/pkg2")") | head)"

step "a resconf with a password is refused"
cp "$WORK/admin-resconf" "$WORK/secret-resconf"
"$BUILD/bin/resconf-tool" set --allow-password "$WORK/secret-resconf" proxy_pass=hunter2 >/dev/null 2>&1
if pack "$WORK/secret-resconf" "$WORK/pkg-secret"; then
    fail "cpack packed a resconf that holds proxy_pass"
fi
tr -s ' \n' '  ' <"$WORK/pkg-secret.log" | grep -q 'holds proxy_pass: the package installs it readable by every user' ||
    fail "cpack did not say why: $(tail -5 "$WORK/pkg-secret.log")"
! ls "$WORK"/pkg-secret/*.deb >/dev/null 2>&1 || fail "a package was left behind"

# What of the package's paths already exist (shared folders such as /usr/share/man/man1).
dpkg-deb -c "$DEB" | awk '{ print $6 }' | sed 's|^\.||; s|/$||' | grep . >"$WORK/paths"
while read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done <"$WORK/paths" >"$WORK/existing" || true

# ---- install
step "installing"
dpkg -i "$DEB" >"$WORK/dpkg.log" 2>&1 || fail "dpkg -i failed"
for program in pelmora pelmora-cli resconf-tool; do
    [ "$(readlink "/usr/bin/$program")" = "$PREFIX/bin/$program" ] || fail "/usr/bin/$program does not lead to the bundle"
    man -w "$program" >/dev/null 2>&1 || fail "no manual page for $program"
    [ -f "/usr/share/bash-completion/completions/$program" ] || fail "no bash completion for $program"
done
desktop-file-validate /usr/share/applications/org.pelmora.Client.desktop || fail "the desktop entry is not valid"
appstreamcli validate --no-net /usr/share/metainfo/org.pelmora.Client.metainfo.xml >"$WORK/appstream.log" 2>&1 ||
    fail "the AppStream data is not valid"
[ -f /usr/share/icons/hicolor/48x48/apps/org.pelmora.Client.png ] || fail "no 48x48 icon"
[ "$(file_state "$CONFFILE")" = "root:root 644" ] || fail "$CONFFILE is $(file_state "$CONFFILE")"
# The installed manual's table of entries names exactly the entries the tool accepts.
# Rows start where the heading's "name" does; wrapped meanings stand further right.
man_names=$(MANWIDTH=200 man resconf-tool 2>/dev/null | sed -n '/^ENTRIES/,/^[A-Z]/p' |
    awk '$1 == "name" { indent = index($0, "name"); next }
         indent && index($0, $1) == indent && $1 ~ /^[a-z_]+$/ { print $1 }')
[ "$man_names" = "$(resconf-tool entries --format names)" ] ||
    fail "the manual's entries differ: $(diff <(echo "$man_names") <(resconf-tool entries --format names))"
version=$(/usr/bin/pelmora-cli --version) || fail "pelmora-cli --version failed"
[ "$version" = "pelmora-cli $("$BUILD/bin/pelmora-cli" --version | cut -d' ' -f2)" ] || fail "pelmora-cli --version said \"$version\""

groupadd "$GROUP"
for u in "$USER_A" "$USER_B"; do
    useradd --create-home --groups "$GROUP" --shell /bin/bash "$u"
done
home_a=$(getent passwd "$USER_A" | cut -d: -f6)
home_b=$(getent passwd "$USER_B" | cut -d: -f6)

# ---- the text form: every entry, of every type, through export and import as a user
step "export and import"
text_dir=$home_a/text
as_user_run() { (as_user "$@"); }
as_user_run "$USER_A" mkdir "$text_dir"
every=()
while read -r name; do
    case $name in
    host | proxy_server) every+=("$name=gw.example.com") ;;
    port | proxy_port) every+=("$name=2222") ;;
    auth) every+=("auth=kormila") ;;
    hash) every+=("hash=$DEMO_GW_MD5") ;;
    loglevel) every+=("loglevel=3") ;;
    keepalive_interval) every+=("keepalive_interval=30") ;;
    show_* | save_* | use_* | proxy_default_on) every+=("$name=$(((${#every[@]} % 2)))") ;;
    *) every+=("$name=a \"text\" with \\ and # of $name") ;;
    esac
done < <(resconf-tool entries --format names)
as_user_run "$USER_A" /usr/bin/resconf-tool new --allow-password "$text_dir/resconf" "${every[@]}" >/dev/null 2>&1 ||
    fail "resconf-tool new of every entry failed"
for form in ini json; do
    flag=$([ $form = json ] && echo --json || true)
    as_user_run "$USER_A" sh -c "resconf-tool export $flag --show-secrets '$text_dir/resconf' >'$text_dir/site.$form'" ||
        fail "export as $form failed"
    as_user_run "$USER_A" resconf-tool import --allow-password "$text_dir/site.$form" "$text_dir/from-$form" >/dev/null 2>&1 ||
        fail "import of $form failed"
    cmp -s "$text_dir/resconf" "$text_dir/from-$form" || fail "export and import as $form changed the bytes"
done

# ---- a whole pelmora-cli session from /usr/bin as a user
step "pelmora-cli session"
# Sets LINE to the next line of the CLI's output that matches the regex (the coprocess's
# descriptors do not reach subshells, so no $(...) here).
cli_line() { # regex
    local deadline=$((SECONDS + WAIT)) status
    while ((SECONDS < deadline)); do
        status=0
        IFS= read -r -t 5 LINE <&"$CLI_OUT" || status=$?
        ((status > 128)) && continue
        ((status == 0)) || fail "pelmora-cli ended before \"$1\""
        echo "$LINE" >>"$WORK/cli.out.log"
        [[ $LINE =~ $1 ]] && return 0
    done
    fail "pelmora-cli printed no \"$1\""
}
coproc CLI { as_user "$USER_A" /usr/bin/pelmora-cli "$CONFFILE" 2>"$WORK/cli.err"; }
cli_pid=$CLI_PID
# bash forgets CLI[0] and CLI[1] as soon as the coprocess ends, which may be before its last
# lines are read: keep copies of our own.
exec {CLI_OUT}<&"${CLI[0]}" {CLI_IN}>&"${CLI[1]}"
demo_track "$cli_pid"
cli_line '"msg":257'
"$BUILD/bin/gateway-sim" token "$(jq -r .flicker <<<"$LINE")" >&"$CLI_IN"
cli_line '"msg":502'
echo "open web" >&"$CLI_IN"
cli_line '"event":"opened"'
echo quit >&"$CLI_IN"
cli_line '"event":"exit"'
[ "$(jq .status <<<"$LINE")" = 0 ] || fail "the session ended with $LINE"
wait "$cli_pid" || fail "pelmora-cli exited with $?"
exec {CLI_OUT}<&- {CLI_IN}>&-
[ "$(file_state "$home_a/.local/state/pelmora/pelmora.log")" = "$USER_A:$USER_A 600" ] ||
    fail "the CLI's log is not the user's own: $(ls -l "$home_a/.local/state/pelmora" 2>&1)"

# ---- the desktop application from /opt as a user, with "save data"
step "desktop application"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/x.display" 2>"$WORK/xvfb.log" &
demo_track $!
display=$(demo_wait_for_line "$WORK/x.display" '^[0-9]+$' 30 $!) || fail "Xvfb did not start"
export DISPLAY=:$display

connect_window_visible() { xdotool search --onlyvisible --name '^Pelmora$' 2>/dev/null | head -n1; }
connect_window_shown() { [ -n "$(connect_window_visible)" ]; }

# Starts the desktop application as the user, types NAME into the user name row of the connect
# window and presses Return (connect, with "save data" on), waits for CHECK, and ends it.
connect_as() { # user name check...
    local user=$1 name=$2 window pid
    shift 2
    as_user "$user" env DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb "$PREFIX/bin/pelmora" >"$WORK/desktop-$user.log" 2>&1 &
    pid=$!
    demo_track "$pid"
    DESKTOP_PID=$pid
    wait_for "the connect window of $user" connect_window_shown
    window=$(connect_window_visible)
    xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+a type --delay 30 "$name"
    xdotool key --clearmodifiers Return
    wait_for "$*" "$@"
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
}

saved_user_is() { [ -f "$1" ] && [ "$(json_field "$1" user)" = "$2" ]; }

# The helpers the application started (its private session bus, the keyring it activated) end
# with it: no process of the user is left.
no_process_of() { ! ps -u "$1" -o stat= | grep -qv '^Z'; }

# /etc/pelmora/resconf wins over the bundle's: this one would connect at once to a closed port.
"$BUILD/bin/resconf-tool" new "$BUNDLE_RESCONF" host=127.0.0.1 port=1 user=from-resources show_connect_wnd=0 \
    >/dev/null
before=$(snapshot_opt)
saved_a=$home_a/.config/pelmora/resconf
connect_as "$USER_A" alice saved_user_is "$saved_a" alice
[ "$(file_state "$saved_a")" = "$USER_A:$USER_A 600" ] || fail "the saved settings are $(file_state "$saved_a")"
[ "$(json_field "$saved_a" hash)" = "$DEMO_GW_MD5" ] || fail "the saved settings lost the pinned key"
[ -s "$home_a/.local/state/pelmora/pelmora.log" ] || fail "the desktop application wrote no log for $USER_A"
wait_for "the helpers of $USER_A's application to end ($(ps -u "$USER_A" -o pid=,comm= | tr '\n' ' '))" \
    no_process_of "$USER_A"
[ "$before" = "$(snapshot_opt)" ] || fail "the desktop application changed /opt: $(diff <(echo "$before") <(snapshot_opt))"
[ "$(json_field "$CONFFILE" user)" = admin ] || fail "the administrator's resconf changed"

# ---- a bundle a group shares (and no /etc/pelmora/resconf): both users save in turn; the bundle's
# file keeps owner and mode
step "shared bundle"
mv "$CONFFILE" "$WORK/etc-resconf"
cp "$WORK/admin-resconf" "$BUNDLE_RESCONF"
chgrp "$GROUP" "$PREFIX" "$PREFIX/Resources" "$BUNDLE_RESCONF"
chmod 2775 "$PREFIX" "$PREFIX/Resources"
chmod 0664 "$BUNDLE_RESCONF"
connect_as "$USER_A" alice-shared saved_user_is "$BUNDLE_RESCONF" alice-shared
[ "$(file_state "$BUNDLE_RESCONF")" = "root:$GROUP 664" ] || fail "after $USER_A saved, resconf is $(file_state "$BUNDLE_RESCONF")"
connect_as "$USER_B" bob-shared saved_user_is "$BUNDLE_RESCONF" bob-shared
[ "$(file_state "$BUNDLE_RESCONF")" = "root:$GROUP 664" ] || fail "after $USER_B saved, resconf is $(file_state "$BUNDLE_RESCONF")"
[ -s "$home_b/.local/state/pelmora/pelmora.log" ] || fail "$USER_B's log did not go to $USER_B's state folder"
# The shared install's own additions go before the package does.
rm -f "$PREFIX/pelmora.log" "$BUNDLE_RESCONF"
chgrp root "$PREFIX" "$PREFIX/Resources"
chmod 0755 "$PREFIX" "$PREFIX/Resources"
mv "$WORK/etc-resconf" "$CONFFILE"

# ---- a conffile changed here meets a package with a new one: dpkg's default keeps the local file,
# puts the package's beside it, and the tool says so; the README's procedure takes the new one
step "conffile update"
"$BUILD/bin/resconf-tool" set "$CONFFILE" user=local-choice >/dev/null
cp "$WORK/admin-resconf" "$WORK/admin-resconf-2"
"$BUILD/bin/resconf-tool" set "$WORK/admin-resconf-2" user=admin-2 loglevel=1 >/dev/null
pack "$WORK/admin-resconf-2" "$WORK/pkg-2" || fail "cpack of the second package failed"
dpkg -i --force-confdef --force-confold "$(the_deb "$WORK/pkg-2")" </dev/null >>"$WORK/dpkg.log" 2>&1 ||
    fail "dpkg -i of the second package failed"
[ "$(json_field "$CONFFILE" user)" = local-choice ] || fail "the update replaced the locally changed $CONFFILE"
[ "$(json_field "$CONFFILE.dpkg-dist" user)" = admin-2 ] || fail "no $CONFFILE.dpkg-dist with the package's version"
resconf-tool show "$CONFFILE" 2>&1 >/dev/null | grep -q "warning: $CONFFILE.dpkg-dist is the package's newer version" ||
    fail "resconf-tool show does not point at $CONFFILE.dpkg-dist"
status=0
resconf-tool diff "$CONFFILE" "$CONFFILE.dpkg-dist" >"$WORK/diff.out" || status=$?
[ "$status" = 1 ] && grep -qE '^ +user +"local-choice" +\| "admin-2"$' "$WORK/diff.out" ||
    fail "resconf-tool diff said (status $status): $(cat "$WORK/diff.out")"
mv "$CONFFILE.dpkg-dist" "$CONFFILE"
[ "$(json_field "$CONFFILE" user)" = admin-2 ] || fail "the package's version did not take over"
[ -z "$(resconf-tool show "$CONFFILE" 2>&1 >/dev/null)" ] || fail "resconf-tool still warns"

# ---- removal keeps only the conffile; purge removes that too, and neither touches /opt itself
step "removal"
dpkg -r "$PACKAGE" >>"$WORK/dpkg.log" 2>&1 || fail "dpkg -r failed"
left=$(while read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done <"$WORK/paths" |
    grep -vxF -f "$WORK/existing" | grep -vx -e "$CONFFILE" -e /etc/pelmora || true)
[ -z "$left" ] || fail "dpkg -r left files behind: $left"
[ ! -e "$PREFIX" ] || fail "dpkg -r left $(find "$PREFIX")"
[ -f "$CONFFILE" ] || fail "dpkg -r removed the conffile"
dpkg --purge "$PACKAGE" >"$WORK/purge.log" 2>&1 || fail "dpkg --purge failed"
[ ! -e /etc/pelmora ] || fail "dpkg --purge left $(find /etc/pelmora)"
[ -d /opt ] || fail "dpkg --purge removed /opt"
! grep -i warning "$WORK/purge.log" || fail "dpkg --purge warned"
echo "PASSED: $(basename "$DEB") (lintian: $(grep -c '^W:' "$WORK/lintian.log" || true) warnings)"
