"""Checks each named file as an OpenAPI 2.0 description with an independent validator."""
import json
import sys

from swagger_spec_validator import validator20


def main(paths):
    failed = 0
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                validator20.validate_spec(json.load(f))
            print(f"{path}: valid OpenAPI 2.0")
        except Exception as error:  # the validator's own error kinds and unreadable files alike
            print(f"{path}: {error}")
            failed += 1
    print(f"{len(paths) - failed} passed, {failed} failed")
    return 1 if failed or not paths else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
