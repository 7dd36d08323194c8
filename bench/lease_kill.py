"""The first right login of a person after its server was killed (kill -9) in a password write at
the biometric service, from the kill, on SQLite (the server started again) and on MariaDB (the
other server of the store), with the default lease (15 s): the login comes while the killed
server's mark of the person still stands and waits for the lease to end, then settles the
person. The reference, in the same run, is a right login of a quiet person (one check); the
ratio printed is (kill to 200) / (lease_seconds + that check), goal at most 1.

    unshare -n bash -c 'ip link set lo up; /usr/bin/python3 bench/lease_kill.py RUROVE SIM MARIADB_SCRIPT'
"""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import lease_servers_test as t  # noqa: E402

LEASE = 15


def one_check(endpoint, name, password):
    began = time.monotonic()
    assert t.log_in(endpoint, name, password) == 200
    return time.monotonic() - began


def first_login_after_kill(servers, doomed, beside, admin, number):
    name = f"bench{number}"
    person = t.person_with_password(servers, admin, number, name)
    check = one_check(beside or doomed, name, "Old-pass-1")
    beside, killed = t.kill_in_a_write(servers, doomed, beside, admin, person, name, False)
    status = t.log_in(beside, name, "New-pass-1", lease=LEASE)
    took = time.monotonic() - killed
    assert status == 200, status
    return took, check


def report(label, took, check):
    print(f"{label}: first right login {took:.2f} s after the kill; one check {check:.3f} s; "
          f"ratio {took / (LEASE + check):.3f} against lease_seconds + one check")


def main():
    rurove, sim, mariadb = sys.argv[1], sys.argv[2], sys.argv[3]
    t.on_two_stores(
        rurove, sim, mariadb,
        lambda servers, admin: report("SQLite", *first_login_after_kill(servers, servers, None, admin, 6101)),
        lambda servers, other, admin: report("MariaDB", *first_login_after_kill(servers, other, servers, admin, 6201)),
        server="")

if __name__ == "__main__":
    main()
