"""`rurove run` on a real MariaDB that fails beside calls, each fault in turn: the server frozen
(SIGSTOP), the network to it cut (a TCP proxy of this test stops forwarding), and the server
killed. Each call is answered by its deadline (the server's own, set short here, or a client's
Grpc-Timeout) + 1 s, in the status a client acts on: a database that did not answer within the
deadline DEADLINE_EXCEEDED 504, one that cannot be reached UNAVAILABLE 503, each naming the
database, never INTERNAL 500; the ping answers throughout, and the server's log keeps the cause.
Once the database serves again, what was answered holds: a write answered OK is there, one
answered as failed is not unless its answer said it may have been stored, and the server serves
on. With the biometric service frozen while logins are on its channel, each login is answered
within the login's bound (5 s) although its own deadline is longer. Before the faults, the stored
logs of log_reach_test.py on this store.

    store_bounds_test.py RUROVE SIM MARIADB_SCRIPT
"""
import http.client
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import CLIENT_TLS, Servers, wait_for  # noqa: E402
from login_servers_test import start_mariadb  # noqa: E402
from log_reach_test import stored_logs  # noqa: E402

DEADLINE = 3  # the server's deadline for a call without one of its own, seconds
CLIENT_DEADLINE = 2  # a client's Grpc-Timeout, seconds
SLACK = 1  # what an answer may take past its deadline
LOGIN_BOUND = 5  # what a login waits on the biometric service
LOGIN_DEADLINE = 20  # the logins' own deadline while the service is frozen
NO_ANSWER = "the database did not answer within the call's deadline"
UNREACHABLE = "the database did not answer"
MAY_BE_STORED = "the write may have been stored"
# Each faulted call's time ÷ its deadline, by fault, for the closing line.
RATIOS = {}


class Proxy:
    """A TCP relay to MariaDB that this test can cut: while cut it accepts connections and
    forwards nothing either way, as a network that drops every packet."""

    def __init__(self, port):
        self.target = port
        self.cut = False
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        upstream = None
        try:
            while self.cut and not self.closing:
                time.sleep(0.05)
            upstream = socket.create_connection(("127.0.0.1", self.target))
            ends = {client: upstream, upstream: client}
            while not self.closing:
                if self.cut:
                    time.sleep(0.05)
                    continue
                ready, _, _ = select.select(list(ends), [], [], 0.05)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    ends[s].sendall(data)
        except OSError:
            return
        finally:
            client.close()
            if upstream is not None:
                upstream.close()

    def close(self):
        self.closing = True
        self.listener.close()


def call(server, method, path, body=None, token=None, headers=(), timeout=LOGIN_DEADLINE + 10):
    """(status, parsed answer, seconds taken) of one REST call over HTTPS."""
    conn = http.client.HTTPSConnection("localhost", server.https_port, context=CLIENT_TLS, timeout=timeout)
    start = time.monotonic()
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
        took = time.monotonic() - start
        try:
            return answer.status, json.loads(text), took
        except ValueError:
            return answer.status, text, took
    finally:
        conn.close()


def login_form(password):
    return urllib.parse.urlencode({"grant_type": "password", "username": "admin", "password": password})


def group_codes(server, token):
    status, listed, _ = call(server, "GET", "/api/v1/usergroups?limit=1000", token=token)
    assert status == 200, (status, listed)
    return {g.get("code") for g in listed.get("data", [])}


def at_once(cases):
    """{name: (status, answer, seconds)} of every case run on a thread of its own."""
    answers = {}

    def run(name):
        try:
            answers[name] = cases[name]()
        except Exception as e:  # noqa: BLE001 - reported below
            answers[name] = ("no answer", repr(e), None)

    threads = [threading.Thread(target=run, args=(name,)) for name in cases]
    for t in threads:
        t.start()
    return threads, answers


def logged(servers, text):
    count = 0
    logs = os.path.join(servers.dir, "log")
    for name in [servers.server_log.name] + [os.path.join(logs, n) for n in os.listdir(logs)]:
        with open(name, errors="replace") as f:
            count += f.read().count(text)
    return count


def faulted_calls(servers, token, fault, failures, written):
    """The calls beside one fault, checked against what it must answer; `written` gets each
    write's code with its answer."""
    code, client = fault.upper(), "CLIENT-" + fault.upper()
    cases = {
        "list": lambda: call(servers, "GET", "/api/v1/usergroups?limit=100", token=token),
        "write": lambda: call(servers, "POST", "/api/v1/usergroups", {"code": code, "name": code}, token),
        "login": lambda: call(servers, "POST", "/api/oauth/token", login_form(servers.password)),
        "client deadline": lambda: call(servers, "POST", "/api/v1/usergroups", {"code": client, "name": client},
                                        token, headers={"Grpc-Timeout": f"{CLIENT_DEADLINE}S"}),
    }
    threads, answers = at_once(cases)
    # Served while the calls above wait on the store.
    status, pong, _ = call(servers, "GET", "/api/v1/ping", timeout=SLACK + 2)
    if status != 200:
        failures.append(f"the ping beside a {fault} store: {status} {pong}")
    for t in threads:
        t.join()
    killed = fault == "killed"
    for name, (status, answer, took) in answers.items():
        deadline = CLIENT_DEADLINE if name == "client deadline" else DEADLINE
        message = answer.get("message", "") if isinstance(answer, dict) else str(answer)
        want_status, want_code, want_text = (503, 14, UNREACHABLE) if killed else (504, 4, NO_ANSWER)
        if status != want_status or answer.get("code") != want_code or not message.startswith(want_text):
            failures.append(f"{name} with the store {fault}: {status} {answer}, want {want_status} \"{want_text}…\"")
        if took is None or took > deadline + SLACK:
            failures.append(f"{name} with the store {fault} answered after {took} s, its deadline {deadline} s")
        elif name != "login" or not killed:
            RATIOS.setdefault(fault, []).append(took / deadline)
    written[code] = answers["write"]
    written[client] = answers["client deadline"]


class Writers:
    """Writers that keep writing, each until its first failure: some are in flight, their commit
    on its way or not, when the fault comes. `written` gets each write's code with its answer."""

    def __init__(self, servers, token, fault, written, count=8):
        self.threads = [threading.Thread(target=self._write, args=(servers, token, f"{fault.upper()}-{w}", written))
                        for w in range(count)]
        for t in self.threads:
            t.start()

    @staticmethod
    def _write(servers, token, prefix, written):
        for i in range(10000):
            code = f"{prefix}-{i}"
            try:
                answer = call(servers, "POST", "/api/v1/usergroups", {"code": code, "name": code}, token)
            except Exception as e:  # noqa: BLE001 - reported with the others
                answer = ("no answer", repr(e), None)
            written[code] = answer
            if answer[0] != 200:
                return

    def join(self):
        for t in self.threads:
            t.join()


def in_flight(written, fault, failures):
    """Each write in flight when the fault came answered by its deadline, in the fault's status, or
    504 saying that it may have been stored when its commit was on its way."""
    want = 503 if fault == "killed" else 504
    for code, (status, answer, took) in written.items():
        if not code.startswith(fault.upper() + "-") or status == 200:
            continue
        maybe = status == 504 and isinstance(answer, dict) and MAY_BE_STORED in answer.get("message", "")
        if (status != want and not maybe) or took is None or took > DEADLINE + SLACK:
            failures.append(f"the write {code} in flight when the store was {fault}: {status} {answer} after {took} s")


def frozen_service_logins(servers, failures):
    """Logins on the kept channel while the biometric service is frozen: each answered within the
    login's bound, though each brings a longer deadline of its own."""
    simulator = servers.procs[0]
    form = login_form(servers.password)
    cases = {f"login {i}": (lambda: call(servers, "POST", "/api/oauth/token", form,
                                          headers={"Grpc-Timeout": f"{LOGIN_DEADLINE}S"})) for i in range(3)}
    threads, answers = at_once(cases)
    time.sleep(0.05)
    os.kill(simulator.pid, signal.SIGSTOP)
    try:
        for t in threads:
            t.join()
    finally:
        os.kill(simulator.pid, signal.SIGCONT)
    for name, (status, answer, took) in answers.items():
        # One that was through before the freeze logs in.
        if status not in (200, 504):
            failures.append(f"{name} with the biometric service frozen: {status} {answer}")
        if took is None or took > LOGIN_BOUND + SLACK:
            failures.append(f"{name} with the biometric service frozen answered after {took} s")
    status, answer, _ = call(servers, "POST", "/api/oauth/token", form)
    if status != 200:
        failures.append(f"a login once the biometric service runs again: {status} {answer}")


def main():
    rurove, sim, script = sys.argv[1:4]
    folder = tempfile.mkdtemp(prefix="store-bounds-")
    servers = None
    frozen = None
    proxy = None
    try:
        database = start_mariadb(script, folder)
        port = int(database.split('port = "')[1].split('"')[0])
        proxy = Proxy(port)
        database = database.replace(f'port = "{port}"', f'port = "{proxy.port}"')
        servers = Servers(rurove, sim, database, server=f"call_deadline_seconds = {DEADLINE}")
        failures = stored_logs(servers, "MariaDB")
        token = servers.login()
        status, answer, _ = call(servers, "POST", "/api/v1/usergroups", {"code": "BEFORE", "name": "Before"}, token)
        assert status == 200, (status, answer)
        frozen_service_logins(servers, failures)

        with open(os.path.join(folder, "mariadbd.pid")) as f:
            mariadbd = int(f.read().strip())
        written = {}
        for fault in ("frozen", "cut"):
            writers = Writers(servers, token, fault, written)
            time.sleep(0.5)  # writing
            if fault == "frozen":
                os.kill(mariadbd, signal.SIGSTOP)
                frozen = mariadbd
            else:
                proxy.cut = True
            try:
                faulted_calls(servers, token, fault, failures, written)
                writers.join()
            finally:
                if fault == "frozen":
                    os.kill(mariadbd, signal.SIGCONT)
                    frozen = None
                proxy.cut = False
            in_flight(written, fault, failures)
            wait_for("the store again", lambda: call(servers, "GET", "/api/v1/usergroups?limit=1", token=token,
                                                     timeout=DEADLINE + SLACK)[0] == 200)
        before = logged(servers, NO_ANSWER)
        if before < 6:
            failures.append(f"the server's log names the store's silence {before} times for six calls")

        token = servers.login()
        codes = group_codes(servers, token)
        if "BEFORE" not in codes:
            failures.append(f"the write answered OK before the faults is gone: {sorted(codes)}")
        for code, (status, answer, _) in written.items():
            maybe = isinstance(answer, dict) and MAY_BE_STORED in answer.get("message", "")
            if status == 200 and code not in codes:
                failures.append(f"the write {code}, answered OK, is not stored")
            if status != 200 and not maybe and code in codes:
                failures.append(f"the write {code}, answered {status} {answer}, was stored")
        status, answer, _ = call(servers, "POST", "/api/v1/usergroups", {"code": "AFTER", "name": "After"}, token)
        if status != 200 or "AFTER" not in group_codes(servers, token):
            failures.append(f"a write after the faults: {status} {answer}")

        writers = Writers(servers, token, "killed", written)
        time.sleep(0.5)
        os.kill(mariadbd, signal.SIGKILL)
        faulted_calls(servers, token, "killed", failures, written)
        writers.join()
        in_flight(written, "killed", failures)
        if logged(servers, UNREACHABLE) <= before:
            failures.append("the server's log does not name the killed store")

        if failures:
            print("\n".join("FAIL: " + f for f in failures))
            return 1
        for fault, ratios in RATIOS.items():
            ratios.sort()
            print(f"{fault}: answer time / deadline min {ratios[0]:.2f} median {ratios[len(ratios) // 2]:.2f}"
                  f" max {ratios[-1]:.2f}")
        print(f"ok: with the store frozen and its network cut a list, a write, a login answered 504 \"{NO_ANSWER}\""
              f" by the server's {DEADLINE} s deadline, a write with Grpc-Timeout {CLIENT_DEADLINE}S by its own;"
              f" with it killed 503 \"{UNREACHABLE}\"; the ping 200 throughout; afterwards only what was answered"
              f" OK is stored; logins on a frozen biometric service answered within {LOGIN_BOUND} s; a supervisor"
              " neither moved nor removed a stored log of another group's terminal")
        return 0
    finally:
        if frozen is not None:
            os.kill(frozen, signal.SIGCONT)
        if proxy is not None:
            proxy.close()
        if servers is not None:
            servers.stop()
        subprocess.run([script, "stop", folder], check=False)


if __name__ == "__main__":
    sys.exit(main())
