"""The log file that the server and a job share: a job that rotates it beside the running server
loses none of the server's lines, and no process keeps a removed file open."""
import datetime
import glob
import gzip
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers, wait_for  # noqa: E402

LOGIN = '"msg":"User authenticated with id: 1"'


def lines_on_disk(folder):
    """Every line of the log file and its rotated copies, compressed or not. A copy being
    compressed stands beside its compressed one (whole once it has its name) until it is removed,
    which may be while it is read: each copy is read once, compressed where it is, and the whole
    folder again when a file went meanwhile."""
    for _ in range(50):
        paths = set(glob.glob(os.path.join(folder, "error*.log*")))
        out = []
        try:
            for path in sorted(paths):
                if path.endswith(".tmp") or path + ".gz" in paths:
                    continue
                opener = gzip.open if path.endswith(".gz") else open
                with opener(path, "rt") as f:
                    out += f.read().splitlines()
            return out
        except FileNotFoundError:
            continue
    raise AssertionError("the log folder kept changing while it was read")


def rotated_copies(folder):
    """How many rotated copies of the log there are, each once while it is being compressed (its
    plain copy, its temporary and its compressed one may stand side by side for a moment)."""
    return len({p.removesuffix(".tmp").removesuffix(".gz") for p in glob.glob(os.path.join(folder, "error-*"))})


def deleted_files(pid, folder):
    """The removed files of `folder` that the process keeps open."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(folder) and target.endswith("(deleted)"):
            held.append(target)
    return held


# Takes the log folder's lock, moves the file aside when asked (as a rotating job does), and
# stops itself with the lock held, as a job stopped with Ctrl-Z in its rename.
HOLDER = """
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
if len(sys.argv) > 2:
    os.rename(os.path.join(sys.argv[1], "error.log"), sys.argv[2])
print("held", flush=True)
os.kill(os.getpid(), signal.SIGSTOP)
"""


def hold_lock(folder, aside=None):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, folder] + ([aside] if aside else []),
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    wait_for("the holder stopped", lambda: open(f"/proc/{holder.pid}/stat").read().split(") ")[1][0] == "T")
    return holder


def release(holder):
    os.kill(holder.pid, signal.SIGCONT)
    assert holder.wait(timeout=60) == 0


def fill(live):
    """The file a little short of full, so that the next lines take it past its size."""
    line = '{"level":"info","msg":"filler"}\n'
    with open(live, "a") as f:
        f.write(line * ((1048576 - os.path.getsize(live) - 64) // len(line)))


def held_lock(s, rurove, folder, live):
    """A process stopped inside the folder's lock holds neither the server's logins nor a job,
    and no line is lost: a full file is written on and rotated once the lock is free, and a file
    moved aside is followed to the new one."""
    logins = sum(LOGIN in l for l in lines_on_disk(folder))
    rotated = rotated_copies(folder)
    in_live = open(live).read().count(LOGIN)
    fill(live)
    holder = hold_lock(folder)
    try:
        for _ in range(3):
            s.login()
        job = subprocess.run([rurove, "sync", "log", "--config", s.config, "--level", "Info"], cwd=s.dir,
                             capture_output=True, text=True, timeout=120)
        assert job.returncode == 0, job.stdout + job.stderr
        wait_for("the logins on disk", lambda: open(live).read().count(LOGIN) == in_live + 3)
        assert os.path.getsize(live) > 1048576, os.path.getsize(live)
        assert rotated_copies(folder) == rotated
    finally:
        release(holder)
    s.login()
    wait_for("the rotation once the lock is free", lambda: open(live).read().count(LOGIN) == 1)
    assert rotated_copies(folder) == rotated + 1

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H-%M-%S.999")
    holder = hold_lock(folder, os.path.join(folder, f"error-{stamp}.log"))
    try:
        s.login()
        wait_for("the login in the new file", lambda: os.path.exists(live) and LOGIN in open(live).read())
    finally:
        release(holder)
    on_disk = lines_on_disk(folder)
    assert sum(LOGIN in l for l in on_disk) == logins + 5, [l for l in on_disk if "filler" not in l]
    assert sum('"msg":"wrote 0 lines of 0 logs to sap_log_temp.dat"' in l for l in on_disk) == 3


def main():
    rurove, sim = sys.argv[1:3]
    s = Servers(rurove, sim, '[log]\nlevel = "Info"\n\n[log.file]\nmax_size = 1\n')
    try:
        folder = os.path.join(s.dir, "log")
        live = os.path.join(folder, "error.log")
        server = s.procs[-1].pid
        s.login()
        wait_for("the server's first line", lambda: LOGIN in open(live).read())

        # The file a little short of full, so that the job's lines take it past its size.
        fill(live)
        job = subprocess.run([rurove, "sync", "log", "--config", s.config, "--level", "Info"], cwd=s.dir,
                             capture_output=True, text=True)
        assert job.returncode == 0, job.stdout + job.stderr
        rotated = glob.glob(os.path.join(folder, "error-*.log*"))
        assert len(rotated) == 1, rotated
        assert os.path.getsize(live) < 4096, os.path.getsize(live)

        # The server's next lines land in the new file, and it lets go of the rotated one, which
        # is then compressed.
        for _ in range(5):
            s.login()
        wait_for("the server's lines in the new file", lambda: open(live).read().count(LOGIN) == 5)
        wait_for("the rotated file compressed",
                 lambda: [os.path.basename(p).endswith(".log.gz")
                          for p in glob.glob(os.path.join(folder, "error-*"))] == [True])
        assert deleted_files(server, folder) == [], deleted_files(server, folder)
        on_disk = lines_on_disk(folder)
        assert sum(LOGIN in l for l in on_disk) == 6, [l for l in on_disk if "filler" not in l]
        assert any('"msg":"wrote 0 lines of 0 logs to sap_log_temp.dat"' in l for l in on_disk)

        # A second job finds the file the first one started and writes on in it.
        job = subprocess.run([rurove, "sync", "log", "--config", s.config, "--level", "Info"], cwd=s.dir,
                             capture_output=True, text=True)
        assert job.returncode == 0, job.stdout + job.stderr
        assert len(glob.glob(os.path.join(folder, "error-*"))) == 1
        s.login()
        wait_for("the server's line after the second job", lambda: open(live).read().count(LOGIN) == 6)
        assert deleted_files(server, folder) == []

        held_lock(s, rurove, folder, live)
    finally:
        s.stop()
    print("ok")


if __name__ == "__main__":
    main()
