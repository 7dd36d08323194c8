"""A payroll month of 20 people through the real programs, on SQLite and on MariaDB: punches on two
simulated terminals in Europe/Madrid, their import with `rurove terminal log`, and the summary
report of October 2026 (and of the night summer time began, 29 March) held field by field against
a table of the rows worked out by hand, read in pages past a small `max_reply_bytes`, and its
export read back with openpyxl.

The month holds day, split and night shifts (nights across midnight and across both ends of the
month), a forgotten exit and a forgotten entry, a double punch, punches without a direction, the
night the clocks go back (a punch in each pass of the repeated hour) and the night they go
forward, and a lone exit in the first minute of the range.

    payroll_month_test.py <rurove> <rurivuruz-sim> <scripts/mariadb>
"""
import base64
import datetime
import io
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse

import openpyxl

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers import Servers  # noqa: E402
from login_servers_test import start_mariadb  # noqa: E402

# Ordinary punches on T1, in person order; the clock changes on T2, in the order they happen, as a
# terminal records them.
T1, T2 = ("127.0.0.1", "51211"), ("127.0.0.1", "51212")
IN, OUT = 11, 12  # work codes: CHECK_IN, CHECK_OUT; 0: no direction (IN_OUT, alternating)
REPLY_BYTES = 16384
H = 3600


def at(day, hh, mm=0, ss=0, month=10):
    return datetime.datetime(2026, month, day, hh, mm, ss, tzinfo=datetime.timezone.utc)


OCTOBER = range(1, 32)


def workday(d):
    return datetime.date(2026, 10, d).weekday() < 5


# The people: number, first, middle and last name, and what they punch.
PEOPLE = [(101 + i, f"Día{i}", "García" if i % 2 else "", "López") for i in range(6)]  # day shift
PEOPLE += [(107 + i, f"Partida{i}", "Núñez", "") for i in range(4)]  # split shift
PEOPLE += [(111 + i, f"Noche{i}", "", "") for i in range(4)]  # nights, every night
PEOPLE += [(115, "Olvida", "", "Ruiz"), (116, "Doble", "", "Sanz"), (117, "Cambio", "", "Vela"),
           (118, "Marzo", "", "Mora"), (119, "Medianoche", "", "Gil"), (120, "Sábado", "", "")]


def punches():
    """{terminal: [(person, instant, work code)]}, each terminal's in the order it records them."""
    t1, t2 = [], []
    for number, *_ in PEOPLE:
        for d in OCTOBER:
            if 101 <= number <= 106 and workday(d):
                t1 += [(number, at(d, 8), IN), (number, at(d, 16), OUT)]
            elif 107 <= number <= 110 and workday(d):
                t1 += [(number, at(d, 8), IN), (number, at(d, 12), OUT), (number, at(d, 13), IN),
                       (number, at(d, 17), OUT)]
            elif 111 <= number <= 114:
                t1 += [(number, at(d, 6), OUT), (number, at(d, 22), IN)]
            elif number == 115 and workday(d):
                # 6 October: no exit; 8 October: no entry.
                t1 += [(number, at(d, 8), IN)] * (d != 8) + [(number, at(d, 16), OUT)] * (d != 6)
            elif number == 116 and workday(d):
                t1 += [(number, at(d, 8), IN), (number, at(d, 8, 0, 1), IN), (number, at(d, 16), OUT)]
            elif number == 119 and workday(d):
                t1 += [(number, at(d, 8), IN), (number, at(d, 16), OUT)]
            elif number == 120 and not workday(d):
                t1 += [(number, at(d, 9), 0), (number, at(d, 14), 0)]
        if 111 <= number <= 114:
            t1 += [(number, at(1, 6, month=11), OUT)]  # the last night ends in November
            t1.insert(0, (number, at(30, 22, month=9), IN))  # the first began in September
        if number == 119:
            t1.insert(0, (number, at(1, 0, 0, 30), OUT))  # a lone exit at 00:00:30 on 1 October
    # 25 October: 03:00 CEST back to 02:00 CET, so 02:30 is 00:30Z and again 01:30Z. Person 117
    # works the night across it; an exit and an entry stand at 02:30 in each pass.
    t2 += [(117, at(24, 20), IN), (117, at(25, 0, 30), OUT), (117, at(25, 1, 30), IN), (117, at(25, 1, 45), OUT),
           (117, at(25, 5), IN), (117, at(25, 6), OUT)]
    # 29 March: 02:00 CET on to 03:00 CEST; 01:30 CET (00:30Z) to 03:30 CEST (01:30Z) is an hour.
    t2 = [(118, at(29, 0, 30, month=3), IN), (118, at(29, 1, 30, month=3), OUT)] + t2
    return {T1: t1, T2: t2}


def row(number, day, start, end, total):
    return (number, datetime.datetime(2026, 10, day, tzinfo=datetime.timezone.utc), start, end, total)


def expected_october():
    """The summary rows of October (1 October to 1 November), worked out by hand per pattern:
    (number, day, start, end, seconds)."""
    rows = []
    for number, *_ in PEOPLE:
        for d in OCTOBER:
            if (101 <= number <= 106 or number == 119) and workday(d):
                rows.append(row(number, d, at(d, 8), at(d, 16), 8 * H))
            elif 107 <= number <= 110 and workday(d):
                rows.append(row(number, d, at(d, 8), at(d, 17), 8 * H))
            elif 111 <= number <= 114:
                if d == 1:
                    # The September night's exit has nothing open in the range: one minute.
                    rows.append(row(number, 1, at(1, 5, 59), at(2, 6), 60 + 8 * H))
                elif d == 31:
                    # The exit of 1 November is past the range: the block stays open.
                    rows.append(row(number, 31, at(31, 22), at(31, 22, 1), 60))
                else:
                    rows.append(row(number, d, at(d, 22), at(d + 1, 6), 8 * H))
            elif number == 115 and workday(d):
                if d == 6:  # the next day's entry ends the block
                    rows.append(row(number, 6, at(6, 8), at(7, 8), 24 * H))
                elif d == 8:  # a lone exit counts its minute
                    rows.append(row(number, 8, at(8, 15, 59), at(8, 16), 60))
                else:
                    rows.append(row(number, d, at(d, 8), at(d, 16), 8 * H))
            elif number == 116 and workday(d):
                rows.append(row(number, d, at(d, 8), at(d, 16), 8 * H))
            elif number == 120 and not workday(d):
                rows.append(row(number, d, at(d, 9), at(d, 14), 5 * H))
        if number == 117:
            rows.append(row(117, 24, at(24, 20), at(25, 0, 30), 4 * H + 1800))
            rows.append(row(117, 25, at(25, 1, 30), at(25, 6), 15 * 60 + H))
        if number == 119:
            # The lone exit's minute starts on 30 September and counts on 1 October.
            first = next(i for i, r in enumerate(rows) if r[0] == 119)
            rows[first] = row(119, 1, datetime.datetime(2026, 9, 30, 23, 59, 30, tzinfo=datetime.timezone.utc),
                              at(1, 16), 60 + 8 * H)
    return rows


def duration_seconds(value):
    """A duration cell as openpyxl reads it by its hours-minutes-seconds format: a time of day
    below a day, a date-time from a day on (serial 1 being 1 January 1900), or its number of days."""
    if isinstance(value, datetime.time):
        return value.hour * 3600 + value.minute * 60 + value.second + value.microsecond / 1e6
    if isinstance(value, datetime.datetime):
        return (value - datetime.datetime(1899, 12, 31)).total_seconds()
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    return value * 86400


def full_name(number):
    _, first, middle, last = next(p for p in PEOPLE if p[0] == number)
    return " ".join([first] + [n for n in (middle, last) if n])


def utc(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def report_path(first, last, extra=""):
    days = json.dumps([{"property": "from", "value": first}, {"property": "to", "value": last}])
    return "/api/v1/reports/summaries?filter=" + urllib.parse.quote(days) + extra


def check(label, got, want):
    assert got == want, f"{label}: got {got!r}, want {want!r}"


def run(rurove, sim, store_name, settings):
    os.environ["TZ"] = "Europe/Madrid"
    # Warnings on the console, which the server's output keeps.
    settings += '\n[log]\nmode = ["console"]\nlevel = "Warn"\n'
    servers = Servers(rurove, sim, settings, server=f"max_reply_bytes = {REPLY_BYTES}")
    try:
        token = servers.login()

        def call(method, path, body=None, want=200):
            status, answer = servers.call(method, path, body, token)
            assert status == want, f"{store_name}: {method} {path}: {status} {str(answer)[:400]}"
            return answer

        group = call("POST", "/api/v1/usergroups", {"code": "PAY", "name": "Payroll"})["data"]["id"]
        for number, first, middle, last in PEOPLE:
            call("POST", "/api/v1/users", {"code": str(number), "number": number, "nameFirst": first,
                                           "nameMiddle": middle, "nameLast": last, "groupsId": [group],
                                           "enabled": True, "type": "NORMAL"})
        for number, name, event in ((IN, "Entrada", "CHECK_IN"), (OUT, "Salida", "CHECK_OUT")):
            call("POST", "/api/v1/workcodes", {"code": name.upper(), "number": number, "name": name, "event": event})
        simdata = os.path.join(servers.dir, "rurivuruz")
        for code, (ip, port) in (("T1", T1), ("T2", T2)):
            subprocess.run([sim, "--data", simdata, "terminal", "add", ip, port], check=True,
                           stdout=subprocess.DEVNULL)
            call("POST", "/api/v1/devices", {"code": code, "name": code, "connection": "CONNECTION_IP",
                                             "driver": "DRIVER_SUPREMA", "ip": ip, "port": int(port),
                                             "type": "ATTENDANCE"})
        for (ip, port), events in punches().items():
            # One command per run of one person's punches with one work code, in the terminal's order.
            run_of = []
            for event in events + [None]:
                if run_of and (event is None or event[0] != run_of[0][0] or event[2] != run_of[0][2]):
                    times = [a for t in run_of for a in ("--time", t[1].strftime("%Y-%m-%dT%H:%M:%SZ"))]
                    subprocess.run([sim, "--data", simdata, "punch", ip, port, str(run_of[0][0]), *times,
                                    "--workcode", str(run_of[0][2])], check=True, stdout=subprocess.DEVNULL)
                    run_of = []
                if event is not None:
                    run_of.append(event)
        imported = subprocess.run([rurove, "terminal", "log", "--config", servers.config], capture_output=True,
                                  text=True)
        assert imported.returncode == 0, imported.stdout + imported.stderr

        october = report_path("2026-10-01T00:00:00Z", "2026-10-31T00:00:00Z")
        want = expected_october()

        # Past the bound the reply says what to do; in pages it is the whole month.
        status, refused = servers.call("GET", october + "&limit=100000", None, token)
        check(f"{store_name}: one call past max_reply_bytes", status, 429)
        assert refused["message"].endswith(": page it with `limit` and `start`, export it, or raise "
                                           "server.max_reply_bytes"), refused
        got, start = [], 0
        while True:
            page = call("GET", october + f"&limit=40&start={start}")
            check(f"{store_name}: total", page["total"], len(want))
            got += page["data"]
            start += 40
            if len(page["data"]) < 40:
                break
        check(f"{store_name}: rows", len(got), len(want))
        for g, (number, day, start_at, end_at, total) in zip(got, want):
            label = f"{store_name}: person {number} on {day.date()}"
            check(label + " number", g["number"], number)
            check(label + " code", g["code"], str(number))
            check(label + " name", g["nameFull"], full_name(number))
            check(label + " date", utc(g["date"]), day)
            check(label + " start", utc(g["tsStart"]), start_at)
            check(label + " end", utc(g["tsEnd"]), end_at)
            check(label + " total", g["total"], total)
            iso = day.isocalendar()
            check(label + " week", (g["year"], g["week"], g["month"], g["wd"]),
                  (iso[0], iso[1], day.month, (day.weekday() + 1) % 7))

        # The export: the same rows in the sheet, as UTC date-times and days.
        file = call("GET", october + "&export=EXCEL")["export"]
        check(f"{store_name}: file", file["filename"], "report.summaries.xlsx")
        sheet = openpyxl.load_workbook(io.BytesIO(base64.b64decode(file["data"]))).active
        cells = list(sheet.iter_rows(values_only=True))
        check(f"{store_name}: headers", cells[0], ("Nombre", "Entrada", "Salida", "Total"))
        check(f"{store_name}: sheet rows", len(cells) - 1, len(want))

        def naive(t):
            return t.astimezone(datetime.timezone.utc).replace(tzinfo=None)

        for cell, (number, day, start_at, end_at, total) in zip(cells[1:], want):
            label = f"{store_name}: sheet, person {number} on {day.date()}"
            check(label + " name", cell[0], full_name(number))
            # A serial of days carries the second to within a few microseconds.
            check(label + " start", round((cell[1] - naive(start_at)).total_seconds()), 0)
            check(label + " end", round((cell[2] - naive(end_at)).total_seconds()), 0)
            assert abs(duration_seconds(cell[3]) - total) < 0.5, (label, cell[3], total)

        # The night summer time began: an hour from 01:30 CET to 03:30 CEST.
        march = call("GET", report_path("2026-03-29T00:00:00Z", "2026-03-29T00:00:00Z", "&limit=10"))
        check(f"{store_name}: March", [(r["number"], r["tsStart"], r["tsEnd"], r["total"]) for r in march["data"]],
              [(118, "2026-03-29T00:30:00Z", "2026-03-29T01:30:00Z", H)])
        # Still in at the end of the range: the nights of 31 October.
        presents = call("GET", report_path("2026-10-01T00:00:00Z", "2026-10-31T00:00:00Z").replace(
            "summaries", "presents") + "&limit=100")
        check(f"{store_name}: present", [(p["entity"], p["ts"]) for p in presents["data"]],
              [(n, "2026-10-31T22:00:00Z") for n in (111, 112, 113, 114)])
        # Their sheet: the nights' people have no surnames, each an empty string cell in its column.
        file = call("GET", report_path("2026-10-01T00:00:00Z", "2026-10-31T00:00:00Z").replace(
            "summaries", "presents") + "&limit=100&export=PDF")["export"]
        check(f"{store_name}: presence file", file["filename"], "report.presents.xlsx")
        sheet = openpyxl.load_workbook(io.BytesIO(base64.b64decode(file["data"]))).active
        rows = list(sheet.iter_rows(min_row=2))
        check(f"{store_name}: presence rows", len(rows), 4)
        for row, n in zip(rows, (111, 112, 113, 114)):
            label = f"{store_name}: presence sheet, person {n}"
            check(label, [(c.value, c.data_type) for c in row[:3]] + [(row[4].value, row[4].data_type)],
                  [(f"Noche{n - 111}", "s"), ("", "s"), ("", "s"), ("Entrada", "s")])
            check(label + " time", round((row[3].value - datetime.datetime(2026, 10, 31, 22)).total_seconds()), 0)
        with open(servers.server_log.name) as f:
            log = f.read()
        assert "a block starts before the range: person " in log and "(number 119), day 2026-09-30" in log, log[-2000:]
    finally:
        servers.stop()


def main():
    rurove, sim, script = sys.argv[1:4]
    run(rurove, sim, "SQLite", "")
    folder = tempfile.mkdtemp(prefix="payroll-month-")
    try:
        run(rurove, sim, "MariaDB", start_mariadb(script, folder))
    finally:
        subprocess.run([script, "stop", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("payroll month: SQLite and MariaDB agree with the table")


if __name__ == "__main__":
    main()
