#!/usr/bin/python3
"""Endurance of pelmora-cli against gateway-sim on 127.0.0.1: descriptors and RSS before and after
N separate and N multiplexed tunnels opened one after another (each carries one echoed byte and
is closed), and the time from the login answer to the complete service list for large lists.

usage: bench.py BUILD_DIR [--tunnels N] [--services N,N,...]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
# The forwarding benchmark's folder, so that its module finds its own neighbours (echo_legs).
sys.path.insert(0, os.path.join(HERE, "..", "forwarding"))
import benchlib as bl  # noqa: E402
from bench import RESPONSE, PelmoraCli  # noqa: E402  (bench/forwarding/bench.py: the logged-in pelmora-cli)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def one_tunnel(port):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"Ex")
        if s.recv(1) != b"x":
            raise RuntimeError("tunnel did not carry its byte")


def settle(pid, seconds=2.0):
    """Waits until the descriptor count stops changing (workers end on their own threads)."""
    deadline = time.monotonic() + 30
    last, since = descriptors(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = descriptors(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            break
    return last


def tunnels(build, count):
    target = bl.Target()
    work = bl.Workdir("bench-endurance.")
    gw = cli = None
    try:
        services = [
            {"name": name, "type": "http", "remote_ip": "127.0.0.1", "remote_port": str(target.port),
             "bindonstart": "1", **extra}
            for name, extra in (("mux", {}), ("sep", {"seperate": "1"}))]
        gw, gateway_port, md5 = bl.start_gateway_sim(build, work, services, ["--response", RESPONSE])
        cli = PelmoraCli(build, work, gateway_port, md5)
        for label, name in (("separate", "sep"), ("multiplexed", "mux")):
            port = cli.ports[name]
            one_tunnel(port)  # first use: lazily made pieces are not counted as growth
            fds0, rss0 = settle(cli.pid), bl.rss_kib(cli.pid)
            start = time.monotonic()
            marks = sorted({count // 10, count // 2, count})
            for i in range(1, count + 1):
                one_tunnel(port)
                if i in marks:
                    print("%-12s after %5d tunnels: %4d descriptors (%+d), RSS %6d KiB (%+d)" % (
                        label, i, settle(cli.pid, 1.0), descriptors(cli.pid) - fds0, bl.rss_kib(cli.pid),
                        bl.rss_kib(cli.pid) - rss0), flush=True)
            print("%-12s %d tunnels in %.1f s; before: %d descriptors, RSS %d KiB" % (
                label, count, time.monotonic() - start, fds0, rss0), flush=True)
    finally:
        if cli:
            cli.close()
        bl.stop(gw)
        work.close()


def service_list(build, count):
    work = bl.Workdir("bench-endurance.")
    gw = cli = None
    try:
        services = [{"name": "s%d" % i, "type": "http", "remote_ip": "10.0.%d.%d" % (i // 250 % 250, i % 250),
                     "remote_port": "80"} for i in range(count)]
        gw, gateway_port, md5 = bl.start_gateway_sim(build, work, services, ["--response", RESPONSE])
        resconf = work.file("resconf")
        subprocess.run([os.path.join(build, "bin", "resconf-tool"), "new", resconf, "host=127.0.0.1",
                        "port=%d" % gateway_port, "user=bench", "auth=kormila", "hash=" + md5, "loglevel=0"],
                       check=True, stdout=subprocess.DEVNULL)
        cli = subprocess.Popen([os.path.join(build, "bin", "pelmora-cli"), resconf], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, bufsize=1)
        answered = listed = None
        for line in cli.stdout:
            msg = json.loads(line)
            if msg.get("msg") == 257:
                cli.stdin.write(RESPONSE + "\n")
                cli.stdin.flush()
                answered = time.monotonic()
            elif msg.get("msg") == 502:
                listed = len(msg["services"])
                break
            elif "msg" in msg:
                raise RuntimeError("pelmora-cli: %s" % line[:200])
        print("service list of %6d entries: %.2f s from the login answer to message 502 (%s listed)" % (
            count, time.monotonic() - answered, listed), flush=True)
        cli.stdin.write("quit\n")
        cli.stdin.flush()
        cli.wait(30)
    finally:
        bl.stop(cli)
        bl.stop(gw)
        work.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--tunnels", type=int, default=1000)
    parser.add_argument("--services", default="1000,40000,100000")
    args, _ = parser.parse_known_args()
    tunnels(args.build, args.tunnels)
    for count in (int(c) for c in args.services.split(",") if c):
        service_list(args.build, count)


if __name__ == "__main__":
    main()
