"""TLS to a PostgreSQL server away from this machine: checked unless the
target says otherwise, and said when it does. Two real PostgreSQL 15
servers listen on 127.0.0.1, one with TLS only (its certificate, made by
the test, names db.test) and one without; the targets reach them by
hostaddr=127.0.0.1 under the name db.test, as a tunnel to a remote server
would, so that the tool counts them as away."""

import os
import shutil
import socket
import tempfile

import certificates
import postgres_server
from batch_support import BatchTestCase
from e2e_support import skip_or_fail
from stand_in import Reply, photo

OK = Reply(body=b'{"plate":"A12345"}')


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class DatabaseTls(BatchTestCase):

    servers = {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.servers = {}
        if not postgres_server.available():
            return
        # The server's key and certificate where its user can read them.
        cls.tls_files = tempfile.mkdtemp(prefix="orv-pg-tls-")
        os.chmod(cls.tls_files, 0o711)
        identity = certificates.identity_for(cls.scratch, "db-test", "DNS:db.test")
        key = shutil.copy(identity.key, os.path.join(cls.tls_files, "server.key"))
        certificate = shutil.copy(identity.certificate, os.path.join(cls.tls_files, "server.pem"))
        os.chmod(key, 0o600)
        os.chmod(certificate, 0o644)
        if os.geteuid() == 0:
            nobody = 65534
            for path in (key, certificate):
                os.chown(path, nobody, nobody)
        listening = {"listen_addresses": "'127.0.0.1'"}
        cls.servers["tls"] = postgres_server.Postgres(dict(
            listening, port=free_port(), ssl="on", ssl_cert_file="'%s'" % certificate,
            ssl_key_file="'%s'" % key)).__enter__()
        # Clear-text connections over TCP are refused: a run that reaches
        # this server used TLS.
        hba = os.path.join(cls.servers["tls"].data, "pg_hba.conf")
        with open(hba, encoding="utf-8") as rules:
            kept = rules.read()
        with open(hba, "w", encoding="utf-8") as rules:
            rules.write("hostnossl all all 0.0.0.0/0 reject\n" + kept)
        cls.servers["tls"].restart()
        cls.servers["plain"] = postgres_server.Postgres(dict(listening, port=free_port(), ssl="off")).__enter__()

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.__exit__(None, None, None)
        if cls.servers:
            shutil.rmtree(cls.tls_files, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        if not self.servers:
            skip_or_fail(self, postgres_server.missing_reason())

    def target(self, server, host="db.test", more=""):
        chosen = self.servers[server]
        database = chosen.new_database()
        return "host=%s hostaddr=127.0.0.1 port=%s dbname=%s user=%s%s" % (
            host, chosen.settings["port"], database, postgres_server.USER, more)

    def run_on(self, target, stand_in):
        root = self.new_directory("photos-%d" % len(os.listdir(self.scratch)))
        self.write(os.path.join(root, "p1.jpg"), photo("p1"))
        return self.run_batch(["--db", target, root], stand_in.host, photos_run=False,
                              extra_environment={"PGPASSWORD": postgres_server.PASSWORD})

    def test_an_away_server_is_checked_by_default_and_a_target_asking_for_less_is_told(self):
        warning = b"orv-plate-batch: warning: --db asks for sslmode="
        cases = [
            # name, server, host, more, exit status, warned
            ("checked against the CA bundle", "tls", "db.test", "", 0, False),
            ("a server without TLS is refused", "plain", "db.test", "", 1, False),
            ("a name its certificate does not hold is refused", "tls", "other-host.invalid", "", 1, False),
            ("sslmode=require is used and told", "tls", "db.test", " sslmode=require", 0, True),
            ("sslmode=disable is used and told", "plain", "db.test", " sslmode=disable", 0, True),
            ("verify-full named is as the default", "tls", "db.test", " sslmode=verify-full", 0, False),
            ("loopback by its name needs nothing", "plain", "localhost", "", 0, False),
        ]
        with self.serve(default=OK) as stand_in:
            for name, server, host, more, status, warned in cases:
                with self.subTest(name):
                    before = len(stand_in.arrivals)
                    run = self.run_on(self.target(server, host, more), stand_in)
                    self.assertEqual(run.status, status, run.describe())
                    self.assertEqual(run.stderr.count(warning), 1 if warned else 0, run.describe())
                    if status == 0:
                        self.assertIn(b"ok 1,", run.stderr, run.describe())
                    else:
                        self.assertTrue(run.stderr.startswith(b"orv-plate-batch: cannot use --db host="),
                                        run.describe())
                        self.assertEqual(len(stand_in.arrivals), before)
                    self.assertNotIn(postgres_server.PASSWORD.encode(), run.stderr)
