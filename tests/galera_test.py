"""Several `rurove` on a real three-node Galera cluster (scripts/galera, at Galera's defaults: ids
counted by 3, no causal reads), each server or command on a node of its own:

- three first starts at once on a new database, ROUNDS rounds: all start, and every node holds the
  whole schema, each step once, and the seed once, with the administrator as person 1;
- `sync log` through two nodes at once over LOGS logs, from one folder and from two: every log
  reaches the ERP once;
- logs written through two nodes while `sync log` runs again and again through the third: every
  log reaches the ERP once;
- the lock-out across nodes (exactly the threshold counted) and a password written on one node
  logging in at once on another;
- 8 writers of one person, one account and one group through three servers: no 500, and every node
  ends with the same rows;
- a short load over three servers: no 500, and equal row counts on every node;
- a node killed under load: the servers on the others answer, the one on it answers 503, nothing
  answered as written is lost, and once the node is back its server serves again.

    galera_test.py RUROVE SIM GALERA_SCRIPT

The cluster is the one scripts/test started, named by STORE_TEST_GALERA (its folder); without it
the test is skipped (exit 77), except under CI, where it fails.
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import servers as servers_fixture  # noqa: E402
from servers import CLIENT_TLS, Servers, wait_for  # noqa: E402
from login_flood_test import login, make_account  # noqa: E402
from login_servers_test import at_once, connected, login_on, one_login  # noqa: E402
from first_start_test import config  # noqa: E402

ROUNDS = 5
# 50,000 logs take a `sync log` about a minute on the cluster; 5,000 show the same double or lost
# hand-over (two runs at once through two nodes) in seconds.
LOGS = 5000
THRESHOLD = 5  # the seeded policy's lock threshold
SECRET = "a key every server of the store is given"
LOAD_SECONDS = 8
# The writers of logs through two nodes while `sync log` runs through the third.
LOG_WRITERS = 8


def database_section(dsn, database):
    return servers_fixture.database_section(dsn, database, SECRET)


class Cluster:
    """The cluster's folder, its nodes' connection texts and an SQL client on each node."""

    def __init__(self, script, folder):
        self.script, self.folder = script, folder
        with open(os.path.join(folder, "dsn")) as f:
            self.dsns = [line.strip() for line in f if line.strip()]
        assert len(self.dsns) == 3, self.dsns

    def section(self, node, database):
        return database_section(self.dsns[node], database)

    def query(self, node, database, sql):
        """Rows of `sql` on node `node` (0-2), read once the node has applied every write the
        cluster committed before."""
        sock = os.path.join(self.folder, f"node{node + 1}", "mariadbd.sock")
        done = subprocess.run(["mariadb", "--no-defaults", "-S", sock, "-uroot", "-N", "-B", database, "-e",
                               "SET SESSION wsrep_sync_wait = 1; " + sql], capture_output=True, text=True)
        assert done.returncode == 0, (sql, done.stderr)
        out = done.stdout
        return [line.split("\t") for line in out.splitlines()]

    def on_every_node(self, database, sql):
        return [self.query(n, database, sql) for n in range(3)]

    def kill(self, node):
        subprocess.run([self.script, "kill", self.folder, str(node + 1)], check=True)

    def rejoin(self, node):
        subprocess.run([self.script, "rejoin", self.folder, str(node + 1)], check=True)


def all_at_once(commands, cwd=None):
    """Starts every command (a list of arguments) released by one file at the same moment; their
    exit codes and output, in order."""
    folder = tempfile.mkdtemp(prefix="galera_go_")
    go = os.path.join(folder, "go")
    procs = [subprocess.Popen(["sh", "-c", 'while [ ! -e "$1" ]; do :; done; shift; exec "$@"', "wait", go, *c],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              cwd=cwd[i] if cwd else None)
             for i, c in enumerate(commands)]
    open(go, "w").close()
    try:
        return [(p.wait(timeout=300), p.stdout.read()) for p in procs]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def schema_of(cluster, database):
    """What a node holds of the store: its steps and how often each was noted, its tables, the
    seeded accounts and the administrator's person and profiles."""
    return cluster.on_every_node(database, (
        "SELECT GROUP_CONCAT(CONCAT(db, 'x', n) ORDER BY db) FROM (SELECT db, COUNT(*) AS n FROM version GROUP BY db) v; "
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE(); "
        "SELECT GROUP_CONCAT(CONCAT(id, ':', username) ORDER BY id) FROM identity_account; "
        "SELECT GROUP_CONCAT(CONCAT(id, ':', code) ORDER BY id) FROM profile; "
        "SELECT COUNT(*) FROM store_lock"))


def first_starts(rurove, cluster, folder):
    for n in range(1, ROUNDS + 1):
        database = f"galera_first_{n}"
        round_folder = os.path.join(folder, f"first{n}")
        commands = []
        for node in range(3):
            own = os.path.join(round_folder, f"node{node}")
            os.makedirs(own)
            commands.append([rurove, "version", "--config", config(round_folder, own, cluster.section(node, database))])
        runs = all_at_once(commands)
        failed = [(i, code, out[-800:]) for i, (code, out) in enumerate(runs) if code != 0]
        assert not failed, (f"round {n}", failed)
        held = schema_of(cluster, database)
        steps = held[0][0][0].split(",")
        assert all(s.endswith("x1") for s in steps), (f"round {n}: a step noted twice", steps)
        assert [int(s.split("x")[0]) for s in steps] == list(range(1, len(steps) + 1)), steps
        # One row of each statement: the steps, the tables, the accounts, the profiles, the locks.
        assert held[0][2] == ["1:admin"], held[0][2]
        assert held[0][3][0].startswith("1:ADMIN,2:SUPER,3:USER"), held[0][3]
        assert held[0][4] == ["0"], ("the schema's lock was not let go", held[0][4])
        assert held[1] == held[0] and held[2] == held[0], (f"round {n}: the nodes differ", held)
    print(f"ok: three first starts at once through three nodes, {ROUNDS} rounds: all started, the schema whole "
          f"({len(steps)} steps once each) and the seed once on every node")


def servers_on_nodes(rurove, sim, cluster, database):
    """A server on each node: the first with the simulator, two more beside it."""
    first = Servers(rurove, sim, cluster.section(0, database))
    servers = [first, first.another(cluster.section(1, database)), first.another(cluster.section(2, database))]
    return first, servers


def lock_out_across_nodes(servers, admin):
    """20 wrong passwords of one account at once, spread over three servers on three nodes:
    exactly the threshold is counted, and the right password is refused on every one."""
    person = make_account(servers[0], admin, 4001, "galera-lock")
    status, answer = servers[0].call("POST", f"/api/v1/identifications/{person}/passwords",
                                     {"username": "galera-lock", "password": "Right-pass-1"}, admin)
    assert status == 200, (status, answer)
    got = at_once([lambda conn: login_on(conn, "galera-lock", "wrong-guess")] * 20,
                  lambda i: connected(servers[i % 3], f"127.0.5.{i + 1}"))
    # The cluster certifies each write at its commit: a login that lost the account's row to the
    # others more often than its server runs a write again answers 503 "try again", and is sent
    # again as a client would; it counts then.
    for i, (status, body) in enumerate(got):
        for _ in range(5):
            if status != 503 or "try again" not in str(body):
                break
            status, body = one_login(servers[i % 3], f"127.0.5.{i + 1}", "galera-lock", "wrong-guess")
        got[i] = (status, body)
    assert all(status == 403 for status, _ in got), got
    for server in servers:
        status, account = server.call("GET", f"/api/v1/useraccounts/{person}", None, admin)
        assert status == 200, (status, account)
        tries = int(account["data"].get("lockTries", 0))
        assert tries == THRESHOLD, f"lock_tries {tries} after 20 wrong passwords over three nodes"
        status, body = one_login(server, "127.0.5.99", "galera-lock", "Right-pass-1")
        assert status == 403, ("the right password let a locked account in", status, body)
    print(f"ok: lock_tries {THRESHOLD} after 20 wrong passwords over three nodes; the right one refused on each")


def password_across_nodes(servers, admin):
    """A password written through one node logs in at once through each other one."""
    person = make_account(servers[0], admin, 4002, "galera-pass")
    for i in range(3):
        password = f"Pass-word-{i}x"
        status, answer = servers[i].call("POST", f"/api/v1/identifications/{person}/passwords",
                                         {"username": "galera-pass", "password": password}, admin)
        assert status == 200, (status, answer)
        for j in (1, 2):
            status, body = one_login(servers[(i + j) % 3], "127.0.6.1", "galera-pass", password)
            assert status == 200, (f"written on node {i + 1}, logged in on node {(i + j) % 3 + 1}", status, body)
    print("ok: a password written on each node logs in at once on the other two")


def https(server):
    return http.client.HTTPSConnection("127.0.0.1", server.https_port, context=CLIENT_TLS, timeout=60)


def send(conn, method, path, body, token):
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    answer = conn.getresponse()
    text = answer.read().decode(errors="replace")
    return answer.status, text


class Tally:
    """Answers by status, and the first few bodies of each status that is not 200."""

    def __init__(self):
        self.lock = threading.Lock()
        self.codes, self.samples = {}, {}

    def add(self, where, status, text):
        with self.lock:
            self.codes[(where, status)] = self.codes.get((where, status), 0) + 1
            if status != 200 and len(self.samples.setdefault((where, status), [])) < 3:
                self.samples[(where, status)].append(text[:300])

    def count(self, status, where=None):
        return sum(n for (w, s), n in self.codes.items() if s == status and (where is None or w == where))


def one_record_writers(servers, admin):
    """8 writers of one person, one account and one group, through three servers at once: no
    500, and the three nodes end with the same rows."""
    person = make_account(servers[0], admin, 4003, "galera-one")
    status, group = servers[0].call("POST", "/api/v1/usergroups", {"code": "G1", "name": "Group one"}, admin)
    assert status == 200, (status, group)
    group = group["data"]["id"]
    tally = Tally()

    def writer(w):
        conn = https(servers[w % 3])
        for i in range(30):
            kind = (w + i) % 3
            if kind == 0:
                path, body = f"/api/v1/users/{person}", {"id": person, "code": "4003", "number": 4003,
                                                          "nameFirst": f"W{w}-{i}", "enabled": True}
            elif kind == 1:
                path, body = f"/api/v1/useraccounts/{person}", {"id": person, "profileId": 2 + (w + i) % 2,
                                                                 "policyId": 1, "username": "galera-one"}
            else:
                path, body = f"/api/v1/usergroups/{group}", {"id": group, "code": "G1", "name": f"Group {w}-{i}"}
            status, text = send(conn, "PUT", path, body, admin)
            tally.add(("person", "account", "group")[kind], status, text)
        conn.close()

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # A write that keeps clashing may be answered "try again" (503); none is a fault.
    assert {st for (_, st) in tally.codes} <= {200, 503}, (tally.codes, tally.samples)
    written = tally.count(200)
    database = servers[0].database
    held = cluster_rows(database, "SELECT name_first FROM identity WHERE id = %d; "
                                  "SELECT profile_id FROM identity_account WHERE id = %d; "
                                  "SELECT name FROM identity_group WHERE id = %d" % (person, person, group))
    assert held[0] == held[1] == held[2], ("the nodes differ", held)
    print(f"ok: 8 writers of one person, account and group through three nodes: {written} x 200, "
          f"0 x 500 ({sorted(tally.codes.items())}); the three nodes hold the same rows")


def load(servers, admin, seconds, base, killed=None, cluster=None, only_logins=False):
    """16 clients over the three servers for `seconds`: logins, person creations and reads. With
    `killed` (a node), that node is killed a second in and brought back at the end. Answers by
    server, and the persons answered as stored."""
    tally = Tally()
    stored = []
    stop = threading.Event()

    def client(c):
        s = c % 3
        conn = https(servers[s])
        i = 0
        while not stop.is_set():
            i += 1
            # A call that lost a race for its rows more often than its server runs a write again
            # answers 503 "try again" (nothing of it stored), and is sent again, as a client would.
            for _ in range(5):
                try:
                    kind = 0 if only_logins else i % 3
                    if kind == 0:
                        status, _, body = login(conn, "admin", servers[0].password)
                        text = json.dumps(body)
                    elif kind == 1:
                        number = base + c * 10000 + i
                        status, text = send(conn, "POST", "/api/v1/users", {"code": str(number), "number": number},
                                            admin)
                        if status == 200:
                            stored.append(number)
                    else:
                        status, text = send(conn, "GET", "/api/v1/users?limit=5", None, admin)
                except (OSError, http.client.HTTPException, ValueError) as e:
                    status, text = 0, repr(e)
                    conn.close()
                    conn = https(servers[s])
                if status != 503 or "try again" not in text:
                    break
            tally.add(s, status, text)

    threads = [threading.Thread(target=client, args=(c,)) for c in range(16)]
    for t in threads:
        t.start()
    if killed is not None:
        time.sleep(1)
        cluster.kill(killed)
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return tally, stored


def cluster_rows(database, sql):
    return CLUSTER.on_every_node(database, sql)


COUNTED = ("identity", "identity_account", "log", "server_lease", "version", "profile")


def short_load(servers, admin):
    tally, stored = load(servers, admin, LOAD_SECONDS, 1000000)
    assert tally.count(500) == 0 and tally.count(0) == 0, (tally.codes, tally.samples)
    counts = cluster_rows(servers[0].database,
                          "; ".join(f"SELECT '{t}', COUNT(*) FROM {t}" for t in COUNTED) +
                          "; CHECKSUM TABLE identity, identity_account, entity")
    assert counts[0] == counts[1] == counts[2], ("row counts or checksums differ between nodes", counts)
    print(f"ok: 16 clients x {LOAD_SECONDS} s over three nodes: {tally.count(200)} x 200, 0 x 500; "
          f"{len(stored)} persons stored, the same row counts and checksums on every node")


def node_killed(servers, admin, cluster):
    """Node 3 killed a second into a load: the servers on nodes 1 and 2 answer 200, the one on
    node 3 answers 503; once node 3 is back its server serves, and every person answered as
    stored is on every node."""
    try:
        tally, stored = load(servers, admin, LOAD_SECONDS, 2000000, killed=2, cluster=cluster)
    finally:
        cluster.rejoin(2)
    others = {k: n for k, n in tally.codes.items() if k[0] != 2}
    assert all(s == 200 for (_, s) in others), ("the servers on the live nodes", others, tally.samples)
    wait_for("the server on node 3 to serve again",
             lambda: one_login(servers[2], "127.0.7.1", "admin", servers[0].password)[0] == 200, timeout=60)
    status, _ = servers[2].call("POST", "/api/v1/users", {"code": "499999", "number": 499999}, admin)
    assert status == 200, status
    numbers = set(stored)
    for node_rows in cluster_rows(servers[0].database, "SELECT number FROM entity WHERE number >= 2000000"):
        held = {int(r[0]) for r in node_rows}
        lost = numbers - held
        assert not lost, (f"{len(lost)} persons answered as stored are missing", sorted(lost)[:5])
    print(f"ok: node 3 killed under load: the other servers {sum(others.values())} x 200; back, its server "
          f"serves; {len(stored)} persons answered as stored are on every node")
    # What a load balancer needs of the server whose node is gone: 503, so that it moves on.
    # A write whose commit was on its way when the node went answers 504 saying it may have been
    # stored: its fate is not known, and that is no fault of the server's.
    on_dead = {s for (w, s), _ in tally.codes.items() if w == 2}
    unsure = [b for (w, s), bodies in tally.samples.items() if w == 2 and s == 504 for b in bodies]
    assert all("may have been stored" in b for b in unsure), ("the server on the killed node", unsure)
    assert on_dead <= {200, 503, 504} and 503 in on_dead, ("the server on the killed node", tally.codes, tally.samples)
    print(f"ok: the server on the killed node answered {sorted(on_dead)}")


def erp_logs(servers, admin, cluster, rurove, folder):
    """`sync log` through node 1 and node 2 at once over LOGS logs, from one folder and from two:
    every log reaches the ERP files once."""
    status, answer = servers[0].call("POST", "/api/v1/users",
                                     {"code": "A10", "number": 10, "sync": "SYNC_SAP", "enabled": True}, admin)
    assert status == 200, (status, answer)
    status, answer = servers[0].call("POST", "/api/v1/devices", {"code": "T1", "name": "Door T1"}, admin)
    assert status == 200, (status, answer)
    status, answer = servers[0].call("POST", "/api/v1/workcodes", {"code": "7", "number": 77, "name": "Work"}, admin)
    assert status == 200, (status, answer)
    database = servers[0].database
    for shape in ("one folder", "two folders"):
        cluster.query(0, database, (
            "INSERT INTO log (entity, ts, timezone, api, device, type, event, workcode, in_out, checked, "
            "created_at, updated_at) SELECT 10, TIMESTAMP('2021-01-01') + INTERVAL (seq + %d) MINUTE, 'UTC', 0, "
            "'T1', 1, 4865, 77, 0, 0, NOW(), NOW() FROM mysql.seq_1_to_%d") % (0 if shape == "one folder" else LOGS,
                                                                              LOGS))
        places = [os.path.join(folder, f"erp-{shape[:3]}-{i}") for i in range(2)]
        for p in places:
            os.makedirs(p)
        cwd = [places[0], places[0] if shape == "one folder" else places[1]]
        commands = []
        for i in range(2):
            own = os.path.join(cwd[i], f"own{i}")
            os.makedirs(own)
            commands.append([rurove, "sync", "log", "--config", config(folder, own, cluster.section(i, database))])
        runs = all_at_once(commands, cwd)
        assert all(code == 0 for code, _ in runs), runs
        lines = []
        for p in set(cwd):
            with open(os.path.join(p, "sap_log_temp.dat")) as f:
                lines += f.read().splitlines()
        assert len(lines) == LOGS and len(set(lines)) == LOGS, (shape, len(lines), len(set(lines)), runs)
        print(f"ok: sync log through two nodes at once from {shape}: {LOGS} logs, each in the ERP files once")


def erp_logs_while_written(servers, admin, cluster, rurove, folder):
    """Logs written through nodes 2 and 3 (8 writers, LOAD_SECONDS) while `sync log` runs again and
    again through node 1: a log whose transaction is open on another node is not seen by node 1's
    locks, and the writes' marks hold its id back; once the writers are done, every log answered as
    stored is in the ERP file once."""
    database = servers[0].database
    place = os.path.join(folder, "erp-while-written")
    own = os.path.join(place, "own")
    os.makedirs(own)
    command = [rurove, "sync", "log", "--config", config(folder, own, cluster.section(0, database))]
    tally = Tally()
    stored = []
    stop = threading.Event()

    def writer(w):
        conn = https(servers[1 + w % 2])
        i = 0
        while not stop.is_set():
            i += 1
            # A minute of its own for each log: its line is told from the others by its time.
            minute = w * 100000 + i
            ts = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1704067200 + 60 * minute))
            punch = {"entity": 10, "ts": ts, "device": "T1", "type": "ATTENDANCE", "event": 4865, "workcode": 77}
            try:
                status, text = send(conn, "POST", "/api/v1/logs", punch, admin)
            except (OSError, http.client.HTTPException) as e:
                status, text = 0, repr(e)
                conn.close()
                conn = https(servers[1 + w % 2])
            tally.add(w % 2, status, text)
            if status == 200:
                stored.append(ts)

    runs = []
    threads = [threading.Thread(target=writer, args=(w,)) for w in range(LOG_WRITERS)]
    for t in threads:
        t.start()
    end = time.monotonic() + LOAD_SECONDS
    try:
        while time.monotonic() < end:
            done = subprocess.run(command, cwd=place, capture_output=True, text=True, timeout=300)
            runs.append((done.returncode, done.stdout[-300:] + done.stderr[-300:]))
    finally:
        stop.set()
        for t in threads:
            t.join()
    # The marks of the last writes have ended: the runs after read what those passed by.
    for _ in range(3):
        done = subprocess.run(command, cwd=place, capture_output=True, text=True, timeout=300)
        runs.append((done.returncode, done.stdout[-300:] + done.stderr[-300:]))
    assert all(code == 0 for code, _ in runs), [r for r in runs if r[0] != 0][:3]
    assert {st for (_, st) in tally.codes} <= {200, 503}, (tally.codes, tally.samples)
    assert len(stored) > 100, ("too few logs written to tell", tally.codes, tally.samples)
    with open(os.path.join(place, "sap_log_temp.dat")) as f:
        lines = f.read().splitlines()
    held = cluster.query(0, database, "SELECT COUNT(*) FROM log WHERE ts >= '2024-01-01'")[0][0]
    assert int(held) == len(stored), ("logs answered as stored and logs in the store", len(stored), held)
    assert len(lines) == len(stored) and len(set(lines)) == len(lines), (
        f"{len(stored)} logs written while {len(runs)} runs went: {len(lines)} lines, {len(set(lines))} distinct")
    print(f"ok: {len(stored)} logs written through nodes 2 and 3 while {len(runs)} `sync log` runs went through "
          f"node 1: each in the ERP file once")


def main():
    global CLUSTER
    rurove, sim, script = (os.path.abspath(a) for a in sys.argv[1:4])
    folder = os.environ.get("STORE_TEST_GALERA", "")
    if not folder:
        if os.environ.get("CI") == "true":
            print("STORE_TEST_GALERA is not set, and CI runs the Galera tests (scripts/test starts the cluster)",
                  file=sys.stderr)
            return 1
        print("skipped: STORE_TEST_GALERA names no cluster (scripts/galera start DIR)")
        return 77
    cluster = CLUSTER = Cluster(script, folder)
    work = tempfile.mkdtemp(prefix="galera_test_")
    first = None
    failures = []
    try:
        first_starts(rurove, cluster, work)
        first, servers = servers_on_nodes(rurove, sim, cluster, "galera_servers")
        for s in servers:
            s.database = "galera_servers"
        admin = first.login()
        # Each part on its own: one that fails says so, and the others still run.
        for part in (lambda: lock_out_across_nodes(servers, admin), lambda: password_across_nodes(servers, admin),
                     lambda: one_record_writers(servers, admin),
                     lambda: erp_logs(servers, admin, cluster, rurove, work),
                     lambda: erp_logs_while_written(servers, admin, cluster, rurove, work),
                     lambda: short_load(servers, admin),
                     lambda: node_killed(servers, admin, cluster)):
            try:
                part()
            except AssertionError as e:
                failures.append(traceback.format_exc(limit=2) + f"{str(e)[:3000]}")
    finally:
        if first is not None:
            first.stop()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("\n\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
