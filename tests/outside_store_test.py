"""Two servers of one site on one MariaDB store and one simulator, as `rurove run`:

- a second server whose sealing key is not the first one's (another database.secret_key, or none
  and so a secret.key file of its own) stops at start with a line that names
  database.secret_key; with the same key it starts and connects with the outside database's
  password that the first one stored;
- with the store down, the login answers 503 "the database did not answer", with nothing of the
  store's address, login or name, and the server's log has the whole failure.

    outside_store_test.py RUROVE SIM SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers, free_port, site_config  # noqa: E402

FIRST_KEY = "the site's sealing key"


def store_settings(dsn, secret_key):
    """The [database] section of a MariaDB store given as scripts/mariadb prints it."""
    login, address = dsn.split("@tcp(")
    user, password = login.split(":", 1)
    host, port = address.rstrip(")/").rsplit(":", 1)
    return (f'[database]\ntype = 2\nhost = "{host}"\nport = "{port}"\ndatabase = "rurove"\n'
            f'username = "{user}"\npassword = "{password}"\nsecret_key = "{secret_key}"\n')


def login(servers):
    form = urllib.parse.urlencode({"grant_type": "password", "username": "admin", "password": servers.password})
    return servers.call_form("/api/oauth/token", form)


def outside_database(servers, token):
    """The id of the one outside database connection, and the answer of its connection test."""
    status, listed = servers.call("GET", "/api/v1/plugins/vez/databases?limit=10", token=token)
    assert status == 200 and listed.get("total") == 1, (status, listed)
    ident = listed["data"][0]["id"]
    return servers.call("GET", f"/api/v1/plugins/vez/databases/{ident}/test", token=token)


def main():
    rurove, sim, source = sys.argv[1:4]
    failures = []
    mdb = tempfile.mkdtemp(prefix="outside-store-")
    dsn = subprocess.run([os.path.join(source, "scripts", "mariadb"), "start", mdb], check=True,
                         capture_output=True, text=True).stdout.strip()
    address = dsn.split("@tcp(")[1].rstrip(")/")
    first = second = None
    try:
        first = Servers(rurove, sim, store_settings(dsn, FIRST_KEY))
        status, answer = login(first)
        assert status == 200, (status, answer)
        token = answer["access_token"]
        # The outside database is the store's own server, under the same login.
        login_part, _ = dsn.split("@tcp(")
        user, password = login_part.split(":", 1)
        host, port = address.rsplit(":", 1)
        record = {"code": "outside", "type": 2, "host": host, "port": int(port), "database": "rurove",
                  "username": user, "password": password}
        status, answer = first.call("POST", "/api/v1/plugins/vez/databases", record, token)
        assert status == 200, (status, answer)
        status, answer = outside_database(first, token)
        assert status == 200, ("the first server's connection test", status, answer)

        # Another key, or none (a key file of its own): the second server stops at start.
        for name, key in (("another database.secret_key", "another key"), ("no database.secret_key", "")):
            var = tempfile.mkdtemp(prefix="outside-store-second-")
            config = os.path.join(var, "app.toml")
            with open(config, "w") as f:
                f.write(site_config(var, free_port(), free_port(), store_settings(dsn, key), first.ssl))
            run = subprocess.Popen([rurove, "run", "--config", config, "--terminal"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
            try:
                said, _ = run.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                run.kill()
                said, _ = run.communicate()
                failures.append(f"{name}: the second server started:\n{said}")
            if run.returncode == 0:
                failures.append(f"{name}: the second server ended with 0:\n{said}")
            if "database.secret_key" not in said:
                failures.append(f"{name}: the stop does not name database.secret_key:\n{said}")
            print(f"{name}: exit {run.returncode}: {said.strip().splitlines()[-1] if said.strip() else ''}",
                  flush=True)
            subprocess.run(["rm", "-rf", var], check=True)

        # The same key: the second server starts and opens the password the first one sealed.
        second = first.another()
        status, answer = login(second)
        assert status == 200, (status, answer)
        status, answer = outside_database(second, answer["access_token"])
        if status != 200:
            failures.append(f"the same key: the second server's connection test answered {status} {answer}")
        print(f"the same key: connection test {status}", flush=True)

        # The store down: the login tells that it is down and nothing of it, the log tells all.
        subprocess.run([os.path.join(source, "scripts", "mariadb"), "stop", mdb], check=True)
        mdb = None
        for attempt in range(3):
            status, answer = login(first)
            if status != 503 or answer != {"code": 14, "message": "the database did not answer", "details": []}:
                failures.append(f"the store down, login {attempt}: {status} {answer}")
            for part in (address, port, user, password, "rurove", "tcp("):
                if part in str(answer):
                    failures.append(f"the store down, login {attempt}: the answer shows {part!r}: {answer}")
        logged = [line for line in open(os.path.join(first.dir, "log", "error.log"))
                  if '"grpc.method":"Login"' in line and '"level":"error"' in line]
        if not any(f"tcp({address})" in line for line in logged):
            failures.append("the store down: no Error line of the login names the store's address:\n" +
                            "".join(logged))
        if any(password in line for line in logged):
            failures.append("the store down: the log shows the store's password")
        print(f"the store down: {len(logged)} Error lines of the login", flush=True)
    finally:
        for s in (second, first):
            if s:
                s.stop()
        if mdb:
            subprocess.run([os.path.join(source, "scripts", "mariadb"), "stop", mdb])
    for f in failures:
        print("FAIL: " + f, flush=True)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
