#!/usr/bin/python3
"""The README's lines for more than one server, run as written: a site of scripts/run moved to a
throwaway MariaDB by the MariaDB section's lines, the proxy setting added by its line, a second
server set up in a folder of its own by the second server's lines and started by its own line;
`admin` logs in on both, an account locked through the second is locked on the first, and the
README's unlock, pasted, lifts the lock for both.

  readme_servers_test.py SOURCE_DIR BUILD_DIR   (in a network namespace: it serves on 8080, 8081,
                                                 8443 and 8444, and the simulator on its address)
"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tomllib
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import readme  # noqa: E402

ROOT, BUILD = sys.argv[1], sys.argv[2]
FIRST, SECOND = "http://localhost:8080/api", "http://localhost:8081/api"


def call(api, method, path, body=None, token=None, form=None):
    headers = {}
    data = None
    if form is not None:
        data = urllib.parse.urlencode(form).encode()
    elif body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    request = urllib.request.Request(api + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def login(api, username, password):
    return call(api, "POST", "/oauth/token", form={"grant_type": "password", "username": username,
                                                   "password": password})


def wait_served(api, proc, out):
    for _ in range(600):
        if proc.poll() is not None:
            raise AssertionError(f"the server of {api} ended: {open(out.name).read()}")
        try:
            with urllib.request.urlopen(api + "/v1/ping", timeout=2) as r:
                if r.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError(f"{api} never served: {open(out.name).read()}")


class Run:
    """scripts/run of the first checkout, serving until stopped."""

    def __init__(self, site):
        self.out = open(site + ".out", "w+")
        env = dict(os.environ, BUILD_DIR=BUILD, NO_BUILD="1")
        env.pop("VAR_DIR", None)
        self.proc = subprocess.Popen([os.path.join(site, "scripts", "run")], cwd=site, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        wait_served(FIRST, self.proc, self.out)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)


def shell(script, cwd, failures, what, env=None):
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})))
    if done.returncode != 0:
        failures.append(f"{what} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done


def block_with(section, text):
    return next(b for b in readme.shell_blocks(ROOT, section) if text in b)


def main():
    failures = []
    parent = tempfile.mkdtemp(prefix="readme-servers-")
    first = os.path.join(parent, "first")
    os.makedirs(os.path.join(first, "scripts"))
    for script in ("run", "mariadb"):
        shutil.copy2(os.path.join(ROOT, "scripts", script), os.path.join(first, "scripts", script))
    os.symlink(os.path.abspath(BUILD), os.path.join(first, "build"))
    mdb = os.path.join(parent, "mdb")
    run = Run(first)
    assert run.stop() == 0
    second = None
    try:
        # The MariaDB section's lines, its throwaway server's folder put here; scripts/run is
        # started below, and the server is stopped at the end.
        block = block_with("A MariaDB store", "scripts/mariadb start")
        lines = [line for line in block.splitlines() if not re.match(r"(scripts/run|scripts/mariadb stop)\b", line)]
        shell("\n".join(lines).replace("/tmp/rurove-mdb", mdb), first, failures, "the MariaDB lines")

        # The proxy line as written: it lands in the [server] section the file has, and every
        # command still starts.
        block = block_with("Logging in and a first call", "trusted_proxies")
        shell(block, first, failures, "the proxy line")
        with open(os.path.join(first, "var", "app.toml"), "rb") as f:
            try:
                settings = tomllib.load(f)
                if settings["server"].get("trusted_proxies") != ["127.0.0.1"]:
                    failures.append(f"the proxy line gives [server] {settings['server']}")
            except tomllib.TOMLDecodeError as e:
                failures.append(f"the proxy line leaves var/app.toml unreadable: {e}")
        done = subprocess.run([os.path.join(BUILD, "cmd", "service", "rurove"), "version", "--config", "var/app.toml"],
                              cwd=first, capture_output=True, text=True)
        if done.returncode != 0 or "no such key" in done.stdout + done.stderr:
            failures.append(f"rurove version after the proxy line: {done.returncode} {done.stdout}{done.stderr}")

        run = Run(first)
        with open(os.path.join(first, "var", "admin-password")) as f:
            password = f.read().strip()

        # The second server's lines, from a folder of its own; its last line starts it.
        block = block_with("A MariaDB store", "8444").replace("/path/to/first", first)
        lines = block.rstrip("\n").splitlines()
        start = lines.pop()
        own = os.path.join(parent, "second")
        os.makedirs(own)
        shell("\n".join(lines), own, failures, "the second server's lines")
        words = shlex.split(start, comments=True)
        out = open(own + ".out", "w+")
        second = subprocess.Popen(words, cwd=own, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_served(SECOND, second, out)
        for name, path in (("var/app.toml", "var/app.toml"), ("the key file", "var/data/secret.key")):
            mode = os.stat(os.path.join(own, path)).st_mode & 0o777
            if mode != 0o600:
                failures.append(f"the second server's {name} has mode {oct(mode)}, not 0600")

        tokens = {}
        for api in (FIRST, SECOND):
            status, answer = login(api, "admin", password)
            if status != 200:
                failures.append(f"admin's login at {api} answered {status} {answer}")
            else:
                tokens[api] = answer["access_token"]
        if len(tokens) < 2:
            raise AssertionError("\n".join(failures))

        # The first day's two people, Sam with an account and a password (person 3).
        token = tokens[FIRST]
        for code, first_name in (("1001", "Ana"), ("1002", "Sam")):
            status, answer = call(FIRST, "POST", "/v1/users", {"code": code, "number": int(code), "nameFirst": first_name,
                                                               "nameLast": "X", "enabled": True, "type": "NORMAL"},
                                  token)
            assert status == 200, answer
        assert answer["data"]["id"] == 3, answer
        status, answer = call(FIRST, "POST", "/v1/useraccounts", {"id": 3, "profileId": 2, "policyId": 1,
                                                                  "username": "sam"}, token)
        assert status == 200, answer
        status, answer = call(FIRST, "POST", "/v1/identifications/3/passwords", {"username": "sam",
                                                                                "password": "Sup3r-pass"}, token)
        assert status == 200, answer

        # Locked through the second server, locked on the first.
        for _ in range(5):
            login(SECOND, "sam", "wrong")
        status, _ = login(FIRST, "sam", "Sup3r-pass")
        if status != 403:
            failures.append(f"sam's right login at the first server after 5 wrong ones at the second: {status}")

        # The README's unlock, pasted (its `$token` the administrator's, at the first's TLS port).
        block = block_with("Logging in and a first call", "lockTries")
        done = shell(block, first, failures, "the unlock lines", env={"token": token})
        try:
            written = json.loads(done.stdout)["data"]
            if written.get("lockTries") != 0 or written.get("lockAt") is not None:
                failures.append(f"the unlock wrote {written}")
        except (ValueError, KeyError, TypeError):
            failures.append(f"the unlock answered {done.stdout!r}")
        for api in (FIRST, SECOND):
            status, answer = login(api, "sam", "Sup3r-pass")
            if status != 200:
                failures.append(f"sam's login at {api} after the unlock answered {status} {answer}")
    finally:
        if second is not None:
            second.terminate()
            second.wait(timeout=60)
        run.stop()
        subprocess.run([os.path.join(first, "scripts", "mariadb"), "stop", mdb], capture_output=True)
        shutil.rmtree(parent, ignore_errors=True)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("the README's second server, proxy line and unlock work as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
