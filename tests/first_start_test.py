"""Two processes' first start on one new store at the same moment: two `rurove version` commands,
released together, open one new MariaDB database (a throwaway server of the repository's script)
and, in other rounds, one new SQLite file. Both succeed, every schema step is recorded once and the
store is seeded once, round after round.

    first_start_test.py RUROVE MARIADB_SCRIPT
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import database_section  # noqa: E402

ROUNDS = 5
# A round on SQLite takes a tenth of a second; the race of two new connections setting the file up
# shows in a few rounds of twenty.
SQLITE_ROUNDS = 20
SECRET = "a key every server of the store is given"


def config(folder, own, database):
    """A configuration whose data folder (the SQLite file, the key file) is `folder`'s and whose
    log and certificate folders are `own`'s."""
    path = os.path.join(own, "app.toml")
    with open(path, "w") as f:
        f.write(f"""[path.linux]
config = "{own}/config"
sslCert = "{own}/ssl"
sslKey = "{own}/ssl"
log = "{own}/log"
data = "{folder}/data"

{database}
""")
    return path


def both_at_once(round_folder, database):
    """Starts two `rurove version` on the store, released by one file at the same moment; their
    exit codes and output."""
    go = os.path.join(round_folder, "go")
    procs = []
    for name in ("a", "b"):
        own = os.path.join(round_folder, name)
        os.makedirs(own)
        # Each waits, already started, for the file that releases both.
        procs.append(subprocess.Popen(
            ["sh", "-c", 'while [ ! -e "$1" ]; do :; done; shift; exec "$@"', "wait", go, RUROVE, "version",
             "--config", config(round_folder, own, database)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    open(go, "w").close()
    return [(p.wait(timeout=120), p.stdout.read()) for p in procs]


def check_started(runs, where, failures):
    for i, (code, out) in enumerate(runs):
        if code != 0:
            failures.append(f"{where}: start {i + 1} of 2 ended {code}: {out}")


def check_store(rows, where, failures):
    """`rows`: the version table's steps and the count of each, and the seeded accounts."""
    steps, accounts = rows
    twice = [step for step, count in steps if count != 1]
    if twice:
        failures.append(f"{where}: steps recorded more than once: {twice}")
    numbers = sorted(step for step, _ in steps)
    if numbers != list(range(1, len(numbers) + 1)) or not numbers:
        failures.append(f"{where}: the steps recorded are {numbers}")
    if accounts != 1:
        failures.append(f"{where}: {accounts} seeded accounts, not 1")


def mariadb_rounds(folder, failures):
    mdb = os.path.join(folder, "mdb")
    dsn = subprocess.run([MARIADB, "start", mdb], check=True, capture_output=True, text=True).stdout.strip()
    password = dsn[len("rurove:"):dsn.index("@tcp(")]
    port = dsn[dsn.rindex(":") + 1:dsn.rindex(")")]

    def query(database, sql):
        out = subprocess.run(["mariadb", "-h", "127.0.0.1", "-P", port, "-u", "rurove", f"-p{password}", "-N", "-B",
                              database, "-e", sql], check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines()]

    try:
        for n in range(1, ROUNDS + 1):
            where = f"MariaDB round {n}"
            database = f"first_start_{n}"
            round_folder = os.path.join(folder, f"mariadb{n}")
            os.makedirs(round_folder)
            section = database_section(dsn, database, SECRET)
            runs = both_at_once(round_folder, section)
            check_started(runs, where, failures)
            steps = [(int(step), int(count)) for step, count in
                     query(database, "SELECT db, COUNT(*) FROM version GROUP BY db")]
            accounts = int(query(database, "SELECT COUNT(*) FROM identity_account")[0][0])
            check_store((steps, accounts), where, failures)
    finally:
        subprocess.run([MARIADB, "stop", mdb], check=False, capture_output=True)


def sqlite_rounds(folder, failures):
    for n in range(1, SQLITE_ROUNDS + 1):
        where = f"SQLite round {n}"
        round_folder = os.path.join(folder, f"sqlite{n}")
        os.makedirs(round_folder)
        runs = both_at_once(round_folder, "")
        check_started(runs, where, failures)
        store = os.path.join(round_folder, "data", "rurove.db")
        with sqlite3.connect(store) as db:
            steps = db.execute("SELECT db, COUNT(*) FROM version GROUP BY db").fetchall()
            accounts = db.execute("SELECT COUNT(*) FROM identity_account").fetchone()[0]
        check_store((steps, accounts), where, failures)


def main():
    failures = []
    folder = tempfile.mkdtemp(prefix="first_start_")
    try:
        mariadb_rounds(folder, failures)
        sqlite_rounds(folder, failures)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print(f"two first starts at once on one new store: {ROUNDS} rounds on MariaDB and {SQLITE_ROUNDS} on SQLite, "
          "both started")
    return 0


if __name__ == "__main__":
    RUROVE, MARIADB = sys.argv[1], sys.argv[2]
    sys.exit(main())
