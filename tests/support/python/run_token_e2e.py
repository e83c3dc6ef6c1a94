"""Runs the token end-to-end test classes against the built tools.

    python3 run_token_e2e.py --token PATH/orv-token --plate PATH/orv-plate
        [--batch PATH/orv-plate-batch] [--driver PATH/api_driver] test_module.TestClass ...
"""

import argparse
import os
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "..", "e2e")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--token", required=True, help="path of the built orv-token")
    parser.add_argument("--plate", required=True, help="path of the built orv-plate")
    parser.add_argument("--batch", help="path of the built orv-plate-batch")
    parser.add_argument("--driver", help="path of the built api_driver, a program on orv::plate_client")
    parser.add_argument("tests", nargs="+", help="dotted names: module or module.Class")
    arguments = parser.parse_args()
    os.environ["ORV_TOKEN_TOOL"] = os.path.abspath(arguments.token)
    os.environ["ORV_PLATE_CLIENT"] = os.path.abspath(arguments.plate)
    for variable, path in (("ORV_BATCH_CLIENT", arguments.batch), ("ORV_API_DRIVER", arguments.driver)):
        if path:
            os.environ[variable] = os.path.abspath(path)
    suite = unittest.defaultTestLoader.loadTestsFromNames(arguments.tests)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
