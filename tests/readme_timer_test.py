#!/usr/bin/python3
"""The README's systemd units for the jobs, written by its own lines into a folder of their own
for a checkout of the build at hand: `systemd-analyze verify` finds nothing to say of any of
them, and each service's command, run as the unit runs it (its working folder, its words), does
its job on a fresh store and exits 0, as does each cron line's, writing its closing line and no
Warn line (at the built-in level, whatever the configuration's). Without systemd-analyze the rest
is checked and the test reported skipped (exit 77).

  readme_timer_test.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import readme  # noqa: E402

ROOT, BUILD = sys.argv[1], sys.argv[2]
SKIP = 77
JOBS = {"rurove-terminal-log": "terminal log", "rurove-sync-log": "sync log", "rurove-sync-all": "sync all"}

# A store, its folders and the localhost certificate under var/, named from the checkout's root as
# scripts/run names them.
CONFIG = """[path.linux]
config = "var/config"
sslCert = "var/ssl"
sslKey = "var/ssl"
log = "var/log"
data = "var/data"

[log]
mode = ["file", "console"]
level = "Info"
"""


CRON_FIELD = re.compile(r"^[0-9*][0-9*/,-]*$")


def unit_values(path, key):
    with open(path) as f:
        return [line.split("=", 1)[1] for line in f.read().splitlines() if line.startswith(key + "=")]


def quiet_on_a_timer(what, ran, failures):
    """A run on a schedule writes its closing line and no Warn line, though the configuration's
    level is Info (as `sync log`'s "LOGS:" lines are at that level)."""
    said = ran.stdout + ran.stderr
    if "WARN" in said or "INFO" not in said:
        failures.append(f"{what} is not at the built-in level on a schedule: {said}")


def main():
    analyze = shutil.which("systemd-analyze")
    failures = []
    parent = tempfile.mkdtemp(prefix="readme-timer-")
    site, units = os.path.join(parent, "site"), os.path.join(parent, "units")
    os.makedirs(os.path.join(site, "var"))
    os.makedirs(units)
    os.symlink(os.path.abspath(BUILD), os.path.join(site, "build"))
    with open(os.path.join(site, "var", "app.toml"), "w") as f:
        f.write(CONFIG)

    # The README's lines as written, the units' folder put here and systemd itself left alone.
    blocks = readme.shell_blocks(ROOT, "Running as a service and the jobs' settings")
    block = next(b for b in blocks if "OnCalendar" in b)
    script = "\n".join(line for line in block.splitlines() if not line.startswith("systemctl "))
    script = script.replace("units=/etc/systemd/system", "units=" + shlex.quote(units))
    if script == block or "units=" + shlex.quote(units) not in script:
        failures.append("the README's units block names no units=/etc/systemd/system to put elsewhere")
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=site, capture_output=True, text=True)
    if done.returncode != 0:
        failures.append(f"the README's unit lines failed ({done.returncode}): {done.stdout}{done.stderr}")
    files = sorted(os.listdir(units))
    wanted = sorted(n + s for n in JOBS for s in (".service", ".timer"))
    if files != wanted:
        failures.append(f"the README's lines wrote {files}, not {wanted}")

    if files and analyze:
        checked = subprocess.run([analyze, "verify", "--man=no"] + [os.path.join(units, f) for f in files],
                                 capture_output=True, text=True)
        said = (checked.stdout + checked.stderr).strip()
        if checked.returncode != 0 or said:
            failures.append(f"systemd-analyze verify exits {checked.returncode}: {said}")

    # Each service's command, as systemd would start it, against a fresh store of its own.
    for name, job in JOBS.items():
        path = os.path.join(units, name + ".service")
        if not os.path.exists(path):
            continue
        starts, folders = unit_values(path, "ExecStart"), unit_values(path, "WorkingDirectory")
        if len(starts) != 1 or folders != [site]:
            failures.append(f"{name}: ExecStart {starts} in {folders}, not one command in {site}")
            continue
        words = shlex.split(starts[0])
        want = [os.path.join(site, "build", "cmd", "service", "rurove")] + job.split() + ["--config", "var/app.toml",
                                                                                          "--level", "Error"]
        if words != want:
            failures.append(f"{name}: runs {words}, not {want}")
        try:
            ran = subprocess.run(words, cwd=folders[0], capture_output=True, text=True, timeout=120)
        except OSError as e:
            failures.append(f"{name}: {words} does not start: {e}")
            continue
        if ran.returncode != 0:
            failures.append(f"{name}: {job} exits {ran.returncode}: {ran.stdout}{ran.stderr}")
        quiet_on_a_timer(name, ran, failures)
        print(f"{name}: {job} exits {ran.returncode}", flush=True)

    # The cron lines: five schedule fields, and the command, run in the checkout, does its job.
    cron = [line for b in blocks for line in b.splitlines() if "/path/to/checkout" in line]
    if sorted(j for j in JOBS.values() if any(f"rurove {j} " in line for line in cron)) != sorted(JOBS.values()):
        failures.append(f"the README's cron lines do not run every job: {cron}")
    for line in cron:
        fields = line.split(None, 5)
        if len(fields) != 6 or not all(CRON_FIELD.match(f) for f in fields[:5]):
            failures.append(f"not a cron line: {line!r}")
            continue
        ran = subprocess.run(["bash", "-c", fields[5].replace("/path/to/checkout", shlex.quote(site))],
                             capture_output=True, text=True, timeout=120)
        if ran.returncode != 0:
            failures.append(f"the cron line {line!r} exits {ran.returncode}: {ran.stdout}{ran.stderr}")
        quiet_on_a_timer(f"the cron line {line!r}", ran, failures)

    shutil.rmtree(parent, ignore_errors=True)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    if analyze is None:
        print("no systemd-analyze: the units are not verified (each one's command runs its job)")
        return SKIP
    print("the README's units verify, and each one's command runs its job")
    return 0


if __name__ == "__main__":
    sys.exit(main())
