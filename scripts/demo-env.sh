# shellcheck shell=bash
# The demo's world, shared by scripts/demo and the desktop end-to-end test: a demo bundle, the
# internal services, the gateway simulator in front of them and a resconf that pins its host key.
# Source it. Every process it starts is recorded and stopped by demo_stop_all, by PID; every wait
# is bounded.

DEMO_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEMO_PIDS=()

demo_log() { printf 'demo: %s\n' "$*" >&2; }
demo_fail() { demo_log "$*"; return 1; }

demo_track() { DEMO_PIDS+=("$1"); }

# Stops what was started, newest first: SIGTERM, up to 5 s of grace, then SIGKILL.
demo_stop_all() {
    local pid i deadline
    for ((i = ${#DEMO_PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM "${DEMO_PIDS[i]}" 2>/dev/null || true
    done
    deadline=$((SECONDS + 5))
    for pid in "${DEMO_PIDS[@]}"; do
        while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    DEMO_PIDS=()
}

# Prints the first line of FILE that matches the extended regex, waiting up to SECONDS for it.
# Fails at the deadline, or at once when the process PID (if given) has ended without writing it.
demo_wait_for_line() { # file regex seconds [pid]
    local file=$1 regex=$2 deadline=$((SECONDS + $3)) pid=${4:-} line
    while ((SECONDS < deadline)); do
        if line=$(grep -E -m1 -- "$regex" "$file" 2>/dev/null); then
            printf '%s\n' "$line"
            return 0
        fi
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            grep -E -m1 -- "$regex" "$file" 2>/dev/null && return 0
            return 1
        fi
        sleep 0.1
    done
    return 1
}

# A TCP port on 127.0.0.1 that is free right now, for a service that must listen on a port named
# in advance. It lies below the system's range of ephemeral ports, so that no outgoing connection
# of a parallel test takes it before its listener binds.
demo_free_port() {
    python3 - <<'PY'
import random, socket
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    first_ephemeral = 32768
for _ in range(500):
    port = random.randrange(10000, max(first_ephemeral, 10001))
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
else:
    raise SystemExit("no free port")
PY
}

# Lays out the bundle of the build tree BUILD under DIR (bin/, Resources/).
demo_install_bundle() { # build dir
    cmake --install "$1" --prefix "$2" >"$2.install.log" 2>&1 ||
        { cat "$2.install.log" >&2; demo_fail "could not install the bundle into $2"; }
}

# The web page and the echo service; sets DEMO_WEB_PORT and DEMO_ECHO_PORT.
demo_start_services() { # workdir
    local out=$1/services.out line
    "$DEMO_SOURCE_DIR/scripts/demo-services" "$DEMO_SOURCE_DIR/scripts/demo-site" >"$out" 2>"$1/services.log" &
    demo_track $!
    line=$(demo_wait_for_line "$out" '"web"' 20 $!) || demo_fail "the demo services did not start ($1/services.log)" || return
    DEMO_WEB_PORT=$(jq -r .web <<<"$line")
    DEMO_ECHO_PORT=$(jq -r .echo <<<"$line")
}

# A VNC desktop with a clock on it, when Xvnc is installed; sets DEMO_VNC_PORT, DEMO_VNC_DISPLAY
# and DEMO_VNC_PASS, a fresh password of 8 characters (all that VNC authentication uses) for every
# run. DEMO_VNC_CLOCK=0 leaves the clock out (a still desktop, for comparing pictures).
demo_start_vnc() { # workdir
    local dir=$1 display
    command -v Xvnc >/dev/null && command -v vncpasswd >/dev/null || return 1
    DEMO_VNC_PASS=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
    DEMO_VNC_PORT=$(demo_free_port)
    (umask 077 && vncpasswd -f <<<"$DEMO_VNC_PASS" >"$dir/vnc.passwd")
    Xvnc -displayfd 3 -rfbport "$DEMO_VNC_PORT" -localhost -SecurityTypes VncAuth \
        -PasswordFile "$dir/vnc.passwd" -geometry 1024x768 -depth 24 -desktop "Pelmora demo desktop" \
        3>"$dir/vnc.display" 2>"$dir/vnc.log" &
    DEMO_VNC_PID=$!
    demo_track $!
    display=$(demo_wait_for_line "$dir/vnc.display" '^[0-9]+$' 20 $!) || { demo_log "Xvnc did not start ($dir/vnc.log)"; return 1; }
    DEMO_VNC_DISPLAY=:$display
    if [ "${DEMO_VNC_CLOCK:-1}" = 1 ] && command -v xclock >/dev/null; then
        DISPLAY=:$display xclock -geometry 300x300+362+234 -update 1 >/dev/null 2>&1 &
        demo_track $!
    fi
}

# The service list of the demo gateway as a JSON array, one object per service. The echo service
# and the VNC desktop are bound at login on ports chosen here (DEMO_ECHO_LOCAL_PORT,
# DEMO_VNC_LOCAL_PORT), so the user can be told where they are. DEMO_VNC_SEPARATE=1 makes the
# VNC desktop a separate service, which the client logs in to itself and shows in its own view;
# DEMO_VNC_NO_PASS=1 leaves its vnc_pass out (the viewer then asks the user).
demo_write_services() { # file
    DEMO_ECHO_LOCAL_PORT=${DEMO_ECHO_LOCAL_PORT:-$(demo_free_port)}
    [ -z "${DEMO_VNC_PORT:-}" ] || DEMO_VNC_LOCAL_PORT=${DEMO_VNC_LOCAL_PORT:-$(demo_free_port)}
    {
        printf '[\n'
        printf '  {"name": "demo web page", "type": "http", "remote_ip": "127.0.0.1", "remote_port": "%s"},\n' "$DEMO_WEB_PORT"
        printf '  {"name": "echo", "type": "echo", "remote_ip": "127.0.0.1", "remote_port": "%s", "local_port": "%s", "bindonstart": "1"}' \
            "$DEMO_ECHO_PORT" "$DEMO_ECHO_LOCAL_PORT"
        if [ -n "${DEMO_VNC_PORT:-}" ]; then
            printf ',\n  {"name": "vnc desktop", "type": "vnc", "remote_ip": "127.0.0.1", "remote_port": "%s", "local_port": "%s", "bindonstart": "1"%s%s}' \
                "$DEMO_VNC_PORT" "$DEMO_VNC_LOCAL_PORT" \
                "$([ "${DEMO_VNC_NO_PASS:-0}" = 1 ] || printf ', "vnc_pass": "%s"' "$DEMO_VNC_PASS")" \
                "$([ "${DEMO_VNC_SEPARATE:-0}" = 1 ] && echo ', "seperate": "1"')"
        fi
        printf '\n]\n'
    } >"$1"
}

# The gateway simulator on 127.0.0.1; sets DEMO_GW_PORT, DEMO_GW_MD5 and DEMO_GW_EVENTS (its
# JSON event lines).
demo_start_gateway() { # build workdir services-file [extra gateway-sim arguments...]
    local build=$1 dir=$2 services=$3 line
    shift 3
    DEMO_GW_EVENTS=$dir/gateway.events
    "$build/bin/gateway-sim" serve --port 0 --services "$services" "$@" >"$DEMO_GW_EVENTS" 2>"$dir/gateway.log" &
    demo_track $!
    line=$(demo_wait_for_line "$DEMO_GW_EVENTS" '"event": *"listening"' 20 $!) ||
        demo_fail "the gateway simulator did not start ($dir/gateway.log)" || return
    DEMO_GW_PORT=$(jq -r .port <<<"$line")
    DEMO_GW_MD5=$(jq -r .md5 <<<"$line")
}

# The bundle's resconf: the gateway on 127.0.0.1 with its host key pinned, the token login, and a
# connect window with the logo and the user, server and port rows. DEMO_LOGLEVEL: the client's log
# level (default 2).
demo_write_resconf() { # build bundle [extra NAME=VALUE...]
    local build=$1 bundle=$2
    shift 2
    "$build/bin/resconf-tool" new "$bundle/Resources/resconf" \
        host=127.0.0.1 port="$DEMO_GW_PORT" hash="$DEMO_GW_MD5" auth=kormila user=demo \
        show_connect_wnd=1 show_username_box=1 show_servername_box=1 show_serverport_box=1 \
        show_logo_bitmap=1 loglevel="${DEMO_LOGLEVEL:-2}" "$@" >/dev/null
}

# The demo token's answer to a flicker code.
demo_token_response() { # build code
    "$1/bin/gateway-sim" token "$2"
}
