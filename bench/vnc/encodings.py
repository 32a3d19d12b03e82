#!/usr/bin/python3
"""The compact encodings beside the TigerVNC viewer, in one run, through the same gateway-sim on
127.0.0.1 to the same Xvnc showing the decoder tests' typical desktop (a page of text, a photo, a
terminal; bench_vnc_desktop), each client with the same encoding:

- ours: pelmora-cli's pre-authenticated VNC worker on a separate VNC service, --vnc-encoding
  NAME; it decodes every rectangle and hands it over (pelmora-cli prints each with its CRC-32;
  nothing is drawn). Its first update is raw, as the worker's handshake has it; SetEncodings
  follows it.
- TigerVNC: xtigervncviewer on Xvfb through a second pelmora-cli's relayed VNC service,
  -PreferredEncoding NAME -AutoSelect=0 -FullColor, with -NoJPEG or -QualityLevel Q.

Between gateway-sim and Xvnc each client has a relay of its own that counts the server's bytes
and the client's update requests, paces the server's bytes where asked (20 Mbit/s), and turns
TigerVNC's ContinuousUpdates and Fence pseudo-encodings into LastRect (listed anyway), so that
both clients ask for every update as our worker does and the counts compare like for like.

- full screen: both connected and idle, the whole desktop is repainted (another variant); the
  server's bytes to each until its line is quiet.
- stream: a window that changes continuously (ImageMagick's animate alternating two photos of
  960 x 540) for S seconds, one client at a time: updates per second (its requests at the
  relay) and client CPU per update (ours: pelmora-cli; TigerVNC: the viewer and its pelmora-cli).
- over 20 Mbit/s: both clients connect through their paced relays: the first screen (from the
  relay's connection to the server until the line is quiet 0.5 s), then the whole desktop is
  repainted: the next full screen (from its first byte until the line is quiet).

usage: encodings.py BUILD_DIR [--width W] [--height H] [--seconds S] [--rate MBIT]
"""

import argparse
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "forwarding"))
import benchlib as bl  # noqa: E402
from bench import RESPONSE, PelmoraCli  # noqa: E402  (bench/forwarding/bench.py)

PASSWORD = "bench"  # bench_vnc_desktop's
HANDSHAKE_FROM_CLIENT = 12 + 1 + 16 + 1  # version, security type, VNC response, ClientInit
CONTINUOUS_UPDATES, FENCE = -313, -312
LAST_RECT = -224  # what stands in their place: a pseudo-encoding both clients list anyway

# (label, pelmora-cli's --vnc-encoding, TigerVNC's options)
CASES = [
    ("tight", "tight", ["-PreferredEncoding", "Tight", "-NoJPEG"]),
    ("tight jpeg 8", "tight:8", ["-PreferredEncoding", "Tight", "-QualityLevel", "8"]),
    ("zrle", "zrle", ["-PreferredEncoding", "ZRLE", "-NoJPEG"]),
    ("hextile", "hextile", ["-PreferredEncoding", "Hextile", "-NoJPEG"]),
]


def shut_both(*sockets):
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Relay:
    """Between gateway-sim and Xvnc: counts and optionally paces the server's bytes, counts the
    client's FramebufferUpdateRequests and drops the extensions named above from SetEncodings."""

    def __init__(self, target_port, mbit=0.0):
        self.target_port, self.rate = target_port, mbit * 1e6 / 8
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.reset()
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.down = 0  # the server's bytes
            self.requests = 0
            self.connected_at = None
            self.last_down = None
            self.first_down = None
            self.asked = None  # the first real (not pseudo-) encoding of the last SetEncodings

    def snapshot(self):
        with self.lock:
            return self.down, self.requests, self.connected_at, self.last_down

    def _accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connected_at = time.monotonic()
                self.asked = None
            threading.Thread(target=self._down, args=(server, client), daemon=True).start()
            threading.Thread(target=self._up, args=(client, server), daemon=True).start()

    def _down(self, src, dst):
        free_at = time.monotonic()
        try:
            while True:
                data = src.recv(16384)
                if not data:
                    break
                if self.rate:
                    now = time.monotonic()
                    free_at = max(free_at, now)
                    if free_at > now:
                        time.sleep(free_at - now)
                    free_at += len(data) / self.rate
                dst.sendall(data)
                with self.lock:
                    self.down += len(data)
                    self.last_down = time.monotonic()
                    if self.first_down is None:
                        self.first_down = self.last_down
        except OSError:
            pass
        finally:
            shut_both(src, dst)

    @staticmethod
    def _message_size(buf):
        """Size of the client message at the start of buf, 0 when more bytes are needed, -1 when
        unknown (the rest passes untouched)."""
        kind = buf[0]
        fixed = {0: 20, 3: 10, 4: 8, 5: 6, 150: 10}
        if kind in fixed:
            return fixed[kind] if len(buf) >= fixed[kind] else 0
        heads = {2: 4, 6: 8, 248: 9, 251: 8}
        if kind not in heads:
            return -1
        if len(buf) < heads[kind]:
            return 0
        size = {2: lambda: 4 + 4 * struct.unpack(">H", buf[2:4])[0],
                6: lambda: 8 + abs(struct.unpack(">i", buf[4:8])[0]),  # negative: extended clipboard
                248: lambda: 9 + buf[8],
                251: lambda: 8 + 16 * buf[6]}[kind]()
        return size if len(buf) >= size else 0

    def _up(self, src, dst):
        pending, handshake, parsing = bytearray(), HANDSHAKE_FROM_CLIENT, True
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if not parsing:
                    dst.sendall(data)
                    continue
                pending += data
                out = bytearray()
                if handshake:
                    take = min(handshake, len(pending))
                    out += pending[:take]
                    del pending[:take]
                    handshake -= take
                while pending and not handshake:
                    size = self._message_size(pending)
                    if size < 0:
                        parsing = False
                        out += pending
                        pending.clear()
                        break
                    if size == 0:
                        break
                    message = pending[:size]
                    del pending[:size]
                    if message[0] == 2:
                        listed = [struct.unpack(">i", message[at:at + 4])[0] for at in range(4, size, 4)]
                        with self.lock:
                            self.asked = next((e for e in listed if 0 <= e < 256), None)
                        for at in range(4, size, 4):
                            if struct.unpack(">i", message[at:at + 4])[0] in (CONTINUOUS_UPDATES, FENCE):
                                message[at:at + 4] = struct.pack(">i", LAST_RECT)
                    elif message[0] == 3:
                        with self.lock:
                            self.requests += 1
                    out += message
                dst.sendall(out)
        except OSError:
            pass
        finally:
            shut_both(src, dst)


def progress(text):
    print("bench vnc encodings: " + text, file=sys.stderr, flush=True)


def wait_quiet(relays, quiet, limit=60.0, since_bytes=None):
    """Waits until each relay has carried more than its since_bytes and been quiet for quiet s."""
    since_bytes = since_bytes or [0] * len(relays)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        now = time.monotonic()
        states = [r.snapshot() for r in relays]
        if all(s[0] > b and s[3] is not None and now - s[3] >= quiet for s, b in zip(states, since_bytes)):
            return True
        time.sleep(0.02)
    return False


class Ours:
    """pelmora-cli with the encoding, and the local connection that starts its worker."""

    def __init__(self, args, work, gateway_port, md5, encoding, service):
        self.cli = PelmoraCli(args.build, work, gateway_port, md5, options=["--vnc-encoding", encoding])
        self.conn = socket.create_connection(("127.0.0.1", self.cli.ports[service]))
        self.handed = 0

    def cpu(self):
        return bl.cpu_seconds([self.cli.pid])

    def rects(self):
        """Rectangles handed over so far."""
        while True:
            try:
                if "rect" in self.cli.lines.get_nowait():
                    self.handed += 1
            except queue.Empty:
                return self.handed

    def close(self):
        self.conn.close()
        self.cli.close()


class Tiger:
    def __init__(self, args, work, display, port, options, cli):
        passwd = work.fresh("passwd")
        with open(passwd, "wb") as f:
            subprocess.run(["vncpasswd", "-f"], input=PASSWORD.encode() + b"\n", stdout=f, check=True)
        os.chmod(passwd, 0o600)
        self.cli = cli
        self.proc = subprocess.Popen(
            ["xtigervncviewer", "-passwd", passwd, "-AutoSelect=0", "-FullColor", "-Shared",
             "-SecurityTypes", "VncAuth"] + options + ["127.0.0.1::%d" % port],
            env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
            stderr=open(work.fresh("tigervnc") + ".log", "w"))

    def cpu(self):
        return bl.cpu_seconds([self.proc.pid, self.cli.pid])

    def rects(self):
        return None  # not seen from outside

    def close(self):
        bl.stop(self.proc)


def measure_stream(relay, client, seconds):
    relay.reset()
    time.sleep(1.0)  # past the first screens
    down0, req0, _, _ = relay.snapshot()
    cpu0, t0 = client.cpu(), time.monotonic()
    rects0 = client.rects()
    time.sleep(seconds)
    down1, req1, _, _ = relay.snapshot()
    updates = req1 - req0
    cpu = client.cpu() - cpu0
    elapsed = time.monotonic() - t0
    result = {"updates_per_s": updates / elapsed, "cpu_ms_per_update": cpu * 1000 / max(1, updates),
              "mbit_per_s": (down1 - down0) * 8 / elapsed / 1e6}
    if rects0 is not None:
        result["rects_per_update"] = (client.rects() - rects0) / max(1, updates)
    return result


def over_paced_link(relays, starts, desktop, variant):
    """Both clients at once, each over its paced relay: the first screen of a new connection (from
    the relay's connection to the server until the line is quiet), then a whole new screen (from
    its first byte until the line is quiet)."""
    for relay in relays:
        relay.reset()
    clients = [start() for start in starts]
    try:
        if not wait_quiet(relays, 0.5, limit=120):
            return [{"error": "no quiet line"}] * len(relays)
        results = []
        for relay in relays:
            down, _, connected, last = relay.snapshot()
            results.append({"first_s": last - connected, "first_bytes": down})
        for relay in relays:
            relay.reset()
        paint(desktop, variant)
        if wait_quiet(relays, 0.5, limit=120):
            for relay, result in zip(relays, results):
                down, _, _, last = relay.snapshot()
                result.update({"next_s": last - relay.first_down, "next_bytes": down})
        return results
    finally:
        for client in clients:
            client.close()


def paint(desktop, variant):
    desktop.stdin.write("paint %d\n" % variant)
    if desktop.stdout.readline().strip() != "painted":
        raise RuntimeError("the desktop was not painted")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rate", type=float, default=20, help="Mbit/s of the paced link")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("Xvfb", "xtigervncviewer", "vncpasswd", "animate", "convert"):
        if subprocess.run(["sh", "-c", "command -v " + tool], stdout=subprocess.DEVNULL).returncode != 0:
            print("bench vnc encodings: %s is not installed; skipped" % tool)
            return
    work = bl.Workdir("pelmora-bench-vnc-enc")
    procs, closers = [], []
    try:
        desktop = subprocess.Popen([os.path.join(args.build, "bin", "bench_vnc_desktop"), str(args.width),
                                    str(args.height)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        procs.append(desktop)
        xvnc = json.loads(desktop.stdout.readline())
        progress("Xvnc on " + xvnc["display"])
        relays = {name: Relay(xvnc["port"], args.rate if name.endswith("paced") else 0)
                  for name in ("ours", "tiger", "ours-paced", "tiger-paced")}
        services = []
        for name, relay in relays.items():
            service = {"name": name, "type": "vnc", "remote_ip": "127.0.0.1", "remote_port": str(relay.port),
                       "bindonstart": "1"}
            if name.startswith("ours"):
                service.update({"seperate": "1", "vnc_pass": PASSWORD})
            services.append(service)
        gw, gateway_port, md5 = bl.start_gateway_sim(args.build, work, services, ["--response", RESPONSE])
        procs.append(gw)
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % (args.width + 64,
                                                                                        args.height + 64),
                                 "-nolisten", "tcp"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(xvfb)
        display = ":" + xvfb.stdout.readline().strip()
        tiger_cli = PelmoraCli(args.build, work, gateway_port, md5)
        closers.append(tiger_cli.close)
        frames = []
        for seed in (11, 12):
            frames.append(work.file("frame%d.png" % seed))
            subprocess.run(["convert", "-size", "960x540", "-seed", str(seed), "plasma:fractal", "-blur", "0x1",
                            frames[-1]], check=True)
        results = {}
        variant = 0
        for label, ours_encoding, tiger_options in CASES:
            row = results[label] = {}
            progress(label + ": full screen")
            # A whole new screen, both connected and idle.
            for relay in relays.values():
                relay.reset()
            ours = Ours(args, work, gateway_port, md5, ours_encoding, "ours")
            tiger = Tiger(args, work, display, tiger_cli.ports["tiger"], tiger_options, tiger_cli)
            pair = [relays["ours"], relays["tiger"]]
            if not wait_quiet(pair, 1.0):
                raise RuntimeError("%s: the first screens did not arrive" % label)
            before = [r.snapshot()[0] for r in pair]
            variant += 1
            paint(desktop, variant)
            wait_quiet(pair, 1.0, since_bytes=before)
            row["full_screen_bytes"] = {"ours": pair[0].snapshot()[0] - before[0],
                                        "tigervnc": pair[1].snapshot()[0] - before[1]}
            row["asked_first"] = {"ours": pair[0].asked, "tigervnc": pair[1].asked}
            # A window that keeps changing, one client at a time.
            progress(label + ": stream")
            animation = subprocess.Popen(["animate", "-display", xvnc["display"], "-delay", "1", "-geometry",
                                          "+100+100"] + frames, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                tiger.close()
                row["stream_ours"] = measure_stream(relays["ours"], ours, args.seconds)
                ours.close()
                tiger = Tiger(args, work, display, tiger_cli.ports["tiger"], tiger_options, tiger_cli)
                row["stream_tigervnc"] = measure_stream(relays["tiger"], tiger, args.seconds)
                tiger.close()
            finally:
                bl.stop(animation)
            time.sleep(0.5)
            # A new connection over the paced link.
            progress(label + ": paced link")
            variant += 1
            row["paced_ours"], row["paced_tigervnc"] = over_paced_link(
                [relays["ours-paced"], relays["tiger-paced"]],
                [lambda: Ours(args, work, gateway_port, md5, ours_encoding, "ours-paced"),
                 lambda: Tiger(args, work, display, tiger_cli.ports["tiger-paced"], tiger_options, tiger_cli)],
                desktop, variant)

        print("desktop %dx%d; stream %.0f s per client; first screen over %.0f Mbit/s" %
              (args.width, args.height, args.seconds, args.rate))
        print()
        print("| encoding | full screen bytes: ours / TigerVNC (ratio) | updates/s: ours / TigerVNC (ratio) "
              "| CPU ms per update: ours / TigerVNC | first screen s: ours / TigerVNC | next full screen s: "
              "ours / TigerVNC (ratio) |")
        print("|---|---|---|---|---|---|")
        for label, row in results.items():
            fb, so, st = row["full_screen_bytes"], row["stream_ours"], row["stream_tigervnc"]
            po, pt = row["paced_ours"], row["paced_tigervnc"]
            print("| %s | %d / %d (%.2f) | %.1f / %.1f (%.2f) | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f (%.2f) |" % (
                label, fb["ours"], fb["tigervnc"], fb["ours"] / max(1, fb["tigervnc"]),
                so["updates_per_s"], st["updates_per_s"], so["updates_per_s"] / max(1e-9, st["updates_per_s"]),
                so["cpu_ms_per_update"], st["cpu_ms_per_update"], po.get("first_s", 0), pt.get("first_s", 0),
                po.get("next_s", 0), pt.get("next_s", 0), po.get("next_s", 0) / max(1e-9, pt.get("next_s", 0))))
        print()
        print("| encoding | stream Mbit/s: ours / TigerVNC | rectangles per update (ours) | first screen bytes: ours / "
              "TigerVNC | first encoding asked: ours / TigerVNC |")
        print("|---|---|---|---|---|")
        for label, row in results.items():
            so, st = row["stream_ours"], row["stream_tigervnc"]
            print("| %s | %.1f / %.1f | %.1f | %d / %d | %s / %s |" % (
                label, so["mbit_per_s"], st["mbit_per_s"], so.get("rects_per_update", 0),
                row["paced_ours"].get("first_bytes", 0), row["paced_tigervnc"].get("first_bytes", 0),
                row["asked_first"]["ours"], row["asked_first"]["tigervnc"]))
        print()
        print(json.dumps(results))
    finally:
        for close in closers:
            close()
        for proc in reversed(procs):
            if proc.stdin:  # the desktop: its Xvnc stops when its input ends
                proc.stdin.close()
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    pass
            bl.stop(proc)
        work.close()


if __name__ == "__main__":
    main()
