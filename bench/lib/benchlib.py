"""Shared pieces of the benchmarks: processes, the TCP target, transfers, CPU and memory readings.

Everything runs on 127.0.0.1 and stops by itself. Python's standard library only.
"""

import atexit
import json
import multiprocessing
import os
import selectors
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

CHUNK = 1 << 20
PAYLOAD = os.urandom(CHUNK)
CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1 << 20
GIB = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=30.0, proc=None):
    """Waits until something accepts on 127.0.0.1:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process ended before port %d opened" % port)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("port %d did not open" % port)


def wait_for_file(path, timeout=30.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process ended before %s appeared" % path)
        if os.path.exists(path):
            return
        time.sleep(0.02)
    raise RuntimeError("%s did not appear" % path)


class Target:
    """The service behind the tunnels. The first byte of a connection picks its role:
    b"U" + 8-byte length: sink, reads that many bytes and answers with the count (8 bytes); no
    half-close is needed, as the Pelmora client ends a tunnel on its local end of stream;
    b"V" + 8-byte length: verifying sink, answers with the bytes that matched the source's stream
    before the first difference, then when its first byte arrived and the longest time between
    two arrivals (time.monotonic(), in nanoseconds; 3 × 8 bytes); b"D" + 8-byte length: source, sends that many bytes and closes;
    b"E": echo.

    It runs in a process of its own, one thread serving every connection from a selector: with a
    thread per connection in the benchmark's own process, an echo or a stalled connection waited
    for the interpreter lock (up to its 5 ms switch interval, and longer with a hundred threads),
    which the benchmarks then counted against the client."""

    def __init__(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1024)
        self.port = listener.getsockname()[1]
        self.proc = multiprocessing.get_context("fork").Process(target=_serve_targets, args=(listener,), daemon=True)
        self.proc.start()
        listener.close()  # the target's process has its own copy
        atexit.register(self.close)

    def close(self):
        if self.proc.is_alive():
            self.proc.terminate()
            self.proc.join(5)


class _TargetConnection:
    __slots__ = ("sock", "header", "role", "length", "moved", "good", "out", "out_pos", "first", "last", "gap")

    def __init__(self, sock):
        self.sock = sock
        self.header = b""
        self.role = None
        self.length = 0
        self.moved = 0
        self.good = 0
        self.out = b""  # echo or answer bytes not yet sent
        self.out_pos = 0
        self.first = 0  # monotonic ns of the first payload byte (role V)
        self.last = 0
        self.gap = 0


def _serve_targets(listener):
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ, None)
    buf = bytearray(256 * 1024)
    view = memoryview(buf)
    payload = memoryview(PAYLOAD_TWICE)

    def finish(c):
        sel.unregister(c.sock)
        c.sock.close()

    def want(c):
        events = 0
        if c.out_pos < len(c.out) or (c.role == b"D" and c.moved < c.length):
            events |= selectors.EVENT_WRITE
        if c.out_pos >= len(c.out) and c.role != b"D":
            events |= selectors.EVENT_READ
        sel.modify(c.sock, events or selectors.EVENT_READ, c)

    def on_read(c):
        try:
            n = c.sock.recv_into(buf)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return finish(c)
        if n == 0:
            return finish(c)
        pos = 0
        while c.role is None and pos < n:
            if not c.header:
                c.header = bytes(view[pos:pos + 1])
                pos += 1
                if c.header == b"E":
                    c.role = b"E"
            else:
                take = min(9 - len(c.header), n - pos)
                c.header += bytes(view[pos:pos + take])
                pos += take
                if len(c.header) == 9:
                    c.role = c.header[:1]
                    (c.length,) = struct.unpack(">Q", c.header[1:9])
        if c.role is None:
            return
        data = view[pos:n]
        _take(c, data)
        if c.sock.fileno() >= 0:
            want(c)

    def _take(c, data):
        if c.role == b"E":
            c.out = bytes(data)
            c.out_pos = 0
            _flush(c)
        elif c.role in (b"U", b"V"):
            if len(data) and c.moved < c.length:
                if c.role == b"V":
                    now = time.monotonic_ns()
                    if c.first == 0:
                        c.first = now
                    else:
                        c.gap = max(c.gap, now - c.last)
                    c.last = now
                    if c.good == c.moved:
                        pos = 0
                        while pos < len(data):
                            k = min(len(data) - pos, CHUNK)
                            if not stream_matches(c.moved + pos, data[pos:pos + k]):
                                break
                            pos += k
                        c.good += pos
                c.moved += len(data)
            if c.moved >= c.length and not c.out:
                c.out = struct.pack(">QQQ", c.good, c.first, c.gap) if c.role == b"V" else struct.pack(">Q", c.moved)
                c.out_pos = 0
                _flush(c)
                if c.out_pos >= len(c.out):
                    finish(c)  # answered: done, as the source's end is
        elif c.role == b"D" and c.length == 0:
            finish(c)

    def _flush(c):
        try:
            while c.out_pos < len(c.out):
                c.out_pos += c.sock.send(c.out[c.out_pos:])
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            c.out_pos = len(c.out)

    def on_write(c):
        if c.out_pos < len(c.out):
            _flush(c)
            if c.out_pos >= len(c.out) and c.role in (b"U", b"V"):
                return finish(c)
        elif c.role == b"D":
            at = c.moved % CHUNK
            k = min(c.length - c.moved, CHUNK)
            try:
                c.moved += c.sock.send(payload[at:at + k])
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return finish(c)
            if c.moved >= c.length:
                return finish(c)
        want(c)

    while True:
        for key, events in sel.select():
            if key.data is None:
                try:
                    conn, _ = listener.accept()
                except (BlockingIOError, InterruptedError):
                    continue
                conn.setblocking(False)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sel.register(conn, selectors.EVENT_READ, _TargetConnection(conn))
                continue
            c = key.data
            if events & selectors.EVENT_READ:
                on_read(c)
            if events & selectors.EVENT_WRITE and c.sock.fileno() >= 0:
                on_write(c)


PAYLOAD_TWICE = PAYLOAD + PAYLOAD


def stream_matches(position, data):
    """True when data (at most CHUNK bytes) is the source's stream (PAYLOAD repeated) at position."""
    start = position % CHUNK
    return PAYLOAD_TWICE[start:start + len(data)] == data


def recv_exact(conn, n):
    out = bytearray()
    while len(out) < n:
        data = conn.recv(n - len(out))
        if not data:
            raise RuntimeError("connection ended early")
        out += data
    return bytes(out)


def upload(port, nbytes):
    """Sends nbytes through 127.0.0.1:port to the target's sink; returns the seconds taken."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        start = time.perf_counter()
        s.sendall(b"U" + struct.pack(">Q", nbytes))
        view = memoryview(PAYLOAD)
        left = nbytes
        while left > 0:
            n = min(left, CHUNK)
            s.sendall(view[:n])
            left -= n
        (count,) = struct.unpack(">Q", recv_exact(s, 8))
        elapsed = time.perf_counter() - start
    if count != nbytes:
        raise RuntimeError("sink got %d of %d bytes" % (count, nbytes))
    return elapsed


def download(port, nbytes):
    """Receives nbytes from the target's source through 127.0.0.1:port; returns the seconds taken."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        start = time.perf_counter()
        s.sendall(b"D" + struct.pack(">Q", nbytes))
        buf = bytearray(CHUNK)
        total = 0
        while True:
            n = s.recv_into(buf)
            if n == 0:
                break
            total += n
        elapsed = time.perf_counter() - start
    if total != nbytes:
        raise RuntimeError("received %d of %d bytes" % (total, nbytes))
    return elapsed


def open_idle_tunnels(port, count):
    """count connections through 127.0.0.1:port to the target's echo, each carried one echo; the
    caller closes them."""
    conns = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            conns.append(s)
            s.sendall(b"Ex")
            if s.recv(1) != b"x":
                raise RuntimeError("tunnel did not open")
    except BaseException:
        for s in conns:
            s.close()
        raise
    return conns


def cpu_seconds(pids):
    """User plus system CPU seconds of these processes (threads included)."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLK_TCK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def stop(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Workdir:
    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.path, 0o755)
        self._made = 0  # paths handed out by fresh

    def file(self, name):
        return os.path.join(self.path, name)

    def fresh(self, stem):
        """A path in the folder that no earlier call gave: stem and a number."""
        self._made += 1
        return self.file("%s%d" % (stem, self._made))

    def write(self, name, text, mode=0o644):
        path = self.file(name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def start_gateway_sim(build, work, services, extra=()):
    """Starts build/bin/gateway-sim; returns (process, port, md5)."""
    services_file = work.write("services.json", json.dumps(services))
    events = open(work.file("gateway-events.log"), "w")
    proc = subprocess.Popen(
        [os.path.join(build, "bin", "gateway-sim"), "serve", "--port", "0", "--services", services_file] + list(extra),
        stdout=subprocess.PIPE, stderr=open(work.file("gateway-stderr.log"), "w"), text=True)
    first = json.loads(proc.stdout.readline())
    # Keep draining the events so the gateway never waits on us.
    threading.Thread(target=lambda: shutil.copyfileobj(proc.stdout, events), daemon=True).start()
    return proc, first["port"], first["md5"]


def ssh_forward_args(port, user, local_port, target_port, extra=()):
    return ["ssh", "-F", "/dev/null", "-N", "-p", str(port), "-l", user,
            "-c", "aes256-cbc", "-m", "hmac-sha2-256",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes",
            "-L", "%d:127.0.0.1:%d" % (local_port, target_port)] + list(extra) + ["127.0.0.1"]


def askpass_env(work, answer):
    script = work.write("askpass", "#!/bin/sh\necho '%s'\n" % answer, 0o755)
    env = dict(os.environ)
    env.update({"SSH_ASKPASS": script, "SSH_ASKPASS_REQUIRE": "force"})
    return env


def measure_once(fn, nbytes, cpu_pids_fn):
    """One run of fn(nbytes): MB/s and the server's CPU seconds per GiB."""
    before = cpu_seconds(cpu_pids_fn())
    seconds = fn(nbytes)
    cpu = cpu_seconds(cpu_pids_fn()) - before
    return {"mb_per_s": nbytes / seconds / 1e6, "seconds": seconds, "cpu_s_per_gib": cpu * GIB / nbytes}


def percentile(ordered, fraction):
    """The value below which the given fraction of the sorted samples lies."""
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def median_run(runs):
    """The run of median throughput."""
    ordered = sorted(runs, key=lambda r: r["mb_per_s"])
    return ordered[len(ordered) // 2]
