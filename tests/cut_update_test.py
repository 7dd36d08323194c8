"""`rurove version` (once `quelmo log`) killed (SIGKILL) while it brings a store's schema up, and
started again: at 10 moments of a first start on a new MariaDB database (a throwaway server of the
repository's script) and on a new SQLite file, and at 10 moments of a MariaDB upgrade held by another
client's lock on a table one of the last steps reads. Every next start ends 0, every step is noted once, the
store is seeded once, what those steps move is moved once, and the MariaDB store's tables are
those of a start that was not cut.

    cut_update_test.py RUROVE MARIADB_SCRIPT
"""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_start_test import SECRET, config  # noqa: E402

# A kill as soon as the log notes these steps: it falls in the steps after them. Every command opens
# the store alike: the one cut in the step that moves the ERP notes is a job's.
CUT_AFTER = [(0, "version"), (1, "version"), (4, "version"), (8, "version"), (11, "version"), (14, "version"),
             (15, "version"), (16, "version"), (19, "quelmo log"), (27, "version")]
# The held upgrade: killed this long (s) after its start, or after it is seen waiting for the lock.
# The step that moves the credentials of writes given up on into their own table: a store whose
# steps from it on went through but were not noted runs them again.
MOVES_UNSETTLED = 28
CUT_BEFORE_HELD = [0.0, 0.01, 0.03]
CUT_WHILE_HELD = [0.0, 0.05, 0.1, 0.2, 0.3, 0.5, 1.0]
# A start not ended (or not at its kill) this long (s) after it began has hung.
START_BOUND = 60


class Site:
    """A folder with the configuration of one store (its data folder the SQLite file's), its starts
    logging at Debug into their own file: each step is noted as it is applied."""

    def __init__(self, folder, database):
        self.folder = folder
        self.own = os.path.join(folder, "own")
        os.makedirs(self.own)
        self.config = config(folder, self.own, database)
        self.log = os.path.join(self.own, "log", "error.log")

    def launch(self, command="version"):
        if os.path.exists(self.log):
            os.remove(self.log)
        return subprocess.Popen([RUROVE, *command.split(), "--config", self.config, "--level", "Debug"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def applied(self):
        """The steps the running start has noted so far in its log, and whether it has opened the
        database."""
        steps = []
        opening = False
        try:
            with open(self.log) as f:
                for line in f:
                    try:
                        msg = json.loads(line).get("msg", "")
                    except ValueError:
                        continue  # the line being written
                    opening = opening or msg == "store: opening database"
                    m = re.fullmatch(r"store: schema step (\d+) applied", msg)
                    if m:
                        steps.append(int(m.group(1)))
        except FileNotFoundError:
            pass
        return steps, opening

    def start(self):
        """A start to its end: (exit code, output)."""
        p = self.launch()
        out, _ = p.communicate(timeout=START_BOUND)
        return p.returncode, out

    def cut_after(self, step, command):
        """Starts `command`, and kills it as soon as its log notes `step` (0: once it opens the
        database). Whether it was still running then."""
        p = self.launch(command)
        end = time.monotonic() + START_BOUND
        while time.monotonic() < end and p.poll() is None:
            steps, opening = self.applied()
            if (step == 0 and opening) or step in steps:
                break
            time.sleep(0.001)
        running = p.poll() is None
        p.send_signal(signal.SIGKILL)
        p.communicate()
        return running


class MariaDB:
    def __init__(self, folder):
        self.folder = os.path.join(folder, "mdb")
        started = subprocess.run([MARIADB, "start", self.folder], capture_output=True, text=True)
        if started.returncode != 0:
            raise RuntimeError(f"the throwaway MariaDB did not start: {started.stderr[-2000:]}")
        dsn = started.stdout.strip()
        self.password = dsn[len("rurove:"):dsn.index("@tcp(")]
        self.port = dsn[dsn.rindex(":") + 1:dsn.rindex(")")]

    def stop(self):
        subprocess.run([MARIADB, "stop", self.folder], check=False, capture_output=True)

    def client(self, database, *extra):
        return ["mariadb", "-h", "127.0.0.1", "-P", self.port, "-u", "rurove", f"-p{self.password}", "-N", "-B",
                *extra, database]

    def query(self, database, sql):
        out = subprocess.run(self.client(database, "-e", sql), check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines()]

    def section(self, database):
        return f"""[database]
type = 2
host = "127.0.0.1"
port = "{self.port}"
database = "{database}"
username = "rurove"
password = "{self.password}"
secret_key = "{SECRET}"
"""

    def tables(self, database):
        """Every table's statement as the server gives it back, its next AUTO_INCREMENT value left
        out."""
        shows = "".join(f"SHOW CREATE TABLE `{table}`;" for (table,) in self.query(database, "SHOW TABLES"))
        return sorted(re.sub(r" AUTO_INCREMENT=\d+", "", text) for _, text in self.query(database, shows))


def check_store(where, steps, accounts, failures):
    """`steps`: (step, count) of the version table's rows; `accounts`: the seeded accounts."""
    twice = [step for step, count in steps if count != 1]
    if twice:
        failures.append(f"{where}: steps noted more than once: {twice}")
    numbers = sorted(step for step, _ in steps)
    if not numbers or numbers != list(range(1, len(numbers) + 1)):
        failures.append(f"{where}: the steps noted are {numbers}")
    if accounts != 1:
        failures.append(f"{where}: {accounts} seeded accounts, not 1")
    return numbers[-1] if numbers else 0


def restarted(site, where, failures):
    code, out = site.start()
    if code != 0:
        failures.append(f"{where}: the next start ended {code}: {out}")
    return code == 0


def mariadb_first_starts(db, folder, failures, counts):
    reference = Site(os.path.join(folder, "reference"), db.section("cut_reference"))
    code, out = reference.start()
    if code != 0:
        failures.append(f"MariaDB: an uncut first start ended {code}: {out}")
        return None, None
    tables = db.tables("cut_reference")
    last = int(db.query("cut_reference", "SELECT MAX(db) FROM version")[0][0])
    for n, (step, command) in enumerate(CUT_AFTER, 1):
        database = f"cut_first_{n}"
        where = f"MariaDB first start of `{command}` cut after step {step}"
        site = Site(os.path.join(folder, database), db.section(database))
        running = site.cut_after(step, command)
        noted = [int(s) for (s,) in db.query("information_schema", "SELECT COUNT(*) FROM tables "
                                                               f"WHERE table_schema = '{database}' AND table_name = 'version'")]
        cut_at = 0
        if noted and noted[0]:
            cut_at = int(db.query(database, "SELECT COALESCE(MAX(db), 0) FROM version")[0][0])
        counts.append(("MariaDB first start", running, cut_at))
        if not restarted(site, where, failures):
            continue
        steps = [(int(s), int(c)) for s, c in db.query(database, "SELECT db, COUNT(*) FROM version GROUP BY db")]
        accounts = int(db.query(database, "SELECT COUNT(*) FROM identity_account")[0][0])
        check_store(where, steps, accounts, failures)
        if db.tables(database) != tables:
            failures.append(f"{where}: the tables differ from those of an uncut start")
    return tables, last


class TableLock:
    """Another client holding `LOCK TABLES <table> WRITE` until it lets go."""

    def __init__(self, db, database, table):
        self.p = subprocess.Popen(db.client(database, "-n"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.p.stdin.write(f"LOCK TABLES {table} WRITE;\nSELECT 'locked';\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline().strip()
        if line != "locked":
            raise RuntimeError(f"the lock of {table} was not taken: {line}")

    def release(self):
        self.p.stdin.write("UNLOCK TABLES;\n")
        self.p.stdin.close()
        self.p.wait(timeout=30)


def held_upgrades(db, folder, tables, failures, counts):
    """A store whose last steps went through but were not noted (as a kill just before their notes
    leave it), with a credential of the kind the step MOVES_UNSETTLED moves; another client holds the table it moves from,
    the start waits, and is killed."""
    database = "cut_held"
    site = Site(os.path.join(folder, database), db.section(database))
    code, out = site.start()
    if code != 0:
        failures.append(f"MariaDB held upgrade: the first start ended {code}: {out}")
        return
    moments = [("after its start", d, False) for d in CUT_BEFORE_HELD] + \
              [("once it waits for the lock", d, True) for d in CUT_WHILE_HELD]
    for when, delay, held in moments:
        where = f"MariaDB upgrade held by a lock, killed {delay} s {when}"
        db.query(database, f"DELETE FROM version WHERE db >= {MOVES_UNSETTLED}; DELETE FROM identity_unsettled; "
                           "INSERT IGNORE INTO identity_credential (identity_id, kind, credential, writer) "
                           "VALUES (1, 'unsettled', '', 0)")
        lock = TableLock(db, database, "identity_credential")
        try:
            p = site.launch()
            if held:
                end = time.monotonic() + START_BOUND
                while time.monotonic() < end and p.poll() is None and not db.query(
                        "information_schema", "SELECT id FROM processlist "
                            f"WHERE db = '{database}' AND state LIKE 'Waiting for table%'"):
                    time.sleep(0.005)
            time.sleep(delay)
            running = p.poll() is None
            p.send_signal(signal.SIGKILL)
            p.communicate()
            cut_at = int(db.query(database, "SELECT MAX(db) FROM version")[0][0])
            counts.append(("MariaDB held upgrade", running, cut_at))
        finally:
            lock.release()
        if not restarted(site, where, failures):
            continue
        steps = [(int(s), int(c)) for s, c in db.query(database, "SELECT db, COUNT(*) FROM version GROUP BY db")]
        accounts = int(db.query(database, "SELECT COUNT(*) FROM identity_account")[0][0])
        check_store(where, steps, accounts, failures)
        moved = db.query(database, "SELECT identity_id, mark FROM identity_unsettled")
        left = db.query(database, "SELECT COUNT(*) FROM identity_credential WHERE kind = 'unsettled'")[0][0]
        if moved != [["1", "kept"]] or left != "0":
            failures.append(f"{where}: moved {moved}, {left} left behind")
        if tables is not None and db.tables(database) != tables:
            failures.append(f"{where}: the tables differ from those of an uncut start")


def sqlite_first_starts(folder, failures, counts):
    for n, (step, command) in enumerate(CUT_AFTER, 1):
        where = f"SQLite first start of `{command}` cut after step {step}"
        site = Site(os.path.join(folder, f"sqlite{n}"), "")
        running = site.cut_after(step, command)
        store = os.path.join(site.folder, "data", "rurove.db")
        cut_at = 0
        if os.path.exists(store):
            with sqlite3.connect(store) as db:
                if db.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = 'version'").fetchone()[0]:
                    cut_at = db.execute("SELECT COALESCE(MAX(db), 0) FROM version").fetchone()[0]
        counts.append(("SQLite first start", running, cut_at))
        if not restarted(site, where, failures):
            continue
        with sqlite3.connect(store) as db:
            steps = db.execute("SELECT db, COUNT(*) FROM version GROUP BY db").fetchall()
            accounts = db.execute("SELECT COUNT(*) FROM identity_account").fetchone()[0]
        check_store(where, steps, accounts, failures)


def main():
    failures = []
    counts = []
    folder = tempfile.mkdtemp(prefix="cut_update_")
    db = None
    last = None  # the last step, as an uncut start notes it
    try:
        db = MariaDB(folder)
        tables, last = mariadb_first_starts(db, folder, failures, counts)
        held_upgrades(db, folder, tables, failures, counts)
        sqlite_first_starts(folder, failures, counts)
    finally:
        if db:
            db.stop()
        shutil.rmtree(folder, ignore_errors=True)
    for kind in dict.fromkeys(k for k, _, _ in counts):
        cuts = [(running, at) for k, running, at in counts if k == kind]
        print(f"{kind}: {len(cuts)} kills, {sum(r for r, _ in cuts)} of a running start, "
              f"at the steps {[at for _, at in cuts]}")
        # A log that no longer notes the steps would let every start end before its kill.
        if last and not any(running and at < last for running, at in cuts):
            failures.append(f"{kind}: no kill fell inside the update")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("every start after a kill ended 0 with the store whole")
    return 0


if __name__ == "__main__":
    RUROVE, MARIADB = sys.argv[1], sys.argv[2]
    sys.exit(main())
