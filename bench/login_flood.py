"""A right login beside a flood of failed logins from another address, over its time alone:
`rurove run` and the simulator of one build, the administrator's right login from 127.0.0.1
timed alone and then while FLOODERS threads from 127.0.0.2 send wrong passwords of another
account and unknown names as fast as they are answered (a refusal to come back later is
tried again at once, as a flood does). Rounds of quiet and flood in turns; it prints each
round's medians and, last, the ratio of the medians over all rounds (flood / quiet) and what
the flood got.

    unshare -m -n bash -c 'ip link set lo up; /usr/bin/python3 bench/login_flood.py RUROVE SIM [ROUNDS] [LOGINS]'

(a network namespace of its own: the simulator's port is fixed; tests/sandbox --net also does)
"""
import collections
import os
import statistics
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "tests"))
from servers import Servers  # noqa: E402
from login_flood_test import connect, login  # noqa: E402

FLOODERS = 16


def timed_right_logins(server, n, source="127.0.0.1"):
    """The time of each of n right logins of the administrator over one kept connection."""
    conn = connect(server, source)
    took = []
    for _ in range(n):
        at = time.monotonic()
        status, _, body = login(conn, "admin", server.password)
        took.append(time.monotonic() - at)
        assert status == 200, (status, body)
    conn.close()
    return took


def right_logins(servers, n):
    return statistics.median(timed_right_logins(servers, n))


def main():
    rurove, sim = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    logins = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    servers = Servers(rurove, sim)
    try:
        admin = servers.login()
        status, person = servers.call("POST", "/api/v1/users", {"code": "2001", "number": 2001}, admin)
        assert status == 200, (status, person)
        status, answer = servers.call("POST", "/api/v1/useraccounts",
                                      {"id": person["data"]["id"], "profileId": 3, "policyId": 1,
                                       "username": "flooded"}, admin)
        assert status == 200, (status, answer)
        got = collections.Counter()
        stop = threading.Event()

        def flood(n):
            conn = connect(servers, "127.0.0.2")
            i = 0
            while not stop.is_set():
                i += 1
                status, _, _ = login(conn, "flooded" if i % 2 else f"nobody{n}-{i}", "guess")
                got[status] += 1

        quiet, flooded = [], []
        for r in range(rounds):
            quiet.append(right_logins(servers, logins))
            stop.clear()
            threads = [threading.Thread(target=flood, args=(n,)) for n in range(FLOODERS)]
            for t in threads:
                t.start()
            time.sleep(1)  # the flood under way
            flooded.append(right_logins(servers, logins))
            stop.set()
            for t in threads:
                t.join()
            print(f"round {r + 1}: right login median {quiet[-1] * 1000:.1f} ms quiet, "
                  f"{flooded[-1] * 1000:.1f} ms beside the flood", flush=True)
        ratio = statistics.median(flooded) / statistics.median(quiet)
        print(f"right login beside a flood of {FLOODERS} from another address / quiet: {ratio:.2f} "
              f"(flood answers: {dict(got)})")
    finally:
        servers.stop()


if __name__ == "__main__":
    main()
