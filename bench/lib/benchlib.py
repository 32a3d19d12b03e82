"""Shared pieces of the benchmarks: processes, the TCP target, transfers, CPU and memory readings.

Everything runs on 127.0.0.1 and stops by itself. Python's standard library only.
"""

import json
import os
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
    b"D" + 8-byte length: source, sends that many bytes and closes; b"E": echo."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        with conn:
            try:
                role = conn.recv(1)
                if role == b"U":
                    (length,) = struct.unpack(">Q", recv_exact(conn, 8))
                    total = 0
                    buf = bytearray(CHUNK)
                    while total < length:
                        n = conn.recv_into(buf, min(CHUNK, length - total))
                        if n == 0:
                            break
                        total += n
                    conn.sendall(struct.pack(">Q", total))
                elif role == b"D":
                    (length,) = struct.unpack(">Q", recv_exact(conn, 8))
                    view = memoryview(PAYLOAD)
                    while length > 0:
                        n = min(length, CHUNK)
                        conn.sendall(view[:n])
                        length -= n
                elif role == b"V":
                    # verifying sink: answers with the number of bytes that matched the source's
                    # stream before the first difference
                    (length,) = struct.unpack(">Q", recv_exact(conn, 8))
                    total, good = 0, 0
                    buf = bytearray(CHUNK)
                    view = memoryview(buf)
                    while total < length:
                        n = conn.recv_into(buf, min(CHUNK, length - total))
                        if n == 0:
                            break
                        if good == total and stream_matches(total, view[:n]):
                            good += n
                        total += n
                    conn.sendall(struct.pack(">Q", good))
                elif role == b"E":
                    while True:
                        data = conn.recv(65536)
                        if not data:
                            break
                        conn.sendall(data)
            except OSError:
                pass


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

    def file(self, name):
        return os.path.join(self.path, name)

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


def median_run(runs):
    """The run of median throughput."""
    ordered = sorted(runs, key=lambda r: r["mb_per_s"])
    return ordered[len(ordered) // 2]
