"""Two `rurove run` on one real MariaDB whose own clocks are off, one an hour ahead and one 40 s
behind (Debian's faketime; the database and the simulator keep the machine's clock): every guard
they share holds as on one clock. Ten wrong passwords at once through both, their checks held at
the stopped service, never run more than the threshold's worth of checks at once and count
exactly the threshold; the locked account stays locked on both; and right after a password
change, a token of either server is good on both while a token from before it is good on
neither.

    clock_servers_test.py RUROVE SIM MARIADB_SCRIPT
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers, clock  # noqa: E402
from login_flood_test import make_account  # noqa: E402
from login_servers_test import one_login, start_mariadb  # noqa: E402

THRESHOLD = 5  # the seeded policy's lock threshold
AHEAD, BEHIND = "+1h", "-40s"


def store_count(folder, sql):
    """One number the MariaDB of `folder` answers to `sql`, through its own client."""
    with open(os.path.join(folder, "dsn")) as f:
        dsn = f.read().strip()
    password = dsn[len("rurove:"):dsn.index("@tcp(")]
    port = dsn[dsn.rindex(":") + 1:dsn.rindex(")")]
    out = subprocess.run(["mariadb", "-h", "127.0.0.1", "-P", port, "-u", "rurove", f"-p{password}", "rurove",
                          "-N", "-B", "-e", sql], check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def token_of(server, username, password):
    form = urllib.parse.urlencode({"grant_type": "password", "username": username, "password": password})
    status, answer = server.call_form("/api/oauth/token", form, deadline=20)
    assert status == 200, (server.base, status, answer)
    return answer["access_token"]


def checks_at_once(servers, sim, mdb, ahead, behind, admin):
    """Ten wrong passwords of one account at once, five through each server, while the service
    is stopped: at most the threshold's worth are reserved in the store; once the service runs
    again exactly the threshold is counted, and the right password is refused on both."""
    person = make_account(ahead, admin, 5001, "skewed")
    status, answer = ahead.call("POST", f"/api/v1/identifications/{person}/passwords",
                                {"username": "skewed", "password": "Right-pass-1"}, admin)
    assert status == 200, (status, answer)
    got = [None] * 10
    os.kill(sim.pid, signal.SIGSTOP)
    try:
        threads = [threading.Thread(target=lambda i=i: got.__setitem__(
            i, one_login(ahead if i % 2 else behind, f"127.0.5.{i + 1}", "skewed", "wrong-guess")))
            for i in range(10)]
        for t in threads:
            t.start()
        time.sleep(2)  # every login reserved its check or waits for room
        held = store_count(mdb, f"SELECT COUNT(*) FROM login_check WHERE account_id = {person}")
    finally:
        os.kill(sim.pid, signal.SIGCONT)
    for t in threads:
        t.join()
    assert held <= THRESHOLD, f"{held} checks of one account at once across two clocks"
    assert all(g and g[0] == 403 for g in got), got
    tries = store_count(mdb, f"SELECT lock_tries FROM identity_account WHERE id = {person}")
    assert tries == THRESHOLD, f"lock_tries {tries} after 10 wrong passwords over two clocks"
    for server in (ahead, behind):
        status, body = one_login(server, "127.0.5.99", "skewed", "Right-pass-1")
        assert status == 403, ("the right password let a locked account in", server.base, status, body)
    print(f"ok: {held} checks at once, lock_tries {tries}; the locked account refused on both clocks")


def tokens_after_a_change(ahead, behind, admin):
    """Through each server in turn, a password change, then at once a login on each: both
    tokens are good on both servers, and one issued before the change on neither."""
    person = make_account(ahead, admin, 5002, "changed")
    password = "First-pass-1"
    status, answer = ahead.call("POST", f"/api/v1/identifications/{person}/passwords",
                                {"username": "changed", "password": password}, admin)
    assert status == 200, (status, answer)
    for round_, via in enumerate((ahead, behind, ahead)):
        before = token_of(behind, "changed", password)
        password = f"Next-pass-{round_}"
        status, answer = via.call("POST", f"/api/v1/identifications/{person}/passwords",
                                  {"username": "changed", "password": password}, admin)
        assert status == 200, (status, answer)
        fresh = [token_of(server, "changed", password) for server in (ahead, behind)]
        for server in (ahead, behind):
            for token in fresh:
                status, answer = server.call("GET", "/api/v1/user", None, token)
                assert status == 200, ("a fresh token refused", round_, server.base, status, answer)
            status, answer = server.call("GET", "/api/v1/user", None, before)
            assert status == 401, ("a token from before the change still good", round_, server.base, status, answer)
    print("ok: after each change, the tokens of both clocks are good on both, the earlier ones on neither")


def main():
    rurove, sim, mariadb = sys.argv[1], sys.argv[2], sys.argv[3]
    folder = tempfile.mkdtemp(prefix="clock_servers_")
    mdb = os.path.join(folder, "mdb")
    servers = behind = None
    try:
        servers = Servers(rurove, sim, start_mariadb(mariadb, mdb), prefix=clock(AHEAD))
        behind = servers.another(prefix=clock(BEHIND))
        admin = servers.login()
        simulator = servers.procs[0]
        checks_at_once(servers, simulator, mdb, servers, behind, admin)
        tokens_after_a_change(servers, behind, admin)
    except BaseException:
        for server in (servers, behind):
            with open(server.server_log.name, errors="replace") as f:
                print(server.base, "".join(f.readlines()[-15:]), file=sys.stderr)
        raise
    finally:
        if servers is not None:
            servers.stop()
        subprocess.run([mariadb, "stop", mdb], check=False, capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
