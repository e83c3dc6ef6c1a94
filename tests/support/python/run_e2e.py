"""Runs end-to-end test classes against built programs: the one runner of
every end-to-end CTest entry.

    python3 run_e2e.py --suite-dir DIR [--program VARIABLE=PATH]... \
        [--version VERSION] [--slow] test_module.TestClass ...

The test modules are found in DIR, what they share in this folder. Each
--program puts the absolute path of a built program in the environment
variable the tests read it from (ORV_PLATE_CLIENT for the client under test,
ORV_TOKEN_TOOL, ORV_BATCH_CLIENT, ORV_API_DRIVER). --slow (the sanitizer
builds) gives the programs more time wherever a test waits for them. CTest
calls it once per area so that a failure names the area; the exit status is
the skip protocol's (e2e_support.run_suite)."""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import e2e_support  # noqa: E402  (needs the path above)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--suite-dir", required=True, help="the folder of the test modules")
    parser.add_argument("--program", action="append", default=[], metavar="VARIABLE=PATH",
                        help="a built program and the variable that names it")
    parser.add_argument("--version", help="the project's version")
    parser.add_argument("--slow", action="store_true", help="the programs run under sanitizers")
    parser.add_argument("tests", nargs="+", help="dotted names: module or module.Class")
    arguments = parser.parse_args()
    for given in arguments.program:
        variable, separator, path = given.partition("=")
        if not separator or not variable:
            parser.error("--program takes VARIABLE=PATH, not %s" % given)
        if not os.access(path, os.X_OK):
            parser.error("%s is not an executable file" % path)
        os.environ[variable] = os.path.abspath(path)
    if arguments.version:
        os.environ[e2e_support.VERSION_ENVIRONMENT_VARIABLE] = arguments.version
    if arguments.slow:
        os.environ[e2e_support.SLOW_ENVIRONMENT_VARIABLE] = "1"
    sys.path.insert(0, os.path.abspath(arguments.suite_dir))
    return e2e_support.run_suite(arguments.tests)


if __name__ == "__main__":
    sys.exit(main())
