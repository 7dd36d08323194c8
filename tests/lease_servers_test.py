"""What a server keeps in the store for work in progress ends with the server: `rurove run` killed
(kill -9) in a password write at the biometric service, and after it gave up on such a write
while the service still stores it, on two servers sharing one real MariaDB and on one SQLite
server started again. The person's right login, on the server started again and on the other
one, answers 200 within the lease's bound plus its own check (the login's deadline says so), and
the late write settles as its server would have: the list it stored logs in, as its writer's.
The service frozen during a given-up write, then thawed, leaves the person one of its two sets of
passwords, and it logs in; a late write whose writer has gone since acts for nobody. A password
write behind a given-up list of the same person, on its
server or on another, answers at its own deadline and never lands. The lock-out's checks of a
server killed in logins stop counting with its lease. A write over the
credentials' bound is refused before anything runs.

    lease_servers_test.py RUROVE SIM MARIADB_SCRIPT
"""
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
from servers import Servers, service_pace, wait_for  # noqa: E402
from login_flood_test import make_account  # noqa: E402
from login_servers_test import one_login, start_mariadb  # noqa: E402

LEASE = 2  # seconds: the servers' lease_seconds here
LIST = 15  # passwords of the slow write: the service hashes them for several seconds
SERVER = f"lease_seconds = {LEASE}"


def send(endpoint, method, path, body=None, token=None, timeout=None):
    """(status, parsed answer) of one REST call; `timeout` (seconds) goes as the call's deadline."""
    return endpoint.call(method, path, body, token, deadline=timeout)


def log_in(endpoint, username, password, lease=LEASE):
    """The login's status, within the lease's bound plus a check of its own (its deadline)."""
    form = urllib.parse.urlencode({"grant_type": "password", "username": username, "password": password})
    status, _ = endpoint.call_form("/api/oauth/token", form, deadline=lease + 10)
    return status


def passwords_at(endpoint, admin, person):
    status, answer = send(endpoint, "GET", f"/api/v1/identifications/{person}", token=admin)
    assert status == 200, (status, answer)
    return json.dumps(answer).count('"username"')


def the_list(name, password):
    """A list of LIST passwords, the person's own among them."""
    out = [{"username": f"{name}-other{i}", "password": f"Other-pass-{i}"} for i in range(LIST - 1)]
    out.append({"username": name, "password": password})
    return {"credentials": {"passwords": out}}


def person_with_password(servers, admin, number, name):
    person = make_account(servers, admin, number, name)
    status, answer = send(servers, "POST", f"/api/v1/identifications/{person}/passwords",
                          {"username": name, "password": "Old-pass-1"}, admin)
    assert status == 200, (status, answer)
    return person


def kill_in_a_write(servers, doomed, beside, admin, person, name, give_up):
    """The administrator writes the list through `doomed`, killed while the service stores it
    (after giving up on it when `give_up`), then started again when there is no other server
    (`beside` None); once the list has landed: the server to log in on, and when the kill was."""
    answered = []

    def write():
        try:
            answered.append(send(doomed, "POST", f"/api/v1/identifications/{person}", the_list(name, "New-pass-1"),
                                 admin, timeout=1 if give_up else 60))
        except OSError as e:  # the server killed under it
            answered.append(("no answer", repr(e)))

    writer = threading.Thread(target=write)
    writer.start()
    if give_up:
        writer.join()
        assert answered[0][0] == 504, answered
    else:
        time.sleep(1)
    doomed.proc.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    writer.join()
    if beside is None:
        servers.restart(doomed)
        beside = doomed
    # The service goes on with the list at its own pace; meanwhile the old password still acts.
    wait_for("the list at the service", lambda: passwords_at(beside, admin, person) == LIST)
    return beside, killed


def killed_in_a_write(servers, doomed, beside, admin, number, give_up, label):
    """The list's password logs in after its writing server was killed (kill_in_a_write), through
    the other server and through the one started again, as the administrator's."""
    name = f"lease{number}"
    person = person_with_password(servers, admin, number, name)
    beside, killed = kill_in_a_write(servers, doomed, beside, admin, person, name, give_up)
    status = log_in(beside, name, "New-pass-1")
    took = time.monotonic() - killed
    assert status == 200, (label, "the list's password", status)
    if beside is not doomed:
        servers.restart(doomed)
    assert log_in(doomed, name, "New-pass-1") == 200, (label, "the list's password on the server started again")
    assert log_in(beside, name, "Old-pass-1") == 403, (label, "the password the list replaced still logs in")
    assert passwords_at(beside, admin, person) == LIST, (label, "the settle took the list's passwords")
    print(f"ok ({label}): the list's password logs in {took:.1f} s after the kill, on both servers")


def frozen_service(servers, sim, admin, number):
    """The service frozen during a given-up write, thawed after its 504: the person keeps one of
    its two sets of passwords, and logs in with it."""
    name = f"lease{number}"
    person = person_with_password(servers, admin, number, name)
    answered = []
    writer = threading.Thread(target=lambda: answered.append(send(
        servers, "POST", f"/api/v1/identifications/{person}", the_list(name, "New-pass-1"), admin, timeout=2)))
    writer.start()
    time.sleep(1)
    sim.send_signal(signal.SIGSTOP)
    writer.join()
    time.sleep(1)
    sim.send_signal(signal.SIGCONT)
    assert answered[0][0] == 504, answered
    # The late forward ends at the service, and its server settles it.
    wait_for("the list at the service", lambda: passwords_at(servers, admin, person) in (1, LIST))
    held = passwords_at(servers, admin, person)
    right, wrong = ("New-pass-1", "Old-pass-1") if held == LIST else ("Old-pass-1", "New-pass-1")
    wait_for("the right password", lambda: log_in(servers, name, right) == 200, timeout=30)
    assert log_in(servers, name, wrong) == 403
    print(f"ok: frozen and thawed, the person keeps {held} password(s) and logs in")


BUSY = "another change of this person is still running"


def behind_a_list(servers, first, beside, admin, number, size, deadline):
    """A password write of a person behind a given-up write of `size` passwords of the same person
    (through `first`, then through `beside`) answers at its own deadline, 504 "another change of
    this person is still running", and never lands: once the list has landed, the list's password
    logs in and the one written behind it does not."""
    name = f"lease{number}"
    person = person_with_password(servers, admin, number, name)
    listed = the_list(name, "New-pass-1")
    passwords = listed["credentials"]["passwords"]
    passwords[:0] = [{"username": f"{name}-more{i}", "password": f"More-{i}"} for i in range(size - len(passwords))]
    status, answer = send(first, "POST", f"/api/v1/identifications/{person}", listed, admin, timeout=1)
    assert status == 504, (status, answer)
    began = time.monotonic()
    status, answer = send(beside, "POST", f"/api/v1/identifications/{person}/passwords",
                          {"username": name, "password": "Behind-1"}, admin, timeout=deadline)
    took = time.monotonic() - began
    assert (status, answer.get("message")) == (504, BUSY), (status, answer)
    wait_for("the list at the service", lambda: passwords_at(servers, admin, person) == size, timeout=120)
    wait_for("the list's password", lambda: log_in(beside, name, "New-pass-1") == 200, timeout=30)
    assert log_in(beside, name, "Behind-1") == 403, "the write answered 504 landed"
    print(f"ok: a password write behind {size} passwords answered 504 after {took:.1f} s "
          f"(its deadline {deadline} s) and never landed")


def killed_in_logins(servers, doomed, beside, admin, number):
    """`doomed` killed while five wrong passwords of one account are at the service (the service
    frozen meanwhile): their checks filled the account's room under its lock-out (threshold 5),
    and stop counting with the killed server's lease, so the right login through `beside` is let
    in, and nothing was counted."""
    name = f"lease{number}"
    person = person_with_password(servers, admin, number, name)
    sim = servers.procs[0]
    sim.send_signal(signal.SIGSTOP)
    # From addresses of their own: one address has at most 4 checks at once.
    wrong = [threading.Thread(target=lambda i=i: _quietly(lambda: one_login(doomed, f"127.0.2.{i + 1}", name, "Wrong")))
             for i in range(5)]
    try:
        for t in wrong:
            t.start()
        time.sleep(1)
        doomed.proc.send_signal(signal.SIGKILL)
    finally:
        sim.send_signal(signal.SIGCONT)
    for t in wrong:
        t.join()
    assert log_in(beside, name, "Old-pass-1") == 200, "the right login behind a killed server's checks"
    status, account = send(beside, "GET", f"/api/v1/useraccounts/{person}", token=admin)
    assert status == 200, (status, account)
    assert int(account["data"].get("lockTries", 0)) == 0, account
    servers.restart(doomed)
    print("ok: the checks of a server killed in five logins stop counting; the right login is let in")


def _quietly(fn):
    try:
        fn()
    except OSError:  # the server killed under it
        pass


def writer_gone(servers, admin, number):
    """A given-up write whose writer's account is removed before the service lands it: the settle
    credits nobody, and what the write stored goes (a credential acts only while its writer
    covers the person)."""
    writer = make_account(servers, admin, number, f"writer{number}")
    status, answer = send(servers, "PUT", f"/api/v1/useraccounts/{writer}", {"id": writer, "profileId": 1,
                                                                           "policyId": 1,
                                                                           "username": f"writer{number}"}, admin)
    assert status == 200, (status, answer)
    status, answer = send(servers, "POST", f"/api/v1/identifications/{writer}/passwords",
                          {"username": f"writer{number}", "password": "Writer-pass-1"}, admin)
    assert status == 200, (status, answer)
    form = urllib.parse.urlencode({"grant_type": "password", "username": f"writer{number}",
                                   "password": "Writer-pass-1"})
    status, answer = servers.call_form("/api/oauth/token", form)
    assert status == 200, (status, answer)
    token = answer["access_token"]
    name = f"lease{number + 1}"
    person = person_with_password(servers, admin, number + 1, name)
    status, answer = send(servers, "POST", f"/api/v1/identifications/{person}", the_list(name, "New-pass-1"), token,
                          timeout=1)
    assert status == 504, (status, answer)
    status, answer = send(servers, "DELETE", f"/api/v1/useraccounts/{writer}", None, admin)
    assert status == 200, (status, answer)
    # The list lands at the service, and its server's settle takes it away again.
    wait_for("the list settled", lambda: passwords_at(servers, admin, person) == 0, timeout=60)
    assert log_in(servers, name, "New-pass-1") == 403
    print("ok: a late write whose writer has gone acts for nobody once settled")


def over_the_bound(servers, admin, number):
    name = f"lease{number}"
    person = person_with_password(servers, admin, number, name)
    many = {"credentials": {"passwords": [{"username": f"{name}{i}", "password": f"Pass-{i}"} for i in range(101)]}}
    status, answer = send(servers, "POST", f"/api/v1/identifications/{person}", many, admin)
    assert status == 400, (status, answer)
    assert "at most 100 credentials (server.max_credentials_per_write)" in answer.get("message", ""), answer
    assert log_in(servers, name, "Old-pass-1") == 200
    print("ok: a write of 101 passwords is refused with 400, and nothing of it is stored")


def on_two_stores(rurove, sim, mariadb, on_sqlite, on_mariadb, server=SERVER):
    """on_sqlite(servers, admin) on one SQLite server, then on_mariadb(servers, other, admin) on two
    servers sharing a fresh MariaDB; `server`: more lines of their [server] section."""
    folder = tempfile.mkdtemp(prefix="lease_servers_")
    servers = None
    try:
        servers = Servers(rurove, sim, server=server)
        on_sqlite(servers, servers.login())
        servers.stop()
        database = start_mariadb(mariadb, os.path.join(folder, "mdb"))
        servers = Servers(rurove, sim, database, server)
        other = servers.another()
        on_mariadb(servers, other, servers.login())
    finally:
        if servers is not None:
            servers.stop()
        subprocess.run([mariadb, "stop", os.path.join(folder, "mdb")], check=False, stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    rurove, sim, mariadb = sys.argv[1], sys.argv[2], sys.argv[3]

    def on_sqlite(servers, admin):
        over_the_bound(servers, admin, 4100)
        killed_in_a_write(servers, servers, None, admin, 4101, False, "SQLite, in the write")
        killed_in_a_write(servers, servers, None, admin, 4102, True, "SQLite, in the late call")
        frozen_service(servers, servers.procs[0], admin, 4103)
        writer_gone(servers, admin, 4105)

    def on_mariadb(servers, other, admin):
        killed_in_a_write(servers, other, servers, admin, 4201, False, "MariaDB, in the write")
        killed_in_a_write(servers, other, servers, admin, 4202, True, "MariaDB, in the late call")
        behind_a_list(servers, other, servers, admin, 4203, 60, 2)
        killed_in_logins(servers, other, servers, admin, 4204)

    on_two_stores(rurove, sim, mariadb, on_sqlite, on_mariadb)
    # A list of 450 passwords, hashed quicker than the service does, under a bound let up to it.
    servers = Servers(rurove, sim, server=SERVER + "\nmax_credentials_per_write = 500",
                      sim_options=service_pace(80000))
    try:
        behind_a_list(servers, servers, servers, servers.login(), 4104, 450, 2)
    finally:
        servers.stop()

if __name__ == "__main__":
    main()
