"""A right login's time on two servers of one real MariaDB, one of them with its clock an hour
ahead (faketime), over the same on two servers both on the machine's clock: three `rurove run`
on one store and one simulator (hashing at 1000 PBKDF2 iterations, so that the store's part of
the login shows), the logins alternating between the pair, rounds of each pair in turns (which goes first
changing every round). Prints
each round's ratio of medians, then the min/median/max of the ratios.

    unshare -m -n bash -c 'ip link set lo up; /usr/bin/python3 bench/clock_login.py RUROVE SIM MARIADB_SCRIPT [ROUNDS]'

(a network namespace of its own: the simulator's port is fixed)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "tests"))
from servers import Servers, clock  # noqa: E402
from login_servers_test import start_mariadb  # noqa: E402

LOGINS = 60  # a round: this many right logins, alternating between the pair


def round_of(pair):
    form = urllib.parse.urlencode({"grant_type": "password", "username": "admin", "password": pair[0].password})
    took = []
    for i in range(LOGINS):
        at = time.monotonic()
        status, answer = pair[i % 2].call_form("/api/oauth/token", form)
        took.append(time.monotonic() - at)
        assert status == 200, (status, answer)
    return statistics.median(took)


def main():
    rurove, sim, mariadb = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    folder = tempfile.mkdtemp(prefix="clock_login_")
    mdb = os.path.join(folder, "mdb")
    servers = None
    try:
        servers = Servers(rurove, sim, start_mariadb(mariadb, mdb), sim_options=("--pbkdf2-iterations", "1000"))
        same = servers.another()
        ahead = servers.another(prefix=clock("+1h"))
        round_of((servers, same))  # warm
        ratios = []
        for r in range(rounds):
            # Which pair goes first changes every round, so that a drift of the machine's load
            # weighs on both alike.
            if r % 2:
                skewed, reference = round_of((servers, ahead)), round_of((servers, same))
            else:
                reference, skewed = round_of((servers, same)), round_of((servers, ahead))
            ratios.append(skewed / reference)
            print(f"round {r + 1}: {skewed * 1000:.2f} ms / {reference * 1000:.2f} ms = {ratios[-1]:.3f}")
        print(f"a right login, one clock an hour off / both on the machine's: min {min(ratios):.3f} "
              f"median {statistics.median(ratios):.3f} max {max(ratios):.3f} ({rounds} rounds of {LOGINS})")
    finally:
        if servers is not None:
            servers.stop()
        subprocess.run([mariadb, "stop", mdb], check=False, capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
