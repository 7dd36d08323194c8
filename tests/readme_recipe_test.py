#!/usr/bin/python3
"""The README's recipe for a record kind, held against the tree: every kind of the route (a row of
api/records/records.cpp on a store family) has each place the recipe lists, every file the list
names holds the table it names, and no file outside the list names every kind of the route (a
list a new kind would have to join that the recipe does not name). Then each place of the list is
taken away from a kind that follows the recipe to the letter (workcode), in memory, and the check
must find it: a place the check cannot see, or one the README does not count, fails here.

  readme_recipe_test.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys

ROOT = sys.argv[1]
HERE = "tests/readme_recipe_test.py"
RECORDS, FAMILIES = "api/records/records.cpp", "datastore/families.h"
RECORD, AUTHZ, MODEL_TEST = "datastore/testdata/families.txt", "api/authz_test.cpp", "proto/model_test.cpp"
CMAKE = "datastore/CMakeLists.txt"
STEPS = {"sqlite3": "datastore/update/sqlite/steps.cpp", "mysql": "datastore/update/mysql/steps.cpp"}
# The kind that the recipe's new files are named after, as their names spell it.
WITNESS = {"<kind>": "workcode", "<kinds>": "workcodes"}
# What each edited file's item names in it, and how the file writes it.
ANCHORS = {MODEL_TEST: ("kFiles", "kFiles = {"), STEPS["sqlite3"]: ("kSteps", "kSteps{"),
           STEPS["mysql"]: ("kSteps", "kSteps{"), CMAKE: ("rurove_datastore_families", "rurove_datastore_families"),
           FAMILIES: ("kRegisteredFamilies", "kRegisteredFamilies = {"), RECORDS: ("Table()", "Table() {"),
           AUTHZ: ("kToday", "kToday[] = {")}


class Tree:
    """The source tree as read from disk, with some files replaced or taken away (None)."""

    def __init__(self, root, changes=None):
        self.root, self.changes = root, changes or {}
        # The files of the tree, those not yet added included.
        listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                                capture_output=True, text=True)
        if listed.returncode == 0:
            self.paths = {p for p in listed.stdout.split() if os.path.isfile(os.path.join(root, p))}
        else:  # an export of the tree without its history
            self.paths = set()
            for folder, dirs, files in os.walk(root):
                dirs[:] = [d for d in dirs if d not in {".git", "build", "node_modules"}]
                self.paths |= {os.path.relpath(os.path.join(folder, f), root) for f in files}
        self.cache = {}

    def with_changes(self, changes):
        tree = Tree.__new__(Tree)
        tree.root, tree.changes, tree.cache = self.root, {**self.changes, **changes}, self.cache
        tree.paths = {p for p in self.paths | set(changes) if tree.changes.get(p, "") is not None}
        return tree

    def read(self, path):
        if path in self.changes:
            return self.changes[path] or ""
        if path not in self.paths:
            return ""
        if path not in self.cache:
            with open(os.path.join(self.root, path), errors="replace") as f:
                self.cache[path] = f.read()
        return self.cache[path]


def recipe(readme):
    """The README's list: [(how, path, text)] with how one of new, edited, written, and the counts
    its first sentence states."""
    text = readme.split("**Adding a record kind.**", 1)[1].split("\n\n", 1)[0]
    items = re.findall(r"^- (new|edited|written) `([^`]+)`:(.*?)(?=^- |\Z)", text, re.M | re.S)
    counts = re.search(r"(\d+) files, (\d+) new and (\d+)\s+edited, at (\d+) places, (\d+) written by hand and (\d+)",
                       text)
    if not counts:
        raise SystemExit("the README's recipe no longer states its counts as this test reads them")
    return items, [int(n) for n in counts.groups()]


def block(text, start, end="\n};"):
    """The text from `start` to the first `end` after it, empty without `start`."""
    at = text.find(start)
    return "" if at < 0 else text[at:text.find(end, at) + len(end)]


def route_rows(tree):
    """The rows of the record table on a store family: (message, service, accessor)."""
    rows = []
    for chunk in tree.read(RECORDS).split("rows.push_back(")[1:]:
        message = re.search(r"Row<rm::(\w+)>", chunk)
        service = re.search(r'\.service = "([\w.]+)"', chunk)
        accessor = re.search(r"<rm::\w+, &datastore::(\w+Family)>", chunk)
        if message and service and accessor:
            rows.append((message.group(1), service.group(1), accessor.group(1)))
    return rows


def registered(tree):
    """The rows of the table of families: (name, accessor)."""
    return re.findall(r'FamilyOf<Rurove::model::\w+>\{\{"(\w+)", (?:AnyDialect<)?(\w+)>?\}\}', tree.read(FAMILIES))


def services(tree):
    """Every service of the API schema: full name -> (file, its methods)."""
    out = {}
    for path in sorted(p for p in tree.paths if p.startswith("proto/Rurove/api/") and p.endswith(".proto")):
        text = tree.read(path)
        package = re.search(r"^package ([\w.]+);", text, re.M)
        for name, body in re.findall(r"^service (\w+) \{(.*?)^\}", text, re.M | re.S):
            methods = [m for m, rest in re.findall(r"rpc (\w+)\((.*?)(?=\n  rpc |\Z)", body, re.S)
                       if "google.api.http" in rest]
            out[f"{package.group(1) if package else ''}.{name}"] = (path, methods)
    return out


def declared(tree, accessor, suffix):
    """The files of datastore/ ending in `suffix` that declare (".h") or define (".cpp") `accessor`."""
    pattern = re.compile(r"^const Family& " + accessor + r"\(" + (r"[^;]*\) \{" if suffix == ".cpp" else r"[^)]*\);"),
                         re.M)
    return sorted(p for p in tree.paths if p.startswith("datastore/") and p.count("/") == 1 and p.endswith(suffix)
                  and accessor in tree.read(p) and pattern.search(tree.read(p)))


def record_blocks(tree):
    """The record of the families' statements: (name, dialect) -> the table it reads from."""
    out = {}
    for name, dialect, body in re.findall(r"^(\w+) (sqlite3|mysql)\n((?:  .*\n?)*)", tree.read(RECORD), re.M):
        table = re.search(r"^  from: FROM (\w+)", body, re.M)
        out[(name, dialect)] = table.group(1) if table else ""
    return out


def names_kind(message, service, accessor):
    """Whether a source names a kind of the route: by its accessor, its message or its service."""
    patterns = [re.compile(r"\b" + accessor + r"\b"), re.compile(r"\bmodel(::|\.)" + message + r"\b"),
                re.compile(re.escape(service) + r"\b")]
    return lambda text: (message in text or service in text) and any(p.search(text) for p in patterns)


def check(tree, readme):
    """What the tree lacks of the README's recipe, one text a place."""
    problems = []
    items, _ = recipe(readme)
    named = {path for _, path, _ in items}
    rows, families = route_rows(tree), registered(tree)
    if not rows:
        return [f"{RECORDS}: no row of the record table on a store family"]
    # Each edited file holds the table its item names.
    for how, path, text in items:
        if how == "new":
            witness = path.replace("<kinds>", WITNESS["<kinds>"]).replace("<kind>", WITNESS["<kind>"])
            if witness not in tree.paths:
                problems.append(f"{path}: no {witness}, and the recipe is named after {WITNESS['<kind>']}")
            continue
        if path not in tree.paths:
            problems.append(f"{path}: named by the recipe, not in the tree")
        if path in ANCHORS:
            name, written = ANCHORS[path]
            if written not in tree.read(path):
                problems.append(f"{path}: the recipe's {name} is not in it")
            if f"`{name}`" not in text:
                problems.append(f"{path}: the README's item does not name its {name}")

    # Every model file has its line in the model test's table.
    files_table = block(tree.read(MODEL_TEST), "kFiles = {")
    for path in sorted(p for p in tree.paths if re.fullmatch(r"proto/Rurove/model/\w+\.proto", p)):
        stem = path.rsplit("/", 1)[1][:-len(".proto")]
        if f'{{"{stem}",' not in files_table:
            problems.append(f"{MODEL_TEST}: {path} has no line in kFiles")

    # Every step is in the table of steps, and every family's table is created by both dialects.
    for dialect, path in STEPS.items():
        text = tree.read(path)
        table = block(text, "constexpr std::array kSteps{")
        for n in re.findall(r"^constexpr std::string_view kStep(\d+) =", text, re.M):
            if not re.search(r"Step\{" + n + r", \"[^\"]*\", kStep" + n + r"\}", table):
                problems.append(f"{path}: kStep{n} has no line in kSteps")
    record = record_blocks(tree)
    for name, _ in families:
        for dialect, path in STEPS.items():
            if (name, dialect) not in record:
                problems.append(f"{RECORD}: no record of {name} on {dialect}; write it again")
            elif not re.search(r"CREATE TABLE (IF NOT EXISTS )?" + record[(name, dialect)] + r" \(",
                               tree.read(path)):
                problems.append(f"{path}: no step creates {record[(name, dialect)]}, the table of {name}")

    # The store family of every kind of the route, and its service.
    declared_services = services(tree)
    sources = block(tree.read(CMAKE), "rurove_library(rurove_datastore_families", "\n  DEPS")
    families_h, records = tree.read(FAMILIES), tree.read(RECORDS)
    rules = block(tree.read(AUTHZ), "kToday[]")
    for message, service, accessor in rows:
        if not any(re.search(r"^message " + message + r" \{", tree.read(p), re.M)
                   for p in tree.paths if re.fullmatch(r"proto/Rurove/model/\w+\.proto", p)):
            problems.append(f"proto/Rurove/model: no file declares the message {message}")
        if service not in declared_services:
            problems.append(f"proto/Rurove/api: no file declares the service {service}")
        else:
            methods = declared_services[service][1]
            if len(methods) < 5:
                problems.append(f"{declared_services[service][0]}: {service} has {len(methods)} routed methods, not 5")
            for method in methods:
                if f'"/{service}/{method}"' not in rules:
                    problems.append(f"{AUTHZ}: no rule of /{service}/{method} in kToday")
        headers, defined = declared(tree, accessor, ".h"), declared(tree, accessor, ".cpp")
        for files, what in ((headers, "header declares"), (defined, "source defines")):
            if not files:
                problems.append(f"datastore: no {what} {accessor}")
        for header in headers:
            for path, text in ((FAMILIES, families_h), (RECORDS, records)):
                if f'#include "{header}"' not in text:
                    problems.append(f'{path}: {accessor} is used without #include "{header}"')
        for source in defined:
            if not re.search(r"\b" + re.escape(source.rsplit("/", 1)[1]) + r"\b", sources):
                problems.append(f"{CMAKE}: {source} is not among the sources of rurove_datastore_families")
        if accessor not in {a for _, a in families}:
            problems.append(f"{FAMILIES}: {accessor} has no row in kRegisteredFamilies")

    # Every service of the API schema is served: a row of the table or a folder names it.
    serving = "\n".join(re.sub(r"//.*", "", tree.read(p)) for p in sorted(tree.paths)
                        if p.startswith("api/") and p.endswith((".cpp", ".h")) and "_test" not in p
                        and "testing" not in p)
    for service in declared_services:
        if f'"{service}"' not in serving:
            problems.append(f"{declared_services[service][0]}: no row or folder under api/ serves {service}")

    # No other file names every kind of the route: a list a new kind would have to join.
    kinds = [names_kind(*row) for row in rows]
    for path in sorted(tree.paths - named - {HERE, "README.md"}):
        if not path.endswith((".cpp", ".h", ".proto", ".py", ".txt", ".cmake", ".sh", ".js", ".ts", ".json", ".sql")):
            continue
        text = tree.read(path)
        if all(names(text) for names in kinds):
            problems.append(f"{path}: names every kind of the route, and the README's recipe does not name it")
    return problems


def drop(path, pattern, count=1):
    """A change of the tree: `path` without what `pattern` matches (a regular expression)."""

    def change(tree):
        text, n = re.subn(pattern, "", tree.read(path), count=count, flags=re.M)
        assert n == count, f"{path}: {pattern!r} matched {n} times"
        return {path: text}

    return change


def gone(path):
    return lambda tree: {path: None}


def workcode_step(dialect):
    """The kSteps line of the step that creates the workcode table."""

    def change(tree):
        text = tree.read(STEPS[dialect])
        at = re.search(r"CREATE TABLE (IF NOT EXISTS )?workcode \(", text).start()
        n = re.findall(r"constexpr std::string_view kStep(\d+) =", text[:at])[-1]
        return drop(STEPS[dialect], r"Step\{" + n + r", \"[^\"]*\", kStep" + n + r"\},\s*")(tree)

    return change


# Each place of the recipe, taken away from the workcode kind, with what the check must say of it;
# every item of the README's list has its places here, and the README counts them.
PLACES = {
    "proto/Rurove/model/<kind>.proto": [(gone("proto/Rurove/model/workcode.proto"), "declares the message Workcode")],
    "proto/Rurove/api/<kinds>/<kinds>.proto": [(gone("proto/Rurove/api/workcodes/workcodes.proto"),
                                                "declares the service Rurove.api.workcodes.Workcodes")],
    "datastore/<kind>.h": [(gone("datastore/workcode.h"), "no header declares WorkcodeFamily")],
    "datastore/<kind>.cpp": [(gone("datastore/workcode.cpp"), "no source defines WorkcodeFamily")],
    MODEL_TEST: [(drop(MODEL_TEST, r'^    \{"workcode", .*\n'), "workcode.proto has no line in kFiles")],
    STEPS["sqlite3"]: [(drop(STEPS["sqlite3"], r"^CREATE TABLE IF NOT EXISTS workcode \("), "no step creates workcode"),
                       (workcode_step("sqlite3"), "has no line in kSteps")],
    STEPS["mysql"]: [(drop(STEPS["mysql"], r"^CREATE TABLE IF NOT EXISTS workcode \("), "no step creates workcode"),
                     (workcode_step("mysql"), "has no line in kSteps")],
    CMAKE: [(drop(CMAKE, r" workcode\.cpp\b"), "workcode.cpp is not among the sources")],
    FAMILIES: [(drop(FAMILIES, r'^#include "datastore/workcode\.h"\n'), f'{FAMILIES}: WorkcodeFamily is used without'),
               (drop(FAMILIES, r".*AnyDialect<WorkcodeFamily>.*\n"), "WorkcodeFamily has no row")],
    RECORD: [(drop(RECORD, r"^Workcode (sqlite3|mysql)\n(  .*\n)*", count=2), "no record of Workcode")],
    RECORDS: [(drop(RECORDS, r'^#include "datastore/workcode\.h"\n'), f"{RECORDS}: WorkcodeFamily is used without"),
              (drop(RECORDS, r"  // What a person keys in.*\n(.*\n)*?.*\}\)\);\n"),
               "no row or folder under api/ serves Rurove.api.workcodes.Workcodes")],
    AUTHZ: [(drop(AUTHZ, r"^.*/Rurove\.api\.workcodes\.Workcodes/.*\n", count=5),
             "no rule of /Rurove.api.workcodes.Workcodes/SetWorkcode")],
}


def main():
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    tree = Tree(ROOT)
    failures = []

    problems = check(tree, readme)
    failures += [f"the tree: {p}" for p in problems]

    # The README's list is the places above, counted as it says.
    items, (files, new, edited, places, by_hand, by_program) = recipe(readme)
    listed = [path for _, path, _ in items]
    if sorted(listed) != sorted(PLACES):
        failures.append(f"the README's list {sorted(listed)} is not the places this test takes away {sorted(PLACES)}")
    hows = [how for how, _, _ in items]
    stated = (files, new, edited, places, by_hand, by_program)
    counted = (len(items), hows.count("new"), len(items) - hows.count("new"), sum(len(p) for p in PLACES.values()),
               sum(len(PLACES.get(path, [])) for how, path, _ in items if how != "written"),
               sum(len(PLACES.get(path, [])) for how, path, _ in items if how == "written"))
    if stated != counted:
        failures.append(f"the README counts (files, new, edited, places, by hand, by a program) {stated}, "
                        f"the list {counted}")

    # Each place taken away is found.
    for path, changes in PLACES.items():
        for n, (change, said) in enumerate(changes, 1):
            found = set(check(tree.with_changes(change(tree)), readme)) - set(problems)
            if not any(said in p for p in found):
                failures.append(f"{path}: place {n} taken away from workcode, and the check says {sorted(found)}, "
                                f"not \"{said}\"")

    # A list of every kind of the route outside the recipe is found too.
    hand = "\n".join(f'{{"{service}", &datastore::{accessor}}},' for _, service, accessor in route_rows(tree))
    found = set(check(tree.with_changes({"api/kinds.h": hand}), readme)) - set(problems)
    if not any(p.startswith("api/kinds.h: names every kind") for p in found):
        failures.append(f"a hand list of every kind in api/kinds.h is not found: {sorted(found)}")

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"{len(route_rows(tree))} kinds of the route hold to the recipe's {len(items)} files and "
          f"{counted[3]} places; each place taken away is found")
    return 0


if __name__ == "__main__":
    sys.exit(main())
