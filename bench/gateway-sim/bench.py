#!/usr/bin/python3
"""One tunnel through the gateway simulator vs through OpenSSH's sshd, both driven by OpenSSH's
`ssh -L` with aes256-cbc and hmac-sha2-256 (the client's algorithms), 127.0.0.1 only.

usage: bench.py BUILD_DIR [--mib N] [--repeats N]
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import benchlib as bl  # noqa: E402


class GatewaySimTunnel:
    """ssh -L through gateway-sim."""

    def __init__(self, build, target):
        self.work = bl.Workdir("bench-gwsim.")
        self.gw = self.ssh = None
        work = self.work
        services = [{"name": "bench", "type": "http", "remote_ip": "127.0.0.1", "remote_port": str(target.port)}]
        self.gw, port, _ = bl.start_gateway_sim(build, work, services, ["--response", "bench"])
        self.local = bl.free_port()
        self.ssh = subprocess.Popen(bl.ssh_forward_args(port, "bench", self.local, target.port,
                                                        ["-o", "PreferredAuthentications=keyboard-interactive"]),
                                    env=bl.askpass_env(work, "bench"), stdin=subprocess.DEVNULL)
        bl.wait_for_port(self.local, proc=self.ssh)

    def server_pids(self):
        return [self.gw.pid]

    def close(self):
        bl.stop(self.ssh)
        bl.stop(self.gw)
        self.work.close()


BENCH_USER = "pelmora-bench"


def bench_user():
    """The unprivileged account sshd runs as (made once; its password field is unusable but not
    "locked", which sshd would refuse even for public keys)."""
    import pwd
    try:
        entry = pwd.getpwnam(BENCH_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/bin/sh", BENCH_USER], check=True)
        subprocess.run(["usermod", "-p", "NP", BENCH_USER], check=True)
        entry = pwd.getpwnam(BENCH_USER)
    return entry.pw_uid, entry.pw_gid


class SshdTunnel:
    """ssh -L through OpenSSH's sshd, run unprivileged on a free port with its own host key,
    config and client key."""

    def __init__(self, target):
        uid, gid = bench_user()
        self.work = work = bl.Workdir("bench-sshd.")
        self.sshd = self.ssh = None
        for name in ("hostkey", "clientkey"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", work.file(name)], check=True)
        os.rename(work.file("clientkey.pub"), work.file("authorized_keys"))
        port = bl.free_port()
        config = work.write("sshd_config", "\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey %s" % work.file("hostkey"),
            "PidFile %s" % work.file("sshd.pid"), "AuthorizedKeysFile %s" % work.file("authorized_keys"),
            "StrictModes no", "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes", "AllowTcpForwarding yes", "Ciphers +aes256-cbc", "LogLevel %s" % os.environ.get("SSHD_LOGLEVEL", "ERROR"), ""]))
        for name in ("", "hostkey", "authorized_keys", "sshd_config"):
            os.chown(work.file(name), uid, gid)
        self.sshd = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
                                      "/usr/sbin/sshd", "-D", "-e", "-f", config], stdin=subprocess.DEVNULL)
        bl.wait_for_file(work.file("sshd.pid"), proc=self.sshd)  # written once sshd listens
        self.local = bl.free_port()
        self.ssh = subprocess.Popen(bl.ssh_forward_args(port, BENCH_USER, self.local, target.port,
                                                   ["-i", work.file("clientkey"), "-o", "IdentitiesOnly=yes",
                                                    "-o", "PreferredAuthentications=publickey"]),
                                    stdin=subprocess.DEVNULL)
        bl.wait_for_port(self.local, proc=self.ssh)

    def server_pids(self):
        return bl.descendants(self.sshd.pid)

    def close(self):
        bl.stop(self.ssh)
        bl.stop(self.sshd)
        self.work.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=5)
    args, _ = parser.parse_known_args()
    nbytes = args.mib * bl.MIB
    target = bl.Target()
    tunnels = {}
    try:
        tunnels["gateway-sim"] = GatewaySimTunnel(args.build, target)
        tunnels["sshd"] = SshdTunnel(target)
        # Alternate the two, so that load from elsewhere on the machine hits both alike.
        runs = {}
        for _ in range(args.repeats):
            for name, tunnel in tunnels.items():
                for way, fn in (("upload", bl.upload), ("download", bl.download)):
                    runs.setdefault((name, way), []).append(
                        bl.measure_once(lambda n: fn(tunnel.local, n), nbytes, tunnel.server_pids))
    finally:
        for tunnel in tunnels.values():
            tunnel.close()
    print("one tunnel, %d MiB, median of %d; ssh -L -c aes256-cbc -m hmac-sha2-256" % (args.mib, args.repeats))
    print("%-22s %10s %16s" % ("", "MB/s", "server CPU s/GiB"))
    medians = {}
    for (name, way), samples in runs.items():
        medians[(name, way)] = bl.median_run(samples)
        m = medians[(name, way)]
        print("%-22s %10.1f %16.2f" % (name + " " + way, m["mb_per_s"], m["cpu_s_per_gib"]))
    for way in ("upload", "download"):
        print("ratio gateway-sim/sshd %s: %.2f" % (way, medians[("gateway-sim", way)]["mb_per_s"] /
                                                   medians[("sshd", way)]["mb_per_s"]))


if __name__ == "__main__":
    main()
