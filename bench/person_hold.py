"""The administrator's write of a person beside another caller's credential writes of that person,
over the same write alone: `rurove run` and the simulator of one build (which hashes passwords at
its own pace), a supervisor of the person's group, and the administrator's `PUT /users/H` timed
alone and then while WRITERS threads of the supervisor write H's password in a loop and one more
writes H's whole identification of MANY passwords in a loop. Rounds of quiet and writes in
turns; it prints each round's medians and, last, the ratio of the medians over all rounds
(beside / alone), the slowest write beside, and what the writes got (a call unanswered within the
client's 30 s counts as a timeout of 30 s).

    unshare -m -n bash -c 'ip link set lo up; /usr/bin/python3 bench/person_hold.py RUROVE SIM [ROUNDS] [WRITES]'

(a network namespace of its own: the simulator's port is fixed; tests/sandbox --net also does)
"""
import collections
import os
import statistics
import sys
import threading
import time
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures"))
from servers import Servers  # noqa: E402

WRITERS = 8
MANY = 40


def send(servers, *request):
    """The HTTP status of one call; "timeout" when no answer came within the client's 30 s."""
    try:
        return servers.call(*request)[0]
    except TimeoutError:
        return "timeout"


def made(answer):
    status, body = answer
    assert status == 200, (status, body)
    return body["data"]


def main():
    rurove, sim = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    writes = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    servers = Servers(rurove, sim)
    try:
        admin = servers.login()
        group = made(servers.call("POST", "/api/v1/usergroups", {"name": "held"}, admin))["id"]
        sup = made(servers.call("POST", "/api/v1/users", {"code": "3001", "number": 3001, "groupsId": [group]},
                                admin))["id"]
        made(servers.call("POST", "/api/v1/useraccounts",
                          {"id": sup, "profileId": 2, "policyId": 1, "username": "sup"}, admin))
        made(servers.call("POST", f"/api/v1/identifications/{sup}",
                          {"credentials": {"passwords": [{"username": "sup", "password": "Sup-Pw-1"}]}}, admin))
        status, answer = servers.call_form("/api/oauth/token", urllib.parse.urlencode(
            {"grant_type": "password", "username": "sup", "password": "Sup-Pw-1"}))
        assert status == 200, (status, answer)
        token = answer["access_token"]
        person = made(servers.call("POST", "/api/v1/users", {"code": "3002", "number": 3002, "groupsId": [group]},
                                   admin))["id"]
        made(servers.call("POST", f"/api/v1/identifications/{person}/passwords",
                          {"username": "held", "password": "Held-0"}, token))

        def admin_writes(n):
            took = []
            for i in range(n):
                at = time.monotonic()
                status = send(servers, "PUT", f"/api/v1/users/{person}",
                              {"id": person, "code": "3002", "groupsId": [group], "nameLast": f"Renamed {i}"}, admin)
                took.append(time.monotonic() - at)
                admin_got[status] += 1
            return took

        got, admin_got = collections.Counter(), collections.Counter()
        stop = threading.Event()

        def one_password(n):
            i = 0
            while not stop.is_set():
                i += 1
                got[send(servers, "PUT", f"/api/v1/identifications/{person}/passwords/0",
                         {"username": "held", "password": f"Held-{n}-{i}"}, token)] += 1

        def whole_identification():
            i = 0
            while not stop.is_set():
                i += 1
                passwords = [{"username": f"other{k}", "password": f"Other-{i}-{k}"} for k in range(MANY - 1)]
                passwords.append({"username": "held", "password": f"Held-all-{i}"})
                got[send(servers, "POST", f"/api/v1/identifications/{person}",
                         {"credentials": {"passwords": passwords}}, token)] += 1

        alone, beside, slowest = [], [], 0.0
        for r in range(rounds):
            alone.append(statistics.median(admin_writes(writes)))
            stop.clear()
            threads = [threading.Thread(target=one_password, args=(n,)) for n in range(WRITERS)]
            threads.append(threading.Thread(target=whole_identification))
            for t in threads:
                t.start()
            time.sleep(1)  # the writes under way
            took = admin_writes(writes)
            beside.append(statistics.median(took))
            slowest = max(slowest, max(took))
            stop.set()
            for t in threads:
                t.join()
            print(f"round {r + 1}: the administrator's write median {alone[-1] * 1000:.1f} ms alone, "
                  f"{beside[-1] * 1000:.1f} ms beside the writes (slowest {max(took) * 1000:.1f} ms)", flush=True)
        ratio = statistics.median(beside) / statistics.median(alone)
        print(f"the administrator's write beside {WRITERS} + 1 credential writers of its person / alone: {ratio:.2f} "
              f"(slowest beside {slowest * 1000:.0f} ms; the administrator's answers: {dict(admin_got)}, "
              f"the writers': {dict(got)}; a timeout counts as its 30 s)")
    finally:
        servers.stop()


if __name__ == "__main__":
    main()
