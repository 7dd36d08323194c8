#!/usr/bin/python3
"""scripts/run on a terminal of its own, as an operator starts it: Ctrl-C typed there and a TERM
to the script end it with 0 (the simulator and the server stopped, in order); the simulator or
the server ending by itself ends it with 1; a second start beside a running one refuses, naming
its pid, and leaves its files alone; with its store unreachable it ends with 1 and says why.

  run_script_test.py SOURCE_DIR BUILD_DIR   (in a network namespace: it serves on 8080 and 8443)
"""
import fcntl
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import urllib.request

ROOT, BUILD = sys.argv[1], sys.argv[2]


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def named(pid, program):
    for c in children(pid):
        try:
            with open(f"/proc/{c}/cmdline", "rb") as f:
                if os.path.basename(f.read().split(b"\0")[0]) == program:
                    return c
        except OSError:
            pass
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class Run:
    """scripts/run with the pseudo-terminal as its controlling terminal."""

    def __init__(self, var):
        self.master, slave = pty.openpty()
        env = dict(os.environ, BUILD_DIR=BUILD, VAR_DIR=var, NO_BUILD="1")

        def own_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "run")], cwd=ROOT, env=env, stdin=slave,
                                     stdout=slave, stderr=slave, start_new_session=True, preexec_fn=own_terminal)
        os.close(slave)
        self.out = b""

    def read(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            try:
                self.out += os.read(self.master, 65536)
            except OSError:
                return False
        return True

    def serving(self):
        """Waits for the server to answer its health route; the simulator is up by then."""
        for _ in range(600):
            self.read(0.1)
            if self.proc.poll() is not None:
                raise AssertionError("scripts/run ended: " + self.out.decode(errors="replace"))
            try:
                with urllib.request.urlopen("http://localhost:8080/api/v1/ping", timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
        raise AssertionError("the server never answered: " + self.out.decode(errors="replace"))

    def end(self):
        for _ in range(600):
            if self.proc.poll() is not None:
                break
            self.read(0.1)
        while self.read(0):
            if not select.select([self.master], [], [], 0)[0]:
                break
        os.close(self.master)
        return self.proc.wait(timeout=60)


def main():
    var = tempfile.mkdtemp(prefix="run-script-")
    failures = []
    cases = [
        ("Ctrl-C on its terminal", 0, lambda r: os.write(r.master, b"\x03")),
        ("TERM to the script", 0, lambda r: r.proc.send_signal(signal.SIGTERM)),
        ("the simulator ends by itself", 1, lambda r: os.kill(named(r.proc.pid, b"rurivuruz-sim"), signal.SIGTERM)),
        ("the server ends by itself", 1, lambda r: os.kill(named(r.proc.pid, b"rurove"), signal.SIGTERM)),
    ]
    for name, want, act in cases:
        r = Run(var)
        r.serving()
        sim, server = named(r.proc.pid, b"rurivuruz-sim"), named(r.proc.pid, b"rurove")
        if sim is None or server is None:
            failures.append(f"{name}: the simulator ({sim}) or the server ({server}) is not a child of the script")
        act(r)
        got = r.end()
        text = r.out.decode(errors="replace")
        if got != want:
            failures.append(f"{name}: exit {got}, not {want}:\n{text}")
        for pid in (sim, server):
            if pid is not None and alive(pid):
                failures.append(f"{name}: {pid} still runs after the script ended")
                os.kill(pid, signal.SIGKILL)
        print(f"{name}: exit {got}", flush=True)
    # A second start on the same var/ while one serves: it refuses at once, naming the running
    # script's pid, and leaves the running one's files and processes as they are.
    r = Run(var)
    r.serving()
    out_file = os.path.join(var, "log", "rurivuruz-sim.out")
    before = os.stat(out_file).st_size
    env = dict(os.environ, BUILD_DIR=BUILD, VAR_DIR=var, NO_BUILD="1")
    second = subprocess.run([os.path.join(ROOT, "scripts", "run")], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60)
    said = f"scripts/run: another scripts/run (pid {r.proc.pid}) is running on {os.path.realpath(var)}: stop it first"
    if second.returncode != 1 or said not in second.stderr:
        failures.append(f"a second start: exit {second.returncode}, not 1 with {said!r}:\n{second.stderr}")
    if os.stat(out_file).st_size != before or before == 0:
        failures.append(f"a second start: the running simulator's output went from {before} bytes to "
                        f"{os.stat(out_file).st_size}")
    try:
        with urllib.request.urlopen("http://localhost:8080/api/v1/ping", timeout=5) as answer:
            serving = answer.status == 200
    except OSError:
        serving = False
    if not serving or r.proc.poll() is not None:
        failures.append("a second start: the running scripts/run stopped serving")
    os.write(r.master, b"\x03")
    got = r.end()
    if got != 0:
        failures.append(f"a second start: the first one then ended with {got}, not 0 on Ctrl-C")
    print(f"a second start: exit {second.returncode}: {second.stderr.strip()}", flush=True)

    # The store unreachable (a MariaDB store whose server is not there): the script ends with 1
    # and says why, with the server's own error.
    with open(os.path.join(var, "app.toml"), "a") as f:
        f.write('\n[database]\ntype = 2\nhost = "127.0.0.1"\nport = "9"\nusername = "rurove"\n')
    r = Run(var)
    got = r.end()
    text = r.out.decode(errors="replace")
    for want in ("scripts/run: the start-up (rurove version) failed (exit status 1)", "setDatabase error"):
        if want not in text:
            failures.append(f"the store unreachable: {want!r} not said:\n{text}")
    if got != 1:
        failures.append(f"the store unreachable: exit {got}, not 1:\n{text}")
    print(f"the store unreachable: exit {got}", flush=True)
    shutil.rmtree(var, ignore_errors=True)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
