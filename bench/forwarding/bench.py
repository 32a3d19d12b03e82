#!/usr/bin/python3
"""Client-side forwarding, side by side through gateway-sim on 127.0.0.1 with aes256-cbc and
hmac-sha2-256: pelmora-cli (a multiplexed and a separate tunnel), OpenSSH's `ssh -N -L`, and the
minimal single-threaded libssh2 forwarder of this folder (the library's ceiling).

usage: bench.py BUILD_DIR [--mib N] [--repeats N] [--latency-samples N] [--idle-tunnels N]
                [--many N] [--many-mib N] [--interactive-samples N] [--interactive-rounds N]
                [--many-ways LIST] [--instructions-mib N] [--legs-rounds N] [--cases LIST] [--paths LIST]
                [--pin CPU] [--libssh2 LIST]
"""

import argparse
import json
import multiprocessing
import os
import queue
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import benchlib as bl  # noqa: E402
import echo_legs  # noqa: E402

USER = "bench"
RESPONSE = "bench"


class PelmoraCli:
    """pelmora-cli logged in to the gateway; services "mux" (multiplexed) and "sep" (separate),
    both bound at start."""

    def __init__(self, build, work, gateway_port, md5, wrapper=(), options=()):
        name = work.fresh("cli")  # a configuration and log of its own
        resconf = name + ".resconf"
        subprocess.run([os.path.join(build, "bin", "resconf-tool"), "new", resconf, "host=127.0.0.1",
                        "port=%d" % gateway_port, "user=" + USER, "auth=kormila", "hash=" + md5, "loglevel=0"],
                       check=True, stdout=subprocess.DEVNULL)
        self.proc = subprocess.Popen(list(wrapper) + [os.path.join(build, "bin", "pelmora-cli"), "--log",
                                                      name + ".log"] + list(options) + [resconf],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.pid = self.proc.pid
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.ports = {}
        deadline = time.monotonic() + 60
        while not self.ports and time.monotonic() < deadline:
            msg = self.lines.get(timeout=60)
            if msg.get("msg") == 257:
                self.proc.stdin.write(RESPONSE + "\n")
                self.proc.stdin.flush()
            elif msg.get("msg") == 502:
                self.ports = {s["name"]: s["real_local_port"] for s in msg["services"]}
            elif "msg" in msg and msg["msg"] not in (257, 502):
                raise RuntimeError("pelmora-cli: %s" % msg)
        for port in self.ports.values():
            if port:  # 0: not bound at start
                bl.wait_for_port(port, proc=self.proc)

    def _read(self):
        # Keep reading, so the client never waits on its standard output.
        for line in self.proc.stdout:
            try:
                self.lines.put(json.loads(line))
            except ValueError:
                pass

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        bl.stop(self.proc)


class SshForward:
    def __init__(self, work, gateway_port, target_port):
        self.port = bl.free_port()
        self.proc = subprocess.Popen(
            bl.ssh_forward_args(gateway_port, USER, self.port, target_port,
                                ["-o", "PreferredAuthentications=keyboard-interactive"]),
            env=bl.askpass_env(work, RESPONSE), stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid
        bl.wait_for_port(self.port, proc=self.proc)

    def close(self):
        bl.stop(self.proc)


class Libssh2Forwarder:
    def __init__(self, build, gateway_port, target_port, wrapper=()):
        self.port = bl.free_port()
        self.proc = subprocess.Popen(list(wrapper) + [os.path.join(build, "bin", "libssh2-forwarder"), str(gateway_port),
                                                      USER, RESPONSE, str(self.port), "127.0.0.1", str(target_port)],
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("libssh2-forwarder did not start")
        self.pid = self.proc.pid

    def close(self):
        bl.stop(self.proc)


def first_echo_ms(port):
    """Milliseconds from a local connect to the first echoed byte."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"Ex")
        if s.recv(1) != b"x":
            raise RuntimeError("no echo")
        return (time.perf_counter() - start) * 1000


def latency_ms(port, samples):
    return statistics.median(first_echo_ms(port) for _ in range(samples))


def parallel(fn, port, nbytes, count):
    """count transfers of nbytes at once; returns the seconds until all are done."""
    errors = []

    def one():
        try:
            fn(port, nbytes)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=one) for _ in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return time.perf_counter() - start


def libssh2_of(build):
    """Which libssh2 a build tree links: "system" (PELMORA_SYSTEM_LIBSSH2) or "patched"."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        system = any(line.strip() in ("PELMORA_SYSTEM_LIBSSH2:BOOL=ON", "PELMORA_SYSTEM_LIBSSH2:BOOL=1") for line in f)
    return "system" if system else "patched"


def build_on(build, libssh2):
    """A build tree of the clients on the given libssh2: BUILD itself when it links that one,
    otherwise BUILD-system-libssh2 or BUILD-patched-libssh2 beside it, configured and brought up
    to date here (the clients and resconf-tool only)."""
    if libssh2_of(build) == libssh2:
        return build
    source = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    other = os.path.abspath(build).rstrip("/") + "-%s-libssh2" % libssh2
    print("building the clients on the %s libssh2 in %s" % (libssh2, other), flush=True)
    subprocess.run(["cmake", "-S", source, "-B", other, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DPELMORA_GUI=OFF", "-DPELMORA_SYSTEM_LIBSSH2=%s" % ("ON" if libssh2 == "system" else "OFF")],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", other, "--target", "pelmora-cli", "libssh2-forwarder", "resconf-tool"],
                   check=True, stdout=subprocess.DEVNULL)
    return other


def rss_during(pid, fn):
    """fn()'s result and the highest RSS in KiB of pid while it ran (sampled every 20 ms)."""
    peak = [bl.rss_kib(pid)]
    stop = threading.Event()

    def sample():
        while not stop.wait(0.02):
            peak[0] = max(peak[0], bl.rss_kib(pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        result = fn()
    finally:
        stop.set()
        sampler.join()
    return result, max(peak[0], bl.rss_kib(pid))


def idle_rss(pid, port, count):
    """RSS in KiB with no tunnel, and with count idle tunnels open (each carried one echo)."""
    time.sleep(1)
    before = bl.rss_kib(pid)
    conns = bl.open_idle_tunnels(port, count)
    try:
        time.sleep(1)
        return before, bl.rss_kib(pid)
    finally:
        for s in conns:
            s.close()


def many_streams(port, conns, nbytes, way):
    """conns connections at once through 127.0.0.1:port, each moving nbytes (download: verified
    here; upload: verified by the target; echo: both ways at once through the target's echo,
    verified here as it comes back), served by one thread with a selector so that no
    connection waits for a Python thread to be scheduled. Returns aggregate MB/s (of the bytes
    moved one way), the longest time any one connection moved no byte (from the start of all to
    its end), and the connections whose bytes all arrived intact."""
    socks = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.setblocking(False)
        socks.append(s)
    sel = selectors.DefaultSelector()
    state = {}
    start = time.monotonic()
    events = {"download": selectors.EVENT_READ, "upload": selectors.EVENT_WRITE,
              "echo": selectors.EVENT_READ | selectors.EVENT_WRITE}[way]
    for s in socks:
        header = b"E" if way == "echo" else (b"D" if way == "download" else b"V") + struct.pack(">Q", nbytes)
        s.setblocking(True)
        s.sendall(header)
        s.setblocking(False)
        state[s] = {"moved": 0, "sent": 0, "last": start, "first": None, "stall": 0.0, "ok": True, "answer": b""}
        sel.register(s, events)
    buf = bytearray(256 * 1024)
    view = memoryview(buf)
    payload = memoryview(bl.PAYLOAD_TWICE)
    open_count = conns
    deadline = start + 3600
    while open_count and time.monotonic() < deadline:
        for key, ready in sel.select(timeout=1.0):
            s = key.fileobj
            st = state[s]
            now = time.monotonic()
            if way == "echo" and ready & selectors.EVENT_WRITE and st["sent"] < nbytes:
                at = st["sent"] % bl.CHUNK
                try:
                    st["sent"] += s.send(payload[at:at + min(nbytes - st["sent"], bl.CHUNK - at)])
                except BlockingIOError:
                    pass
                if st["sent"] == nbytes:
                    sel.modify(s, selectors.EVENT_READ)
            if way == "echo" and not ready & selectors.EVENT_READ:
                continue
            if way in ("download", "echo"):
                try:
                    n = s.recv_into(buf)
                except BlockingIOError:
                    continue
                if n == 0:
                    st["ok"] = st["ok"] and st["moved"] == nbytes
                    sel.unregister(s)
                    open_count -= 1
                    continue
                if way == "echo" and st["moved"] + n >= nbytes:
                    st["ok"] = st["ok"] and st["moved"] + n == nbytes
                    sel.unregister(s)
                    open_count -= 1
                pos = 0
                while pos < n:  # check in pieces of at most one payload length
                    k = min(n - pos, bl.CHUNK)
                    if st["ok"] and not bl.stream_matches(st["moved"] + pos, view[pos:pos + k]):
                        st["ok"] = False
                    pos += k
                st["moved"] += n
            elif st["moved"] < nbytes:
                at = st["moved"] % bl.CHUNK
                k = min(nbytes - st["moved"], bl.CHUNK)
                try:
                    n = s.send(payload[at:at + k])
                except BlockingIOError:
                    continue
                st["moved"] += n
                if st["moved"] == nbytes:
                    sel.modify(s, selectors.EVENT_READ)
            else:
                st["answer"] += s.recv(24 - len(st["answer"]))
                if len(st["answer"]) == 24:
                    # Upwards, "moved no byte" is judged where the bytes come out: the sender's
                    # socket takes bytes in bursts (it reports room only once a third of its
                    # buffer, megabytes here, has drained), which is no stall of the tunnel.
                    good, first_ns, gap_ns = struct.unpack(">QQQ", st["answer"])
                    st["ok"] = good == nbytes
                    st["first"] = first_ns / 1e9 - start
                    st["stall"] = gap_ns / 1e9
                    sel.unregister(s)
                    open_count -= 1
                continue
            if way == "upload":
                continue  # timed at the target
            if st["first"] is None:
                st["first"] = now - start
            else:
                st["stall"] = max(st["stall"], now - st["last"])
            st["last"] = now
    elapsed = time.monotonic() - start
    for s in socks:
        s.close()
    return {"mb_per_s": conns * nbytes / elapsed / 1e6, "seconds": elapsed,
            "longest_stall_s": max(max(st["stall"], st["first"] or elapsed) for st in state.values()),
            "longest_first_byte_s": max(st["first"] or elapsed for st in state.values()),
            "longest_gap_after_first_s": max(st["stall"] for st in state.values()),
            "intact": sum(1 for st in state.values() if st["ok"] and st["moved"] == nbytes)}


def _saturate(port, way, stop, measuring, moved):
    """Child process: moves bytes through port as fast as it can until stop is set, and counts in
    moved what it moved while measuring is set."""
    big = 1 << 40
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall((b"D" if way == "download" else b"U") + struct.pack(">Q", big))
        buf = bytearray(bl.CHUNK)
        view = memoryview(bl.PAYLOAD)
        while not stop.is_set():
            if way == "download":
                n = s.recv_into(buf)
                if n == 0:
                    return
            else:
                s.sendall(view)
                n = len(view)
            if measuring.is_set():
                moved.value += n


def interactive_ms(port, bulk_port, samples, way):
    """1-byte echo round trips through port while another tunnel (bulk_port) saturates the session
    in one direction; the load runs in a process of its own, so it never holds our interpreter.
    Returns the round trips in ms, sorted, and the load's MB/s while they ran."""
    stop, measuring = multiprocessing.Event(), multiprocessing.Event()
    moved = multiprocessing.Value("Q", 0, lock=False)
    load = multiprocessing.Process(target=_saturate, args=(bulk_port, way, stop, measuring, moved), daemon=True)
    load.start()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"E")
            time.sleep(1.0)  # let the load reach full speed
            rtts = []
            measuring.set()
            started = time.perf_counter()
            for i in range(samples):
                byte = bytes([i & 0xff])
                t = time.perf_counter()
                s.sendall(byte)
                if s.recv(1) != byte:
                    raise RuntimeError("echo lost")
                rtts.append((time.perf_counter() - t) * 1000)
                time.sleep(0.005)
            measuring.clear()
            load_mb_per_s = moved.value / (time.perf_counter() - started) / 1e6
    finally:
        stop.set()
        load.terminate()
        load.join(10)
    rtts.sort()
    return rtts, load_mb_per_s


# Caches of one core here (32 KiB L1, 1 MiB L2), given explicitly: under KVM the detected ones can
# be nonsense, and the L3 is shared with whatever else runs.
CACHEGRIND = ["valgrind", "-q", "--tool=cachegrind", "--I1=32768,8,64", "--D1=32768,8,64", "--LL=1048576,8,64"]


def cachegrind_counts(out_file):
    """Instructions and misses of the last (here: the L2) cache that cachegrind counted in a
    finished process."""
    events, totals = [], []
    with open(out_file) as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:"):
                totals = [int(v) for v in line.split()[1:]]
    counts = dict(zip(events, totals))
    if "Ir" not in counts:
        raise RuntimeError("no summary in %s" % out_file)
    return {"instructions": counts["Ir"],
            "ll_misses": sum(counts.get(e, 0) for e in ("ILmr", "DLmr", "DLmw"))}


def work_per_gib(start_client, mib, work):
    """User-space instructions and L2 cache misses per GiB of one client under
    cachegrind, up and down: each a process of its own that moves mib MiB through one tunnel and
    quits, less a process that logs in and quits without moving a byte (login, key exchange,
    start and end). Unlike CPU seconds, these counts do not move with the load of the machine;
    the kernel's share (system calls, copies) is not in them."""
    counts = {}
    for way in ("none", "upload", "download"):
        out = work.fresh("cachegrind.")
        client, port = start_client(CACHEGRIND + ["--cachegrind-out-file=" + out])
        try:
            if way != "none":
                (bl.upload if way == "upload" else bl.download)(port, mib * bl.MIB)
        finally:
            client.close()  # waits for the process, so its counts are written
        counts[way] = cachegrind_counts(out)
    return {way: {k: (counts[way][k] - counts["none"][k]) * bl.GIB / (mib * bl.MIB) for k in counts[way]}
            for way in ("upload", "download")}


def pin(pid, cpu):
    """Binds every thread of pid to one CPU (threads it starts later inherit it)."""
    subprocess.run(["taskset", "-a", "-p", "-c", str(cpu), str(pid)], check=True, stdout=subprocess.DEVNULL)


def side_by_side(runs, reference):
    """Every path's runs beside the reference path's of the same rounds: median MB/s and client
    CPU per GiB, and the median (range) of each round's ratio to the reference."""
    print("\nside by side with %s: median of each round's ratio (range)" % reference)
    for way in ("upload", "download"):
        ref = runs.get((reference, way))
        if not ref:
            continue
        for (label, w), samples in runs.items():
            if w != way:
                continue
            ratios = {m: [a[m] / b[m] for a, b in zip(samples, ref)] for m in ("mb_per_s", "cpu_s_per_gib")}
            print("%-40s %-8s %7.1f MB/s %5.2f CPU s/GiB | rate %.2f (%.2f-%.2f)  CPU/GiB %.2f (%.2f-%.2f)" % (
                label, way, statistics.median(r["mb_per_s"] for r in samples),
                statistics.median(r["cpu_s_per_gib"] for r in samples),
                statistics.median(ratios["mb_per_s"]), min(ratios["mb_per_s"]), max(ratios["mb_per_s"]),
                statistics.median(ratios["cpu_s_per_gib"]), min(ratios["cpu_s_per_gib"]),
                max(ratios["cpu_s_per_gib"])), flush=True)


def rotated(paths, round_no):
    """The paths in the order of round round_no: each round starts with another one, since on a
    shared machine the first run after a pause goes at another speed than the rest, and a slow
    spell should fall on all paths alike."""
    first = round_no % len(paths) if paths else 0
    return paths[first:] + paths[:first]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--latency-samples", type=int, default=50)
    parser.add_argument("--idle-tunnels", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--many", type=int, default=100, help="connections of the many-tunnels case")
    parser.add_argument("--many-mib", type=int, default=10, help="MiB each of them moves each way")
    parser.add_argument("--many-ways", default="upload,download,echo",
                        help="comma-separated subset of: upload, download, echo (the many-tunnels case)")
    parser.add_argument("--interactive-samples", type=int, default=500, help="echoes per round")
    parser.add_argument("--interactive-rounds", type=int, default=8)
    parser.add_argument("--instructions-mib", type=int, default=64, help="MiB each way of the instructions case")
    parser.add_argument("--legs-rounds", type=int, default=2, help="rounds of the legs case")
    parser.add_argument("--cases", default="memory,latency,throughput,many,interactive",
                        help="comma-separated subset of: memory, latency, throughput, many, interactive, "
                             "instructions (under cachegrind), legs (under perf; both not in the default set)")
    parser.add_argument("--paths", default="",
                        help="comma-separated subset of: mux, sep, ssh, forwarder (default: all)")
    parser.add_argument("--pin", type=int, metavar="CPU",
                        help="run every client on this CPU and the rest elsewhere (leaves out 4 separate tunnels "
                             "at once, which need more than one)")
    parser.add_argument("--libssh2", default="",
                        help="comma-separated subset of: patched, system: pelmora-cli and the forwarder once on "
                             "each, side by side (default: the library BUILD_DIR links; the other is built beside it)")
    args, _ = parser.parse_known_args()
    libraries = args.libssh2.split(",") if args.libssh2 else [libssh2_of(args.build)]
    if set(libraries) - {"patched", "system"}:
        raise SystemExit("--libssh2: patched, system or both")
    cases = set(args.cases.split(","))
    if "legs" in cases and (why := echo_legs.check_perf()):
        raise SystemExit("--cases legs: " + why)
    if args.pin is not None:
        allowed = os.sched_getaffinity(0)
        others = allowed - {args.pin}
        if not others or args.pin not in allowed:
            raise SystemExit("--pin %d: not one of several CPUs this process may use" % args.pin)
        os.sched_setaffinity(0, others)  # the target and the gateway inherit it
    nbytes = args.mib * bl.MIB
    target = bl.Target()
    work = bl.Workdir("bench-forwarding.")
    clients = {}
    gw = None
    try:
        services = [
            {"name": "mux", "type": "http", "remote_ip": "127.0.0.1", "remote_port": str(target.port), "bindonstart": "1"},
            {"name": "sep", "type": "http", "remote_ip": "127.0.0.1", "remote_port": str(target.port), "bindonstart": "1",
             "seperate": "1"},
        ]
        gw, gateway_port, md5 = bl.start_gateway_sim(args.build, work, services, ["--response", RESPONSE])
        # The first library's clients keep the plain labels; the other's say which library they run on.
        paths = []
        for n, library in enumerate(libraries):
            build = build_on(args.build, library)
            suffix = "" if n == 0 else " (%s libssh2)" % library
            cli_n = PelmoraCli(build, work, gateway_port, md5)
            forwarder = Libssh2Forwarder(build, gateway_port, target.port)
            clients["pelmora-cli" + suffix], clients["libssh2 forwarder" + suffix] = cli_n, forwarder
            paths += [("pelmora-cli multiplexed" + suffix, cli_n, cli_n.ports["mux"]),
                      ("pelmora-cli separate" + suffix, cli_n, cli_n.ports["sep"]),
                      ("libssh2 forwarder" + suffix, forwarder, forwarder.port)]
            if n == 0:
                cli = cli_n
                clients["ssh -L"] = SshForward(work, gateway_port, target.port)
                paths.insert(2, ("ssh -L", clients["ssh -L"], clients["ssh -L"].port))
        if len(libraries) > 1:
            print("pelmora-cli and the forwarder on the %s libssh2, and on the %s libssh2 as marked" % tuple(libraries))
        if args.paths:
            short = {"mux": "pelmora-cli multiplexed", "sep": "pelmora-cli separate", "ssh": "ssh -L",
                     "forwarder": "libssh2 forwarder"}
            wanted = [short[p] for p in args.paths.split(",")]
            paths = [p for p in paths if any(p[0].startswith(w) for w in wanted)]
        if args.pin is not None:
            # One vCPU of a shared machine can run 15 % slower than another for a whole run, so
            # two clients doing the same work differ by that much when they sit on different ones.
            for client in clients.values():
                pin(client.pid, args.pin)
        print("load average at start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)

        # Memory first, while every client is fresh; then latency; then the transfers, each path
        # in turn and the whole round repeated, so load from elsewhere hits all alike.
        memory = {}
        if "memory" in cases:
            for label, client, port in paths:
                if label.startswith("pelmora-cli separate"):
                    continue
                memory[label] = idle_rss(client.pid, port, args.idle_tunnels)
                print("%-26s RSS %d KiB idle, %d KiB with %d idle tunnels (+%.2f MiB)" % (
                    label, memory[label][0], memory[label][1], args.idle_tunnels,
                    (memory[label][1] - memory[label][0]) / 1024), flush=True)
        latency = {}
        if "latency" in cases:
            # The client's CPU per connection beside the wall time: on a loaded machine the
            # median moves with the neighbours, the work done for a connection does not.
            latency_cpu = {}
            for label, client, port in paths:
                before = bl.cpu_seconds([client.pid])
                latency[label] = latency_ms(port, args.latency_samples)
                latency_cpu[label] = (bl.cpu_seconds([client.pid]) - before) / args.latency_samples * 1e6
            for label, value in latency.items():
                print("%-26s connect to first echoed byte, median of %d: %.2f ms, client CPU %.0f us per connection" % (
                    label, args.latency_samples, value, latency_cpu[label]), flush=True)

        results, paired = {}, {}
        if "throughput" in cases:
            runs = {}
            for round_no in range(args.repeats):
                for label, client, port in rotated(paths, round_no):
                    for way, fn in (("upload", bl.upload), ("download", bl.download)):
                        runs.setdefault((label, way), []).append(
                            bl.measure_once(lambda n: fn(port, n), nbytes, lambda: [client.pid]))
                if "pelmora-cli separate" in [p[0] for p in paths] and args.pin is None:
                    ssh = clients["ssh -L"]
                    for way, fn in (("upload", bl.upload), ("download", bl.download)):
                        runs.setdefault(("pelmora-cli 4 separate", way), []).append(
                            bl.measure_once(lambda n: parallel(fn, cli.ports["sep"], n // 4, 4), nbytes,
                                            lambda: [cli.pid]))
                        runs.setdefault(("ssh -L 4 tunnels", way), []).append(
                            bl.measure_once(lambda n: parallel(fn, ssh.port, n // 4, 4), nbytes, lambda: [ssh.pid]))
            results = {key: bl.median_run(samples) for key, samples in runs.items()}
            print("\n%d MiB each way, median of %d" % (args.mib, args.repeats))
            for (label, way), r in results.items():
                print("%-26s %-8s %7.1f MB/s %6.2f client CPU s/GiB" % (label, way, r["mb_per_s"], r["cpu_s_per_gib"]))
            # Runs of one round lie close in time, so their ratio leaves out how the machine's
            # speed drifted between rounds; the median of these is the steadier figure.
            for way in ("upload", "download"):
                ours, ref = runs.get(("pelmora-cli multiplexed", way)), runs.get(("libssh2 forwarder", way))
                if ours and ref:
                    paired[way] = {measure: [a[measure] / b[measure] for a, b in zip(ours, ref)]
                                   for measure in ("mb_per_s", "cpu_s_per_gib")}
            side_by_side(runs, "ssh -L")

        many = {}
        if "many" in cases:
            print("\n%d connections x %d MiB each way through one tunnel path, every byte verified" % (
                args.many, args.many_mib), flush=True)
            for label, client, port in paths:
                if label.startswith("pelmora-cli separate"):
                    continue
                for way in [w for w in ("upload", "download", "echo") if w in args.many_ways.split(",")]:
                    before = bl.cpu_seconds([client.pid])
                    idle = bl.rss_kib(client.pid)
                    try:
                        r, peak = rss_during(client.pid,
                                             lambda: many_streams(port, args.many, args.many_mib * bl.MIB, way))
                    except OSError as e:
                        print("%-26s %-8s failed: %s" % (label, way, e), flush=True)
                        continue
                    r["cpu_s_per_gib"] = (bl.cpu_seconds([client.pid]) - before) * bl.GIB / (
                        args.many * args.many_mib * bl.MIB)
                    time.sleep(10)  # what the client keeps once the burst is over
                    r.update(idle_kib=idle, peak_kib=peak, after_kib=bl.rss_kib(client.pid))
                    many[(label, way)] = r
                    print("%-26s %-8s %7.1f MB/s aggregate, longest stall %.3f s (first byte after at most %.3f s, "
                          "then no gap over %.3f s), %d/%d intact, %.2f CPU s/GiB, RSS before %d KiB, peak %d KiB, "
                          "10 s after %d KiB" % (
                              label, way, r["mb_per_s"], r["longest_stall_s"], r["longest_first_byte_s"],
                              r["longest_gap_after_first_s"], r["intact"], args.many, r["cpu_s_per_gib"], idle, peak,
                              r["after_kib"]), flush=True)

        # Echoes go through one tunnel while another of the same path saturates the session.
        echo_paths = [p for p in paths if not p[0].startswith("pelmora-cli separate")]
        interactive, rounds, load_rates = {}, {}, {}
        if "interactive" in cases:
            print("\n1-byte echo round trips while another tunnel of the same path saturates it, %d samples, "
                  "%d rounds" % (args.interactive_samples, args.interactive_rounds), flush=True)
            for round_no in range(args.interactive_rounds):
                for label, client, port in rotated(echo_paths, round_no):
                    for way in ("download", "upload"):
                        try:
                            rtts, load_rate = interactive_ms(port, port, args.interactive_samples, way)
                        except (OSError, RuntimeError) as e:
                            print("%-26s load %-8s failed: %s" % (label, way, e), flush=True)
                            continue
                        rounds.setdefault((label, way), []).append(rtts)
                        load_rates.setdefault((label, way), []).append(load_rate)
                        print("  round %d  %-26s load %-8s p50 %.2f ms  p99 %.2f ms  load %.1f MB/s" % (
                            round_no + 1, label, way, bl.percentile(rtts, 0.5), bl.percentile(rtts, 0.99),
                            load_rate), flush=True)
            # One p99 of a round rests on its ten slowest samples, so a single stall of the
            # machine moves it; the figure pools the samples of all rounds.
            print("all rounds pooled:")
            for (label, way), samples in rounds.items():
                pooled = sorted(rtt for rtts in samples for rtt in rtts)
                interactive[(label, way)] = pooled
                print("%-26s load %-8s p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f ms  (%d samples), "
                      "load median %.1f MB/s" % (
                          label, way, bl.percentile(pooled, 0.5), bl.percentile(pooled, 0.9),
                          bl.percentile(pooled, 0.99), bl.percentile(pooled, 0.999), len(pooled),
                          statistics.median(load_rates[(label, way)])), flush=True)

        if "legs" in cases:
            print("\nwhere the echo's time goes (perf syscall tracepoints), %d rounds of %d echoes; "
                  "ms, slow 1 %% = mean over the echoes of the slowest percent" % (
                      args.legs_rounds, args.interactive_samples), flush=True)
            traced = {}
            for round_no in range(args.legs_rounds):
                for label, client, port in rotated(echo_paths, round_no):
                    roles = {os.getpid(): "bench", target.proc.pid: "target", gw.pid: "gateway", client.pid: "client"}
                    for way in ("download", "upload"):
                        events = echo_legs.traced(
                            lambda: interactive_ms(port, port, args.interactive_samples, way), work.fresh("perf"))
                        traced.setdefault((label, way), []).extend(echo_legs.match_echoes(events, roles))
            for (label, way), echoes in traced.items():
                totals, rows = echo_legs.leg_table(echoes)
                print("%s, load %s: %d echoes, p50 %.2f  p99 %.2f ms" % (
                    label, way, len(totals), bl.percentile(totals, 0.5), bl.percentile(totals, 0.99)))
                for leg, count, p50, p99, slow in rows:
                    print("  %-46s %5d  p50 %7.3f  p99 %7.3f  slow 1 %% %7s" % (
                        leg, count, p50, p99, "-" if slow is None else "%.3f" % slow))
            sys.stdout.flush()

        work_counts = {}
        if "instructions" in cases:
            print("\nuser-space work per GiB under cachegrind, %d MiB each way" % args.instructions_mib, flush=True)

            def start_cli(wrapper):
                client = PelmoraCli(args.build, work, gateway_port, md5, wrapper)
                return client, client.ports["mux"]

            def start_forwarder(wrapper):
                client = Libssh2Forwarder(args.build, gateway_port, target.port, wrapper)
                return client, client.port

            for label, start in (("pelmora-cli multiplexed", start_cli), ("libssh2 forwarder", start_forwarder)):
                work_counts[label] = work_per_gib(start, args.instructions_mib, work)
                print("%-26s %s" % (label, "  ".join(
                    "%s %.3f G instructions, %.2f M L2 misses" % (
                        way, work_counts[label][way]["instructions"] / 1e9, work_counts[label][way]["ll_misses"] / 1e6)
                    for way in ("upload", "download"))), flush=True)

        print("\nratios (targets in brackets)")
        for way in ("upload", "download", "echo"):
            key, ref = ("pelmora-cli multiplexed", way), ("libssh2 forwarder", way)
            if key in results and ref in results:
                mux, fwd = results[key], results[ref]
                print("multiplexed/forwarder %-8s throughput %.2f [>= 0.95]  CPU/GiB %.2f [<= 1.05]" % (
                    way, mux["mb_per_s"] / fwd["mb_per_s"], mux["cpu_s_per_gib"] / fwd["cpu_s_per_gib"]))
            if way in paired:
                pair = paired[way]
                print("  round by round %-8s throughput %.2f (%s)  CPU/GiB %.2f (%s), medians" % (
                    way, statistics.median(pair["mb_per_s"]), ", ".join("%.2f" % r for r in pair["mb_per_s"]),
                    statistics.median(pair["cpu_s_per_gib"]), ", ".join("%.2f" % r for r in pair["cpu_s_per_gib"])))
            if len(work_counts) == 2:
                ours, ref = work_counts["pelmora-cli multiplexed"][way], work_counts["libssh2 forwarder"][way]
                print("multiplexed/forwarder %-8s instructions/GiB %.3f [<= 1.05]  L2 misses/GiB %.2f" % (
                    way, ours["instructions"] / ref["instructions"], ours["ll_misses"] / max(ref["ll_misses"], 1)))
            if ("pelmora-cli 4 separate", way) in results and ("ssh -L", way) in results:
                print("4 separate / one ssh -L %-8s %.2f [>= 2.5]" % (
                    way, results[("pelmora-cli 4 separate", way)]["mb_per_s"] / results[("ssh -L", way)]["mb_per_s"]))
            if ("pelmora-cli 4 separate", way) in results and ("ssh -L 4 tunnels", way) in results:
                print("4 separate / 4 tunnels of ssh -L %-8s CPU/GiB %.2f [<= 1.1]" % (
                    way, results[("pelmora-cli 4 separate", way)]["cpu_s_per_gib"] /
                    results[("ssh -L 4 tunnels", way)]["cpu_s_per_gib"]))
            if key in many and ("ssh -L", way) in many:
                ours, theirs = many[key], many[("ssh -L", way)]
                print("%d busy tunnels %-8s aggregate rate / ssh -L %.2f [>= 0.95]  peak RSS / ssh -L %.2f [<= 1.5]  "
                      "RSS 10 s after / before %.2f [<= 1.2] (ssh -L %.2f)" % (
                          args.many, way, ours["mb_per_s"] / theirs["mb_per_s"], ours["peak_kib"] / theirs["peak_kib"],
                          ours["after_kib"] / ours["idle_kib"], theirs["after_kib"] / theirs["idle_kib"]))
            if key in many:
                print("%d connections %-8s longest stall %.3f s [<= 1; ssh -L %s]" % (
                    args.many, way, many[key]["longest_stall_s"],
                    "%.3f s" % many[("ssh -L", way)]["longest_stall_s"] if ("ssh -L", way) in many else "-"))
            if key in interactive and ("ssh -L", way) in interactive:
                ours, theirs = rounds[key], rounds[("ssh -L", way)]
                per_round = ", ".join("%.2f" % (bl.percentile(a, 0.99) / bl.percentile(b, 0.99))
                                      for a, b in zip(ours, theirs))
                p99, ref_p99 = bl.percentile(interactive[key], 0.99), bl.percentile(interactive[("ssh -L", way)], 0.99)
                print("interactive under %-8s load p99 %.2f ms / ssh -L %.2f ms = %.2f [<= 1] (round by round: %s)" % (
                    way, p99, ref_p99, p99 / ref_p99, per_round))
        if "pelmora-cli multiplexed" in latency and "ssh -L" in latency:
            print("connect-to-first-byte multiplexed/ssh -L %.2f [<= 1.1], client CPU per connection %.2f" % (
                latency["pelmora-cli multiplexed"] / latency["ssh -L"],
                latency_cpu["pelmora-cli multiplexed"] / latency_cpu["ssh -L"]))
        if "pelmora-cli multiplexed" in memory:
            grow = memory["pelmora-cli multiplexed"]
            print("RSS growth with %d idle tunnels: %.2f MiB [<= 8]" % (args.idle_tunnels, (grow[1] - grow[0]) / 1024))
    finally:
        for client in clients.values():
            client.close()
        bl.stop(gw)
        work.close()


if __name__ == "__main__":
    main()
