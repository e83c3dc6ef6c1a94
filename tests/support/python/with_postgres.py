"""Runs a test program beside a private PostgreSQL 15 made for it.

    python3 with_postgres.py PROGRAM [ARGUMENTS...]

The server is started as postgres_server.Postgres starts it (a Unix socket
in a temporary directory, as `nobody` when run as root) and stopped when
the program ends. The program finds it in ORV_TEST_POSTGRES_URI (a libpq URI
with the password), ORV_TEST_POSTGRES_PASSWORD and
ORV_TEST_POSTGRES_RESTART (a command that restarts the server). Without the
server the program is skipped by the project's skip protocol (exit 77, the
reason in ORV_SKIP_REPORT), which fails under CI."""

import os
import shlex
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import e2e_support  # noqa: E402
import postgres_server  # noqa: E402


def main():
    program = sys.argv[1:]
    if not program:
        sys.exit(__doc__)
    if not postgres_server.available():
        reason = postgres_server.missing_reason()
        if os.environ.get("CI"):
            print("cannot run under CI: " + reason, file=sys.stderr)
            return 1
        e2e_support.write_skip_report([(os.path.basename(program[0]), reason)],
                                      os.environ.get("ORV_TEST_NAME", program[0]))
        print("skipped: " + reason)
        return e2e_support.SKIP_STATUS
    with postgres_server.Postgres() as server:
        environment = dict(os.environ)
        environment["ORV_TEST_POSTGRES_URI"] = server.uri()
        environment["ORV_TEST_POSTGRES_PASSWORD"] = postgres_server.PASSWORD
        environment["ORV_TEST_POSTGRES_RESTART"] = " ".join(
            shlex.quote(part) for part in [sys.executable, os.path.abspath(__file__), "--restart",
                                           server.directory])
        status = subprocess.run(program, env=environment, check=False).returncode
        if status != 0:
            print(server.log(), file=sys.stderr)
        return status


def restart(directory):
    """pg_ctl restart of the server in `directory`, as its own user."""
    server = postgres_server.Postgres.attach(directory)
    server.restart()
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--restart":
        sys.exit(restart(sys.argv[2]))
    sys.exit(main())
