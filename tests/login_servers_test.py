"""Logins against two `rurove run` on one real MariaDB and one simulator, from clients on loopback
addresses of their own (a network namespace): the account's lock-out holds across both servers,
right logins at once, of one address or of one account, all get their token, a login waiting for
a check on the other server answers at its deadline, a burst of failed logins from one address
never shuts out another address's right logins, and behind a trusted proxy each client the proxy
names has a budget of its own, while a forwarded-for header from any other connection changes
nothing.

    login_servers_test.py RUROVE SIM MARIADB_SCRIPT
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers, database_section  # noqa: E402
from login_flood_test import TOO_MANY, connect, login, make_account  # noqa: E402

THRESHOLD = 5  # the seeded policy's lock threshold
PROXY = "127.0.0.3"


def start_mariadb(script, folder):
    """The [database] section of a fresh MariaDB started by the repository's script."""
    dsn = subprocess.run([script, "start", folder], check=True, capture_output=True, text=True).stdout.strip()
    return database_section(dsn, "rurove")


def at_once(jobs, prepare=None):
    """Runs every job on a thread of its own, all released together once each has run
    `prepare(i)` (its connection made), the job then taking what it made; results in order."""
    results = [None] * len(jobs)
    ready = threading.Barrier(len(jobs))

    def run(i):
        made = None
        try:
            made = prepare(i) if prepare else None
        finally:
            ready.wait()
        try:
            results[i] = jobs[i](made) if prepare else jobs[i]()
        except Exception as e:  # noqa: BLE001 - reported with the others
            results[i] = ("error", repr(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def connected(server, source):
    """A connection from `source` with its TLS handshake done."""
    conn = connect(server, source)
    conn.connect()
    return conn


def login_on(conn, username, password, forwarded=None):
    """(status, body) of a login over `conn`, which it closes."""
    try:
        status, _, body = login(conn, username, password, forwarded)
        return status, body
    finally:
        conn.close()


def one_login(server, source, username, password, forwarded=None):
    """(status, body) of a login over a connection of its own from `source`."""
    return login_on(connect(server, source), username, password, forwarded)


def lock_across_servers(servers, other, admin):
    """20 concurrent wrong passwords of one account, half through each server: exactly the
    threshold's worth are counted, and the right password is refused on both while locked."""
    person = make_account(servers, admin, 3001, "split")
    status, answer = servers.call("POST", f"/api/v1/identifications/{person}/passwords",
                                  {"username": "split", "password": "Right-pass-1"}, admin)
    assert status == 200, (status, answer)
    got = at_once([lambda conn: login_on(conn, "split", "wrong-guess")] * 20,
                  lambda i: connected(servers if i % 2 else other, f"127.0.1.{i + 1}"))
    assert all(status == 403 for status, _ in got), got
    status, account = servers.call("GET", f"/api/v1/useraccounts/{person}", None, admin)
    assert status == 200, (status, account)
    tries = int(account["data"].get("lockTries", 0))
    assert tries == THRESHOLD, f"lock_tries {tries} after 20 wrong passwords over two servers"
    for server in (servers, other):
        status, body = one_login(server, "127.0.1.99", "split", "Right-pass-1")
        assert status == 403, ("the right password let a locked account in", status, body)
    print(f"ok: lock_tries {tries} after 20 wrong passwords over two servers; the right one refused on both")


def right_logins_at_once(servers, label):
    """12 right logins of the administrator at once from one address, and 6 at once from three
    addresses (the account has room for 5 checks at once), spread over `servers`: every one gets
    its token, none waits past its turn or is refused for the others."""
    password = servers[0].password
    for what, sources in (("one address", ["127.0.3.1"] * 12),
                          ("one account", [f"127.0.3.{2 + i % 3}" for i in range(6)])):
        got = at_once([lambda conn: login_on(conn, "admin", password)] * len(sources),
                      lambda i, sources=sources: connected(servers[i % len(servers)], sources[i]))
        refused = [g for g in got if g[0] != 200]
        assert not refused, (label, what, len(refused), refused[:3])
    print(f"ok ({label}): 12 right logins at once from one address, 6 of one account, all let in")


def timed_login(server, source, username, password, timeout):
    """(status, body) of a login over REST that brings its deadline (Grpc-Timeout)."""
    conn = connect(server, source)
    try:
        form = urllib.parse.urlencode({"grant_type": "password", "username": username, "password": password})
        conn.request("POST", "/api/oauth/token", body=form,
                     headers={"Content-Type": "application/x-www-form-urlencoded", "Grpc-Timeout": timeout})
        answer = conn.getresponse()
        return answer.status, json.loads(answer.read())
    finally:
        conn.close()


def a_wait_past_its_deadline(servers, admin, simulator, number, label):
    """An account with room for one check (four of its five failures counted) whose check hangs at
    the stopped service on the first server: its right login on the last server waits for the
    account's turn and answers 504 at its 1 s deadline, counting nothing; once the service runs
    again, the account logs in."""
    name = f"waiting{number}"
    person = make_account(servers[0], admin, number, name)
    status, answer = servers[0].call("POST", f"/api/v1/identifications/{person}/passwords",
                                     {"username": name, "password": "Right-pass-1"}, admin)
    assert status == 200, (status, answer)
    for i in range(THRESHOLD - 1):
        status, body = one_login(servers[0], f"127.0.4.{i + 1}", name, "wrong-guess")
        assert status == 403, (status, body)
    hung = []
    os.kill(simulator.pid, signal.SIGSTOP)
    try:
        holder = threading.Thread(target=lambda: hung.append(one_login(servers[0], "127.0.4.10", name, "Right-pass-1")))
        holder.start()
        time.sleep(1)  # its check reserved, its call at the service under way
        status, body = timed_login(servers[-1], "127.0.4.11", name, "Right-pass-1", "1S")
    finally:
        os.kill(simulator.pid, signal.SIGCONT)
    holder.join()
    assert status == 504 and body.get("code") == 4, (label, status, body)
    # The held one went on when the service did, or ran out of the time a login waits on it there.
    assert hung and hung[0][0] in (200, 504), hung
    status, body = one_login(servers[-1], "127.0.4.12", name, "Right-pass-1")
    assert status == 200, (label, status, body)
    print(f"ok ({label}): a login waiting for the account's turn answered 504 at its deadline; the account logs in")


def errors_of(server):
    """The last errors the server printed, to tell an unexpected answer's cause."""
    with open(server.server_log.name, errors="replace") as f:
        return [line for line in f if line.startswith("ERRO")][-5:]


def burst_beside_right_logins(server, flood, right, label):
    """100 failed logins at once, a connection each, from `flood` (source, the forwarded-for
    header of the i-th), beside the administrator's right logins from `right` (source, header):
    none of the right ones is refused, and the burst, one client's, is answered only 403 and
    429."""
    done = threading.Event()
    refused = []
    let_in = [0]

    def rights():
        conn = None
        while not done.is_set() or let_in[0] < 3:
            if conn is None:
                conn = connect(server, right[0])
            try:
                status, _, body = login(conn, "admin", server.password, right[1])
            except OSError as e:
                refused.append(repr(e))
                conn = None
                continue
            if status == 200:
                let_in[0] += 1
            else:
                refused.append((status, body))
        if conn is not None:
            conn.close()

    beside = threading.Thread(target=rights)
    beside.start()
    # Each connection is made first, so that the logins all arrive before any is answered. The
    # handshakes go one at a time: 100 of one address at once would pass the server's bound of
    # handshakes in progress (handshakes_per_address, 64), whose refusals are not this test's.
    handshake = threading.Lock()

    def made(i):
        with handshake:
            return connected(server, flood[0])

    got = at_once([lambda conn, i=i: login_on(conn, f"nobody-{label}-{i}", "guess", flood[1](i)) for i in range(100)],
                  made)
    done.set()
    beside.join()
    codes = sorted({status for status, _ in got})
    assert set(codes) <= {403, 429}, ([g for g in got if g[0] not in (403, 429)][:5], errors_of(server))
    assert any(status == 429 and body.get("message") == TOO_MANY for status, body in got), codes
    checked = sum(1 for status, _ in got if status == 403)
    assert not refused, (label, refused[:5])
    print(f"ok ({label}): burst {checked} x 403, {100 - checked} x 429; {let_in[0]} right logins beside, none refused")
    return checked


def behind_a_proxy(servers):
    """Through the trusted proxy each named client has its own budget; the same header from any
    other connection is the client's own writing: its budget stays the connection's."""
    burst_beside_right_logins(servers, (PROXY, lambda i: "198.51.100.7"), (PROXY, "198.51.100.8"), "behind the proxy")
    # The proxy's other clients, and an untrusted connection naming the flooded one, are not
    # behind the flooded client's budget.
    for source, forwarded in ((PROXY, "198.51.100.9"), ("127.0.0.4", "198.51.100.7")):
        status, body = one_login(servers, source, "admin", servers.password, forwarded)
        assert status == 200, (source, forwarded, status, body)
    # 100 headers, each naming another client, from an untrusted connection are its own writing:
    # they share the connection's one budget.
    burst_beside_right_logins(servers, ("127.0.0.5", lambda i: f"203.0.113.{i + 1}"), ("127.0.0.6", None),
                              "an untrusted header")
    # The status names the client as the budget does.
    for source, forwarded, shown in ((PROXY, "198.51.100.12", "198.51.100.12"),
                                     ("127.0.0.4", "198.51.100.12", "127.0.0.4")):
        conn = connect(servers, source)
        conn.request("GET", "/api/v1/connection", headers={"X-Forwarded-For": forwarded})
        answer = json.loads(conn.getresponse().read())
        conn.close()
        ips = {e["localIp"] for e in answer["endpoints"].values()}
        assert ips == {shown}, (source, forwarded, ips)
    print("ok: behind the trusted proxy each client's budget is its own; an untrusted header changes nothing")


def main():
    rurove, sim, mariadb = sys.argv[1], sys.argv[2], sys.argv[3]
    folder = tempfile.mkdtemp(prefix="login_servers_")
    database = start_mariadb(mariadb, os.path.join(folder, "mdb"))
    servers = None
    try:
        servers = Servers(rurove, sim, database, f'trusted_proxies = ["{PROXY}"]')
        other = servers.another()
        admin = servers.login()
        lock_across_servers(servers, other, admin)
        right_logins_at_once([servers, other], "two servers")
        a_wait_past_its_deadline([servers, other], admin, servers.procs[0], 3101, "two servers")
        burst_beside_right_logins(servers, ("127.0.0.2", lambda i: None), ("127.0.0.1", None), "one address")
        behind_a_proxy(servers)
    finally:
        if servers is not None:
            servers.stop()
        subprocess.run([mariadb, "stop", os.path.join(folder, "mdb")], check=False)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
