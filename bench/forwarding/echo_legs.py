"""Where a 1-byte echo's time goes: the small system calls of every process on its way (the
benchmark, the client, the gateway, the target), recorded with perf's syscall tracepoints while
the echoes run, and matched echo by echo.

An echo passes these stages in order; a stage nobody can see (a client that writes the echo's
packet together with bulk data, say) is left out, and its time goes to the leg around it."""

import os
import re
import shutil
import signal
import subprocess
import time

import benchlib as bl  # bench.py puts bench/lib on the path first

# Sizes up to this count as the echo's own calls; bulk data comes in larger ones.
SMALL = 300

EVENTS = ["-e", "syscalls:sys_enter_sendto", "--filter", "len <= %d" % SMALL,
          "-e", "syscalls:sys_exit_recvfrom", "--filter", "ret > 0 && ret <= %d" % SMALL,
          "-e", "syscalls:sys_enter_write", "--filter", "count <= %d" % SMALL,
          "-e", "syscalls:sys_exit_read", "--filter", "ret > 0 && ret <= %d" % SMALL]

# (name, process, direction, size test): the echo byte itself is 1 byte on plain sockets, its SSH
# packet more than that.
STAGES = [
    ("bench sends", "bench", "out", lambda n: n == 1),
    ("client reads byte", "client", "in", lambda n: n == 1),
    ("client sends packet", "client", "out", lambda n: n > 1),
    ("gateway sends byte", "gateway", "out", lambda n: n == 1),
    ("target reads", "target", "in", lambda n: n == 1),
    ("target sends", "target", "out", lambda n: n == 1),
    ("gateway reads byte", "gateway", "in", lambda n: n == 1),
    ("gateway sends packet", "gateway", "out", lambda n: n > 1),
    ("client reads packet", "client", "in", lambda n: n > 1),
    ("client sends byte", "client", "out", lambda n: n == 1),
    ("bench reads", "bench", "in", lambda n: n == 1),
]

_LINE = re.compile(r"^\s*(\d+)/\d+\s+([\d.]+):\s+syscalls:sys_(enter|exit)_\w+:\s*(.*)$")
_SIZE = re.compile(r"(?:len|count): (0x[0-9a-f]+)")


def check_perf():
    """None when perf can record syscall tracepoints of every process here, else why not."""
    if not shutil.which("perf"):
        return "perf is not installed (apt install linux-perf)"
    probe = subprocess.run(["perf", "record", "-q", "-a", "-o", "/dev/null"] + EVENTS[:4] + ["--", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "perf cannot record syscall tracepoints (run as root or lower kernel.perf_event_paranoid): " + (
            probe.stderr.strip().splitlines() or ["?"])[-1]
    return None


def traced(run, data_file):
    """Calls run() while perf records; returns the events as (ms, pid, "in"|"out", bytes), in
    time order."""
    # 4 MiB per CPU: perf drops events when its buffers fill.
    perf = subprocess.Popen(["perf", "record", "-q", "-a", "-m", "1024", "-o", data_file] + EVENTS,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)  # perf needs a moment before it records
        run()
    finally:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    script = subprocess.run(["perf", "script", "--ns", "-i", data_file, "-F", "pid,tid,time,event,trace"],
                            capture_output=True, text=True).stdout
    os.unlink(data_file)
    events = []
    for line in script.splitlines():
        m = _LINE.match(line)
        if not m:
            continue
        pid, stamp, phase, fields = m.groups()
        if phase == "enter":
            size = _SIZE.search(fields)
            events.append((float(stamp) * 1000, int(pid), "out", int(size.group(1), 16) if size else 0))
        else:
            events.append((float(stamp) * 1000, int(pid), "in", int(fields.split()[0], 16)))
    events.sort()
    return events


def match_echoes(events, roles):
    """Per echo, the time of each stage (None where it was not seen). roles maps pid to
    "bench", "client", "gateway" or "target"; an echo starts at each 1-byte send of the bench, and
    each later stage is the first fitting call after the one before it. So a small packet of
    another kind just before the echo's (a window adjustment) is taken for it: that moves time
    between two neighbouring legs, never out of the total. Echoes whose last stage was not
    recorded are left out."""
    def is_start(e):
        return roles.get(e[1]) == "bench" and e[2] == "out" and e[3] == 1

    starts = [i for i, e in enumerate(events) if is_start(e)]
    echoes = []
    for k, first in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(events)
        times, at = [events[first][0]], first + 1
        for _, process, direction, fits in STAGES[1:]:
            found = next((j for j in range(at, end) if roles.get(events[j][1]) == process
                          and events[j][2] == direction and fits(events[j][3])), None)
            times.append(None if found is None else events[found][0])
            if found is not None:
                at = found + 1
        if times[-1] is not None:
            echoes.append(times)
    return echoes


def leg_table(echoes):
    """The echoes' total times, sorted, and rows (leg, samples, p50, p99, mean over the slowest 1 % of
    echoes or None when the leg was not among them) in stage order; a leg runs from one seen stage
    to the next seen one."""
    totals = sorted(e[-1] - e[0] for e in echoes)
    slow_from = bl.percentile(totals, 0.99)
    legs, slow = {}, {}
    for e in echoes:
        seen = [i for i, t in enumerate(e) if t is not None]
        for a, b in zip(seen, seen[1:]):
            key = (a, b)
            legs.setdefault(key, []).append(e[b] - e[a])
            if e[-1] - e[0] >= slow_from:
                slow.setdefault(key, []).append(e[b] - e[a])
    rows = []
    for (a, b) in sorted(legs):
        values = sorted(legs[(a, b)])
        slowest = slow.get((a, b), [])
        rows.append(("%s → %s" % (STAGES[a][0], STAGES[b][0]), len(values), bl.percentile(values, 0.5),
                     bl.percentile(values, 0.99), sum(slowest) / len(slowest) if slowest else None))
    return totals, rows
