"""Right logins against `rurove run` on one real MariaDB and one simulator, three ways:

  burst     the administrator's right login from 127.0.0.1 while 100 failed logins from
            127.0.0.2 (connections made first, then all sent at once) are answered, over the
            same login quiet; none of the right ones may be refused.
  store     the same quiet right login with this build (the check reserved in the store) over
            another build's (BASE_RUROVE), rounds of each in turns, with the simulator hashing
            at 1000 PBKDF2 iterations so that the store's part of the login shows.
  servers   16 clients (addresses and accounts of their own) logging in as fast as answered,
            split over two servers, over the same on one server: logins a second.

Each prints its ratio last (medians over the rounds).

    unshare -m -n bash -c 'ip link set lo up; /usr/bin/python3 bench/login_servers.py RUROVE SIM MARIADB_SCRIPT \\
        [BASE_RUROVE] [ROUNDS]'

(a network namespace of its own: the simulator's port is fixed; tests/sandbox --net also does)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "tests"))
from servers import Servers  # noqa: E402
from login_flood_test import connect, login, make_account  # noqa: E402
from login_servers_test import at_once, connected, login_on, start_mariadb  # noqa: E402
from login_flood import timed_right_logins as right_logins  # noqa: E402

CLIENTS = 16


def burst_round(server, label):
    """Right logins timed while a burst of 100 failed logins from another address is answered."""
    took, refused = [], []
    go, done = threading.Event(), threading.Event()

    def rights():
        conn = connect(server, "127.0.0.1")
        go.wait()
        while not done.is_set():
            at = time.monotonic()
            status, _, body = login(conn, "admin", server.password)
            if status == 200:
                took.append(time.monotonic() - at)
            else:
                refused.append((status, body))
        conn.close()

    beside = threading.Thread(target=rights)
    beside.start()

    def job(conn, i):
        go.set()
        return login_on(conn, f"nobody-{label}-{i}", "guess")

    got = at_once([lambda conn, i=i: job(conn, i) for i in range(100)], lambda i: connected(server, "127.0.0.2"))
    done.set()
    beside.join()
    return took, refused, got


def start(rurove, sim, mariadb, folder, servers=1, sim_options=()):
    db = os.path.join(folder, f"mdb{time.monotonic_ns()}")
    first = Servers(rurove, sim, start_mariadb(mariadb, db), sim_options=sim_options)
    every = [first] + [first.another() for _ in range(servers - 1)]
    return first, every, db


def stop(first, mariadb, db):
    first.stop()
    subprocess.run([mariadb, "stop", db], check=False, stdout=subprocess.DEVNULL)


def throughput(every, accounts, logins):
    """Logins a second of CLIENTS clients, client i on server i % len(every)."""
    def client(i):
        server = every[i % len(every)]
        conn = connect(server, f"127.0.2.{i + 1}")
        for _ in range(logins):
            status, _, body = login(conn, accounts[i], "Right-pass-1")
            assert status == 200, (status, body)
        conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    at = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return CLIENTS * logins / (time.monotonic() - at)


def main():
    rurove, sim, mariadb = sys.argv[1], sys.argv[2], sys.argv[3]
    base = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    folder = tempfile.mkdtemp(prefix="login_servers_bench_")
    try:
        # burst, and 16 clients over one and over two servers, on one store
        first, every, db = start(rurove, sim, mariadb, folder, 2)
        try:
            admin = first.login()
            accounts = []
            for i in range(CLIENTS):
                name = f"client{i}"
                person = make_account(first, admin, 4000 + i, name)
                status, answer = first.call("POST", f"/api/v1/identifications/{person}/passwords",
                                            {"username": name, "password": "Right-pass-1"}, admin)
                assert status == 200, (status, answer)
                accounts.append(name)
            quiet, beside, refused, burst = [], [], [], {}
            for r in range(rounds):
                time.sleep(6)  # the burst's address has its whole budget again
                quiet.append(statistics.median(right_logins(first, 10)))
                took, no, got = burst_round(first, r)
                beside.append(statistics.median(took))
                refused += no
                for status, _ in got:
                    burst[status] = burst.get(status, 0) + 1
                print(f"burst round {r + 1}: quiet {quiet[-1] * 1000:.1f} ms, beside the burst "
                      f"{beside[-1] * 1000:.1f} ms ({len(took)} logins)", flush=True)
            one, two = [], []
            for r in range(2 * rounds):
                for split, into in ((1, one), (2, two)) if r % 2 == 0 else ((2, two), (1, one)):
                    into.append(throughput(every[:split], accounts, 8))
                print(f"servers round {r + 1}: {one[-1]:.1f} logins/s on one, {two[-1]:.1f} on two", flush=True)
        finally:
            stop(first, mariadb, db)
        ratios = {"burst": statistics.median(beside) / statistics.median(quiet),
                  "servers": statistics.median(two) / statistics.median(one)}
        print(f"right login beside a 100-login burst / quiet: {ratios['burst']:.2f} "
              f"(burst answers {burst}, right logins refused: {len(refused)})")
        print(f"16 clients over two servers / one (logins a second): {ratios['servers']:.2f}")
        if base:
            mine, theirs = [], []
            for r in range(2 * rounds):
                for program, into in ((rurove, mine), (base, theirs)) if r % 2 == 0 else ((base, theirs), (rurove, mine)):
                    first, _, db = start(program, sim, mariadb, folder, sim_options=("--pbkdf2-iterations", "1000"))
                    try:
                        right_logins(first, 5)  # warm
                        for _ in range(5):
                            into.extend(right_logins(first, 20))
                    finally:
                        stop(first, mariadb, db)
                print(f"store round {r + 1}: {statistics.median(mine) * 1000:.2f} ms with the reservation, "
                      f"{statistics.median(theirs) * 1000:.2f} ms without (so far)", flush=True)
            print(f"right login with the reservation in the store / without: "
                  f"{statistics.median(mine) / statistics.median(theirs):.3f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
