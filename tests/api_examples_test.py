"""The API browser's example bodies are accepted by the real server.

Starts the biometric service simulator and `rurove run`, reads the API description the server
serves (/api/swagger.json) and, for every create (a POST with a body), makes the example body the
API browser shows for it (its rules below: a schema's own example or default first; a reference
to a schema that is being expanded already stays unresolved and is sampled as a text; a
composition is the merge of its parts; read-only properties are left out of request bodies), posts it as the administrator and expects no answer
of 400: the server reads every example it is offered as a request (three excepted, whose examples
are read and refused for their content, each for its reason).

    api_examples_test.py <rurove> <rurivuruz-sim>
"""
import copy
import datetime
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from servers import Servers  # noqa: E402

# The path parameters of the creates: identifications are the administrator's (person 1).
PATH_VALUES = {"code": "1", "id": "1", "index": "0"}

# Creates whose example is read and then refused for what it says, with the reason given: an
# example image is no image (the biometric service's check), and the example assignment names
# person 0, which no store holds.
REFUSED_FOR_CONTENT = {
    "/v1/entityaccesslevels": "entity_id: no such person",
    "/v1/images/convert": "format is required",
    "/v1/images/raw": "is not an image format",
    "/v1/users": "groups_id: no group has the id 0",
}

# Creates that write what the administrator (person 1) logs in with.
WRITES_THE_LOGIN = ("/identifications", "/passwords")

PRIMITIVES = {
    "string_email": "user@example.com",
    "string_uuid": "3fa85f64-5717-4562-b3fc-2c963f66afa6",
    "string_hostname": "example.com",
    "string_ipv4": "198.51.100.42",
    "string_ipv6": "2001:0db8:5b96:0000:0000:426f:8e17:642a",
    "string": "string",
    "number": 0,
    "integer": 0,
}


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def resolve(schema, definitions, expanding=()):
    """The schema with its references replaced by their definitions, as the browser's resolver
    gives it: a reference to a definition being expanded is left as it is (a cycle)."""
    if isinstance(schema, list):
        return [resolve(s, definitions, expanding) for s in schema]
    if not isinstance(schema, dict):
        return schema
    ref = schema.get("$ref")
    if isinstance(ref, str) and ref.startswith("#/definitions/"):
        name = ref[len("#/definitions/"):]
        if name in expanding:
            return schema
        target = copy.deepcopy(definitions[name])
        target.update({k: v for k, v in schema.items() if k != "$ref"})
        return resolve(target, definitions, expanding + (name,))
    out = {k: resolve(v, definitions, expanding) for k, v in schema.items()}
    if isinstance(out.get("allOf"), list):
        # The browser samples a composition as the merge of its parts, its own marks over them.
        merged = {}
        for part in out.pop("allOf"):
            merged.update(part)
        merged.update(out)
        out = merged
    return out


def sample(schema):
    """The example of a request body's schema (the browser's JSON schema 5 sampler)."""
    if schema is None:
        return None
    for plain in ("example", "default"):
        if plain in schema:
            value = schema[plain]
            if isinstance(value, (int, float)) and schema.get("type") == "string":
                return str(value)
            if not isinstance(value, str) or schema.get("type") == "string":
                return value
            try:
                return json.loads(value)
            except ValueError:
                return value
    kind = schema.get("type")
    if not kind:
        if "properties" in schema or "additionalProperties" in schema:
            kind = "object"
        elif "items" in schema:
            kind = "array"
        elif "enum" not in schema:
            kind = "string"
    if kind == "object":
        out = {}
        for name, prop in (schema.get("properties") or {}).items():
            if prop.get("deprecated") or prop.get("readOnly"):
                continue
            value = sample(prop)
            if value is not None:  # the browser's JSON drops what it cannot sample
                out[name] = value
        extra = schema.get("additionalProperties")
        if extra is True:
            out["additionalProp1"] = {}
        elif isinstance(extra, dict):
            for i in (1, 2, 3):
                out[f"additionalProp{i}"] = sample(extra)
        return out
    if kind == "array":
        return [sample(schema["items"])] if "items" in schema else None
    if isinstance(schema.get("enum"), list):
        return schema["enum"][0]
    if kind == "boolean":
        return schema["default"] if isinstance(schema.get("default"), bool) else True
    fmt = schema.get("format")
    if kind == "string" and fmt == "date-time":
        return now()
    if kind == "string" and fmt == "date":
        return now()[:10]
    value = PRIMITIVES.get(f"{kind}_{fmt}", PRIMITIVES.get(kind, "Unknown Type: " + str(kind)))
    if isinstance(value, (int, float)):
        if schema.get("minimum") is not None:
            value = schema["minimum"] + (1 if schema.get("exclusiveMinimum") else 0)
        if schema.get("maximum") is not None:
            value = schema["maximum"] - (1 if schema.get("exclusiveMaximum") else 0)
    return value


def creates(description):
    """(path, body schema) of every POST that takes a body, in the description's order."""
    base = description.get("basePath", "")
    for path, operations in description["paths"].items():
        post = operations.get("post")
        if not post:
            continue
        body = [p for p in post.get("parameters", []) if p.get("in") == "body"]
        if not body:
            continue
        target = base + path
        for name, value in PATH_VALUES.items():
            target = target.replace("{" + name + "}", value)
        yield path, target, resolve(body[0]["schema"], description.get("definitions", {}))


def main(argv):
    servers = Servers(argv[1], argv[2])
    failed = []
    try:
        description = servers.description()
        token = servers.login()
        count = 0
        for path, target, schema in creates(description):
            body = sample(schema)
            status, answer = servers.call("POST", target, body, token)
            count += 1
            reason = REFUSED_FOR_CONTENT.get(path)
            if reason is not None:
                if status != 400 or reason not in json.dumps(answer):
                    failed.append(f"POST {path} answered {status} {json.dumps(answer)}, not the refusal of its content")
            elif status == 400:
                failed.append(f"POST {path} refused its example: {json.dumps(answer)}\n  example: {json.dumps(body)}")
            # A write of what the administrator logs in with ends its earlier tokens.
            if any(part in path for part in WRITES_THE_LOGIN):
                token = servers.login()
        assert count > 30, f"only {count} creates in the description"
    finally:
        servers.stop()
    for line in failed:
        print("FAIL", line)
    print(f"{count - len(failed)} of {count} creates accept their example")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
