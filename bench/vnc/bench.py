#!/usr/bin/python3
"""The VNC view beside the TigerVNC viewer, in one run, through the same gateway-sim on 127.0.0.1,
against the same scripted RFB server with raw pixels (32 bits per pixel for both):

- stream: the server answers every FramebufferUpdateRequest at once with a whole new picture in
  strips (a screen that changes continuously); updates per second as the server counts them, and
  the client's CPU seconds per update (every thread of its process).
- echo: the server holds incremental requests until a key arrives, then sends a small changed
  rectangle (a typed character's echo); latency from the key's arrival at the server until the
  client's next request after that update, as the server sees it, and for the view also from the
  key's injection until the echo reached the view, inside the client.
- the view's rectangle hand-over: how long the worker waited per rectangle (805 until released).

The view runs as bench_vnc_view (the application's VncView with its own backend), once on a
separate VNC service (its VNC worker) and once on the relayed one that TigerVNC uses (the view's
own RFB client over the local port); TigerVNC's xtigervncviewer through pelmora-cli's relayed VNC service, both on the
same Xvfb (whose own CPU counts for neither). CPU is the client's whole process, and for TigerVNC
also pelmora-cli's, which carries its SSH side. The two alternate round by round.

usage: bench.py BUILD_DIR [--seconds S] [--rounds N] [--width W] [--height H] [--strips N] [--keys N]
"""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "forwarding"))
import benchlib as bl  # noqa: E402
from bench import RESPONSE, USER, PelmoraCli  # noqa: E402  (bench/forwarding/bench.py)

PASSWORD = "bench"


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class RfbServer:
    """A raw-pixel RFB 3.8 server with VNC authentication that accepts any response."""

    def __init__(self, mode, width, height, strips):
        self.mode, self.width, self.height, self.strips = mode, width, height, strips
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.reset()
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.updates = []  # send times of updates (after the first)
            self.echo_ms = []

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self._session(conn)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    def _update(self, rects):
        return b"\x00\x00" + struct.pack(">H", len(rects)) + b"".join(rects)

    def _session(self, conn):
        conn.sendall(b"RFB 003.008\n")
        recv_exact(conn, 12)
        conn.sendall(b"\x01\x02")
        recv_exact(conn, 1)
        conn.sendall(bytes(16))
        recv_exact(conn, 16)
        conn.sendall(b"\x00\x00\x00\x00")
        recv_exact(conn, 1)
        name = b"bench"
        conn.sendall(struct.pack(">HHBBBBHHHBBB3xI", self.width, self.height, 32, 24, 0, 1, 255, 255, 255, 16, 8, 0,
                                 len(name)) + name)
        bpp = 4
        strip_h = self.height // self.strips
        frames = []
        pending = False  # an incremental request waits (echo)
        key_at = None
        echo_sent = False
        colour = 0
        sent_first = False
        while True:
            kind = recv_exact(conn, 1)[0]
            if kind == 0:
                bpp = recv_exact(conn, 19)[3] // 8
                frames = []
            elif kind == 2:
                count = struct.unpack(">xH", recv_exact(conn, 3))[0]
                recv_exact(conn, 4 * count)
            elif kind == 3:
                incremental = recv_exact(conn, 9)[0]
                now = time.monotonic()
                if echo_sent:
                    with self.lock:
                        self.echo_ms.append((now - key_at) * 1000)
                    echo_sent = False
                if not frames:
                    frames = [b"".join(struct.pack(">HHHHi", 0, s * strip_h, self.width, strip_h, 0) +
                                       bytes([fill]) * (self.width * strip_h * bpp) for s in range(self.strips))
                              for fill in (0x20, 0xd0)]
                if self.mode == "stream" or not incremental:
                    conn.sendall(b"\x00\x00" + struct.pack(">H", self.strips) + frames[colour % 2])
                    colour += 1
                    if sent_first:
                        with self.lock:
                            self.updates.append(time.monotonic())
                    sent_first = True
                else:
                    pending = True
            elif kind == 4:
                down = recv_exact(conn, 7)[0]
                if down and self.mode == "echo":
                    key_at = time.monotonic()
                    colour += 1
                    echo = self._update([struct.pack(">HHHHi", 8, 8, 64, 32, 0) + bytes([colour % 256]) * (64 * 32 * bpp)])
                    if pending:
                        conn.sendall(echo)
                        pending = False
                        echo_sent = True
                    else:
                        key_at = None  # no request waits: the echo is not measured
            elif kind == 5:
                recv_exact(conn, 5)
            elif kind == 6:
                length = struct.unpack(">3xI", recv_exact(conn, 7))[0]
                recv_exact(conn, length)
            else:
                raise EOFError  # nothing else was announced


def cpu_of(pid):
    return bl.cpu_seconds([pid])


def run_view(args, work, display, gateway_port, md5, service, server, keys=0):
    resconf = work.fresh("view") + ".resconf"
    subprocess.run([os.path.join(args.build, "bin", "resconf-tool"), "new", resconf, "host=127.0.0.1",
                    "port=%d" % gateway_port, "user=" + USER, "auth=kormila", "hash=" + md5, "loglevel=0"],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=display)
    # BENCH_VIEW_WRAPPER: a command put before the view's (perf record -g, say).
    argv = os.environ.get("BENCH_VIEW_WRAPPER", "").split() + [
        os.path.join(args.build, "bin", "bench_vnc_view"), resconf, service, str(args.seconds), RESPONSE]
    if keys:
        argv += ["--keys", str(keys)]
    server.reset()
    proc = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=args.seconds + 120)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    result = json.loads(lines[-1]) if lines else {"error": proc.stderr[-300:]}
    with server.lock:
        result["server_updates"] = len(server.updates)
        result["server_echo_ms"] = list(server.echo_ms)
    return result


def run_tigervnc(args, work, display, port, server, cli, keys=0):
    passwd = work.fresh("passwd")
    subprocess.run(["vncpasswd", "-f"], input=PASSWORD.encode() + b"\n", stdout=open(passwd, "wb"), check=True)
    os.chmod(passwd, 0o600)
    env = dict(os.environ, DISPLAY=display)
    server.reset()
    proc = subprocess.Popen(["xtigervncviewer", "-passwd", passwd, "-PreferredEncoding", "raw", "-AutoSelect=0",
                             "-FullColor", "-NoJPEG", "-Shared", "127.0.0.1::%d" % port],
                            env=env, stdout=subprocess.DEVNULL, stderr=open(work.fresh("tigervnc") + ".log", "w"))
    try:
        # The run starts at its first counted update.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not server.updates and proc.poll() is None:
            if keys and server.mode == "echo":
                break
            time.sleep(0.01)
        time.sleep(0.5 if keys else 0)
        server.reset()
        # TigerVNC's SSH side runs in pelmora-cli; the view's is in its own process.
        cpu0 = cpu_of(proc.pid) + cpu_of(cli.pid)
        start = time.monotonic()
        if keys:
            window = subprocess.run(["xdotool", "search", "--sync", "--name", "bench"], env=env,
                                    capture_output=True, text=True, timeout=30).stdout.split()
            subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], env=env, timeout=30)
            for _ in range(keys):
                subprocess.run(["xdotool", "key", "a"], env=env, timeout=30)
                time.sleep(0.2)
        else:
            time.sleep(args.seconds)
        elapsed = time.monotonic() - start
        cpu = cpu_of(proc.pid) + cpu_of(cli.pid) - cpu0
        with server.lock:
            return {"server_updates": len(server.updates), "seconds": elapsed, "cpu_s": cpu,
                    "server_echo_ms": list(server.echo_ms)}
    finally:
        bl.stop(proc)


def summarize(rows):
    ups = [r["server_updates"] / r["seconds"] for r in rows if r.get("seconds")]
    cpu = [r["cpu_s"] / max(1, r["server_updates"]) * 1000 for r in rows if r.get("seconds")]
    return statistics.median(ups) if ups else 0, statistics.median(cpu) if cpu else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--width", type=int, default=1024)
    parser.add_argument("--height", type=int, default=768)
    parser.add_argument("--strips", type=int, default=16)
    parser.add_argument("--keys", type=int, default=40)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("Xvfb", "xtigervncviewer", "vncpasswd", "xdotool"):
        if subprocess.run(["sh", "-c", "command -v " + tool], stdout=subprocess.DEVNULL).returncode != 0:
            print("bench vnc: %s is not installed; skipped" % tool)
            return
    work = bl.Workdir("pelmora-bench-vnc")
    procs = []
    try:
        stream = RfbServer("stream", args.width, args.height, args.strips)
        echo = RfbServer("echo", args.width, args.height, 1)
        services = []
        for name, server in (("stream", stream), ("echo", echo)):
            services.append({"name": name + "-sep", "type": "vnc", "remote_ip": "127.0.0.1",
                             "remote_port": str(server.port), "seperate": "1", "bindonstart": "1",
                             "vnc_pass": PASSWORD})
            services.append({"name": name + "-mux", "type": "vnc", "remote_ip": "127.0.0.1",
                             "remote_port": str(server.port), "bindonstart": "1", "vnc_pass": PASSWORD})
        gw, gateway_port, md5 = bl.start_gateway_sim(args.build, work, services, ["--response", RESPONSE])
        procs.append(gw)
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(xvfb)
        display = ":" + xvfb.stdout.readline().strip()
        cli = PelmoraCli(args.build, work, gateway_port, md5)
        view_rows, relayed_rows, tiger_rows = [], [], []
        for _ in range(args.rounds):
            view_rows.append(run_view(args, work, display, gateway_port, md5, "stream-sep", stream))
            relayed_rows.append(run_view(args, work, display, gateway_port, md5, "stream-mux", stream))
            tiger_rows.append(run_tigervnc(args, work, display, cli.ports["stream-mux"], stream, cli))
        view_echo = run_view(args, work, display, gateway_port, md5, "echo-sep", echo, keys=args.keys)
        tiger_echo = run_tigervnc(args, work, display, cli.ports["echo-mux"], echo, cli, keys=args.keys)
        cli.close()
        print("raw %dx%d in %d strips, %d rounds of %.0f s (median):" % (args.width, args.height, args.strips,
                                                                         args.rounds, args.seconds))
        v_ups, v_cpu = summarize(view_rows)
        r_ups, r_cpu = summarize(relayed_rows)
        t_ups, t_cpu = summarize(tiger_rows)
        print("  updates/s: view %.1f, view relayed %.1f, TigerVNC %.1f (ratios %.2f, %.2f)" %
              (v_ups, r_ups, t_ups, v_ups / t_ups if t_ups else 0, r_ups / t_ups if t_ups else 0))
        print("  CPU ms per update: view %.2f, view relayed %.2f, TigerVNC %.2f" % (v_cpu, r_cpu, t_cpu))
        for label, rows in (("view", view_rows), ("view relayed", relayed_rows)):
            print("  %s hand-over wait per rectangle: p50 %.0f us, p99 %.0f us (median of rounds), max %.0f us" %
                  (label, statistics.median(r.get("wait_us_p50", 0) for r in rows),
                   statistics.median(r.get("wait_us_p99", 0) for r in rows), max(r.get("wait_us_max", 0) for r in rows)))
        for label, row in (("view", view_echo), ("TigerVNC", tiger_echo)):
            e = sorted(row.get("server_echo_ms", []))
            if e:
                print("  key echo at the server (%s, %d keys): p50 %.2f ms, p99 %.2f ms" %
                      (label, len(e), bl.percentile(e, 0.5), bl.percentile(e, 0.99)))
        if view_echo.get("keys"):
            print("  key echo inside the view (injection to the echo in the view): p50 %.2f ms, p99 %.2f ms" %
                  (view_echo["echo_ms_p50"], view_echo["echo_ms_p99"]))
        print(json.dumps({"view": view_rows, "view_relayed": relayed_rows, "tigervnc": tiger_rows, "view_echo": view_echo,
                          "tigervnc_echo": tiger_echo}))
    finally:
        for proc in procs:
            bl.stop(proc)
        work.close()


if __name__ == "__main__":
    main()
