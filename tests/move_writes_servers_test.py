"""A group move beside a supervisor's quick password writes, through two servers of one real
MariaDB: the move gives a supervisor's login the moved group (it is moved under the login's own
group), while six threads of another supervisor, who does not reach the moved group, add
passwords of the login through both servers, the service hashing at a test's work factor. 20 rounds,
the move through each server in turn: it never answers 500 (nor any failure), each supervisor
write answers 200 or 403, and once both have ended no password of the supervisor logs in as the
login, which holds the one password its administrator set before, and logs in with it.

    move_writes_servers_test.py RUROVE SIM MARIADB_SCRIPT
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers  # noqa: E402
from login_servers_test import start_mariadb  # noqa: E402

ROUNDS = 20
WRITERS = 6
API = "/api/v1"


def ok(endpoint, method, path, body, token):
    status, answer = endpoint.call(method, path, body, token)
    assert status == 200, (method, path, status, answer)
    return answer


def log_in(endpoint, username, password):
    form = urllib.parse.urlencode({"grant_type": "password", "username": username, "password": password})
    status, _ = endpoint.call_form("/api/oauth/token", form)
    return status


def login_with_password(servers, admin, number, username, group):
    """A person of `group` with a supervisor's login `username`, and its password from the
    administrator; its id."""
    person = ok(servers, "POST", f"{API}/users",
                {"code": str(number), "number": number, "groupsId": [group], "enabled": True, "type": "NORMAL"},
                admin)["data"]["id"]
    ok(servers, "POST", f"{API}/useraccounts", {"id": person, "profileId": 2, "policyId": 1, "username": username},
       admin)
    ok(servers, "POST", f"{API}/identifications/{person}/passwords", {"username": username, "password": "Set-1"},
       admin)
    return person


def a_set_up_round(first, admin, g1, r):
    """Round `r`'s login, of a group of its own under G1, and the group to move under it."""
    name = f"mv{r}"
    under = ok(first, "POST", f"{API}/usergroups", {"code": f"U{r}", "name": f"U{r}", "parentId": g1},
               admin)["data"]["id"]
    moved = ok(first, "POST", f"{API}/usergroups", {"code": f"M{r}", "name": f"M{r}"}, admin)["data"]["id"]
    person = login_with_password(first, admin, 7000 + r, name, under)
    group = ok(first, "GET", f"{API}/usergroups/{moved}", None, admin)["data"]
    group["parentId"] = under
    group.pop("parent", None)
    return name, person, moved, group


def a_round(first, second, admin, supervisor, r, name, person, moved, group):

    done = threading.Event()
    answers, tried, lock = [], [], threading.Lock()

    def writes(i):
        via = (first, second)[i % 2]
        for k in range(60):
            if done.is_set() and k > 0:
                return
            password = f"Sup-{r}-{i}-{k}"
            status, answer = via.call("POST", f"{API}/identifications/{person}/passwords",
                                      {"username": name, "password": password}, supervisor)
            with lock:
                tried.append(password)
                answers.append((status, answer))

    threads = [threading.Thread(target=writes, args=(i,)) for i in range(WRITERS)]
    for t in threads:
        t.start()
    # The move comes among the writes, once some have been stored.
    while True:
        with lock:
            if sum(1 for a in answers if a[0] == 200) >= 4 or len(answers) >= 30:
                break
        time.sleep(0.01)
    mover = (first, second)[r % 2]
    status, answer = mover.call("PUT", f"{API}/usergroups/{moved}", group, admin)
    done.set()
    for t in threads:
        t.join()
    assert status == 200, f"round {r}: the move answered {status} {answer}"
    odd = [a for a in answers if a[0] not in (200, 403)]
    assert not odd, f"round {r}: supervisor writes answered {odd[:3]}"
    # The supervisor does not reach the moved group: nothing it wrote logs in as the login now.
    for password in tried[-2:]:
        assert log_in(second, name, password) != 200, f"round {r}: {password} logs in"
    held = ok(first, "GET", f"{API}/identifications/{person}/passwords", None, admin)["data"]
    assert len(held) == 1, f"round {r}: the login holds {held}"
    assert log_in(first, name, "Set-1") == 200, f"round {r}: the administrator's password does not log in"
    return sum(1 for a in answers if a[0] == 200), len(answers)


def main():
    rurove, sim, mariadb = sys.argv[1], sys.argv[2], sys.argv[3]
    folder = tempfile.mkdtemp(prefix="move_writes_")
    servers = None
    try:
        database = start_mariadb(mariadb, os.path.join(folder, "mdb"))
        servers = Servers(rurove, sim, database, sim_options=("--pbkdf2-iterations", "1000"))
        other = servers.another()
        admin = servers.login()
        g1 = ok(servers, "POST", f"{API}/usergroups", {"code": "G1", "name": "G1"}, admin)["data"]["id"]
        login_with_password(servers, admin, 6999, "sup", g1)
        # Made before the supervisor logs in: a group made under G1 gives its login more, and
        # ends its tokens.
        rounds = [a_set_up_round(servers, admin, g1, r) for r in range(ROUNDS)]
        # A token is good from the second after its login's last change.
        time.sleep(1.1)
        form = urllib.parse.urlencode({"grant_type": "password", "username": "sup", "password": "Set-1"})
        status, answer = servers.call_form("/api/oauth/token", form)
        assert status == 200, (status, answer)
        supervisor = answer["access_token"]
        accepted = written = 0
        for r in range(ROUNDS):
            a, w = a_round(servers, other, admin, supervisor, r, *rounds[r])
            accepted, written = accepted + a, written + w
        print(f"ok: {ROUNDS} moves beside {written} supervisor writes ({accepted} accepted): no 500, "
              "and only the administrator's password logs in after each")
    finally:
        if servers is not None:
            servers.stop()
        subprocess.run([mariadb, "stop", os.path.join(folder, "mdb")], check=False, stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
