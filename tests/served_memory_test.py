"""Thousands of TLS connections from 32 addresses, each of which asked GET /api/v1/ping once,
against `rurove run`: once they have closed, with no other traffic, the server's resident size
goes back to at most 1.5 times its idle size, and keeps at most a fiftieth of what the
connections took.

    served_memory_test.py RUROVE SIM FLOOD_PY
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers  # noqa: E402

SERVED = 4000
SOURCES = ",".join(f"127.0.0.{10 + i}" for i in range(32))
# Generous, for a loaded machine: the figure itself (within 5 s) is bench/client_limits.py's.
BOUND_SECONDS = 60


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def main():
    rurove, sim, flood_py = sys.argv[1:4]
    servers = Servers(rurove, sim)
    try:
        pid = servers.procs[-1].pid
        for _ in range(20):
            assert servers.get("/api/v1/ping") is not None
        time.sleep(1.0)
        idle = rss_mb(pid)
        flood = subprocess.Popen(["/usr/bin/python3", flood_py, "asked", str(servers.https_port), "1", str(SERVED),
                                  "0", SOURCES], stdout=subprocess.PIPE, text=True,
                                 env={**os.environ, "FLOOD_PATH": "/api/v1/ping"})
        ready = next((line for line in flood.stdout if line.startswith("ready")), "ready 0")
        held = rss_mb(pid)
        flood.kill()
        flood.wait(30)
        assert int(ready.split()[1]) == SERVED, ready
        assert held > idle + 64, f"the connections took too little memory to tell: idle {idle}, held {held} MB"
        bound = min(1.5 * idle, idle + (held - idle) / 50)
        end = time.monotonic() + BOUND_SECONDS
        after = rss_mb(pid)
        while after > bound and time.monotonic() < end:
            time.sleep(0.2)
            after = rss_mb(pid)
        assert after <= bound, f"idle {idle:.1f} MB, with the connections {held:.1f}, after them {after:.1f}"
        assert servers.get("/api/v1/ping") is not None, "the server answers after them"
        print(f"idle {idle:.1f} MB, with the connections {held:.1f}, after them {after:.1f}")
    finally:
        servers.stop()


if __name__ == "__main__":
    main()
