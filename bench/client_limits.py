#!/usr/bin/python3
# What one hostile client costs the server, for two builds side by side (the tree before a change
# and after it), each started the same way in the same run. Run by hand:
#   bench/client_limits.py BUILD_DIR [BUILD_DIR ...]
# Each build needs cmd/service/rurove. Two measures per build:
#   - the server's CPU for one HPACK-bomb connection (one 4,000-byte header put in the dynamic
#     table, then referenced 100,000 times, on GET /api/v1/ping) over one ordinary connection (TLS,
#     h2, one ping), from the server's utime + stime in /proc;
#   - the ping latency (from 127.0.0.2) while one address (127.0.0.1) holds an idle flood of more
#     connections than the server has descriptors, over the same ping without the flood; and the
#     same with the flood spread over 32 addresses (127.0.0.10 on), none past its own share. The server
#     runs with an open-file limit of FLOOD_LIMIT (4,096) so that the flood takes seconds, not
#     minutes; a ping that gets no answer within PING_BOUND seconds counts as that bound.
import json
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import uuid

FLOOD_LIMIT = 4096
FLOOD = FLOOD_LIMIT + 200
PING_BOUND = 10.0
ORDINARY = 200  # ordinary connections measured
BOMBS = 20      # bomb connections measured


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def frame(kind, flags, stream, payload):
    n = len(payload)
    return bytes([n >> 16, (n >> 8) & 0xFF, n & 0xFF, kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_length(n, prefix=0x7F, first=0x00):
    if n < prefix:
        return bytes([first | n])
    out = bytearray([first | prefix])
    n -= prefix
    while n >= 128:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def literal(name_index, value):
    return bytes([name_index]) + hpack_length(len(value)) + value


PING_BLOCK = b"\x82\x87" + literal(4, b"/api/v1/ping") + literal(1, b"localhost")
BOMB_BLOCK = (PING_BLOCK + b"\x40" + hpack_length(6) + b"x-bomb" + hpack_length(4000) + b"v" * 4000 +
              b"\xbe" * 100000)


def header_frames(stream, block):
    out = b""
    chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    for i, chunk in enumerate(chunks):
        flags = (0x4 if i == len(chunks) - 1 else 0) | (0x1 if i == 0 else 0)
        out += frame(0x1 if i == 0 else 0x9, flags, stream, chunk)
    return out


def h2_connection(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def h2_request(port, block):
    """One connection, one request: the end of stream 1 (answer or reset), or the connection's end."""
    s = h2_connection(port)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, b"") + header_frames(1, block))
    buf = b""
    outcome = "closed"
    try:
        while outcome == "closed":
            data = s.recv(65536)
            if not data:
                break
            buf += data
            while len(buf) >= 9:
                n = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + n:
                    break
                kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                if kind == 0x4 and not flags & 1:
                    s.sendall(frame(0x4, 1, 0, b""))
                if stream == 1 and kind in (0x0, 0x1) and flags & 1:
                    outcome = "answered"
                if stream == 1 and kind == 0x3:
                    outcome = "reset"
                if kind == 0x7:
                    outcome = "goaway"
                buf = buf[9 + n:]
    except (OSError, ssl.SSLError):
        pass
    s.close()
    return outcome


def ping_latency(http_port, source="127.0.0.2"):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", http_port), timeout=PING_BOUND, source_address=(source, 0))
        s.sendall(b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            data = s.recv(4096)
            if not data:
                break
            got += data
        s.close()
        if not got.startswith(b"HTTP/1.1 200"):
            return PING_BOUND
    except OSError:
        return PING_BOUND
    return min(time.monotonic() - start, PING_BOUND)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


class Server:
    def __init__(self, build, nofile=None):
        self.work = tempfile.mkdtemp(prefix="rurove-limits.")
        self.http, self.https = free_ports(2)
        for d in ("config", "ssl", "log", "data"):
            os.makedirs(f"{self.work}/{d}")
        with open(f"{self.work}/app.toml", "w") as f:
            f.write(f"""[server]
address = "127.0.0.1"
token_key = "{str(uuid.uuid4()).upper()}"
[server.http]
enable = "true"
port = "{self.http}"
[server.https]
enable = "true"
port = "{self.https}"
[path.linux]
config = "{self.work}/config"
sslCert = "{self.work}/ssl"
sslKey = "{self.work}/ssl"
log = "{self.work}/log"
data = "{self.work}/data"
""")
        argv = [f"{build}/cmd/service/rurove", "run", "--config", f"{self.work}/app.toml"]
        if nofile:
            argv = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + argv
        self.out = open(f"{self.work}/out.log", "w")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT)
        for _ in range(200):
            if ping_latency(self.http, "127.0.0.1") < PING_BOUND and h2_request(self.https, PING_BLOCK) == "answered":
                return
            time.sleep(0.1)
        raise RuntimeError(f"{build}: the server did not start; see {self.work}/out.log")

    def pid(self):
        return self.proc.pid

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.out.close()


def measure(build):
    result = {}
    server = Server(build)
    try:
        for _ in range(20):  # warm up
            h2_request(server.https, PING_BLOCK)
        before = cpu_seconds(server.pid())
        for _ in range(ORDINARY):
            assert h2_request(server.https, PING_BLOCK) == "answered"
        ordinary = (cpu_seconds(server.pid()) - before) / ORDINARY
        before = cpu_seconds(server.pid())
        outcomes = [h2_request(server.https, BOMB_BLOCK) for _ in range(BOMBS)]
        bomb = (cpu_seconds(server.pid()) - before) / BOMBS
        result.update(ordinary_cpu_ms=ordinary * 1000, bomb_cpu_ms=bomb * 1000, bomb_ratio=bomb / ordinary,
                      bomb_outcome=outcomes[0])
    finally:
        server.stop()

    for name, sources in (("one_address", ["127.0.0.1"]), ("32_addresses", [f"127.0.0.{10 + i}" for i in range(32)])):
        server = Server(build, nofile=FLOOD_LIMIT)
        flood = []
        try:
            quiet = median([ping_latency(server.http) for _ in range(21)])
            for i in range(FLOOD):
                s = socket.socket()
                s.setblocking(False)
                s.bind((sources[i % len(sources)], 0))
                try:
                    s.connect(("127.0.0.1", server.http))
                except BlockingIOError:
                    pass
                flood.append(s)
            time.sleep(1.0)  # the server has accepted (or refused) what it will
            loaded = median([ping_latency(server.http) for _ in range(5)])
            result[f"ping_quiet_ms_{name}"] = quiet * 1000
            result[f"ping_flood_ms_{name}"] = loaded * 1000
            result[f"ping_ratio_{name}"] = loaded / quiet
        finally:
            for s in flood:
                s.close()
            server.stop()
    return result


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: bench/client_limits.py BUILD_DIR [BUILD_DIR ...]")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, FLOOD + 1024), hard))
    for build in sys.argv[1:]:
        print(json.dumps({"build": build, **measure(os.path.abspath(build))}), flush=True)


if __name__ == "__main__":
    main()
