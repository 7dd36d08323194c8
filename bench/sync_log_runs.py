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
ROUNDS=3. The killed runs use rurove_crashing beside the program."""
import os
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_log import OLD, cpu, site  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
PAGE = 9999  # the logs a run hands in one commit


def store(folder):
    return sqlite3.connect(os.path.join(folder, "data", "rurove.db"))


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
    return cpu(rurove, config, folder)


def handed_new(rurove, folder, n):
    """The same logs to persons marked before them, handed as new; the run's CPU."""
    config = site(rurove, folder)
    persons(folder, n, marked=True)
    run(rurove, config, folder)
    logs(folder, 0, 5 * n, people=n)
    return cpu(rurove, config, folder)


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
    best = {name: None for name in sides}
    said = {}
    for r in range(ROUNDS):
        # Each round in the other order.
        for i, (name, side) in enumerate(sides.items() if r % 2 == 0 else reversed(list(sides.items()))):
            t, said[name] = side(os.path.join(base, str(i)))
            best[name] = t if best[name] is None else min(best[name], t)
    for name in sides:
        print(f"{name}: {best[name]:.3f} s CPU, best of {ROUNDS} ({said[name]})")
    names = list(sides)
    for a, b, goal in ((0, 1, 2), (2, 3, 12), (4, 5, 1.3)):
        print(f"{names[a]} / {names[b]}: {best[names[a]] / best[names[b]]:.2f} (goal <= {goal})")


if __name__ == "__main__":
    main()
