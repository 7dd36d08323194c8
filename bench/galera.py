"""16 clients over three `rurove run`, each on a node of a three-node Galera cluster (scripts/galera),
against the same 16 clients over three servers on one MariaDB (scripts/mariadb), in one run on one
simulator: requests answered 200 per second, the cluster's over the single server's, for logins
alone and for a mix (a login, a person created, a list read), ROUNDS rounds of SECONDS each, the
two stores taking turns; the ratios' min/median/max (goal at least 0.8: the price is the cluster's
certification round trip and its causal reads).

    unshare -n bash -c 'ip link set lo up; /usr/bin/python3 bench/galera.py RUROVE SIM'

As root (the cluster's nodes run as the user mysql).
"""
import os
import statistics
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..")
sys.path.insert(0, os.path.join(root, "tests", "fixtures"))
sys.path.insert(0, os.path.join(root, "tests"))
import galera_test as g  # noqa: E402
from servers import Servers  # noqa: E402

ROUNDS = 3
SECONDS = 10


def main():
    rurove, sim = (os.path.abspath(a) for a in sys.argv[1:3])
    work = tempfile.mkdtemp(prefix="galera_bench_")
    os.chmod(work, 0o755)  # the nodes' user reaches the cluster's folder below
    gdir, mdir = os.path.join(work, "galera"), os.path.join(work, "mdb")
    galera, mariadb = os.path.join(root, "scripts", "galera"), os.path.join(root, "scripts", "mariadb")
    subprocess.run([galera, "start", gdir], check=True, stdout=subprocess.DEVNULL)
    single = subprocess.run([mariadb, "start", mdir], check=True, capture_output=True, text=True).stdout.strip()
    first = None
    try:
        cluster = g.CLUSTER = g.Cluster(galera, gdir)
        first = Servers(rurove, sim, cluster.section(0, "bench"))
        on_cluster = [first, first.another(cluster.section(1, "bench")), first.another(cluster.section(2, "bench"))]
        # Person 1 is the administrator of both stores: the simulator's one password logs in on both.
        on_one = [first.another(g.database_section(single, "bench")) for _ in range(3)]
        tokens = {id(s): s.login() for s in (on_cluster[0], on_one[0])}
        ratios = {"logins": [], "mixed": []}
        base = 1000000
        for r in range(ROUNDS):
            for kind in ratios:
                rates = []
                for servers in (on_cluster, on_one):
                    base += 1000000
                    tally, _ = g.load(servers, tokens[id(servers[0])], SECONDS, base, only_logins=kind == "logins")
                    # Only answers 200 count; any other is shown (a clash not yet retried, say).
                    failed = {st: n for (_, st), n in tally.codes.items() if st != 200}
                    rates.append((tally.count(200) / SECONDS, failed))
                ratios[kind].append(rates[0][0] / rates[1][0])
                print(f"round {r + 1} {kind}: cluster {rates[0][0]:.1f}/s (others {rates[0][1]}), "
                      f"one MariaDB {rates[1][0]:.1f}/s (others {rates[1][1]}), ratio {ratios[kind][-1]:.2f}")
        for kind, got in ratios.items():
            print(f"{kind}: three nodes / one MariaDB, 16 clients over three servers: min {min(got):.2f} "
                  f"median {statistics.median(got):.2f} max {max(got):.2f} (goal >= 0.8)")
    finally:
        if first is not None:
            first.stop()
        subprocess.run([galera, "stop", gdir], check=False)
        subprocess.run([mariadb, "stop", mdir], check=False)


if __name__ == "__main__":
    main()
