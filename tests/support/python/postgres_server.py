"""Debian's PostgreSQL 15 as a real database server for the tests.

The server is made for the test with initdb in a temporary directory and
started with pg_ctl; it listens on a Unix socket in that directory only (no
TCP port), asks for a password (SCRAM), and is stopped and removed when the
context manager exits. PostgreSQL refuses to run as root, so a suite run as
root makes and runs the server as `nobody`, the directory handed over to it;
no mount namespace is needed. Queries go through psql, the server's own
client, so that the tests need no Python driver."""

import csv
import io
import os
import pwd
import shutil
import subprocess
import tempfile

BIN = "/usr/lib/postgresql/15/bin"
PSQL = "/usr/bin/psql"
START_TIMEOUT_SECONDS = 30
USER = "orv"
# Made up for the tests; a run's output is searched for it.
PASSWORD = "pw-Qx7-secret-19"
DATABASE = "orv"


def available():
    return all(os.access(os.path.join(BIN, name), os.X_OK) for name in ("initdb", "pg_ctl", "postgres")) \
        and os.access(PSQL, os.X_OK)


def missing_reason():
    return "PostgreSQL 15 is not installed (Debian's packages postgresql and postgresql-client)"


class Postgres:
    """A private PostgreSQL server as a context manager. `settings` are extra
    server settings (name to value)."""

    def __init__(self, settings=None):
        self.settings = dict(settings or {})
        self.directory = None
        self._as_user = []
        self._running = False
        self._databases = 0

    @classmethod
    def attach(cls, directory):
        """The server already running in `directory`, to restart or stop."""
        server = cls()
        server.directory = directory
        if os.geteuid() == 0:
            owner = os.stat(directory)
            server._as_user = ["setpriv", "--reuid=%d" % owner.st_uid, "--regid=%d" % owner.st_gid,
                               "--clear-groups", "--"]
        server._running = True
        return server

    @property
    def data(self):
        return os.path.join(self.directory, "data")

    @property
    def socket_directory(self):
        return self.directory

    def uri(self, database=DATABASE, password=True, user=USER):
        """A libpq URI of the server's socket, with the password unless told not."""
        credentials = user + (":" + PASSWORD if password else "")
        return "postgresql://%s@/%s?host=%s" % (credentials, database, self.directory)

    def client_environment(self):
        """What psql, or the tool with a URI without a password, needs."""
        environment = {"PGHOST": self.directory, "PGUSER": USER, "PGPASSWORD": PASSWORD,
                       "PGDATABASE": DATABASE}
        # A server given a port of its own (to listen on TCP too) names its
        # socket after it.
        if "port" in self.settings:
            environment["PGPORT"] = str(self.settings["port"])
        return environment

    def _run_server_tool(self, arguments, check=True):
        result = subprocess.run(self._as_user + arguments, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False,
                                timeout=START_TIMEOUT_SECONDS * 2, cwd=self.directory)
        if check and result.returncode != 0:
            raise RuntimeError("%s failed: %s" % (arguments[0], result.stdout.decode(errors="replace")))
        return result

    def __enter__(self):
        if not available():
            raise RuntimeError(missing_reason())
        self.directory = tempfile.mkdtemp(prefix="orv-pg-")
        nobody = None
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.directory, nobody.pw_uid, nobody.pw_gid)
            self._as_user = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                             "--clear-groups", "--"]
        password_file = os.path.join(self.directory, "password")
        with open(password_file, "w", encoding="ascii") as out:
            out.write(PASSWORD + "\n")
        if nobody is not None:
            os.chown(password_file, nobody.pw_uid, nobody.pw_gid)
        self._run_server_tool([os.path.join(BIN, "initdb"), "-D", self.data, "-U", USER,
                               "--pwfile", password_file, "--auth=scram-sha-256", "-E", "UTF8",
                               "--locale=C", "--no-sync"])
        os.unlink(password_file)
        settings = {"listen_addresses": "''", "unix_socket_directories": "'%s'" % self.directory,
                    "fsync": "off", "full_page_writes": "off", "max_connections": "200",
                    "log_min_messages": "warning"}
        settings.update(self.settings)
        with open(os.path.join(self.data, "postgresql.conf"), "a", encoding="ascii") as out:
            for name, value in settings.items():
                out.write("%s = %s\n" % (name, value))
        self.start()
        self.query("CREATE DATABASE %s" % DATABASE, database="postgres")
        return self

    def start(self):
        self._run_server_tool([os.path.join(BIN, "pg_ctl"), "-D", self.data, "-l",
                               os.path.join(self.directory, "server.log"), "-w", "-t",
                               str(START_TIMEOUT_SECONDS), "start"])
        self._running = True

    def stop(self, mode="fast"):
        if self._running:
            self._run_server_tool([os.path.join(BIN, "pg_ctl"), "-D", self.data, "-m", mode, "-w", "stop"],
                                  check=False)
            self._running = False

    def restart(self, mode="fast"):
        """pg_ctl restart: every connection is dropped and the server comes back."""
        self._run_server_tool([os.path.join(BIN, "pg_ctl"), "-D", self.data, "-m", mode, "-w", "-t",
                               str(START_TIMEOUT_SECONDS), "-l", os.path.join(self.directory, "server.log"),
                               "restart"])

    def __exit__(self, *exc):
        self.stop(mode="immediate")
        shutil.rmtree(self.directory, ignore_errors=True)

    def log(self):
        path = os.path.join(self.directory, "server.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as log:
            return log.read()[-3000:]

    def new_database(self):
        """A fresh, empty database on the server; returns its name."""
        self._databases += 1
        name = "run%d" % self._databases
        self.query("CREATE DATABASE %s" % name, database="postgres")
        return name

    def query(self, sql, database=DATABASE):
        """Runs `sql` with psql; returns the rows of its last statement as lists
        of text (None for NULL)."""
        environment = dict(os.environ, **self.client_environment())
        environment["PGDATABASE"] = database
        result = subprocess.run([PSQL, "-X", "-q", "--csv", "-v", "ON_ERROR_STOP=1", "-P", "null=\\N",
                                 "-c", sql], env=environment, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("psql %r failed: %s" % (sql, result.stderr.decode(errors="replace")))
        rows = list(csv.reader(io.StringIO(result.stdout.decode())))
        return [[None if value == "\\N" else value for value in row] for row in rows[1:]]
