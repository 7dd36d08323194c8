"""Every answer of the real server is one that its served API description allows.

Starts the biometric service simulator and `rurove run`, reads /api/swagger.json and checks each
answer of these calls against the operation's documented answer of that status, its schema
turned into a JSON schema as strict validators and generated clients read it, and checked by
python3-jsonschema:

- the first day of the README: a group, two people, an account and a password, the
  supervisor's login and list, a terminal with its device, an enrolment, two punches and their
  import, the logs, the day's report and an export;
- a GET of every list route (those that take `limit`), with each path variable's example;
- the example body of every create, which must also be accepted (api_examples_test's rules);
- a GET of every read by id (a list route's path and one variable more) for the first records
  each list answers once the creates are in, or the variable's example where it answers none;
- every list route and the day's two reports with export=PDF beside export=EXCEL: the same
  answer (a workbook of the same name and header where the list exports), never an error of its own.

    api_answers_test.py <rurove> <rurivuruz-sim>
"""
import base64
import io
import json
import os
import re
import subprocess
import sys
import urllib.parse
import zipfile

import jsonschema

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers import Servers  # noqa: E402
import api_examples_test as examples  # noqa: E402

TERMINAL = ("127.0.0.1", "51211")


def json_schema(schema):
    """A Swagger 2.0 schema as a JSON schema, read as the validating proxies and the converters
    to OpenAPI 3 read it: `x-nullable` adds null to the type beside it and does nothing where no
    type stands (OpenAPI 3's `nullable` is the same); a reference stands for its definition, the
    keywords beside it ignored; an `allOf` admits only what each of its parts admits."""
    if isinstance(schema, list):
        return [json_schema(s) for s in schema]
    if not isinstance(schema, dict):
        return schema
    if "$ref" in schema:
        return {"$ref": schema["$ref"]}
    out = {k: json_schema(v) for k, v in schema.items() if k != "x-nullable"}
    if schema.get("x-nullable") is True and isinstance(schema.get("type"), str):
        out["type"] = [schema["type"], "null"]
    return out


class Checker:
    """The description's operations, and the violations of the answers checked against them."""

    def __init__(self, description):
        self.base = description.get("basePath", "")
        self.definitions = json_schema(description.get("definitions", {}))
        self.routes = []
        for path, operations in description["paths"].items():
            pattern = re.compile("^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(self.base + path)) + "$")
            for verb, op in operations.items():
                self.routes.append((verb.upper(), pattern, path, op))
        self.violations = []
        self.checked = 0

    def operation(self, method, target):
        path = urllib.parse.urlsplit(target).path
        for verb, pattern, template, op in self.routes:
            # A literal route wins over a variable one, as the gateway matches them.
            if verb == method and pattern.match(path) and "{" not in template:
                return template, op
        for verb, pattern, template, op in self.routes:
            if verb == method and pattern.match(path):
                return template, op
        return None, None

    def check(self, method, target, status, answer):
        self.checked += 1
        template, op = self.operation(method, target)
        where = f"{method} {target} -> {status}"
        if op is None:
            self.violations.append(f"{where}: no such operation in the description")
            return
        documented = op.get("responses", {}).get(str(status), op.get("responses", {}).get("default"))
        if documented is None:
            self.violations.append(f"{where}: the status is not documented for {method} {template}")
            return
        if "schema" not in documented:
            return
        schema = dict(json_schema(documented["schema"]), definitions=self.definitions)
        validator = jsonschema.Draft4Validator(schema)
        for error in validator.iter_errors(answer):
            at = "/".join(str(p) for p in error.absolute_path)
            self.violations.append(f"{where}: at /{at}: {error.message[:300]}")


class Walk:
    """Calls through the servers, each answer checked."""

    def __init__(self, servers, checker):
        self.servers = servers
        self.checker = checker

    def call(self, method, target, body=None, token=None, expect=None):
        status, answer = self.servers.call(method, target, body, token)
        self.checker.check(method, target, status, answer)
        if expect is not None and status != expect:
            raise AssertionError(f"{method} {target} answered {status} {json.dumps(answer)}")
        return answer

    def login(self, username, password):
        form = urllib.parse.urlencode({"grant_type": "password", "username": username, "password": password})
        status, answer = self.servers.call_form("/api/oauth/token", form)
        self.checker.check("POST", "/api/oauth/token", status, answer)
        assert status == 200, f"the login of {username} answered {status} {answer}"
        return answer["access_token"]


def first_day(walk, servers, sim, rurove):
    api = "/api/v1"
    admin = walk.login("admin", servers.password)
    group = walk.call("POST", f"{api}/usergroups", {"code": "WH", "name": "Warehouse"}, admin, 200)["data"]["id"]
    person = {"groupsId": [group], "enabled": True, "type": "NORMAL"}
    ana = walk.call("POST", f"{api}/users", dict(person, code="1001", number=1001, nameFirst="Ana", nameLast="Diaz"),
                    admin, 200)["data"]["id"]
    sam = walk.call("POST", f"{api}/users", dict(person, code="1002", number=1002, nameFirst="Sam", nameLast="Ortiz"),
                    admin, 200)["data"]["id"]
    walk.call("POST", f"{api}/useraccounts", {"id": sam, "profileId": 2, "policyId": 1, "username": "sam"}, admin, 200)
    walk.call("POST", f"{api}/identifications/{sam}/passwords", {"username": "sam", "password": "Sup3r-pass"}, admin,
              200)
    supervisor = walk.login("sam", "Sup3r-pass")
    listed = walk.call("GET", f"{api}/users?limit=50", None, supervisor, 200)
    assert listed["total"] == 2, listed

    simdata = os.path.join(servers.dir, "rurivuruz")
    subprocess.run([sim, "--data", simdata, "terminal", "add", *TERMINAL], check=True, stdout=subprocess.DEVNULL)
    device = walk.call("POST", f"{api}/devices", {"code": "T1", "name": "Front door", "connection": "CONNECTION_IP",
                                                  "driver": "DRIVER_SUPREMA", "ip": TERMINAL[0],
                                                  "port": int(TERMINAL[1]), "type": "ATTENDANCE"}, admin,
                       200)["data"]["id"]
    walk.call("POST", f"{api}/terminals/user", {"deviceId": device, "userId": ana}, admin, 200)
    subprocess.run([sim, "--data", simdata, "punch", *TERMINAL, "1001", "--time", "2026-12-14T08:00:00Z", "--time",
                    "2026-12-14T17:00:00Z"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([rurove, "terminal", "log", "--config", servers.config], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    logs = walk.call("GET", f"{api}/logs?limit=50", None, admin, 200)
    assert logs["total"] >= 2, logs
    days = json.dumps([{"property": "from", "value": "2026-12-14T00:00:00Z"},
                       {"property": "to", "value": "2026-12-15T00:00:00Z"}])
    summary = walk.call("GET", f"{api}/reports/summaries?filter=" + urllib.parse.quote(days), None, admin, 200)
    assert summary["total"] == 1, summary
    walk.call("GET", f"{api}/reports/presents?filter=" + urllib.parse.quote(days), None, admin, 200)
    exported = walk.call("GET", f"{api}/logs?limit=50&export=EXCEL", None, admin, 200)
    assert exported["export"]["data"], "the export holds no file"
    return admin


def body_definition(description, path):
    """The definition of the body that a create of `path` takes."""
    for p in description["paths"][path]["post"]["parameters"]:
        if p.get("in") == "body":
            return description["definitions"][p["schema"]["$ref"].rsplit("/", 1)[1]]
    raise AssertionError(f"POST {path} takes no body")


def query_parameter(description, path, name):
    for p in description["paths"][path]["get"]["parameters"]:
        if p["name"] == name:
            return p
    raise AssertionError(f"GET {path} has no parameter {name}")


def edges(walk, description, token):
    """The description's bounds, paging and reports' limit as the server applies them, and the
    creates refused for what they name: a group that does not exist, a code held in another letter
    case. Gives what went wrong."""
    api = "/api/v1"
    wrong = []
    big = 2147483648
    bounded = [("/v1/users", "number", {"code": "B1", "nameFirst": "Big", "enabled": True, "type": "NORMAL"}),
               ("/v1/workcodes", "number", {"code": "BW", "name": "Big"}),
               ("/v1/devices", "port", {"code": "BD", "name": "Big", "ip": "127.0.0.1", "type": "ATTENDANCE"}),
               ("/v1/accesslevels", "id", {"code": "BA", "name": "Big"})]
    for path, field, body in bounded:
        schema = body_definition(description, path)["properties"][field]
        if schema.get("maximum") != big - 1:
            wrong.append(f"{path} {field}: the description's maximum is {schema.get('maximum')}, not {big - 1}")
        answer = walk.call("POST", api + path[3:], dict(body, **{field: big}), token)
        if answer.get("code") != 3:
            wrong.append(f"{path} with {field} {big}: {json.dumps(answer)}")

    page = query_parameter(description, "/v1/logs", "page")
    if "counted from 1" not in page.get("description", ""):
        wrong.append(f"page: {page}")
    first = walk.call("GET", f"{api}/logs?limit=1&sort=" + urllib.parse.quote('[{"property":"log.id"}]'), None,
                      token, 200)
    for query, same in (("page=1", True), ("page=0", True), ("page=2", False)):
        got = walk.call("GET", f"{api}/logs?limit=1&{query}&sort=" + urllib.parse.quote('[{"property":"log.id"}]'),
                        None, token, 200)
        if (got["data"][0]["id"] == first["data"][0]["id"]) != same:
            wrong.append(f"logs {query}: {got['data'][0]['id']} beside {first['data'][0]['id']} at start 0")

    days = urllib.parse.quote(json.dumps([{"property": "from", "value": "2026-12-14T00:00:00Z"},
                                          {"property": "to", "value": "2026-12-15T00:00:00Z"}]))
    for report in ("presents", "summaries"):
        limit = query_parameter(description, f"/v1/reports/{report}", "limit")
        if "0, or none, answers every row" not in limit.get("description", "") or "x-example" in limit:
            wrong.append(f"reports/{report} limit: {limit}")
        got = walk.call("GET", f"{api}/reports/{report}?limit=0&filter={days}", None, token, 200)
        if len(got["data"]) != got["total"] or (report == "summaries" and not got["data"]):
            wrong.append(f"reports/{report}?limit=0: {got['total']} rows, {len(got['data'])} answered")
    listed = walk.call("GET", f"{api}/logs?limit=0", None, token, 200)
    if listed.get("data") or not listed["total"]:
        wrong.append(f"logs?limit=0 answers {json.dumps(listed)[:200]}")

    person = {"enabled": True, "type": "NORMAL", "nameFirst": "Gil"}
    refused = [(dict(person, code="G-700", groupsId=[987654]), "987654"),
               (dict(person, code="g-701"), "G-701")]
    walk.call("POST", f"{api}/users", dict(person, code="G-701"), token, 200)
    device = {"code": "DG", "name": "Gate", "ip": "127.0.0.1", "port": 1, "type": "ATTENDANCE", "groupId": 987654}
    for path, body, named in [("users", b, n) for b, n in refused] + [("devices", device, "987654")]:
        answer = walk.call("POST", f"{api}/{path}", body, token, 400)
        if named not in answer.get("message", ""):
            wrong.append(f"the create of {path} {body['code']} does not name {named}: {answer}")
    return wrong


def list_routes(description):
    """(path template, target) of every GET that takes `limit`, path variables by their examples."""
    for path, operations in description["paths"].items():
        get = operations.get("get")
        if not get or not any(p.get("name") == "limit" for p in get.get("parameters", [])):
            continue
        target = description.get("basePath", "") + path
        for p in get.get("parameters", []):
            if p.get("in") == "path":
                target = target.replace("{" + p["name"] + "}", str(p["x-example"]))
        yield path, target + "?limit=50"


def read_routes(description, lists):
    """(path template, target) of every GET whose path is a list route's and one variable more,
    for the first records of that list's answer (`lists`: template -> (target, answer))."""
    for path, operations in description["paths"].items():
        if "get" not in operations:
            continue
        parent, _, last = path.rpartition("/")
        if not (last.startswith("{") and last.endswith("}")) or parent not in lists:
            continue
        variable = last[1:-1]
        target, answer = lists[parent]
        target = target.split("?", 1)[0]
        rows = answer.get("data") if isinstance(answer, dict) else None
        keys = [row[variable] for row in rows or [] if isinstance(row, dict) and row.get(variable) not in (None, "")]
        if not keys:
            example = next(p["x-example"] for p in operations["get"]["parameters"] if p["name"] == variable)
            keys = [example]
        for key in keys[:3]:
            yield path, f"{target}/{urllib.parse.quote(str(key), safe='')}"


def header_of(answer):
    """The header row's XML of an answer's exported workbook (the rows below may change between
    two calls: a list of what the server does grows)."""
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(answer["export"]["data"]))) as book:
        sheet = book.read("xl/worksheets/sheet1.xml").decode()
    found = re.search(r"<row [^>]*>.*?</row>", sheet)
    return found.group(0) if found else None


def exports_alike(servers, targets, token):
    """Every list answers export=PDF as it answers export=EXCEL: the same status and, where it
    exports, a file of the same name and header; the kind asked never makes an error of its own.
    Gives what differs."""
    wrong = []
    exporting = 0
    for target in targets:
        answers = {kind: servers.call("GET", f"{target}&export={kind}", None, token) for kind in ("EXCEL", "PDF")}
        (excel_status, excel), (pdf_status, pdf) = answers["EXCEL"], answers["PDF"]
        if pdf_status != excel_status or (pdf_status != 200 and pdf != excel):
            wrong.append(f"{target}: export=PDF answers {pdf_status} {json.dumps(pdf)[:200]}, EXCEL {excel_status}")
            continue
        if pdf_status != 200:
            continue  # the same refusal for both kinds (a report without its dates, say)
        if ("export" in pdf) != ("export" in excel):
            wrong.append(f"{target}: export=PDF {'gives' if 'export' in pdf else 'gives no'} file, EXCEL the other")
        elif "export" in pdf:
            exporting += 1
            if pdf["export"]["filename"] != excel["export"]["filename"] or header_of(pdf) != header_of(excel):
                wrong.append(f"{target}: export=PDF gives {pdf['export']['filename']}, not EXCEL's workbook")
    if exporting < 10:
        wrong.append(f"only {exporting} lists exported")
    return wrong


def main(argv):
    servers = Servers(argv[1], argv[2])
    failed = []
    try:
        description = servers.description()
        checker = Checker(description)
        walk = Walk(servers, checker)
        token = first_day(walk, servers, argv[2], argv[1])
        failed += edges(walk, description, token)
        walked = checker.checked

        lists = 0
        for path, target in list_routes(description):
            walk.call("GET", target, None, token)
            lists += 1
        assert lists > 30, f"only {lists} list routes in the description"

        creates = 0
        for path, target, schema in examples.creates(description):
            body = examples.sample(schema)
            status, answer = servers.call("POST", target, body, token)
            checker.check("POST", target, status, answer)
            creates += 1
            reason = examples.REFUSED_FOR_CONTENT.get(path)
            if reason is None and status == 400:
                failed.append(f"POST {path} refused its example: {json.dumps(answer)}\n  example: {json.dumps(body)}")
            if any(part in path for part in examples.WRITES_THE_LOGIN):
                token = servers.login()
        assert creates > 30, f"only {creates} creates in the description"

        # The lists again, now that the creates are in, and the reads of what they hold.
        token = servers.login()
        answers = {path: (target, walk.call("GET", target, None, token)) for path, target in list_routes(description)}
        reads = 0
        read_paths = set()
        for path, target in read_routes(description, answers):
            walk.call("GET", target, None, token)
            reads += 1
            read_paths.add(path)
        assert len(read_paths) > 30, f"only {len(read_paths)} reads by id in the description"

        days = urllib.parse.quote(json.dumps([{"property": "from", "value": "2026-12-14T00:00:00Z"},
                                              {"property": "to", "value": "2026-12-15T00:00:00Z"}]))
        reports = [f"/api/v1/reports/{report}?filter={days}" for report in ("presents", "summaries")]
        failed += exports_alike(servers, [target for _, target in list_routes(description)] + reports, token)
    finally:
        servers.stop()
    for line in checker.violations + failed:
        print("FAIL", line)
    print(f"{walked} calls of the first day, {lists} lists, {creates} creates and {reads} reads by id: "
          f"{len(checker.violations)} answers the description does not allow, {len(failed)} examples refused")
    return 1 if checker.violations or failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
