#!/usr/bin/python3
"""`rurove sync log` at a site's sizes, on SQLite stores, each figure a ratio of two sides measured
in the same run, their rounds taking turns so that the machine's load weighs on both alike (the
CPU, user and system, of the run measured; the best of ROUNDS rounds):

- persons marked for the ERP after their logs were passed (3,000 persons, 5 logs each) against the
  same logs handed as new to persons marked before them;
- 10,000 persons marked after their 50,000 logs against 1,000 after 5,000 (the ERP takes persons
  numbered below 5,000: of the 10,000, 4,999 give lines);
- the rerun after a first run over 100,000 logs was killed (kill -9) once it had handed five pages,
  about half, against a run that hands the other half alone.

Usage: bench/sync_log_runs.py [build/cmd/service/rurove] [folder] (default /tmp/bench-sync-log-runs);
ROUNDS=3. The killed runs use rurove_crashing beside the program.

MARIADB=DIR runs the sites on the MariaDB of `scripts/mariadb start DIR` (a database each) instead,
each figure the CPU of the run and of the database server during it; SIDES=0,1,2,3 runs only those
sides (in the order above, from 0)."""
import os
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_log import OLD, cpu  # noqa: E402
from sync_log import site as sqlite_site  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
PAGE = 9999  # the logs a run hands in one commit
MARIADB = os.environ.get("MARIADB", "")


class Mariadb:
    """The MariaDB of MARIADB: its connection text's parts and its server's CPU so far."""

    def __init__(self, folder):
        with open(os.path.join(folder, "dsn")) as f:
            dsn = f.read().strip()
        self.password = dsn[len("rurove:"):dsn.index("@tcp(")]
        self.port = dsn[dsn.rindex(":") + 1:dsn.rindex(")")]
        with open(os.path.join(folder, "mariadbd.pid")) as f:
            self.pid = int(f.read())

    def cpu(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def section(self, database):
        return (f'[database]\ntype = 2\nhost = "127.0.0.1"\nport = "{self.port}"\ndatabase = "{database}"\n'
                f'username = "rurove"\npassword = "{self.password}"\nsecret_key = "0123456789abcdef0123456789abcdef"\n')

    def run(self, database, sql):
        subprocess.run(["mariadb", "-h", "127.0.0.1", "-P", self.port, "-u", "rurove", f"-p{self.password}", database],
                       input=sql, text=True, check=True)


class MariadbStore:
    """sqlite3's execute and executemany on a site's MariaDB database, the statements sent at the end."""

    def __init__(self, server, database):
        self.server, self.database, self.sql = server, database, ["SET time_zone = '+00:00';"]

    @staticmethod
    def literal(v):
        return str(v) if isinstance(v, int) else "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"

    def execute(self, sql, row=()):
        self.executemany(sql, [row])

    def executemany(self, sql, rows):
        sql = sql.replace("datetime(?, 'unixepoch')", "FROM_UNIXTIME(?)")
        head, _, values = sql.partition(" VALUES ")
        if not values:
            for row in rows:
                self.sql.append(sql.replace("?", "{}").format(*map(self.literal, row)) + ";")
            return
        shape = values.replace("?", "{}")
        rows = list(rows)
        for at in range(0, len(rows), 1000):
            self.sql.append(head + " VALUES " + ",".join(shape.format(*map(self.literal, r)) for r in rows[at:at + 1000])
                            + ";")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.server.run(self.database, "\n".join(self.sql))
        self.sql = []

    def close(self):
        pass


SERVER = Mariadb(MARIADB) if MARIADB else None


def database_of(folder):
    return "sync_" + "".join(c if c.isalnum() else "_" for c in os.path.abspath(folder))[-40:]


def store(folder):
    if SERVER:
        return MariadbStore(SERVER, database_of(folder))
    return sqlite3.connect(os.path.join(folder, "data", "rurove.db"))


def mariadb_site(rurove, folder):
    """A site on its own new database of SERVER."""
    config = sqlite_site(rurove, folder)
    SERVER.run("", f"DROP DATABASE IF EXISTS {database_of(folder)};")
    with open(config, "a") as f:
        f.write(SERVER.section(database_of(folder)))
    subprocess.run([rurove, "version", "--config", config], check=True, stdout=subprocess.DEVNULL)
    return config


def measured(rurove, config, folder):
    """The run's CPU, and with MARIADB the database server's during it too."""
    before = SERVER.cpu() if SERVER else 0
    t, said = cpu(rurove, config, folder)
    return t + ((SERVER.cpu() - before) if SERVER else 0), said


site = mariadb_site if SERVER else sqlite_site


def persons(folder, n, marked):
    """`n` persons numbered 2 to n + 1 (the administrator is 1), marked for the ERP or not, the terminal T1 and work code 77."""
    db = store(folder)
    with db:
        db.executemany("INSERT INTO entity (id, type, sync, code, number, created_at, updated_at) "
                       "VALUES (?, 1, ?, ?, ?, ?, ?)",
                       [(1000 + k, 110 if marked else 0, f"P{k}", k + 1, OLD, OLD) for k in range(1, n + 1)])
        db.executemany("INSERT INTO identity (id, name_first, name_middle, name_last, gender, locale, timezone, "
                       "enabled, type, comments) VALUES (?, 'Ana', '', 'Diaz', 1, 'es_ES', 'UTC', 1, 1, '')",
                       [(1000 + k,) for k in range(1, n + 1)])
        db.execute("INSERT INTO device (code, name, disabled, connection, driver, timezone, in_out, type, "
                   "created_at, updated_at) VALUES ('T1', 'Door', 0, 0, 0, 'UTC', 3, 1, ?, ?)", (OLD, OLD))
        db.execute("INSERT INTO workcode (code, number, name, color, event, type, in_device, open_relay, "
                   "description) VALUES ('7', 77, 'Work', '', 0, 0, 0, 0, '')")
    db.close()


def logs(folder, first, n, people=1):
    """`n` punches at T1, a minute apart from the `first`-th on, taking the persons in turn."""
    db = store(folder)
    with db:
        db.executemany(
            "INSERT INTO log (entity, ts, timezone, api, device, type, event, event_time, workcode, in_out, checked, "
            "operator, message, gps_valid, gps_indicator, satellites, latitude, longitude, altitude, speed, course, "
            "mdcourse, details, created_at, updated_at) VALUES (?, datetime(?, 'unixepoch'), 0, 1, 'T1', 1, 4865, "
            "0, 77, 3, 0, 0, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', ?, ?)",
            [(2 + i % people, 1609459200 + 60 * i, OLD, OLD) for i in range(first, first + n)])
    db.close()


def mark(folder):
    db = store(folder)
    with db:
        db.execute("UPDATE entity SET sync = 110 WHERE id >= 1000")
    db.close()


def run(rurove, config, folder):
    done = subprocess.run([rurove, "sync", "log", "--config", config], cwd=folder, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stdout + done.stderr)


def marked_after(rurove, folder, n):
    """A site whose `n` persons are marked after their 5 logs each were passed; the run's CPU."""
    config = site(rurove, folder)
    persons(folder, n, marked=False)
    logs(folder, 0, 5 * n, people=n)
    run(rurove, config, folder)
    mark(folder)
    return measured(rurove, config, folder)


def handed_new(rurove, folder, n):
    """The same logs to persons marked before them, handed as new; the run's CPU."""
    config = site(rurove, folder)
    persons(folder, n, marked=True)
    run(rurove, config, folder)
    logs(folder, 0, 5 * n, people=n)
    return measured(rurove, config, folder)


def rerun_after_kill(rurove, folder, total, pages):
    """A first run over `total` logs killed as its page `pages + 1` starts, then the rerun's CPU."""
    config = site(rurove, folder)
    persons(folder, 1, marked=True)
    logs(folder, 0, total)
    crashing = os.path.join(os.path.dirname(rurove), "rurove_crashing")
    killed = subprocess.run([crashing, "sync", "log", "--config", config], cwd=folder, capture_output=True,
                            env=dict(os.environ, RUROVE_CRASH_AT=f"noted:{pages + 1}"))
    if killed.returncode != -9:
        sys.exit(f"the killed run ended {killed.returncode}")
    return cpu(rurove, config, folder)


def other_half(rurove, folder, total, pages):
    """The logs past those pages, handed by a run of their own after a run handed the rest."""
    config = site(rurove, folder)
    persons(folder, 1, marked=True)
    logs(folder, 0, pages * PAGE)
    run(rurove, config, folder)
    logs(folder, pages * PAGE, total - pages * PAGE)
    return cpu(rurove, config, folder)


def main():
    rurove = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/service/rurove")
    base = sys.argv[2] if len(sys.argv) > 2 else "/tmp/bench-sync-log-runs"
    sides = {
        "3,000 persons marked after their 15,000 logs": lambda f: marked_after(rurove, f, 3000),
        "the same logs handed as new": lambda f: handed_new(rurove, f, 3000),
        "10,000 persons marked after their 50,000 logs": lambda f: marked_after(rurove, f, 10000),
        "1,000 persons marked after their 5,000 logs": lambda f: marked_after(rurove, f, 1000),
        "the rerun after a kill at half of 100,000 logs": lambda f: rerun_after_kill(rurove, f, 100000, 5),
        "a run of the other half alone": lambda f: other_half(rurove, f, 100000, 5),
    }
    names = list(sides)
    chosen = [names[int(i)] for i in os.environ["SIDES"].split(",")] if os.environ.get("SIDES") else names
    sides = {name: sides[name] for name in chosen}
    times = {name: [] for name in sides}
    said = {}
    for r in range(ROUNDS):
        # Each round in the other order.
        for i, (name, side) in enumerate(sides.items() if r % 2 == 0 else reversed(list(sides.items()))):
            t, said[name] = side(os.path.join(base, str(i)))
            times[name].append(t)
    what = "CPU of the run and the database" if SERVER else "CPU"
    for name in sides:
        print(f"{name}: {min(times[name]):.3f} s {what}, best of {ROUNDS} ({said[name]})")
    for a, b, goal in ((0, 1, 2), (2, 3, 12), (4, 5, 1.3)):
        if names[a] not in sides or names[b] not in sides:
            continue
        # Round by round: both sides of a ratio ran in the same round.
        ratios = sorted(x / y for x, y in zip(times[names[a]], times[names[b]]))
        median = ratios[len(ratios) // 2] if len(ratios) % 2 else (ratios[len(ratios) // 2 - 1] +
                                                                    ratios[len(ratios) // 2]) / 2
        print(f"{names[a]} / {names[b]}: {min(times[names[a]]) / min(times[names[b]]):.2f} best over best; "
              f"round by round {ratios[0]:.2f}/{median:.2f}/{ratios[-1]:.2f} min/median/max (goal <= {goal})")


if __name__ == "__main__":
    main()
