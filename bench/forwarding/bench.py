#!/usr/bin/python3
"""Client-side forwarding, side by side through gateway-sim on 127.0.0.1 with aes256-cbc and
hmac-sha2-256: pelmora-cli (a multiplexed and a separate tunnel), OpenSSH's `ssh -N -L`, and the
minimal single-threaded libssh2 forwarder of this folder (the library's ceiling).

usage: bench.py BUILD_DIR [--mib N] [--repeats N] [--latency-samples N] [--idle-tunnels N]
"""

import argparse
import json
import os
import queue
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import benchlib as bl  # noqa: E402

USER = "bench"
RESPONSE = "bench"


class PelmoraCli:
    """pelmora-cli logged in to the gateway; services "mux" (multiplexed) and "sep" (separate),
    both bound at start."""

    def __init__(self, build, work, gateway_port, md5):
        resconf = work.file("resconf")
        subprocess.run([os.path.join(build, "bin", "resconf-tool"), "new", resconf, "host=127.0.0.1",
                        "port=%d" % gateway_port, "user=" + USER, "auth=kormila", "hash=" + md5, "loglevel=0"],
                       check=True, stdout=subprocess.DEVNULL)
        self.proc = subprocess.Popen([os.path.join(build, "bin", "pelmora-cli"), "--log", work.file("cli.log"), resconf],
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
    def __init__(self, build, gateway_port, target_port):
        self.port = bl.free_port()
        self.proc = subprocess.Popen([os.path.join(build, "bin", "libssh2-forwarder"), str(gateway_port), USER, RESPONSE,
                                      str(self.port), "127.0.0.1", str(target_port)],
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--latency-samples", type=int, default=50)
    parser.add_argument("--idle-tunnels", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    args, _ = parser.parse_known_args()
    nbytes = args.mib * bl.MIB
    target = bl.Target()
    work = bl.Workdir("bench-forwarding.")
    clients = {}
    gw = None
    rows = []
    try:
        services = [
            {"name": "mux", "type": "http", "remote_ip": "127.0.0.1", "remote_port": str(target.port), "bindonstart": "1"},
            {"name": "sep", "type": "http", "remote_ip": "127.0.0.1", "remote_port": str(target.port), "bindonstart": "1",
             "seperate": "1"},
        ]
        gw, gateway_port, md5 = bl.start_gateway_sim(args.build, work, services, ["--response", RESPONSE])
        cli = PelmoraCli(args.build, work, gateway_port, md5)
        clients["pelmora-cli"] = cli
        clients["ssh -L"] = SshForward(work, gateway_port, target.port)
        clients["libssh2 forwarder"] = Libssh2Forwarder(args.build, gateway_port, target.port)
        paths = [("pelmora-cli multiplexed", cli, cli.ports["mux"]), ("pelmora-cli separate", cli, cli.ports["sep"]),
                 ("ssh -L", clients["ssh -L"], clients["ssh -L"].port),
                 ("libssh2 forwarder", clients["libssh2 forwarder"], clients["libssh2 forwarder"].port)]

        # Memory first, while every client is fresh; then latency; then the transfers, each path
        # in turn and the whole round repeated, so load from elsewhere hits all alike.
        memory = {}
        for label, client, port in paths:
            if label == "pelmora-cli separate":
                continue
            memory[label] = idle_rss(client.pid, port, args.idle_tunnels)
            print("%-26s RSS %d KiB idle, %d KiB with %d idle tunnels (+%.2f MiB)" % (
                label, memory[label][0], memory[label][1], args.idle_tunnels,
                (memory[label][1] - memory[label][0]) / 1024), flush=True)
        latency = {label: latency_ms(port, args.latency_samples) for label, _, port in paths}
        for label, value in latency.items():
            print("%-26s connect to first echoed byte, median of %d: %.2f ms" % (label, args.latency_samples, value),
                  flush=True)

        runs = {}
        for _ in range(args.repeats):
            for label, client, port in paths:
                for way, fn in (("upload", bl.upload), ("download", bl.download)):
                    runs.setdefault((label, way), []).append(
                        bl.measure_once(lambda n: fn(port, n), nbytes, lambda: [client.pid]))
            for way, fn in (("upload", bl.upload), ("download", bl.download)):
                runs.setdefault(("pelmora-cli 4 separate", way), []).append(
                    bl.measure_once(lambda n: parallel(fn, cli.ports["sep"], n // 4, 4), nbytes, lambda: [cli.pid]))
        results = {key: bl.median_run(samples) for key, samples in runs.items()}
        print("\n%d MiB each way, median of %d" % (args.mib, args.repeats))
        for (label, way), r in results.items():
            print("%-26s %-8s %7.1f MB/s %6.2f client CPU s/GiB" % (label, way, r["mb_per_s"], r["cpu_s_per_gib"]))
        aggregate = {way: results[("pelmora-cli 4 separate", way)] for way in ("upload", "download")}

        print("\nratios (targets in brackets)")
        for way in ("upload", "download"):
            mux, ref = results[("pelmora-cli multiplexed", way)], results[("libssh2 forwarder", way)]
            print("multiplexed/forwarder %-8s throughput %.2f [>= 0.95]  CPU/GiB %.2f [<= 1.05]" % (
                way, mux["mb_per_s"] / ref["mb_per_s"], mux["cpu_s_per_gib"] / ref["cpu_s_per_gib"]))
            print("4 separate / one ssh -L %-8s %.2f [>= 2.5]" % (
                way, aggregate[way]["mb_per_s"] / results[("ssh -L", way)]["mb_per_s"]))
        print("connect-to-first-byte multiplexed/ssh -L %.2f, separate/ssh -L %.2f [<= 1]" % (
            latency["pelmora-cli multiplexed"] / latency["ssh -L"], latency["pelmora-cli separate"] / latency["ssh -L"]))
        grow = memory["pelmora-cli multiplexed"]
        print("RSS growth with %d idle tunnels: %.2f MiB [<= 8]" % (args.idle_tunnels, (grow[1] - grow[0]) / 1024))
    finally:
        for client in clients.values():
            client.close()
        bl.stop(gw)
        work.close()


if __name__ == "__main__":
    main()
