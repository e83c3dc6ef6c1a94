"""Runs end-to-end test classes against a built client.

    python3 run_e2e.py --client PATH/orv-plate test_module.TestClass ...

CTest calls it once per area so that a failure names the area."""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support  # noqa: E402  (needs the path above)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--client", required=True, help="path of the built orv-plate")
    parser.add_argument("tests", nargs="+", help="dotted names: module or module.Class")
    arguments = parser.parse_args()
    if not os.access(arguments.client, os.X_OK):
        parser.error("%s is not an executable file" % arguments.client)
    os.environ[e2e_support.CLIENT_ENVIRONMENT_VARIABLE] = os.path.abspath(arguments.client)
    return e2e_support.run_suite(arguments.tests)


if __name__ == "__main__":
    sys.exit(main())
