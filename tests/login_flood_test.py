"""A flood of wrong and unknown-name logins from one address, beside right logins from another,
against `rurove run` and the simulator: the flood runs out of its budget and is answered 429
with a Retry-After, never a token, while every right login from the other address gets its
token and the flooded account's lock-out keeps to its own account. Then, on the same server:
right logins at once from one address and of one account all get their token, a burst of 100
failed logins refuses none beside it, a login waiting for its account's turn answers at its
deadline, and 4 bursts of 100 failed logins at once, each on a connection of its own, get an
answer for every login sent: a connection past the address's bounds is refused at its accept,
before any request, and counted in the server's log.

    login_flood_test.py RUROVE SIM
"""
import http.client
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import CLIENT_TLS, Servers  # noqa: E402

FLOODERS = 8
TOO_MANY = "too many failed logins from this address; try again later"


def login(conn, username, password, forwarded=None):
    """(status, headers, parsed answer) of one login over a kept connection, with an
    X-Forwarded-For header when `forwarded` is given."""
    form = urllib.parse.urlencode({"grant_type": "password", "username": username, "password": password})
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if forwarded is not None:
        headers["X-Forwarded-For"] = forwarded
    conn.request("POST", "/api/oauth/token", body=form, headers=headers)
    answer = conn.getresponse()
    return answer.status, answer.headers, json.loads(answer.read())


def connect(servers, source):
    return http.client.HTTPSConnection("127.0.0.1", servers.https_port, context=CLIENT_TLS, timeout=60,
                                       source_address=(source, 0))


def make_account(servers, admin, number, username):
    """A person numbered `number` with an account `username` under the seeded policy; its id."""
    status, person = servers.call("POST", "/api/v1/users", {"code": str(number), "number": number}, admin)
    assert status == 200, (status, person)
    person = person["data"]["id"]
    status, answer = servers.call("POST", "/api/v1/useraccounts",
                                  {"id": person, "profileId": 3, "policyId": 1, "username": username}, admin)
    assert status == 200, (status, answer)
    return person


def refused_in_log(servers):
    """The connections the server's log says it refused at their accept so far."""
    try:
        text = open(os.path.join(servers.dir, "log", "error.log")).read()
    except FileNotFoundError:
        return 0
    return (len(re.findall(r"refused a connection from [^ ]+ at its accept", text)) +
            sum(int(n) for n in re.findall(r"refused (\d+) more connections at their accept", text)))


def bursts_on_fresh_connections(servers, source, rounds=4, size=100):
    """`rounds` bursts of `size` failed logins at once from `source`, each on a connection of its
    own and sent once its TLS handshake is done: every login sent is answered (403 or 429), none
    dropped; the connections refused before their request are the ones the server's log counts."""
    before = refused_in_log(servers)
    outcomes, lock = {}, threading.Lock()

    def one(i, start):
        stage = "connection"
        try:
            start.wait()
            raw = socket.create_connection(("127.0.0.1", servers.https_port), timeout=60, source_address=(source, 0))
            tls = CLIENT_TLS.wrap_socket(raw, server_hostname="localhost")
            body = urllib.parse.urlencode({"grant_type": "password", "username": f"burst{i % 4}", "password": "x"})
            stage = "request"
            tls.sendall(("POST /api/oauth/token HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n"
                         f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
            answer = b""
            while chunk := tls.recv(65536):
                answer += chunk
            tls.close()
            outcome = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "no answer"
        except (OSError, ssl.SSLError) as e:
            outcome = "refused at the connection" if stage == "connection" else f"no answer ({e!r})"
        with lock:
            outcomes[outcome] = outcomes.get(outcome, 0) + 1

    for _ in range(rounds):
        start = threading.Barrier(size)
        threads = [threading.Thread(target=one, args=(i, start)) for i in range(size)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sum(outcomes.values()) == rounds * size, outcomes
    assert set(outcomes) <= {"403", "429", "refused at the connection"}, outcomes
    refused = outcomes.get("refused at the connection", 0)
    # The line that counts the refusals of an interval comes at its end. A connection whose
    # handshake outlasted its bound (a loaded machine) ends before its request too, uncounted.
    deadline = time.monotonic() + 15
    while refused_in_log(servers) - before < refused and time.monotonic() < deadline:
        time.sleep(0.5)
    logged = refused_in_log(servers) - before
    assert logged <= refused and (logged > 0 or refused == 0), (logged, outcomes)
    print(f"ok: {rounds} x {size} failed logins on fresh connections: {outcomes}, {logged} refusals in the log")


def main():
    rurove, sim = sys.argv[1], sys.argv[2]
    # At Warn, the log counts the connections refused at their accept.
    servers = Servers(rurove, sim, settings='[log]\nlevel = "Warn"\n')
    try:
        admin = servers.login()
        make_account(servers, admin, 2001, "flooded")

        seen = [None] * FLOODERS
        wrong = [0] * FLOODERS
        errors = []

        def flood(n):
            conn = connect(servers, "127.0.0.2")
            try:
                for i in range(200):
                    name = "flooded" if i % 2 else f"nobody{n}-{i}"
                    status, headers, body = login(conn, name, "guess")
                    if status == 429:
                        seen[n] = (headers.get("Retry-After"), body)
                        return
                    if status != 403:
                        errors.append(f"flooder {n}: {status} {body}")
                        return
                    wrong[n] += 1
            finally:
                conn.close()

        threads = [threading.Thread(target=flood, args=(n,)) for n in range(FLOODERS)]
        for t in threads:
            t.start()
        right = connect(servers, "127.0.0.1")
        for _ in range(3):
            status, _, body = login(right, "admin", servers.password)
            assert status == 200 and body.get("access_token"), (status, body)
        for t in threads:
            t.join()
        assert not errors, errors
        for n, got in enumerate(seen):
            assert got is not None, f"flooder {n} was never refused ({wrong[n]} wrong logins)"
            retry, body = got
            assert retry is not None and retry.isdigit() and int(retry) >= 1, retry
            assert body["code"] == 8 and body["message"] == TOO_MANY, body
        assert sum(wrong) >= 10, wrong
        # The flooded account is locked, the administrator's is not.
        status, _, body = login(right, "admin", servers.password)
        assert status == 200, (status, body)
        right.close()
        print(f"ok: {sum(wrong)} wrong logins before every flooder was refused; right logins all let in")

        from login_servers_test import a_wait_past_its_deadline, burst_beside_right_logins, right_logins_at_once
        right_logins_at_once([servers], "one server")
        burst_beside_right_logins(servers, ("127.0.0.3", lambda i: None), ("127.0.0.4", None), "one server")
        a_wait_past_its_deadline([servers], admin, servers.procs[0], 2101, "one server")
        bursts_on_fresh_connections(servers, "127.0.0.5")
    finally:
        servers.stop()


if __name__ == "__main__":
    main()
