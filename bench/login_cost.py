"""What one right login costs, against other builds of the server: the administrator's right
login over one kept connection, with the simulator hashing at 1000 PBKDF2 iterations so that
the server's own part shows, on SQLite and on a real MariaDB. For each store, rounds of each
build in turns (a fresh server and store each round); it prints the median time of a login and
the server's CPU a login (utime + stime of its process over the timed logins, from
/proc/PID/stat), each as a ratio of this build over each other build.

    unshare -m -n bash -c 'ip link set lo up; /usr/bin/python3 bench/login_cost.py RUROVE SIM MARIADB_SCRIPT \\
        OTHER_RUROVE [OTHER_RUROVE ...] [--rounds N] [--logins N]'

(a network namespace of its own: the simulator's port is fixed; tests/sandbox --net also does)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "tests"))
from servers import Servers  # noqa: E402
from login_servers_test import start_mariadb  # noqa: E402
from login_flood import timed_right_logins  # noqa: E402


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_round(program, sim, mariadb, folder, store, logins):
    """(median seconds of a login, server CPU seconds a login) of `program` on a fresh store."""
    db = None
    settings = ""
    if store == "mariadb":
        db = os.path.join(folder, f"mdb{time.monotonic_ns()}")
        settings = start_mariadb(mariadb, db)
    server = Servers(program, sim, settings, sim_options=("--pbkdf2-iterations", "1000"))
    try:
        timed_right_logins(server, 20)  # warm
        pid = server.procs[-1].pid
        before = cpu_seconds(pid)
        took = timed_right_logins(server, logins)
        return statistics.median(took), (cpu_seconds(pid) - before) / logins
    finally:
        server.stop()
        if db:
            subprocess.run([mariadb, "stop", db], check=False, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rurove")
    parser.add_argument("sim")
    parser.add_argument("mariadb")
    parser.add_argument("others", nargs="+")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--logins", type=int, default=250)
    parser.add_argument("--stores", default="sqlite,mariadb")
    args = parser.parse_args()
    programs = [args.rurove] + args.others
    folder = tempfile.mkdtemp(prefix="login_cost_bench_")
    try:
        for store in args.stores.split(","):
            times = {p: [] for p in programs}
            cpus = {p: [] for p in programs}
            for r in range(args.rounds):
                order = programs if r % 2 == 0 else list(reversed(programs))
                for program in order:
                    took, cpu = one_round(program, args.sim, args.mariadb, folder, store, args.logins)
                    times[program].append(took)
                    cpus[program].append(cpu)
                print(f"{store} round {r + 1}: " + ", ".join(
                    f"{p}: {times[p][-1] * 1000:.2f} ms, {cpus[p][-1] * 1000:.2f} ms CPU" for p in programs), flush=True)
            mine_t, mine_c = statistics.median(times[args.rurove]), statistics.median(cpus[args.rurove])
            for other in args.others:
                print(f"{store}: a right login of this build / {other}: "
                      f"time {mine_t / statistics.median(times[other]):.3f} "
                      f"({mine_t * 1000:.2f} / {statistics.median(times[other]) * 1000:.2f} ms), "
                      f"server CPU {mine_c / statistics.median(cpus[other]):.3f} "
                      f"({mine_c * 1000:.3f} / {statistics.median(cpus[other]) * 1000:.3f} ms)", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
