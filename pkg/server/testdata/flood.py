"""A hostile client for the listener tests, on loopback only and bounded in count and time.

  flood.py asked PORT TLS COUNT SECONDS SOURCES [HEADER]
      COUNT connections, round robin from the comma-separated SOURCES (127.0.0.0/8 addresses),
      each sending one "GET / HTTP/1.1" (FLOOD_PATH instead of /; over TLS when TLS is 1; with
      the header line HEADER, such as "Authorization: Bearer x", when given), reading its answer and then
      staying silent. For SECONDS after that, every connection the server closes is opened and
      asked again (at most ten times COUNT in all).
  flood.py hello PORT COUNT SOURCES [SECONDS]
      COUNT connections that each send a TLS ClientHello and nothing more; for SECONDS after
      that, every connection the server closes is opened again the same way (at most ten times
      COUNT in all).

It prints "ready N" (the connections answered, or the ClientHellos sent) once the flood stands,
then "done" after the SECONDS of asking again, and holds its connections until it is stopped
(or for two minutes at most)."""
import os
import resource
import select
import socket
import ssl
import sys
import time

HOLD = 120.0


def request(header=""):
    return ("GET " + os.environ.get("FLOOD_PATH", "/") + " HTTP/1.1\r\nHost: x\r\n" +
            (header + "\r\n" if header else "") + "\r\n").encode()


REQUEST = request()


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def ask(port, tls, source):
    """One connection with one request answered, or None."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        if tls:
            s = tls_context().wrap_socket(s, server_hostname="localhost")
        s.sendall(REQUEST)
        got = b""
        while b"\r\n\r\n" not in got:
            data = s.recv(4096)
            if not data:
                s.close()
                return None
            got += data
        if not got.startswith(b"HTTP/1.1 200"):
            s.close()
            return None
        s.setblocking(False)
        return s
    except (OSError, ssl.SSLError):
        return None


def client_hello():
    """The bytes of a ClientHello as Python's TLS client sends it."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = tls_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def again(held, count, seconds, reopen):
    """For `seconds`, each connection of `held` (socket, source) that the server closes is
    replaced by reopen(source), at most ten times `count` in all."""
    end = time.monotonic() + seconds
    reopened = 0
    by_fd = {s.fileno(): (s, src) for s, src in held}
    poller = select.poll()
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    while time.monotonic() < end and reopened < 10 * count and by_fd:
        for fd, _ in poller.poll(100):
            s, source = by_fd[fd]
            if not closed(s):
                continue
            poller.unregister(fd)
            del by_fd[fd]
            s.close()
            replaced = reopen(source)
            reopened += 1
            if replaced is not None:
                by_fd[replaced.fileno()] = (replaced, source)
                poller.register(replaced.fileno(), select.POLLIN)
    return list(by_fd.values())


def closed(s):
    try:
        return s.recv(4096) == b""
    except (BlockingIOError, ssl.SSLWantReadError):
        return False
    except (OSError, ssl.SSLError):
        return True


def asked(port, tls, count, seconds, sources):
    held = []
    for i in range(count):
        s = ask(port, tls, sources[i % len(sources)])
        if s is not None:
            held.append((s, sources[i % len(sources)]))
    print("ready", len(held), flush=True)
    held = again(held, count, seconds, lambda source: ask(port, tls, source))
    print("done", flush=True)
    return [s for s, _ in held]


def hello(port, count, seconds, sources):
    hello_bytes = client_hello()

    def send(source):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
            s.sendall(hello_bytes)
            s.setblocking(False)
            return s
        except OSError:
            return None

    held = [(s, sources[i % len(sources)]) for i in range(count)
            for s in [send(sources[i % len(sources)])] if s is not None]
    print("ready", len(held), flush=True)
    held = again(held, count, seconds, send)
    print("done", flush=True)
    return [s for s, _ in held]


def main():
    raise_file_limit()
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "asked":
        global REQUEST
        if len(sys.argv) > 7:
            REQUEST = request(sys.argv[7])
        tls, count, seconds = sys.argv[3] == "1", int(sys.argv[4]), float(sys.argv[5])
        held = asked(port, tls, count, min(seconds, HOLD), sys.argv[6].split(","))
    else:
        seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
        held = hello(port, int(sys.argv[3]), min(seconds, HOLD), sys.argv[4].split(","))
    time.sleep(HOLD)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
