#!/usr/bin/python3
"""Idle wake-ups and on-demand bind latency, side by side through gateway-sim on 127.0.0.1:
pelmora-cli (multiplexed and separate tunnels), OpenSSH's `ssh -N -L` and the minimal libssh2
forwarder of bench/forwarding.

Wake-ups: the context switches (voluntary and involuntary) of every thread of the client process,
summed from /proc/PID/task/*/status over a quiet window, per second; first with no tunnel, then
with N idle tunnels (each carried one echo and then stays open). Latency: `open NAME` written to
pelmora-cli's standard input until its "opened" line is read, for a service without "bindonstart",
so every open posts a bind command that the management loop carries out.

usage: bench.py BUILD_DIR [--window S] [--idle-tunnels N] [--opens N]
"""

import argparse
import contextlib
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "forwarding"))
import benchlib as bl  # noqa: E402
from bench import RESPONSE, Libssh2Forwarder, PelmoraCli, SshForward  # noqa: E402  (bench/forwarding/bench.py)

ON_DEMAND = "ondemand"


def switches(pid):
    """{thread id: (name, context switches so far)} of every thread of the process."""
    out = {}
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "status")) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue  # the thread ended meanwhile
        count = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
        out[int(tid)] = (fields["Name"].strip(), count)
    return out


def wakeups_per_second(pid, window):
    """Context switches per second of the whole process over the window, and the busiest threads."""
    time.sleep(1)  # let what the set-up started settle
    before = switches(pid)
    time.sleep(window)
    after = switches(pid)
    per_thread = []
    for tid, (name, count) in after.items():
        per_thread.append((count - before.get(tid, (name, 0))[1], name, tid))
    per_thread.sort(reverse=True)
    total = sum(n for n, _, _ in per_thread)
    return total / window, [(name, n / window) for n, name, _ in per_thread if n > 0][:4]


def open_latencies_ms(cli, count):
    """Milliseconds from writing `open NAME` to reading its "opened" line, count times."""
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        cli.proc.stdin.write("open %s\n" % ON_DEMAND)
        cli.proc.stdin.flush()
        while True:
            msg = cli.lines.get(timeout=30)
            if msg.get("event") == "opened":
                break
            if "msg" in msg or msg.get("event") == "error":
                raise RuntimeError("pelmora-cli: %s" % json.dumps(msg))
        samples.append((time.perf_counter() - start) * 1000)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--window", type=float, default=30.0, help="seconds of each quiet window")
    parser.add_argument("--idle-tunnels", type=int, default=100)
    parser.add_argument("--opens", type=int, default=200)
    args, _ = parser.parse_known_args()
    target = bl.Target()
    with contextlib.ExitStack() as cleanup:
        work = bl.Workdir("bench-idle.")
        cleanup.callback(work.close)

        def http_service(name, **flags):
            return dict({"name": name, "type": "http", "remote_ip": "127.0.0.1", "remote_port": str(target.port)},
                        **{key: "1" for key in flags})

        services = [http_service("mux", bindonstart=1), http_service("sep", bindonstart=1, seperate=1),
                    http_service(ON_DEMAND)]
        gw, gateway_port, md5 = bl.start_gateway_sim(args.build, work, services, ["--response", RESPONSE])
        cleanup.callback(bl.stop, gw)

        def started(client):
            cleanup.callback(client.close)
            return client

        cli = started(PelmoraCli(args.build, work, gateway_port, md5))
        ssh = started(SshForward(work, gateway_port, target.port))
        forwarder = started(Libssh2Forwarder(args.build, gateway_port, target.port))
        # (label, process id, local port, whether to measure it without tunnels too)
        paths = [("pelmora-cli multiplexed", cli.pid, cli.ports["mux"], True),
                 ("pelmora-cli separate", cli.pid, cli.ports["sep"], False),
                 ("ssh -L", ssh.pid, ssh.port, True), ("libssh2 forwarder", forwarder.pid, forwarder.port, True)]

        print("wake-ups per second over %.0f s (context switches of all threads of the client)" % args.window,
              flush=True)
        rows = []
        for label, pid, port, without_tunnels in paths:
            idle = None
            if without_tunnels:
                idle, top = wakeups_per_second(pid, args.window)
                print("%-26s no tunnel           %6.2f /s  %s" % (label, idle, top), flush=True)
            conns = bl.open_idle_tunnels(port, args.idle_tunnels)
            try:
                loaded, top = wakeups_per_second(pid, args.window)
            finally:
                for s in conns:
                    s.close()
            print("%-26s %3d idle tunnels    %6.2f /s  %s" % (label, args.idle_tunnels, loaded, top), flush=True)
            rows.append((label, idle, loaded))
            time.sleep(1)  # the closed tunnels end before the next window

        samples = open_latencies_ms(cli, args.opens)
        ordered = sorted(samples)
        print("\n`open %s` -> \"opened\", %d times: median %.3f ms, p90 %.3f ms, max %.3f ms" % (
            ON_DEMAND, len(samples), statistics.median(samples), bl.percentile(ordered, 0.9), ordered[-1]))

        print("\n| client | wake-ups/s, no tunnel | wake-ups/s, %d idle tunnels |" % args.idle_tunnels)
        print("|---|---|---|")
        for label, idle, loaded in rows:
            print("| %s | %s | %.2f |" % (label, "—" if idle is None else "%.2f" % idle, loaded))

if __name__ == "__main__":
    main()
