#!/usr/bin/python3
"""`rurove sync log` with nothing new, on SQLite stores of 100,000 and 200,000 logs of one person
marked for the ERP: after a first run has handed them all, the CPU (user and system) of a run
that finds nothing new, and against it a run over 1,000 new logs. The ratio of the runs with
nothing new at 200,000 to 100,000 logs tells whether the cost grows with the store. A third store
holds the 100,000 logs and 2,000 more of a terminal "T7" that has no device record, which the runs
keep back until it has one: its runs against those of the 100,000 alone tell what keeping them
back costs.

Usage: bench/sync_log.py [build/cmd/service/rurove] [folder] (default /tmp/bench-sync-log); ROUNDS=7."""
import os
import resource
import shutil
import sqlite3
import subprocess
import sys

ROUNDS = int(os.environ.get("ROUNDS", "7"))
OLD = "2024-01-01 00:00:00"  # stored long before the runs


def site(rurove, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    config = os.path.join(folder, "app.toml")
    with open(config, "w") as f:
        f.write("[path.linux]\n" + "".join(f'{k} = "{folder}/{k}"\n' for k in ("config", "sslCert", "sslKey", "log",
                                                                            "data")))
    subprocess.run([rurove, "version", "--config", config], check=True, stdout=subprocess.DEVNULL)
    return config


def seed(folder, first, n, terminal="T1"):
    db = sqlite3.connect(os.path.join(folder, "data", "rurove.db"))
    with db:
        if first == 0:
            db.execute("INSERT INTO entity (id, type, sync, code, number, created_at, updated_at) "
                       "VALUES (500, 1, 110, 'A123', 10, ?, ?)", (OLD, OLD))
            db.execute("INSERT INTO identity (id, name_first, name_middle, name_last, gender, locale, timezone, "
                       "enabled, type, comments) VALUES (500, 'Ana', '', 'Diaz', 1, 'es_ES', 'UTC', 1, 1, '')")
            db.execute("INSERT INTO device (code, name, disabled, connection, driver, timezone, in_out, type, "
                       "created_at, updated_at) VALUES ('T1', 'Door', 0, 0, 0, 'UTC', 3, 1, ?, ?)", (OLD, OLD))
            db.execute("INSERT INTO workcode (code, number, name, color, event, type, in_device, open_relay, "
                       "description) VALUES ('7', 77, 'Work', '', 0, 0, 0, 0, '')")
        db.executemany(
            "INSERT INTO log (entity, ts, timezone, api, device, type, event, event_time, workcode, in_out, checked, "
            "operator, message, gps_valid, gps_indicator, satellites, latitude, longitude, altitude, speed, course, "
            "mdcourse, details, created_at, updated_at) VALUES (10, datetime(?, 'unixepoch'), 0, 1, 'T1', 1, 4865, "
            "0, 77, 3, 0, 0, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', ?, ?)".replace("'T1'", "?"),
            [(1609459200 + 60 * i, terminal, OLD, OLD) for i in range(first, first + n)])
    db.close()


def cpu(rurove, config, folder):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run([rurove, "sync", "log", "--config", config], cwd=folder, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(done.stdout + done.stderr)
    said = [l for l in done.stdout.splitlines() if "wrote" in l]
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), said[-1].split("] ")[-1].strip()


def main():
    rurove = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/service/rurove")
    base = sys.argv[2] if len(sys.argv) > 2 else "/tmp/bench-sync-log"
    sites = {}
    for n, kept in ((100000, 0), (200000, 0), (100000, 2000)):
        name = f"{n}+{kept}" if kept else str(n)
        folder = os.path.join(base, name)
        config = site(rurove, folder)
        seed(folder, 0, n)
        if kept:
            seed(folder, n, kept, "T7")
        first, said = cpu(rurove, config, folder)
        print(f"{name} logs: the first run {first:.3f} s CPU ({said})")
        sites[name] = (folder, config, n + kept)
    # The sites' runs take turns, so that the machine's load weighs on each alike.
    idle = {name: [] for name in sites}
    fresh = {name: [] for name in sites}
    said = {}
    for r in range(ROUNDS):
        for name, (folder, config, _) in sites.items():
            t, said[name] = cpu(rurove, config, folder)
            idle[name].append(t)
    for name in sites:
        idle[name] = min(idle[name])
        print(f"{name} logs: nothing new {idle[name]:.3f} s CPU, best of {ROUNDS} ({said[name]})")
    for r in range(ROUNDS):
        for name, (folder, config, stored) in sites.items():
            seed(folder, stored + 1000 * r, 1000)
            t, said[name] = cpu(rurove, config, folder)
            fresh[name].append(t)
    for name in sites:
        fresh[name] = min(fresh[name])
        print(f"{name} logs: 1,000 new logs {fresh[name]:.3f} s CPU, best of {ROUNDS} ({said[name]})")
    print(f"nothing new, 200,000 / 100,000 logs: {idle['200000'] / idle['100000']:.2f}")
    print(f"nothing new, 2,000 kept back / none: {idle['100000+2000'] / idle['100000']:.2f}")
    print(f"1,000 new logs, 2,000 kept back / none: {fresh['100000+2000'] / fresh['100000']:.2f}")


if __name__ == "__main__":
    main()
