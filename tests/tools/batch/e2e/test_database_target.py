"""How orv-plate-batch reads a PostgreSQL --db, in each form libpq takes:
a URI or keyword=value text, its password written raw, percent-encoded or
quoted, and what everyone on the machine sees of it in the process list
while the run lasts. A real PostgreSQL 15 is made for the class."""

import os
import subprocess
import urllib.parse

import postgres_server
from batch_support import run_limit
from stand_in import Reply
from test_fleet import FleetTestCase

# Made up for the tests: a password with what a URI would read as its query
# and its fragment, which libpq takes unencoded before the '@'.
ODD_USER = "odd_one"
ODD_PASSWORD = "pa?ss#w-Zq4 x'q"
SLOW = Reply(body=b'{"plate":"A12345"}', delay=0.05)


class DatabaseTargetForms(FleetTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.server is not None:
            cls.server.query("CREATE ROLE %s LOGIN PASSWORD '%s'" % (ODD_USER, ODD_PASSWORD.replace("'", "''")),
                             database="postgres")

    def odd_database(self):
        name = self.server.new_database()
        self.server.query("ALTER DATABASE %s OWNER TO %s" % (name, ODD_USER), database="postgres")
        return name

    def forms(self, database):
        """(name, --db text) for every spelling of the odd password. The
        keyword forms find the server by PGHOST: without a '/' in it, such a
        text taken for a file name makes a file where the run is."""
        socket = self.server.socket_directory
        quoted = ODD_PASSWORD.replace("\\", "\\\\").replace("'", "\\'")
        escaped = "".join("\\" + c if c in " '\\" else c for c in ODD_PASSWORD)
        encoded = urllib.parse.quote(ODD_PASSWORD, safe="")
        # A URI keeps a raw '?' and '#' in its password, before the '@'.
        raw_uri = ODD_PASSWORD.replace(" ", "%20").replace("'", "%27")
        return [
            ("uri raw", "postgresql://%s:%s@/%s?host=%s" % (ODD_USER, raw_uri, database, socket)),
            ("uri encoded", "postgres://%s:%s@/%s?host=%s" % (ODD_USER, encoded, database, socket)),
            ("uri parameter", "postgresql:///%s?host=%s&user=%s&password=%s" % (database, socket, ODD_USER, encoded)),
            ("keywords quoted", "dbname=%s user=%s password='%s'" % (database, ODD_USER, quoted)),
            ("keywords escaped", "password=%s user=%s dbname=%s" % (escaped, ODD_USER, database)),
        ]

    def run_in(self, place, arguments, host):
        environment = dict(self.environment(host, self.token), PGHOST=self.server.socket_directory)
        return subprocess.Popen(self.command(arguments), env=environment, cwd=place,  # pylint: disable=consider-using-with
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)

    def test_every_form_is_used_and_no_form_of_its_password_is_listed_or_left_in_a_file(self):
        # Every spelling the password may take in the process list, and
        # pieces of it between the bytes a spelling changes.
        pieces = [ODD_PASSWORD.encode(), urllib.parse.quote(ODD_PASSWORD, safe="").encode(), b"pa?ss", b"ss#w",
                  b"w-Zq4", b"pa%3Fss"]
        root = self.tree(40)
        for index, (name, _) in enumerate(self.forms("")):
            with self.subTest(name):
                database = self.odd_database()
                target = self.forms(database)[index][1]
                place = self.new_directory("cwd-" + name.replace(" ", "-"))
                with self.serve(default=SLOW) as stand_in:
                    with self.run_in(place, ["-q", "-j", "1", "--db", target, root], stand_in.host) as process:
                        stand_in.wait_for_arrivals(3, run_limit())
                        with open("/proc/%d/cmdline" % process.pid, "rb") as listed:
                            shown = listed.read()
                        out, err = process.communicate(timeout=run_limit() * 2)
                self.assertEqual(process.returncode, 0, err)
                for piece in pieces:
                    self.assertNotIn(piece, shown, shown)
                    self.assertNotIn(piece, out + err)
                self.assertIn(b"***", shown)
                self.assertIn(root.encode(), shown)
                # Taken for what it is: no SQLite file named after it.
                self.assertEqual(os.listdir(place), [])
                self.assertEqual(self.server.query("SELECT count(*) FILTER (WHERE status = 'ok') FROM photos",
                                                   database=database), [["40"]])

    def test_a_refused_target_is_named_without_its_password(self):
        root = self.tree(1)
        place = self.new_directory("cwd")
        wrong = "dbname=%s user=%s password='%s-not'" % (self.odd_database(), ODD_USER,
                                                          ODD_PASSWORD.replace("'", "\\'"))
        with self.serve(default=SLOW) as stand_in:
            with self.run_in(place, ["--db", wrong, root], stand_in.host) as process:
                _, err = process.communicate(timeout=run_limit())
        self.assertEqual(process.returncode, 1, err)
        self.assertIn(b"cannot use --db dbname=", err)
        self.assertIn(b"password authentication failed", err)
        for piece in (b"pa?ss", b"w-Zq4"):
            self.assertNotIn(piece, err)
        self.assertEqual(os.listdir(place), [])
        self.assertEqual(stand_in.arrivals, [])


del FleetTestCase  # its cases run in their own module
