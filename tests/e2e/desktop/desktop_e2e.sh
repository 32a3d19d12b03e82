#!/usr/bin/env bash
# The desktop client used as a person uses it, on a private X server: xdotool clicks and types,
# a stand-in browser opens the web service, and a screenshot of every step is kept.
#   desktop_e2e.sh login|wrong-response|cancel|silent-login|vnc-view|vnc-relayed|daily|remmina BUILD_DIR ARTEFACT_DIR
# login:           connect, read the pattern, type the token's response, open the web page through
#                  the tunnel, check the echo service, disconnect: the client exits 0. The
#                  connecting window is gone once the authentication window is there.
# wrong-response:  a wrong response shows the "authentification error" alert and a fresh connect
#                  window; connecting again with the right response works, and disconnect exits 0.
# vnc-view:        the VNC desktop as a separate service: its button opens the client's own view,
#                  whose pixels equal the Xvnc screen's; a new window on the Xvnc display shows in
#                  the view; keys typed, a click and the wheel in the view reach xev on the Xvnc
#                  display at the right place; the clipboard travels both ways (xclip on each
#                  display); its menu's "Close" ends the worker's session; pressed again, the view
#                  comes back, and stopping Xvnc gives an alert naming the service.
# vnc-relayed:     the VNC desktop relayed on the management session without a vnc_pass, and
#                  clients.conf saying "vnc = builtin": its button opens the client's own view,
#                  which asks for the password; a wrong one gives an alert and no view, the right
#                  one a view whose pixels equal the Xvnc screen's; the password is not in the log.
# cancel:          against a gateway that accepts TCP and never answers, the connecting window
#                  appears at once with the SSH handshake as its step; "cancel" brings the connect
#                  window back, without an alert, and the client keeps running.
# silent-login:    against a gateway that answers the method list and then never sends its prompt,
#                  one alert comes when the authentication timeout has passed; once it is gone the
#                  connect window is back, the run has ended (the gateway saw it go) and no second
#                  alert follows.
# daily:           under a window manager (openbox) on a 1280x900 screen with 25 services: the
#                  service window stays on the screen (scrolling when it must), carries the icon,
#                  the echo service's button puts its address into the clipboard, a second start
#                  brings the minimised window back and ends, and a start without a display ends
#                  with one line and status 1. Over AT-SPI (as a screen reader reads them) every
#                  field of the connect and authentication windows has the name of its label.
# remmina:         under openbox, with "rdp = remmina" in the user's clients.conf: the RDP service's
#                  button opens Remmina through the tunnel on a freerdp-shadow-cli desktop (another
#                  X display showing a red and blue xlogo), and Remmina's window shows its pixels.
set -Eeuo pipefail
trap 'echo "FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
MODE=${1:?mode}
BUILD=$(cd "${2:?build dir}" && pwd)
ARTEFACTS=${3:?artefact dir}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/demo-env.sh
source "$HERE/../../../scripts/demo-env.sh"

WAIT_WINDOW=60 # seconds; generous for the sanitizer build under 16 parallel tests
WAIT_EXIT=30

fail() {
    echo "FAILED: $*" >&2
    shot "failure" || true
    [ -f "$WORK/client.log" ] && { echo "--- client output" >&2; tail -n 40 "$WORK/client.log" >&2; }
    [ -f "${BUNDLE:-}/pelmora.log" ] && { echo "--- pelmora.log" >&2; tail -n 40 "$BUNDLE/pelmora.log" >&2; }
    [ -f "$DEMO_GW_EVENTS" ] && { echo "--- gateway events" >&2; tail -n 40 "$DEMO_GW_EVENTS" >&2; }
    [ -f "$WORK/xev.log" ] && cp "$WORK/xev.log" "$ARTEFACTS/"
    exit 1
}

for program in pelmora resconf-tool gateway-sim; do
    [ -x "$BUILD/bin/$program" ] || { echo "FAILED: $BUILD/bin/$program is not built" >&2; exit 1; }
done
for tool in Xvfb xdotool xprop import convert identify jq curl python3 openbox xclip; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

# The client reads /etc/pelmora/resconf before its bundle's: the package test, which installs one,
# takes this lock alone; the desktop tests share it.
lock=/run/lock/pelmora-package-test.lock
if [ -r "$lock" ] || { [ -w /run/lock ] && : >"$lock"; }; then
    exec 8<"$lock"
    flock -s -w 900 8 || { echo "FAILED: the package test held its lock for 15 minutes" >&2; exit 1; }
fi
if [ -e /etc/pelmora/resconf ]; then
    echo "FAILED: /etc/pelmora/resconf exists; the client would read it instead of the test's resconf" >&2
    exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/desktop_e2e.XXXXXX")
DEMO_GW_EVENTS=$WORK/none
cleanup() {
    demo_stop_all
    rm -rf "$WORK"
}
trap cleanup EXIT
rm -rf "$ARTEFACTS"
mkdir -p "$ARTEFACTS"

# A private X server; -displayfd lets it pick a free display, so parallel tests never collide.
start_x_server() { # [WxH]
    local display
    Xvfb -displayfd 3 -screen 0 "${1:-1280x1024}x24" -nolisten tcp 3>"$WORK/x.display" 2>"$WORK/xvfb.log" &
    demo_track $!
    display=$(demo_wait_for_line "$WORK/x.display" '^[0-9]+$' 30 $!) || fail "Xvfb did not start"
    export DISPLAY=:$display
    unset XAUTHORITY
}

STEP=0
# Saves a screenshot of the whole screen as NN-name.png in the artefacts and, given a window, one
# of that window alone as NN-name-window.png.
shot() { # name [window-id]
    local base
    STEP=$((STEP + 1))
    base=$ARTEFACTS/$(printf '%02d' "$STEP")-$1
    import -window root "$base.png"
    [ -z "${2:-}" ] || import -window "$2" "$base-window.png"
}

# Prints the id of a visible window named exactly NAME and, when SIZE ("WxH") is given, of that
# size, waiting up to WAIT_WINDOW seconds; fails early when the client has ended. The three windows
# of the client share the title "Pelmora" and differ in size.
wait_window() { # name [size]
    local name=$1 size=${2:-} deadline=$((SECONDS + WAIT_WINDOW)) id
    while ((SECONDS < deadline)); do
        for id in $(xdotool search --onlyvisible --name "^${name}\$" 2>/dev/null || true); do
            if [ -z "$size" ] || [ "$(window_size "$id")" = "$size" ]; then
                echo "$id"
                return 0
            fi
        done
        kill -0 "$CLIENT" 2>/dev/null || fail "the client ended while waiting for the window \"$name\" $size"
        sleep 0.1
    done
    fail "no window \"$name\" $size within ${WAIT_WINDOW}s (visible: $(visible_windows))"
}

# Waits until the window is gone from the screen.
wait_window_gone() { # id what
    local deadline=$((SECONDS + WAIT_WINDOW))
    while xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1"; do
        ((SECONDS < deadline)) || fail "$2 stayed open"
        sleep 0.1
    done
}

# The connecting window's id, once one is visible (none otherwise); its title names the step.
connecting_window() {
    xdotool search --onlyvisible --name '^Pelmora: connecting \(' 2>/dev/null | head -n1 || true
}

# Prints the id of a visible alert (a dialog window titled "Pelmora"), waiting up to WAIT_WINDOW
# seconds. Alerts carry the application's name as title; their sentence is inside.
wait_alert() {
    local deadline=$((SECONDS + WAIT_WINDOW)) id
    while ((SECONDS < deadline)); do
        id=$(visible_alert)
        [ -z "$id" ] || { echo "$id"; return 0; }
        kill -0 "$CLIENT" 2>/dev/null || fail "the client ended while waiting for an alert"
        sleep 0.1
    done
    fail "no alert within ${WAIT_WINDOW}s (visible: $(visible_windows))"
}

# Waits for an alert, keeps a screenshot of it and presses its OK (Return).
dismiss_alert() {
    local alert
    alert=$(wait_alert)
    wait_painted "$alert"
    shot alert "$alert"
    timeout 15 xdotool windowfocus --sync "$alert" || true
    xdotool key Return
    wait_window_gone "$alert" "the alert"
}

visible_alert() {
    local id
    for id in $(xdotool search --onlyvisible --name '^Pelmora$' 2>/dev/null || true); do
        if xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DIALOG; then
            echo "$id"
            return 0
        fi
    done
}

visible_windows() {
    local id
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
        printf '"%s" %s; ' "$(xdotool getwindowname "$id")" "$(window_size "$id")"
    done
}

# Sets WIN_X, WIN_Y, WIN_W and WIN_H to the window's place on the screen and its size.
window_geometry() { # id
    # shellcheck disable=SC2034 # SCREEN and WINDOW come with the others
    local WIDTH HEIGHT X Y SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$1")"
    WIN_X=$X WIN_Y=$Y WIN_W=$WIDTH WIN_H=$HEIGHT
}

window_size() { # id -> "WxH"
    window_geometry "$1"
    echo "${WIN_W}x${WIN_H}"
}

# Waits until the window's content has been painted: its pixels are no longer all one colour.
wait_painted() { # id
    local deadline=$((SECONDS + WAIT_WINDOW)) deviation
    window_geometry "$1"
    while ((SECONDS < deadline)); do
        deviation=$(import -window root -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
        awk -v d="$deviation" 'BEGIN { exit !(d > 0.01) }' && return 0
        sleep 0.2
    done
    fail "window $1 was never painted"
}

# Clicks at (x, y), measured from the window's top-left corner, as the description's (x, y, w, h)
# rectangle centre converted from the lower-left origin of a content area of height H.
click_rect() { # id H x y w h
    local id=$1 H=$2 x=$3 y=$4 w=$5 h=$6
    xdotool mousemove --window "$id" $((x + w / 2)) $((H - y - h + h / 2)) click 1
}

png_size() { identify -format '%w %h\n' "$1"; }

# The logo sizes of the installed bundle; the window geometry follows them.
logo_sizes() {
    read -r LOGO300_W LOGO300_H < <(png_size "$BUNDLE/Resources/logo300.png")
    read -r LOGO460_W LOGO460_H < <(png_size "$BUNDLE/Resources/logo460.png")
}

# The connect window of demo_write_resconf: rows user, server and port, the "save data" box, logo.
connect_geometry() {
    CONNECT_W=$((LOGO300_W > 300 ? LOGO300_W : 300))
    CONNECT_H=$((LOGO300_H + 35 + 3 * 27 + 27))
}

# The authentication window of the flicker type with its logo.
auth_geometry() {
    AUTH_W=$((LOGO460_W > 460 ? LOGO460_W : 460))
    AUTH_H=$((125 + LOGO460_H + 43))
}

# The service window for n visible services (it always shows logo300 when it loads).
tunnel_geometry() { # n
    TUNNEL_W=$((LOGO300_W > 240 ? LOGO300_W : 240))
    TUNNEL_H=$((($1 + 1) * 25 + 10 + LOGO300_H + 10))
}

# Connect window: wait for it, press "connect". Sets CONNECT_ID.
connect_step() { # screenshot-name
    CONNECT_ID=$(wait_window Pelmora "${CONNECT_W}x${CONNECT_H}")
    wait_painted "$CONNECT_ID"
    shot "$1" "$CONNECT_ID"
    click_rect "$CONNECT_ID" "$CONNECT_H" $(((CONNECT_W - 160) / 2)) 0 160 30
}

# Authentication window: wait for the challenge, check the pattern is drawn, type the token's
# response ("right") or a wrong one ("wrong") and press Return. Sets AUTH_ID.
CHALLENGES_SEEN=0
RESPONSES=()
auth_step() { # screenshot-name right|wrong
    local line code response deadline
    CHALLENGES_SEEN=$((CHALLENGES_SEEN + 1))
    deadline=$((SECONDS + WAIT_WINDOW))
    while (($(grep -c '"event": *"challenge"' "$DEMO_GW_EVENTS" || true) < CHALLENGES_SEEN)); do
        ((SECONDS < deadline)) || fail "the gateway sent no challenge"
        sleep 0.1
    done
    line=$(grep '"event": *"challenge"' "$DEMO_GW_EVENTS" | sed -n "${CHALLENGES_SEEN}p")
    code=$(jq -r .code <<<"$line")
    AUTH_ID=$(wait_window Pelmora "${AUTH_W}x${AUTH_H}")
    [ -z "$(connecting_window)" ] || fail "the connecting window stayed open beside the authentication window"
    wait_painted "$AUTH_ID"
    shot "$1" "$AUTH_ID"
    check_pattern "$AUTH_ID"
    [ -z "${ACCESSIBLE_AUTH:-}" ] || check_accessible_names authentication-window "Kormila response code"
    response=$(demo_token_response "$BUILD" "$code") || fail "no token response for $code"
    [ "$2" = wrong ] && response=$(wrong_response "$response")
    RESPONSES+=("$response")
    click_rect "$AUTH_ID" "$AUTH_H" 220 11 160 22
    xdotool type --delay 40 "$response"
    shot "$1-typed" "$AUTH_ID"
    xdotool key Return
}

# A response of the same form that the token would not give.
wrong_response() { # right
    local first=${1:0:1}
    [ "$first" = 0 ] && first=1 || first=0
    echo "$first${1:1}"
}

# The pattern area of the authentication window holds both black and white bars.
check_pattern() { # id
    local extremes deadline=$((SECONDS + 10))
    window_geometry "$1"
    while ((SECONDS < deadline)); do
        extremes=$(import -window root -crop "460x120+${WIN_X}+$((WIN_Y + AUTH_H - 38 - 120))" -colorspace Gray \
            -format '%[fx:minima] %[fx:maxima]' info:)
        awk -v e="$extremes" 'BEGIN { split(e, v, " "); exit !(v[1] < 0.2 && v[2] > 0.8) }' && return 0
        sleep 0.1
    done
    fail "the authentication window shows no black and white pattern (extremes $extremes)"
}

# The client ends; its exit status must be 0.
expect_exit_zero() {
    local deadline=$((SECONDS + WAIT_EXIT)) status=0
    while kill -0 "$CLIENT" 2>/dev/null; do
        ((SECONDS < deadline)) || fail "the client did not end within ${WAIT_EXIT}s"
        sleep 0.1
    done
    wait "$CLIENT" || status=$?
    [ "$status" = 0 ] || fail "the client ended with status $status"
}

# The service window: the demo's services, press the web page, check the stand-in browser got it
# through the tunnel, check the echo service, press "disconnect".
services_step() {
    local tunnel url deadline reply
    tunnel=$(wait_window Pelmora "${TUNNEL_W}x${TUNNEL_H}")
    wait_painted "$tunnel"
    shot services "$tunnel"
    # Buttons from the top: 1 "demo web page", 2 "echo", ("vnc desktop"), then "disconnect".
    click_rect "$tunnel" "$TUNNEL_H" $(((TUNNEL_W - 260) / 2)) $((TUNNEL_H - LOGO300_H - 10 - 25)) 260 25
    deadline=$((SECONDS + WAIT_WINDOW))
    until [ -f "$BROWSER_DIR/page" ]; do
        ((SECONDS < deadline)) || fail "the stand-in browser fetched nothing (urls: $(cat "$BROWSER_DIR/urls" 2>/dev/null))"
        sleep 0.1
    done
    url=$(head -n1 "$BROWSER_DIR/urls")
    [[ $url =~ ^http://(localhost|127\.0\.0\.1):[0-9]+/$ ]] || fail "the browser was asked to open \"$url\""
    grep -q 'came through the Pelmora tunnel' "$BROWSER_DIR/page" || fail "the browser got another page"
    cp "$BROWSER_DIR/page" "$ARTEFACTS/web-page.html"
    grep -q '"GET / HTTP' "$WORK/services.log" || fail "the web service saw no request"
    reply=$(echo_through_tunnel "through the tunnel and back") || fail "the echo service did not answer"
    [ "$reply" = "through the tunnel and back" ] || fail "the echo service answered \"$reply\""
    click_rect "$tunnel" "$TUNNEL_H" $(((TUNNEL_W - 260) / 2)) $((TUNNEL_H - LOGO300_H - 10 - 25 * (SERVICES + 1))) 260 25
    expect_exit_zero
    check_log
}

# The service window's button number n (from the top), clicked.
click_service() { # tunnel-window n
    click_rect "$1" "$TUNNEL_H" $(((TUNNEL_W - 260) / 2)) $((TUNNEL_H - LOGO300_H - 10 - 25 * $2)) 260 25
}

# Waits until the view's window shows exactly the Xvnc screen (ImageMagick counts differing
# pixels); prints the milliseconds it took. The view is 1:1 when the desktop fits the screen.
wait_same_pixels() { # view-id what
    local started deadline differing=unknown
    started=$(date +%s%N)
    deadline=$((SECONDS + WAIT_WINDOW))
    while ((SECONDS < deadline)); do
        DISPLAY=$DEMO_VNC_DISPLAY import -window root "$WORK/xvnc.png"
        import -window "$1" "$WORK/view.png"
        differing=$(compare -metric AE "$WORK/view.png" "$WORK/xvnc.png" null: 2>&1 || true)
        [ "$differing" = 0 ] && { echo $((($(date +%s%N) - started) / 1000000)); return 0; }
        sleep 0.1
    done
    cp "$WORK/view.png" "$ARTEFACTS/view-differs.png"
    cp "$WORK/xvnc.png" "$ARTEFACTS/xvnc-differs.png"
    fail "$2: the view never showed the Xvnc screen ($differing pixels differ)"
}

# Waits until the command's output is the text.
wait_output() { # text what command...
    local text=$1 what=$2 deadline=$((SECONDS + WAIT_WINDOW)) got=
    shift 2
    while ((SECONDS < deadline)); do
        got=$("$@" 2>/dev/null || true)
        [ "$got" = "$text" ] && return 0
        sleep 0.1
    done
    fail "$what: \"$got\" instead of \"$text\""
}

# Waits until xev's log holds a line matching the pattern.
wait_xev() { # pattern what
    local deadline=$((SECONDS + WAIT_WINDOW))
    until grep -qE "$1" "$WORK/xev.log"; do
        ((SECONDS < deadline)) || fail "$2 did not reach xev"
        sleep 0.1
    done
}

# The letters of the keys xev saw pressed, in order.
pressed_keys() {
    grep -A2 '^KeyPress' "$WORK/xev.log" | sed -n 's/.*(keysym 0x[0-9a-f]*, \([a-z]\)).*/\1/p' | tr -d '\n'
}

# Keys, the pointer, the wheel and the clipboard through the view (which sits at the screen's
# top-left corner at 1:1, so view and remote coordinates are the same).
vnc_input_step() { # view-id
    local view=$1
    DISPLAY=$DEMO_VNC_DISPLAY xev -geometry 300x300+600+100 >"$WORK/xev.log" 2>&1 &
    demo_track $!
    wait_same_pixels "$view" "with xev" >/dev/null
    timeout 15 xdotool windowfocus --sync "$view" || true
    # X gives the keyboard to the window under the pointer: the remote pointer goes into xev first.
    xdotool mousemove --window "$view" 700 200
    wait_xev 'EnterNotify' "the pointer"
    xdotool type --delay 60 "hello"
    wait_output "hello" "typing" pressed_keys
    xdotool click 1
    wait_xev 'ButtonPress' "a click"
    grep -A2 ButtonPress "$WORK/xev.log" | grep -q 'root:(700,200)' || fail "the click reached the desktop elsewhere than (700,200)"
    grep -A3 ButtonPress "$WORK/xev.log" | grep -q 'button 1,' || fail "the click was not button 1"
    xdotool click 5
    wait_xev 'button 5,' "the wheel"
    shot vnc-view-input "$view"
    printf 'from the client' | xclip -selection clipboard
    wait_output "from the client" "the clipboard to the desktop" \
        env DISPLAY="$DEMO_VNC_DISPLAY" timeout 5 xclip -o -selection clipboard
    printf 'from the desktop' | DISPLAY=$DEMO_VNC_DISPLAY xclip -selection clipboard
    wait_output "from the desktop" "the clipboard from the desktop" timeout 5 xclip -o -selection clipboard
}

# The VNC view: open it, compare its pixels, change the remote screen, close it from its menu,
# open it again, then lose the server.
vnc_view_step() {
    local tunnel view took logo forwards
    tunnel=$(wait_window Pelmora "${TUNNEL_W}x${TUNNEL_H}")
    wait_painted "$tunnel"
    # Something on the remote screen besides its black root, so equal pictures mean something.
    DISPLAY=$DEMO_VNC_DISPLAY xlogo -geometry 150x150+40+40 >/dev/null 2>&1 &
    demo_track $!
    click_service "$tunnel" 3
    view=$(wait_window "Pelmora demo desktop" 1024x768)
    took=$(wait_same_pixels "$view" "first picture")
    echo "desktop_e2e: the view showed the Xvnc screen ${took} ms after it appeared"
    shot vnc-view "$view"
    DISPLAY=$DEMO_VNC_DISPLAY xlogo -geometry 200x200+300+200 >/dev/null 2>&1 &
    logo=$!
    demo_track $logo
    took=$(wait_same_pixels "$view" "after a new window")
    echo "desktop_e2e: a new window on the Xvnc display showed in the view after ${took} ms"
    shot vnc-view-changed "$view"
    vnc_input_step "$view"
    forwards=$(grep -c '"event": *"disconnected"' "$DEMO_GW_EVENTS" || true)
    # Its own menu (F8): "Close" is the last entry.
    xdotool mousemove --window "$view" 512 384
    xdotool key --window "$view" F8
    sleep 0.5
    shot vnc-view-menu
    xdotool key Up Return
    wait_window_gone "$view" "the VNC view"
    local deadline=$((SECONDS + WAIT_WINDOW))
    until (($(grep -c '"event": *"disconnected"' "$DEMO_GW_EVENTS" || true) > forwards)); do
        ((SECONDS < deadline)) || fail "closing the view did not end the worker's session"
        sleep 0.1
    done
    click_service "$tunnel" 3
    view=$(wait_window "Pelmora demo desktop" 1024x768)
    wait_same_pixels "$view" "opened again" >/dev/null
    # The server goes: the view says why, naming the service, and closes.
    kill "$DEMO_VNC_PID"
    alert=$(wait_alert)
    wait_painted "$alert"
    shot vnc-ended-alert "$alert"
    timeout 15 xdotool windowfocus --sync "$alert" || true
    xdotool key Return
    wait_window_gone "$alert" "the alert"
    wait_window_gone "$view" "the VNC view after its server ended"
    click_service "$tunnel" $((SERVICES + 1))
    expect_exit_zero
}

# Types the text into the password dialog that the view opens.
type_vnc_password() { # tunnel-window text screenshot
    local dialog
    click_service "$1" 3
    dialog=$(wait_alert)
    wait_painted "$dialog"
    shot "$3" "$dialog"
    timeout 15 xdotool windowfocus --sync "$dialog" || true
    xdotool type --delay 30 "$2"
    xdotool key Return
    wait_window_gone "$dialog" "the password dialog"
}

# The relayed VNC desktop in the client's own view, with the password typed by the user.
vnc_relayed_step() {
    local tunnel view alert
    tunnel=$(wait_window Pelmora "${TUNNEL_W}x${TUNNEL_H}")
    wait_painted "$tunnel"
    DISPLAY=$DEMO_VNC_DISPLAY xlogo -geometry 150x150+40+40 >/dev/null 2>&1 &
    demo_track $!
    type_vnc_password "$tunnel" "not$DEMO_VNC_PASS" vnc-password
    alert=$(wait_alert)
    wait_painted "$alert"
    shot vnc-wrong-password "$alert"
    grep -q 'authentication failed (wrong password)' "$BUNDLE/pelmora.log" ||
        fail "the wrong password was not what ended the desktop"
    timeout 15 xdotool windowfocus --sync "$alert" || true
    xdotool key Return
    wait_window_gone "$alert" "the alert"
    type_vnc_password "$tunnel" "$DEMO_VNC_PASS" vnc-password-again
    view=$(wait_window "Pelmora demo desktop" 1024x768)
    wait_same_pixels "$view" "the relayed desktop" >/dev/null
    shot vnc-relayed "$view"
    xdotool mousemove --window "$view" 512 384
    xdotool key --window "$view" F8
    sleep 0.5
    xdotool key Up Return
    wait_window_gone "$view" "the VNC view"
    ! grep -qF -- "$DEMO_VNC_PASS" "$BUNDLE/pelmora.log" || fail "the log holds the VNC password"
    click_service "$tunnel" $((SERVICES + 1))
    expect_exit_zero
}

# The client logged into the bundle's log file, and never a response the user typed.
check_log() {
    local response
    [ -s "$BUNDLE/pelmora.log" ] || fail "the client wrote no $BUNDLE/pelmora.log"
    for response in "${RESPONSES[@]}"; do
        ! grep -qF -- "$response" "$BUNDLE/pelmora.log" || fail "the log holds the response $response"
    done
}

# One line through the echo service's local port (bound at login).
echo_through_tunnel() { # text
    timeout 20 python3 - "$DEMO_ECHO_LOCAL_PORT" "$1" <<'PY'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=15) as s:
    s.sendall(sys.argv[2].encode() + b"\n")
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
print(data.decode().rstrip("\n"))
PY
}

BUNDLE="$WORK/Pelmora Demo" # a blank in the path, as users have them
BROWSER_DIR=$WORK/browser
mkdir -p "$BROWSER_DIR/bin"
cp "$HERE/stand-in-browser" "$BROWSER_DIR/bin/xdg-open"

# A gateway that takes the TCP connection and never says a word; sets DEMO_GW_PORT.
start_silent_gateway() {
    python3 -u -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1])
held = []
while True:
    c, _ = s.accept()
    held.append(c)
' >"$WORK/silent.port" 2>"$WORK/silent.log" &
    demo_track $!
    DEMO_GW_PORT=$(demo_wait_for_line "$WORK/silent.port" '^[0-9]+$' 20 $!) || fail "the silent gateway did not start"
    DEMO_GW_MD5=00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00
    DEMO_GW_EVENTS=$WORK/silent.log
}

# The window manager of the daily mode; waits until it owns the screen.
start_window_manager() {
    openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
    demo_track $!
    local deadline=$((SECONDS + 30))
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
        ((SECONDS < deadline)) || fail "openbox did not start ($(cat "$WORK/openbox.log"))"
        sleep 0.1
    done
}

# The RDP desktop of the remmina mode: a display of its own filled by a red and blue xlogo, shared
# by freerdp-shadow-cli with one NLA user; sets RDP_PORT and RDP_PASS.
start_rdp_desktop() {
    local display
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/rdp.display" 2>"$WORK/rdp-xvfb.log" &
    demo_track $!
    display=$(demo_wait_for_line "$WORK/rdp.display" '^[0-9]+$' 30 $!) || fail "the RDP desktop's Xvfb did not start"
    DISPLAY=:$display xlogo -bg red -fg blue -geometry 1024x768+0+0 >/dev/null 2>&1 &
    demo_track $!
    RDP_PASS=Rdp-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
    (umask 077 && winpr-hash -u alice -p "$RDP_PASS" -d CORP -f sam >"$WORK/rdp.sam")
    mkdir -p "$WORK/rdp-home"
    RDP_PORT=$(demo_free_port)
    env DISPLAY=:$display HOME="$WORK/rdp-home" stdbuf -oL -eL freerdp-shadow-cli /bind-address:127.0.0.1 \
        /port:"$RDP_PORT" /sec:nla /sam-file:"$WORK/rdp.sam" >"$WORK/shadow.log" 2>&1 &
    demo_track $!
    demo_wait_for_line "$WORK/shadow.log" 'Listening on' 30 $! >/dev/null || fail "freerdp-shadow-cli did not listen ($(tail -n 3 "$WORK/shadow.log"))"
    printf '[\n  {"name": "remote desktop", "type": "rdp", "remote_ip": "127.0.0.1", "remote_port": "%s", "rdp_user": "alice", "rdp_pass": "%s", "rdp_domain": "CORP"}\n]\n' \
        "$RDP_PORT" "$RDP_PASS" >"$WORK/services.json"
}

# The share of the picture's pixels that are (nearly) the colour.
colour_share() { # png colour
    convert "$1" -alpha off -fuzz 15% -fill black +opaque "$2" -fill white -opaque "$2" -colorspace Gray \
        -format '%[fx:mean]' info:
}

remmina_step() {
    local tunnel deadline id pid red blue
    tunnel=$(wait_tunnel_window)
    wait_painted "$tunnel"
    shot services "$tunnel"
    click_service "$tunnel" 1
    demo_wait_for_line "$WORK/shadow.log" 'is activated' "$WAIT_WINDOW" >/dev/null ||
        fail "the RDP server never activated a client ($(tail -n 5 "$WORK/shadow.log"))"
    deadline=$((SECONDS + WAIT_WINDOW))
    id=
    until [ -n "$id" ]; do
        ((SECONDS < deadline)) || fail "no Remmina window (visible: $(visible_windows))"
        id=$(xdotool search --onlyvisible --class 'org.remmina.Remmina' 2>/dev/null | tail -n1 || true)
        sleep 0.2
    done
    pid=$(xdotool getwindowpid "$id")
    demo_track "$pid"
    # Remmina's window shows the desktop: much of it red, some of it blue.
    deadline=$((SECONDS + WAIT_WINDOW))
    while :; do
        import -window "$id" "$WORK/remmina.png"
        red=$(colour_share "$WORK/remmina.png" red)
        blue=$(colour_share "$WORK/remmina.png" blue)
        awk -v r="$red" -v b="$blue" 'BEGIN { exit !(r > 0.2 && b > 0.02) }' && break
        ((SECONDS < deadline)) || { shot remmina-black "$id"; fail "Remmina's window does not show the desktop (red $red, blue $blue)"; }
        sleep 0.5
    done
    echo "desktop_e2e: Remmina's window is red for $red and blue for $blue of its pixels"
    shot remmina "$id"
    # Remmina's connection ends with it; then nothing is open and disconnect asks nothing.
    kill "$pid"
    window_geometry "$tunnel"
    deadline=$((SECONDS + WAIT_WINDOW))
    while xdotool search --onlyvisible --class 'org.remmina.Remmina' 2>/dev/null | grep -q .; do
        ((SECONDS < deadline)) || fail "Remmina did not end"
        sleep 0.2
    done
    # The gateway saw every forward of Remmina's end: the client holds no connection any more.
    until jq -se '([.[] | select(.event == "forward_closed")] | length) >=
                  ([.[] | select(.event == "forward" and .outcome == "opened")] | length)' \
        "$DEMO_GW_EVENTS" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || fail "the tunnel outlived Remmina"
        sleep 0.1
    done
    click_service "$tunnel" 2
    expect_exit_zero
}

# The desktop's accessibility bus of the daily mode: a session bus of the test's own, which starts
# the AT-SPI bus when the client asks for it. Sets DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {
    local line
    mkdir -p -m 700 "$WORK/run"
    env XDG_RUNTIME_DIR="$WORK/run" dbus-daemon --session --nofork --print-address=1 >"$WORK/bus.address" 2>"$WORK/bus.log" &
    demo_track $!
    line=$(demo_wait_for_line "$WORK/bus.address" '^unix:' 30 $!) || fail "dbus-daemon did not start ($(cat "$WORK/bus.log"))"
    export DBUS_SESSION_BUS_ADDRESS=$line
}

# What a screen reader hears of the client's visible window ("ROLE<TAB>NAME" lines), once it
# shows a text field.
accessible_fields() {
    "$HERE/accessible-fields" Pelmora "$WAIT_WINDOW" || fail "AT-SPI shows no text field of the client"
}

# Every text field of the window is named after a label of the window (its row's), and the names
# expected are there.
check_accessible_names() { # what expected-name...
    local what=$1 fields names role name
    shift
    fields=$(accessible_fields)
    printf '%s\n' "$fields" >"$ARTEFACTS/accessible-$what.txt"
    names=$(awk -F '\t' '$1 == "text" || $1 == "password text" { print $2 }' <<<"$fields")
    while IFS=$'\t' read -r role name; do
        [ "$role" = text ] || [ "$role" = "password text" ] || continue
        [ -n "$name" ] || fail "$what: a text field without a name over AT-SPI ($fields)"
    done <<<"$fields"
    for name in "$@"; do
        grep -qxF -- "$name" <<<"$names" || fail "$what: no field named \"$name\" over AT-SPI ($fields)"
    done
}

# The echo service first (bound at login, on a port of its own), then 24 web pages.
write_many_services() { # file
    DEMO_ECHO_LOCAL_PORT=$(demo_free_port)
    {
        printf '[\n  {"name": "echo", "type": "echo", "remote_ip": "127.0.0.1", "remote_port": "%s", "local_port": "%s", "bindonstart": "1"}' \
            "$DEMO_ECHO_PORT" "$DEMO_ECHO_LOCAL_PORT"
        for i in $(seq 1 24); do
            printf ',\n  {"name": "web page %s", "type": "http", "remote_ip": "127.0.0.1", "remote_port": "%s"}' "$i" "$DEMO_WEB_PORT"
        done
        printf '\n]\n'
    } >"$1"
}

# The service window: a visible "Pelmora" window that is neither the connect nor the
# authentication window.
wait_tunnel_window() {
    local deadline=$((SECONDS + WAIT_WINDOW)) id size
    while ((SECONDS < deadline)); do
        for id in $(xdotool search --onlyvisible --name '^Pelmora$' 2>/dev/null || true); do
            size=$(window_size "$id")
            if [ "$size" != "${AUTH_W}x${AUTH_H}" ] && [ "$size" != "${CONNECT_W}x${CONNECT_H}" ] &&
                ! xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q DIALOG; then
                echo "$id"
                return 0
            fi
        done
        sleep 0.1
    done
    fail "no service window within ${WAIT_WINDOW}s (visible: $(visible_windows))"
}

daily_step() {
    local tunnel screen_h=900 copied status lines deadline icon
    tunnel=$(wait_tunnel_window)
    wait_painted "$tunnel"
    shot services-25 "$tunnel"
    window_geometry "$tunnel"
    # Inside the screen, title bar included (openbox puts it above the content).
    ((WIN_Y >= 10 && WIN_Y + WIN_H <= screen_h)) || fail "the service window lies at y $WIN_Y, height $WIN_H"
    # Whole when it fits between the screen's edges, else as high as they allow, with a scroll bar.
    ((WIN_H == TUNNEL_H || WIN_H < screen_h - 40)) || fail "the service window is $WIN_H high"
    icon=$(xprop -id "$tunnel" -len 16 _NET_WM_ICON 2>&1 || true)
    [[ $icon == "_NET_WM_ICON(CARDINAL) = "* ]] || fail "the service window has no icon: $icon"

    # The echo service, the first button below the logo, has no client program: its address goes
    # to the clipboard.
    xdotool mousemove --window "$tunnel" $((WIN_W / 2 - 10)) $((LOGO300_H + 10 + 12)) click 1
    deadline=$((SECONDS + 20))
    until copied=$(timeout 5 xclip -o -selection clipboard 2>/dev/null) && [ "$copied" = "127.0.0.1:$DEMO_ECHO_LOCAL_PORT" ]; do
        ((SECONDS < deadline)) || fail "the clipboard holds \"$copied\", not 127.0.0.1:$DEMO_ECHO_LOCAL_PORT"
        sleep 0.2
    done
    shot address-copied "$tunnel"

    # A second start raises the running client's window and ends.
    xdotool windowminimize --sync "$tunnel"
    status=0
    timeout 30 env QT_QPA_PLATFORM=xcb "$BUNDLE/bin/pelmora" >"$WORK/second.log" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "the second start ended with status $status ($(cat "$WORK/second.log"))"
    deadline=$((SECONDS + WAIT_WINDOW))
    until xdotool search --onlyvisible --name '^Pelmora$' 2>/dev/null | grep -qx "$tunnel"; do
        ((SECONDS < deadline)) || fail "the second start did not bring the service window back"
        sleep 0.1
    done
    kill -0 "$CLIENT" 2>/dev/null || fail "the first client ended"
    shot raised-again "$tunnel"

    # Without a display: one line and status 1, for no display named and for one that is not there.
    for display in "" ":$((RANDOM % 1000 + 5000))"; do
        status=0
        env -u WAYLAND_DISPLAY DISPLAY="$display" QT_QPA_PLATFORM= "$BUNDLE/bin/pelmora" >"$WORK/nodisplay.log" 2>&1 || status=$?
        lines=$(wc -l <"$WORK/nodisplay.log")
        [ "$status" = 1 ] && [ "$lines" = 1 ] ||
            fail "without display \"$display\": status $status, $lines lines: $(cat "$WORK/nodisplay.log")"
        cp "$WORK/nodisplay.log" "$ARTEFACTS/no-display${display:+-unreachable}.txt"
    done

    # No connection is open: "disconnect", the last button, ends the client without a question.
    window_geometry "$tunnel"
    xdotool mousemove --window "$tunnel" $((WIN_W / 2)) $((WIN_H - 10 - 12)) click 1
    expect_exit_zero
}

if [ "$MODE" = daily ]; then
    command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import pyatspi' 2>/dev/null ||
        fail "dbus-daemon or pyatspi is not installed (scripts/setup installs them)"
    start_x_server 1280x900
    start_window_manager
    start_session_bus
elif [ "$MODE" = remmina ]; then
    for tool in remmina freerdp-shadow-cli winpr-hash xlogo stdbuf; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
    done
    start_x_server
    start_window_manager
else
    start_x_server
fi
demo_install_bundle "$BUILD" "$BUNDLE"
if [ "$MODE" = cancel ]; then
    start_silent_gateway
elif [ "$MODE" = daily ]; then
    demo_start_services "$WORK"
    write_many_services "$WORK/services.json"
    demo_start_gateway "$BUILD" "$WORK" "$WORK/services.json"
elif [ "$MODE" = remmina ]; then
    start_rdp_desktop
    demo_start_gateway "$BUILD" "$WORK" "$WORK/services.json"
    # The user's own settings and state, as a new user has them; the RDP client is Remmina.
    CLIENT_HOME=$WORK/home
    mkdir -p "$CLIENT_HOME/.config/pelmora" && chmod 700 "$CLIENT_HOME"
    mkdir -m 700 "$WORK/run"
    printf 'rdp = remmina\n' >"$CLIENT_HOME/.config/pelmora/clients.conf"
else
    if [ "$MODE" = vnc-view ] || [ "$MODE" = vnc-relayed ]; then
        command -v Xvnc >/dev/null || { echo "SKIPPED: Xvnc is not installed"; exit 0; }
        for tool in xev xclip xlogo compare; do
            command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
        done
        export DEMO_VNC_CLOCK=0
    fi
    [ "$MODE" != vnc-view ] || export DEMO_VNC_SEPARATE=1
    if [ "$MODE" = vnc-relayed ]; then
        export DEMO_VNC_NO_PASS=1
        mkdir -p -m 0700 "$WORK/config" "$WORK/config/pelmora"
        (umask 077 && echo "vnc = builtin" >"$WORK/config/pelmora/clients.conf")
    fi
    demo_start_services "$WORK"
    # The demo's VNC desktop too, so the service window is the one the README shows.
    demo_start_vnc "$WORK" || echo "desktop_e2e: no VNC desktop (Xvnc is not installed)" >&2
    demo_write_services "$WORK/services.json"
    if [ "$MODE" = silent-login ]; then
        demo_start_gateway "$BUILD" "$WORK" "$WORK/services.json" --login-fault prompt:stall
    else
        demo_start_gateway "$BUILD" "$WORK" "$WORK/services.json"
    fi
fi
demo_write_resconf "$BUILD" "$BUNDLE"
SERVICES=$((${DEMO_VNC_PORT:+1} + 2))
[ "$MODE" != daily ] || SERVICES=25
[ "$MODE" != remmina ] || SERVICES=1
logo_sizes
connect_geometry
auth_geometry
tunnel_geometry "$SERVICES"

[ "$MODE" != vnc-relayed ] || export XDG_CONFIG_HOME="$WORK/config"
# Qt speaks AT-SPI only where a screen reader asks for it, or where this says it always should.
env ${CLIENT_HOME:+HOME="$CLIENT_HOME" XDG_CONFIG_HOME="$CLIENT_HOME/.config" XDG_RUNTIME_DIR="$WORK/run"} \
    ${DBUS_SESSION_BUS_ADDRESS:+QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1} QT_QPA_PLATFORM=xcb PATH="$BROWSER_DIR/bin:$PATH" BROWSER="$BROWSER_DIR/bin/xdg-open" \
    STANDIN_BROWSER_DIR="$BROWSER_DIR" "$BUNDLE/bin/pelmora" >"$WORK/client.log" 2>&1 &
CLIENT=$!
demo_track $CLIENT

case $MODE in
daily)
    CONNECT_ID=$(wait_window Pelmora "${CONNECT_W}x${CONNECT_H}")
    check_accessible_names connect-window username server port
    connect_step connect
    ACCESSIBLE_AUTH=1 auth_step authentication right
    daily_step
    ;;
login)
    connect_step connect
    auth_step authentication right
    services_step
    ;;
wrong-response)
    connect_step connect
    auth_step authentication wrong
    dismiss_alert
    connect_step connect-again
    auth_step authentication-again right
    services_step
    ;;
remmina)
    connect_step connect
    auth_step authentication right
    remmina_step
    ;;
vnc-view)
    connect_step connect
    auth_step authentication right
    vnc_view_step
    ;;
vnc-relayed)
    connect_step connect
    auth_step authentication right
    vnc_relayed_step
    ;;
cancel)
    CONNECT_ID=$(wait_window Pelmora "${CONNECT_W}x${CONNECT_H}")
    wait_painted "$CONNECT_ID"
    click_rect "$CONNECT_ID" "$CONNECT_H" $(((CONNECT_W - 160) / 2)) 0 160 30
    started=$(date +%s%N) # the click has been sent
    deadline=$((SECONDS + WAIT_WINDOW))
    until connecting=$(connecting_window) && [ -n "$connecting" ]; do
        ((SECONDS < deadline)) || fail "no connecting window after connect (visible: $(visible_windows))"
        sleep 0.02
    done
    # Reported, not asserted: a loaded machine may take longer than a person would wait.
    echo "desktop_e2e: the connecting window appeared $((($(date +%s%N) - started) / 1000000)) ms after connect"
    until xdotool getwindowname "$connecting" | grep -q 'SSH handshake'; do
        ((SECONDS < deadline)) || fail "the connecting window shows \"$(xdotool getwindowname "$connecting")\", not the SSH handshake"
        sleep 0.1
    done
    wait_painted "$connecting"
    shot connecting "$connecting"
    window_geometry "$connecting"
    # "cancel" sits at the right end of the window's bottom row.
    xdotool mousemove --window "$connecting" $((WIN_W - 50)) $((WIN_H - 25)) click 1
    wait_window_gone "$connecting" "the connecting window"
    CONNECT_ID=$(wait_window Pelmora "${CONNECT_W}x${CONNECT_H}")
    wait_painted "$CONNECT_ID"
    shot connect-after-cancel "$CONNECT_ID"
    # The stopped connection says nothing: no alert comes, and the client stays.
    sleep 3
    [ -z "$(visible_alert)" ] || { shot unexpected-alert; fail "an alert came after cancel"; }
    kill -0 "$CLIENT" 2>/dev/null || fail "the client ended after cancel"
    ;;
silent-login)
    connect_step connect
    dismiss_alert
    CONNECT_ID=$(wait_window Pelmora "${CONNECT_W}x${CONNECT_H}")
    shot connect-after-alert "$CONNECT_ID"
    # The run that said it is over: the gateway sees its connection end, and nothing more comes.
    deadline=$((SECONDS + WAIT_WINDOW))
    until jq -e 'select(.event == "disconnected" and .session == 1)' "$DEMO_GW_EVENTS" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || fail "the silent login's run did not end"
        sleep 0.1
    done
    sleep 2 # what the ended run might still have posted
    [ -z "$(visible_alert)" ] || { shot second-alert; fail "a second alert came"; }
    kill -0 "$CLIENT" 2>/dev/null || fail "the client ended"
    ;;
*) fail "unknown mode $MODE" ;;
esac
echo "PASSED: $MODE (screenshots in $ARTEFACTS)"
