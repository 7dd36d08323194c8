#!/usr/bin/python3
"""The README's backup and restore lines, run as written: a site made by scripts/run with a
person, the administrator's password, the outside database's password file of the README's own
lines and an ERP file, its backup taken while it serves (every copy readable by its owner only),
the old site moved away, the restore into a fresh checkout, and that checkout's scripts/run
serving the restored people and login from its own folders, its password file and ERP file back
in place.

  readme_backup_test.py SOURCE_DIR BUILD_DIR   (in a network namespace: it serves on 8080 and 8443)
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import readme  # noqa: E402

ROOT, BUILD = sys.argv[1], sys.argv[2]
API = "http://localhost:8080/api"


def readme_blocks():
    """The shell blocks of the README's section on backups, in order."""
    return readme.shell_blocks(ROOT, "Health, backups and log files")


def readme_password_lines():
    """The README's lines that write a password file (a quoted password piped into a file)."""
    return [line for block in readme.shell_blocks(ROOT) for line in block.splitlines()
            if re.match(r"printf .*-password", line)]


def quelmo_lines():
    """The README's lines that give the quelmo connection a password file, without the job."""
    block = next(b for b in readme.shell_blocks(ROOT) if "[plugins.quelmo]" in b)
    return "\n".join(line for line in block.splitlines() if not line.startswith("build/"))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def checkout(parent, name):
    """A checkout of its own: the run script, the build at hand."""
    site = os.path.join(parent, name)
    os.makedirs(os.path.join(site, "scripts"))
    shutil.copy2(os.path.join(ROOT, "scripts", "run"), os.path.join(site, "scripts", "run"))
    return site


def call(method, path, body=None, token=None, form=None):
    headers = {}
    data = None
    if form is not None:
        data = urllib.parse.urlencode(form).encode()
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    elif body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    request = urllib.request.Request(API + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class Run:
    """scripts/run of a checkout, serving until stopped."""

    def __init__(self, site):
        self.site = site
        self.out = open(os.path.join(os.path.dirname(site), os.path.basename(site) + ".out"), "w+")
        env = dict(os.environ, BUILD_DIR=BUILD, NO_BUILD="1")
        env.pop("VAR_DIR", None)
        self.proc = subprocess.Popen([os.path.join(site, "scripts", "run")], cwd=site, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        for _ in range(600):
            if self.proc.poll() is not None:
                raise AssertionError(f"scripts/run in {site} ended: {self.text()}")
            try:
                with urllib.request.urlopen(API + "/v1/ping", timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError(f"scripts/run in {site} never served: {self.text()}")

    def text(self):
        self.out.seek(0)
        return self.out.read()

    def server_files(self):
        """The files the server, a child of the script, holds open."""
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            children = [int(c) for c in f.read().split()]
        files = set()
        for pid in children:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if os.path.basename(f.read().split(b"\0")[0]) != b"rurove":
                    continue
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    files.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
                except OSError:
                    pass
        return files

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)


def login(site):
    with open(os.path.join(site, "var", "admin-password")) as f:
        password = f.read().strip()
    status, answer = call("POST", "/oauth/token", form={"grant_type": "password", "username": "admin",
                                                        "password": password})
    assert status == 200, f"the login answered {status} {answer}"
    return answer["access_token"]


def main():
    failures = []
    backup_block, _mariadb_block, restore_block = readme_blocks()[:3]
    parent = tempfile.mkdtemp(prefix="readme-backup-")
    old = checkout(parent, "old")
    run = Run(old)
    token = login(old)
    status, answer = call("POST", "/v1/users", {"code": "1001", "number": 1001, "nameFirst": "Ana",
                                                "nameLast": "Diaz", "enabled": True, "type": "NORMAL"}, token)
    assert status == 200, f"the person was refused: {status} {answer}"

    # The README's password lines over files that are there with another mode, then its quelmo
    # lines (the job itself needs the outside database); an ERP file that the ERP side has not
    # taken yet.
    lines = readme_password_lines()
    if len(lines) < 2:
        failures.append(f"the README has {len(lines)} lines that write a password file, not 2: {lines}")
    for name in ("quelmo-password", "zir-password"):
        with open(os.path.join(old, "var", name), "w") as f:
            f.write("old\n")
        os.chmod(os.path.join(old, "var", name), 0o644)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(lines) + "\n" + quelmo_lines()], cwd=old,
                          capture_output=True, text=True)
    if done.returncode != 0:
        failures.append(f"the password lines failed ({done.returncode}): {done.stdout}{done.stderr}")
    for name in ("quelmo-password", "zir-password"):
        path = os.path.join(old, "var", name)
        if mode(path) != 0o600:
            failures.append(f"the README's line leaves var/{name} with mode {oct(mode(path))}, not 0600")
    with open(os.path.join(old, "var", "quelmo-password")) as f:
        quelmo_password = f.read()
    erp = os.path.join(old, "sap_log_temp.dat")
    with open(erp, "w") as f:
        f.write("0000001001|20261214|080000|000\n")
    os.chmod(erp, 0o660)

    # The backup as written, while the site serves.
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", backup_block], cwd=old, capture_output=True, text=True)
    if done.returncode != 0:
        failures.append(f"the backup lines failed ({done.returncode}): {done.stdout}{done.stderr}")
    assert run.stop() == 0, run.text()
    backup = os.path.join(old, "var", "backup")
    for name in ("rurove.db", "rurivuruz-sim.db", "secret.key", "site/app.toml", "site/admin-password",
                 "site/quelmo-password", "site/zir-password", "files/var/quelmo-password", "sap_log_temp.dat"):
        path = os.path.join(backup, name)
        if not os.path.isfile(path):
            failures.append(f"the backup holds no {name}")
        elif mode(path) != 0o600:
            failures.append(f"{name} of the backup has mode {oct(mode(path))}, not 0600")

    # The old site goes away; the restore as written into a fresh checkout, its scripts/run line
    # started here.
    kept = os.path.join(parent, "kept-backup")
    shutil.copytree(backup, kept, symlinks=True)
    shutil.rmtree(old)
    fresh = checkout(parent, "fresh")
    lines = [line for line in restore_block.splitlines() if line.strip() != "scripts/run"]
    script = "\n".join(lines).replace("/path/to/backup", kept)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=fresh, capture_output=True, text=True)
    if done.returncode != 0:
        failures.append(f"the restore lines failed ({done.returncode}): {done.stdout}{done.stderr}")
    run = Run(fresh)
    try:
        token = login(fresh)
        status, answer = call("GET", "/v1/users?limit=50", None, token)
        codes = sorted(u["code"] for u in answer.get("data", []))
        if status != 200 or "1001" not in codes:
            failures.append(f"the restored site lists {status} {codes}")
        files = run.server_files()
        for want in ("var/data/rurove.db", "var/log/error.log"):
            if os.path.join(fresh, want) not in files:
                failures.append(f"the restored server holds no {want} of its own: {sorted(files)}")
        strays = [f for f in files if f.startswith(old)]
        if strays:
            failures.append(f"the restored server holds files of the old site: {strays}")
    finally:
        run.stop()
    # The password file the configuration names and the ERP file are back, as they were.
    path = os.path.join(fresh, "var", "quelmo-password")
    if not os.path.isfile(path) or open(path).read() != quelmo_password or mode(path) != 0o600:
        failures.append("the restore gives no var/quelmo-password of mode 0600 with the old content")
    path = os.path.join(fresh, "sap_log_temp.dat")
    if not os.path.isfile(path) or open(path).read() != "0000001001|20261214|080000|000\n" or mode(path) != 0o660:
        failures.append("the restore gives no sap_log_temp.dat of mode 0660 with the old lines")
    # The restored site's quelmo job reads its password and goes on to the outside database.
    try:
        job = subprocess.run([os.path.join(BUILD, "cmd", "service", "rurove"), "quelmo", "data", "--config",
                              "var/app.toml"], cwd=fresh, capture_output=True, text=True, timeout=60)
        said = job.stdout + job.stderr
        if "quelmo-password" in said:
            failures.append(f"the restored site's quelmo job cannot read its password: {said}")
    except subprocess.TimeoutExpired:
        pass  # waiting on the outside database: the password was read
    shutil.rmtree(parent, ignore_errors=True)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("backup and restore as the README says: the restored site serves its own folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
