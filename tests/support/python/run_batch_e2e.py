"""Runs end-to-end test classes against a built orv-plate-batch.

    python3 run_batch_e2e.py --tool PATH/orv-plate-batch --version 0.3.3 [--slow] \
        test_module.TestClass ...

CTest calls it once per area so that a failure names the area; --slow (the
sanitizer builds) gives the tool more time wherever a test waits for it."""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e")]

import batch_support  # noqa: E402  (needs the path above)
import e2e_support  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="path of the built orv-plate-batch")
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--slow", action="store_true", help="the tool runs under sanitizers")
    parser.add_argument("tests", nargs="+", help="dotted names: module or module.Class")
    arguments = parser.parse_args()
    if not os.access(arguments.tool, os.X_OK):
        parser.error("%s is not an executable file" % arguments.tool)
    os.environ[e2e_support.CLIENT_ENVIRONMENT_VARIABLE] = os.path.abspath(arguments.tool)
    os.environ[batch_support.VERSION_ENVIRONMENT_VARIABLE] = arguments.version
    if arguments.slow:
        os.environ[batch_support.SLOW_ENVIRONMENT_VARIABLE] = "1"
    return e2e_support.run_suite(arguments.tests)


if __name__ == "__main__":
    sys.exit(main())
