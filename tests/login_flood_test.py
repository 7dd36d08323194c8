"""A flood of wrong and unknown-name logins from one address, beside right logins from another,
against `rurove run` and the simulator: the flood runs out of its budget and is answered 429
with a Retry-After, never a token, while every right login from the other address gets its
token and the flooded account's lock-out keeps to its own account. Then, on the same server:
right logins at once from one address and of one account all get their token, a burst of 100
failed logins refuses none beside it, and a login waiting for its account's turn answers at its
deadline.

    login_flood_test.py RUROVE SIM
"""
import http.client
import json
import os
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers  # noqa: E402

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
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection("127.0.0.1", servers.https_port, context=context, timeout=60,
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


def main():
    rurove, sim = sys.argv[1], sys.argv[2]
    servers = Servers(rurove, sim)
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
    finally:
        servers.stop()


if __name__ == "__main__":
    main()
