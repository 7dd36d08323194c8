"""`rurove run` on an SQLite store whose disk fills (a small tmpfs for its data folder, in the mount
namespace of the test's sandbox): each write it fails answers 503 (UNAVAILABLE) naming "the
database or disk is full" and that the write was not stored, never a refusal or 500, the writes
beside it included; reads and the ping answer meanwhile. Once there is room again the server
writes on, and of the writes only those answered OK are stored.

    full_store_test.py RUROVE SIM      (exit 77: skipped where the sandbox has no mount namespace)
"""
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import servers as fixture  # noqa: E402

FULL = "the database or disk is full"
NOT_STORED = "the write was not stored"


def main():
    rurove, sim = sys.argv[1:3]
    if os.environ.get("RUROVE_SANDBOX") != "1":
        print("skipped: no mount namespace for a small disk")
        return 77
    configure = fixture.Servers._configure

    def on_small_disk(var, *args):
        config = configure(var, *args)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", os.path.join(var, "data")], check=True)
        return config

    fixture.Servers._configure = staticmethod(on_small_disk)
    servers = None
    failures = []
    try:
        servers = fixture.Servers(rurove, sim)
        token = servers.login()
        status, answer = servers.call("POST", "/api/v1/usergroups", {"code": "BEFORE", "name": "Before"}, token)
        assert status == 200, (status, answer)
        # Fill what is left of the disk.
        filler = os.path.join(servers.dir, "data", "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        answers = {}

        def write(w):
            for i in range(40):
                code = f"FULL-{w}-{i}"
                answers[code] = servers.call("POST", "/api/v1/usergroups", {"code": code, "name": "x" * 50}, token)

        threads = [threading.Thread(target=write, args=(w,)) for w in range(4)]
        for t in threads:
            t.start()
        status, pong = servers.call("GET", "/api/v1/ping")
        if status != 200:
            failures.append(f"the ping beside a full disk: {status} {pong}")
        for t in threads:
            t.join()
        refused = {code: a for code, a in answers.items() if a[0] != 200}
        if not refused:
            failures.append("no write failed on a full disk")
        for code, (status, answer) in refused.items():
            message = answer.get("message", "") if isinstance(answer, dict) else str(answer)
            if status != 503 or answer.get("code") != 14 or FULL not in message or NOT_STORED not in message:
                failures.append(f"the write {code} on a full disk: {status} {answer}")

        os.remove(filler)
        status, listed = servers.call("GET", "/api/v1/usergroups?limit=1000", token=token)
        assert status == 200, (status, listed)
        codes = {g.get("code") for g in listed.get("data", [])}
        for code, (status, answer) in answers.items():
            if (status == 200) != (code in codes):
                failures.append(f"the write {code}, answered {status}, is {'' if code in codes else 'not '}stored")
        status, answer = servers.call("POST", "/api/v1/usergroups", {"code": "AFTER", "name": "After"}, token)
        if status != 200:
            failures.append(f"a write once there is room again: {status} {answer}")
        if failures:
            print("\n".join("FAIL: " + f for f in failures[:20]))
            return 1
        print(f"ok: {len(refused)} of {len(answers)} writes on a full disk answered 503 \"{FULL}\" and"
              f" \"{NOT_STORED}\", none stored; the others stored; the ping 200; writes go on once there is room;"
              f" e.g. {next(iter(refused.values()))[1]}")
        return 0
    finally:
        if servers is not None:
            data = os.path.join(servers.dir, "data")
            servers.stop()
            subprocess.run(["umount", data], check=False)
            shutil.rmtree(servers.dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
