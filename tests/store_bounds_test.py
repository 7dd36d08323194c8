"""`rurove run` on a real MariaDB that stops answering (its process frozen with SIGSTOP): a list, a
write and a login each answer by their call's deadline, the server's own (set short here) as a
store failure, INTERNAL 500 (its text in the server's log, and in the answer to a caller the store
had resolved), and a client's Grpc-Timeout as DEADLINE_EXCEEDED 504;
the ping answers throughout. Once the database runs again, what was answered holds: the write
answered as failed is not there, the one answered OK before is, and the server serves on. Before the freeze, the stored logs of
log_reach_test.py on this store.

    store_bounds_test.py RUROVE SIM MARIADB_SCRIPT
"""
import http.client
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers  # noqa: E402
from login_servers_test import start_mariadb  # noqa: E402
from log_reach_test import stored_logs  # noqa: E402

DEADLINE = 5  # the server's deadline for a call without one of its own, seconds
CLIENT_DEADLINE = 2  # a client's Grpc-Timeout, seconds
# No answer within this long of the deadline is no answer at the deadline: the client gives up.
SLACK = 4
NO_ANSWER = "the database did not answer within the call's deadline"


def call(server, method, path, body=None, token=None, headers=(), timeout=DEADLINE + SLACK):
    """(status, parsed answer) of one REST call over HTTPS; raises once `timeout` passes without
    an answer."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("localhost", server.https_port, context=context, timeout=timeout)
    try:
        sent = dict(headers)
        if token:
            sent["Authorization"] = "Bearer " + token
        if isinstance(body, str):
            sent["Content-Type"] = "application/x-www-form-urlencoded"
        elif body is not None:
            sent["Content-Type"] = "application/json"
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=sent)
        answer = conn.getresponse()
        text = answer.read().decode()
        try:
            return answer.status, json.loads(text)
        except ValueError:
            return answer.status, text
    finally:
        conn.close()


def login_form(password):
    return urllib.parse.urlencode({"grant_type": "password", "username": "admin", "password": password})


def group_codes(server, token):
    status, listed = call(server, "GET", "/api/v1/usergroups?limit=100", token=token)
    assert status == 200, (status, listed)
    return {g.get("code") for g in listed.get("data", [])}


def main():
    rurove, sim, script = sys.argv[1:4]
    folder = tempfile.mkdtemp(prefix="store-bounds-")
    servers = None
    frozen = None
    try:
        servers = Servers(rurove, sim, start_mariadb(script, folder), server=f"call_deadline_seconds = {DEADLINE}")
        logs_failed = stored_logs(servers, "MariaDB")
        token = servers.login()
        status, answer = call(servers, "POST", "/api/v1/usergroups", {"code": "BEFORE", "name": "Before"}, token)
        assert status == 200, (status, answer)

        with open(os.path.join(folder, "mariadbd.pid")) as f:
            frozen = int(f.read().strip())
        os.kill(frozen, signal.SIGSTOP)
        cases = {
            "list": lambda: call(servers, "GET", "/api/v1/usergroups?limit=100", token=token),
            "write": lambda: call(servers, "POST", "/api/v1/usergroups", {"code": "FROZEN", "name": "Frozen"}, token),
            "login": lambda: call(servers, "POST", "/api/oauth/token", login_form(servers.password)),
            "client deadline": lambda: call(servers, "POST", "/api/v1/usergroups",
                                            {"code": "CLIENT", "name": "Client"}, token,
                                            headers={"Grpc-Timeout": f"{CLIENT_DEADLINE}S"}),
        }
        answers = {}

        def run(name):
            try:
                answers[name] = cases[name]()
            except Exception as e:  # noqa: BLE001 - reported below
                answers[name] = ("no answer", repr(e))

        threads = [threading.Thread(target=run, args=(name,)) for name in cases]
        for t in threads:
            t.start()
        # Served while the calls above wait on the store.
        status, pong = call(servers, "GET", "/api/v1/ping", timeout=SLACK)
        assert status == 200, ("the ping beside a frozen store", status, pong)
        for t in threads:
            t.join()
        failures = logs_failed
        for name in ("list", "write", "login"):
            status, answer = answers[name]
            if status != 500 or not isinstance(answer, dict) or answer.get("code") != 13:
                failures.append(f"{name} with the store frozen: {status} {answer}")
        # A caller the store could not resolve learns no more than that; the log has the cause.
        logged = 0
        logs = os.path.join(servers.dir, "log")
        for name in [servers.server_log.name] + [os.path.join(logs, n) for n in os.listdir(logs)]:
            with open(name, errors="replace") as f:
                logged += f.read().count(NO_ANSWER)
        if logged < 3:
            failures.append(f"the server's log names the store's silence {logged} times for three calls")
        status, answer = answers["client deadline"]
        if status != 504:
            failures.append(f"a write with Grpc-Timeout {CLIENT_DEADLINE}S and the store frozen: {status} {answer}")
        # The frozen calls are answered; their connections wait on nothing more of the server.
        status, pong = call(servers, "GET", "/api/v1/ping", timeout=SLACK)
        assert status == 200, (status, pong)

        os.kill(frozen, signal.SIGCONT)
        frozen = None
        token = servers.login()
        codes = group_codes(servers, token)
        if "BEFORE" not in codes:
            failures.append(f"the write answered OK before the freeze is gone: {sorted(codes)}")
        for code in ("FROZEN", "CLIENT"):
            if code in codes:
                failures.append(f"the write {code}, answered as failed, landed: {sorted(codes)}")
        status, answer = call(servers, "POST", "/api/v1/usergroups", {"code": "AFTER", "name": "After"}, token)
        if status != 200 or "AFTER" not in group_codes(servers, token):
            failures.append(f"a write after the thaw: {status} {answer}")
        if failures:
            print("\n".join("FAIL: " + f for f in failures))
            return 1
        print(f"ok: with the store frozen a list, a write and a login answered 500 (logged \"{NO_ANSWER}\") at the"
              f" server's {DEADLINE} s deadline, a write with Grpc-Timeout {CLIENT_DEADLINE}S 504, the ping 200;"
              " after the thaw only what was answered OK is stored; a supervisor neither moved nor removed a"
              " stored log of another group's terminal")
        return 0
    finally:
        if frozen is not None:
            os.kill(frozen, signal.SIGCONT)
        if servers is not None:
            servers.stop()
        subprocess.run([script, "stop", folder], check=False)


if __name__ == "__main__":
    sys.exit(main())
