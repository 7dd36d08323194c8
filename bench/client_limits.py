#!/usr/bin/python3
# What one hostile client costs the server, for two builds side by side (the tree before a change
# and after it), each started the same way in the same run. Run by hand:
#   bench/client_limits.py BUILD_DIR [BUILD_DIR ...]
# Run it inside a network namespace of its own (unshare -n, with lo up): every flood comes from
# 127.0.0.0/8 addresses. PARTS (default "bomb idle asked hello served window") chooses the
# measures, RUNS (1) how often each build is measured, alternately; with several runs a last line
# gives min/median/max.
# SERVER_KEYS adds keys to the servers' [server] section ("new_connections_per_second = 16;...").
# Each build needs cmd/service/rurove. The measures:
#   - the server's CPU for one HPACK-bomb connection (one 4,000-byte header put in the dynamic
#     table, then referenced 100,000 times, on GET /api/v1/ping) over one ordinary connection (TLS,
#     h2, one ping), from the server's utime + stime in /proc;
#   - the ping latency (from 127.0.0.2) while one address (127.0.0.1) holds an idle flood of more
#     connections than the server has descriptors, over the same ping without the flood; and the
#     same with the flood spread over 32 addresses (127.0.0.10 on), none past its own share. The server
#     runs with an open-file limit of FLOOD_LIMIT (4,096) so that the flood takes seconds, not
#     minutes; a ping that gets no answer within PING_BOUND seconds counts as that bound;
#   - asked: the plain and the TLS ping's latency (from 127.0.0.2, a new connection each) while
#     32 addresses hold ASKED connections that each asked GET /api/v1/ping once and stay silent,
#     asking again for each connection the server closes (pkg/server/testdata/flood.py, niced),
#     over the same pings without the flood; the server's open-file limit ASKED_LIMIT;
#   - hello: with the server's open-file limit HELLO_LIMIT (max_connections 15,000), its peak RSS
#     while 32 addresses open HELLOS connections that each send a ClientHello and stop, over its
#     idle RSS; its RSS 5 s after that flood has gone, with no traffic, over the idle one; and the
#     TLS ping's latency while the same flood is reopened as the server closes its connections,
#     over the quiet one;
#   - served: with the server's open-file limit HELLO_LIMIT, its RSS 5 s after SERVED TLS
#     connections from 32 addresses that each asked GET /api/v1/ping once have closed, with no
#     traffic, over its idle RSS (and the RSS while they were open, and its peak);
#   - window: the server's peak RSS while WINDOWS HTTP/2 connections on one token, their windows
#     shut (SETTINGS_INITIAL_WINDOW_SIZE 0, never opened), each ask WINDOW_STREAMS times for a
#     list of WORK_CODES work codes (about 200 KB) and read none of it, over its idle RSS. The
#     token is made by bench/bench_port_load of the first build named.
import http.client
import json
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid

FLOOD_LIMIT = 4096
FLOOD = FLOOD_LIMIT + 200
PING_BOUND = 10.0
ORDINARY = 200  # ordinary connections measured
BOMBS = 20      # bomb connections measured
ASKED_LIMIT = 4096
ASKED = 3200        # 32 addresses of 100: more than the 3,072 connections the server keeps
HELLO_LIMIT = 20000
HELLOS = 15000
SERVED = 12000
WINDOWS = 7
WINDOW_STREAMS = 100
WINDOW_SECONDS = 5
WORK_CODES = 1000
FLOOD_SECONDS = 15  # how long a reopened flood lasts
SOURCES = [f"127.0.0.{10 + i}" for i in range(32)]
FLOOD_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pkg", "server", "testdata", "flood.py")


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


def timed_ping(connect):
    """One ping on the connection `connect` opens, with its time; PING_BOUND when unanswered."""
    start = time.monotonic()
    try:
        s = connect()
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
    except OSError:  # ssl.SSLError among them
        return PING_BOUND
    return min(time.monotonic() - start, PING_BOUND)


def ping_latency(http_port, source="127.0.0.2"):
    return timed_ping(
        lambda: socket.create_connection(("127.0.0.1", http_port), timeout=PING_BOUND, source_address=(source, 0)))


def tls_ping_latency(https_port, source="127.0.0.2"):
    """The same on a new TLS connection (no ALPN: HTTP/1.1)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return timed_ping(lambda: ctx.wrap_socket(
        socket.create_connection(("127.0.0.1", https_port), timeout=PING_BOUND, source_address=(source, 0)),
        server_hostname="localhost"))


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def start_flood(args):
    """The niced hostile client, once its flood stands."""
    proc = subprocess.Popen(["nice", "-n", "10", "/usr/bin/python3", FLOOD_PY] + [str(a) for a in args],
                            stdout=subprocess.PIPE, text=True, env={**os.environ, "FLOOD_PATH": "/api/v1/ping"})
    for line in proc.stdout:
        if line.startswith("ready"):
            break
    return proc


def stop_flood(proc):
    proc.kill()
    proc.wait(30)


class Sampler:
    """The server's RSS every 100 ms while it runs; the peak."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0.0, True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_mb(self.pid))
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def pings_during(seconds, ping):
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        out.append(ping())
        time.sleep(0.2)
    return out


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


class Server:
    def __init__(self, build, nofile=None):
        self.work = tempfile.mkdtemp(prefix="rurove-limits.")
        self.http, self.https = free_ports(2)
        self.key = str(uuid.uuid4()).upper()
        for d in ("config", "ssl", "log", "data"):
            os.makedirs(f"{self.work}/{d}")
        with open(f"{self.work}/app.toml", "w") as f:
            f.write(f"""[server]
address = "127.0.0.1"
token_key = "{self.key}"
{os.environ.get("SERVER_KEYS", "").replace(";", chr(10))}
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


def measure_asked(build):
    result = {}
    server = Server(build, nofile=ASKED_LIMIT)
    try:
        quiet_plain = median([ping_latency(server.http) for _ in range(21)])
        quiet_tls = median([tls_ping_latency(server.https) for _ in range(21)])
        flood = start_flood(["asked", server.http, 0, ASKED, FLOOD_SECONDS, ",".join(SOURCES)])
        try:
            plain, tls = [], []
            end = time.monotonic() + FLOOD_SECONDS - 2
            while time.monotonic() < end:
                plain.append(ping_latency(server.http))
                tls.append(tls_ping_latency(server.https))
                time.sleep(0.2)
        finally:
            stop_flood(flood)
        result.update(asked_ping_quiet_ms=quiet_plain * 1000, asked_ping_flood_ms=median(plain) * 1000,
                      asked_ping_ratio=median(plain) / quiet_plain, asked_tls_quiet_ms=quiet_tls * 1000,
                      asked_tls_flood_ms=median(tls) * 1000, asked_tls_ratio=median(tls) / quiet_tls,
                      asked_unanswered=f"{sum(p >= PING_BOUND for p in plain + tls)}/{len(plain) + len(tls)}")
    finally:
        server.stop()
    return result


def idle_rss(server):
    """The server's RSS once warm (twenty plain and TLS pings) and idle a second."""
    for _ in range(20):
        ping_latency(server.http)
        tls_ping_latency(server.https)
    time.sleep(1.0)
    return rss_mb(server.pid())


def measure_hello(build):
    result = {}
    server = Server(build, nofile=HELLO_LIMIT)
    try:
        idle = idle_rss(server)
        quiet_tls = median([tls_ping_latency(server.https) for _ in range(21)])
        sampler = Sampler(server.pid())
        flood = start_flood(["hello", server.https, HELLOS, ",".join(SOURCES)])
        time.sleep(3.0)
        peak = sampler.stop()
        stop_flood(flood)
        time.sleep(5.0)
        after = rss_mb(server.pid())
        flood = start_flood(["hello", server.https, HELLOS, ",".join(SOURCES), FLOOD_SECONDS])
        try:
            tls = pings_during(FLOOD_SECONDS - 2, lambda: tls_ping_latency(server.https))
        finally:
            stop_flood(flood)
        result.update(hello_rss_idle_mb=idle, hello_rss_peak_mb=peak, hello_peak_ratio=peak / idle,
                      hello_rss_after_mb=after, hello_after_ratio=after / idle, hello_tls_quiet_ms=quiet_tls * 1000,
                      hello_tls_flood_ms=median(tls) * 1000, hello_tls_ratio=median(tls) / quiet_tls,
                      hello_tls_unanswered=f"{sum(p >= PING_BOUND for p in tls)}/{len(tls)}")
    finally:
        server.stop()
    return result


def measure_served(build):
    result = {}
    server = Server(build, nofile=HELLO_LIMIT)
    try:
        idle = idle_rss(server)
        sampler = Sampler(server.pid())
        flood = start_flood(["asked", server.https, 1, SERVED, 0, ",".join(SOURCES)])
        held = rss_mb(server.pid())
        stop_flood(flood)
        peak = sampler.stop()
        time.sleep(5.0)
        after = rss_mb(server.pid())
        result.update(served_rss_idle_mb=idle, served_rss_held_mb=held, served_rss_peak_mb=peak,
                      served_rss_after_mb=after, served_after_ratio=after / idle)
    finally:
        server.stop()
    return result


def work_codes(server, token):
    """WORK_CODES work codes of 50-character names (the longest), made through REST."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", server.https, context=ctx, timeout=30)
    for i in range(WORK_CODES):
        body = json.dumps({"code": f"W{i}", "number": i + 1, "name": f"{i:<50}".replace(" ", "n")})
        conn.request("POST", "/api/v1/workcodes", body=body,
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        answer = conn.getresponse()
        text = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"a work code answered {answer.status} {text[:200]}")
    conn.close()


def measure_window(build):
    result = {}
    server = Server(build)
    try:
        time.sleep(1.0)  # a token of the store's first second may be "used before issued"
        token = subprocess.run([TOKEN_TOOL, "--token-key", server.key, "--print-token"], check=True,
                               capture_output=True, text=True).stdout.strip()
        work_codes(server, token)
        idle = idle_rss(server)
        path = f"/api/v1/workcodes?limit={WORK_CODES}".encode()
        block = (b"\x82\x87" + literal(4, path) + literal(1, b"localhost") +
                 b"\x57" + hpack_length(len(token) + 7) + b"Bearer " + token.encode())  # authorization
        shut = frame(0x4, 0, 0, b"\x00\x04\x00\x00\x00\x00")
        sampler = Sampler(server.pid())
        held = []
        for _ in range(WINDOWS):
            s = h2_connection(server.https)
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + shut + frame(0x4, 1, 0, b"") +
                      b"".join(header_frames(1 + 2 * i, block) for i in range(WINDOW_STREAMS)))
            held.append(s)
        time.sleep(WINDOW_SECONDS)
        peak = sampler.stop()
        for s in held:
            s.close()
        result.update(window_rss_idle_mb=idle, window_rss_peak_mb=peak, window_peak_ratio=peak / idle)
    finally:
        server.stop()
    return result


def measure(build, parts):
    result = {}
    if "served" in parts:
        result.update(measure_served(build))
    if "asked" in parts:
        result.update(measure_asked(build))
    if "hello" in parts:
        result.update(measure_hello(build))
    if "bomb" in parts:
        result.update(measure_bomb(build))
    if "idle" in parts:
        result.update(measure_idle(build))
    if "window" in parts:
        result.update(measure_window(build))
    return result


def measure_bomb(build):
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
    return result


def measure_idle(build):
    result = {}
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
    parts = os.environ.get("PARTS", "bomb idle asked hello served window").split()
    global TOKEN_TOOL
    TOKEN_TOOL = os.path.join(os.path.abspath(sys.argv[1]), "bench", "bench_port_load")
    runs = int(os.environ.get("RUNS", "1"))
    seen = {}
    for _ in range(runs):
        for build in sys.argv[1:]:
            result = measure(os.path.abspath(build), parts)
            seen.setdefault(build, []).append(result)
            print(json.dumps({"build": build, **result}), flush=True)
    if runs > 1:
        for build, results in seen.items():
            spread = {}
            for key in results[0]:
                values = sorted(r[key] for r in results if isinstance(r[key], (int, float)))
                if values:
                    spread[key] = [round(values[0], 2), round(median(values), 2), round(values[-1], 2)]
            print(json.dumps({"build": build, "min_median_max": spread}), flush=True)


if __name__ == "__main__":
    main()
