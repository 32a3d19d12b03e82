#!/usr/bin/python3
"""A second, independent gateway for the load tests, on asyncssh.

asyncssh keeps the SSH flow-control rules strictly: it sends a channel no more than the window
and packet size the client granted. It speaks just enough of the management protocol for
pelmora-cli (greeting, service list, one-time passwords) and forwards direct-tcpip channels to
the services on 127.0.0.1. Any token response and any issued one-time password log in.

    strict_gateway.py --services FILE [--beyond-window]

--beyond-window makes every forwarded channel ignore the client's window, as a faulty gateway
would: it sends whatever the service answers at once. The first line on standard output is
{"event": "listening", "port": N, "md5": "..."}.
"""

import argparse
import asyncio
import json
import secrets
import sys

import asyncssh

FLICKER_CODE = "0A1B2C3D0F"  # any pairs of hex digits up to 3F


def service_entry(service):
    """The service in the list's length-prefixed form."""
    entry = "%08d" % len(service)
    for key, value in service.items():
        value = str(value)
        entry += "%03d%s%012d%s" % (len(key), key, len(value), value)
    return entry


class Gateway:
    def __init__(self, services, beyond_window):
        self.services = services
        self.beyond_window = beyond_window
        self.otps = set()


class Server(asyncssh.SSHServer):
    def __init__(self, gateway):
        self.gateway = gateway
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return False

    def kbdint_auth_supported(self):
        return True

    def get_kbdint_challenge(self, username, lang, submethods):
        prompt = "Kormila Challenge:%s\r\nKormila Response:" % FLICKER_CODE
        return "", "", "", [(prompt, False)]

    def validate_kbdint_response(self, username, responses):
        if len(responses) != 1:
            return False
        otp = responses[0]
        if otp in self.gateway.otps:
            self.gateway.otps.discard(otp)
        return True

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        return Forward(self.gateway, dest_host, dest_port)


class Forward(asyncssh.SSHTCPSession):
    """One direct-tcpip channel relayed to a TCP service, with asyncssh's own flow control."""

    def __init__(self, gateway, host, port):
        self.gateway = gateway
        self.host = host
        self.port = port
        self.chan = None
        self.writer = None
        self.pending = []
        self.can_write = asyncio.Event()
        self.can_write.set()
        self.draining = False

    def connection_made(self, chan):
        self.chan = chan
        if self.gateway.beyond_window:
            # The fault under test: take no notice of the window the client granted.
            chan._send_window = 1 << 40
        asyncio.get_event_loop().create_task(self.connect())

    async def connect(self):
        try:
            reader, self.writer = await asyncio.open_connection(self.host, self.port)
        except OSError:
            self.chan.close()
            return
        for data in self.pending:
            self.writer.write(data)
        self.pending = []
        while True:
            data = await reader.read(65536)
            if not data:
                self.chan.write_eof()
                break
            self.chan.write(data)
            # Backpressure towards the service: read it no faster than the client's window allows.
            await self.can_write.wait()
            if self.chan.is_closing():
                break

    def pause_writing(self):
        self.can_write.clear()

    def resume_writing(self):
        self.can_write.set()

    def data_received(self, data, datatype):
        if self.writer is None:
            self.pending.append(data)
            return
        self.writer.write(data)
        # Backpressure towards the client: grant it no window while the service is behind.
        if not self.draining and self.writer.transport.get_write_buffer_size() > 256 * 1024:
            self.draining = True
            self.chan.pause_reading()
            asyncio.get_event_loop().create_task(self.drain())

    async def drain(self):
        try:
            await self.writer.drain()
        except ConnectionError:
            pass
        self.draining = False
        self.chan.resume_reading()

    def eof_received(self):
        if self.writer is not None:
            self.writer.write_eof()
        return True

    def connection_lost(self, exc):
        self.can_write.set()
        if self.writer is not None:
            self.writer.close()


async def management(gateway, process):
    process.stdout.write("HELLO;1000;strict-gateway\n")
    try:
        while True:
            line = await process.stdin.readline()
            if not line:
                break
            line = line.rstrip("\r\n")
            if line.startswith("HELLO;"):
                process.stdout.write("WELCOME;strict gateway ready\n")
            elif line == "TUNNELS":
                for service in gateway.services:
                    process.stdout.write(service_entry(service) + "\n")
                process.stdout.write("END\n")
            elif line == "GIEFOTP":
                otp = secrets.token_hex(16)
                gateway.otps.add(otp)
                process.stdout.write("OTP:%s\n" % otp)
    except (asyncssh.BreakReceived, asyncssh.TerminalSizeChanged, ConnectionError):
        pass
    process.exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--services", required=True)
    parser.add_argument("--beyond-window", action="store_true")
    args = parser.parse_args()
    with open(args.services) as f:
        services = json.load(f)
    gateway = Gateway(services, args.beyond_window)
    key = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.create_server(
        lambda: Server(gateway), "127.0.0.1", 0,
        server_host_keys=[key],
        process_factory=lambda process: management(gateway, process),
        encryption_algs=["aes256-cbc", "aes256-ctr", "aes128-ctr"],
        compression_algs=["none"],
        # Keys stay as they are for the whole run: the load is what is tested here.
        rekey_bytes=1 << 62, rekey_seconds=24 * 3600,
        line_editor=False, allow_pty=False, encoding="utf-8")
    port = server.sockets[0].getsockname()[1]
    md5 = key.get_fingerprint("md5").split(":", 1)[1]
    print(json.dumps({"event": "listening", "port": port, "md5": md5}), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
