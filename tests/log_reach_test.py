"""A supervisor of `rurove run` and a stored log on a terminal outside its device groups, on an
SQLite store (store_bounds_test.py runs the same on a real MariaDB): the supervisor can neither
move the log to a terminal of its own nor remove it (HTTP 404 "Device not found", as a log
written for that terminal answers), and the log stays as it was; a log on its own terminal it
edits and removes.

    log_reach_test.py RUROVE SIM
"""
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers  # noqa: E402


def made(server, path, body, token):
    status, answer = server.call("POST", path, body, token)
    assert status == 200, (path, status, answer)
    return answer["data"]["id"]


def stored_logs(server, label):
    """The failures of one store."""
    admin = server.login()
    group = made(server, "/api/v1/usergroups", {"code": "WH", "name": "Warehouse"}, admin)
    person = {"enabled": True, "type": "NORMAL", "groupsId": [group]}
    made(server, "/api/v1/users", {**person, "code": "1001", "number": 1001, "nameFirst": "Ana"}, admin)
    sam = made(server, "/api/v1/users", {**person, "code": "1002", "number": 1002, "nameFirst": "Sam"}, admin)
    made(server, "/api/v1/useraccounts", {"id": sam, "profileId": 2, "policyId": 1, "username": "sam"}, admin)
    status, answer = server.call("POST", f"/api/v1/identifications/{sam}/passwords",
                                 {"username": "sam", "password": "Sup3r-pass"}, admin)
    assert status == 200, (status, answer)
    # D1 in the device group of Sam's user group (the same code), D2 in another one.
    ours = made(server, "/api/v1/devicegroups", {"code": "WH", "name": "Warehouse terminals"}, admin)
    other = made(server, "/api/v1/devicegroups", {"code": "OF", "name": "Office terminals"}, admin)
    made(server, "/api/v1/devices", {"code": "D1", "name": "Warehouse door", "groupId": ours}, admin)
    made(server, "/api/v1/devices", {"code": "D2", "name": "Office door", "groupId": other}, admin)
    form = urllib.parse.urlencode({"grant_type": "password", "username": "sam", "password": "Sup3r-pass"})
    status, answer = server.call_form("/api/oauth/token", form)
    assert status == 200, (status, answer)
    supervisor = answer["access_token"]

    failures = []
    for device, refused in (("D2", True), ("D1", False)):
        punch = {"entity": 1001, "ts": "2026-12-14T08:00:00Z", "device": device}
        log = made(server, "/api/v1/logs", punch, admin)
        moved = server.call("PUT", f"/api/v1/logs/{log}", {**punch, "ts": "2026-12-14T09:00:00Z", "device": "D1"},
                            supervisor)
        removed = server.call("DELETE", f"/api/v1/logs/{log}", None, supervisor)
        status, now = server.call("GET", f"/api/v1/logs/{log}", None, admin)
        if refused:
            for what, (code, answer) in (("move", moved), ("removal", removed)):
                if code != 404 or answer.get("message") != "Device not found":
                    failures.append(f"{label}: the supervisor's {what} of a log on {device}: {code} {answer}")
            if status != 200 or now["data"].get("device") != device or now["data"].get("ts") != punch["ts"]:
                failures.append(f"{label}: the log on {device} after the refusals: {status} {now}")
        else:
            if moved[0] != 200 or removed[0] != 200 or status != 404:
                failures.append(f"{label}: a log on the supervisor's own {device}: {moved} {removed}, then {status}")
    return failures


def main():
    rurove, sim = sys.argv[1:3]
    server = Servers(rurove, sim)
    try:
        failures = stored_logs(server, "SQLite")
    finally:
        server.stop()
    if failures:
        print("\n".join("FAIL: " + f for f in failures))
        return 1
    print("ok: on SQLite a supervisor neither moves nor removes a stored log of another group's terminal"
          " (404 \"Device not found\", the log unchanged), and edits and removes one of its own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
