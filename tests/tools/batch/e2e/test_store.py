"""--db: the results in a SQLite file, read back with Python's own sqlite3
module; what a resume sends, what a kill leaves, what is refused."""

import json
import os
import random
import re
import signal
import socket
import sqlite3
import subprocess
import time

from batch_support import BatchTestCase
from stand_in import Reply, photo
from unprivileged import tool_for_nobody

OK = Reply(body=b'{"plate":"A12345","score":0.93}')
AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def rows_of(database):
    """Every row of the photos table, by the path's exact bytes."""
    with sqlite3.connect(database) as db:
        db.row_factory = sqlite3.Row
        return {bytes(row["path_bytes"]): dict(row) for row in db.execute("SELECT * FROM photos")}


def ok_paths(database):
    """The paths recorded ok (the text form: these tests' names are UTF-8)."""
    return {row[0] for row in query(database, "SELECT path FROM photos WHERE status = 'ok'")}


def query(database, sql):
    db = sqlite3.connect(database)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


class StoreTests(BatchTestCase):
    def database(self, name="results.sqlite"):
        place = os.path.join(self.scratch, self.id().rsplit(".", 1)[-1] + "-db")
        os.makedirs(place, exist_ok=True)
        return os.path.join(place, name)

    def test_each_photo_has_its_row_and_a_resume_sends_only_what_is_not_ok_and_unchanged(self):
        directory = self.new_directory("photos")
        names = ["json", "text", "bytes", "refused", "gone"]
        paths = {name: self.write(os.path.join(directory, name + ".jpg"), photo(name))
                 for name in names}
        odd = self.write(os.path.join(os.fsencode(directory), b"odd-\xff.jpg"), photo("odd"))
        scripts = {
            "json": [Reply(body=b'{ "plate" : "A12345", "n": 1e2 }')],
            "text": [Reply(body=b"plate A12345")],
            "bytes": [Reply(body=b"\xff\xfe plate")],
            "refused": [Reply(status=404, body=b'{"e":1}'), OK],
            "odd": [OK],
            "gone": [OK],
        }
        database = self.database()
        with self.serve(scripts) as stand_in:
            plain = self.run_batch(["--retries", "0", directory], stand_in.host)
        with self.serve(scripts) as stand_in:
            first = self.run_batch(["--retries", "0", "--db", database, directory], stand_in.host)
            # Standard output is the same with the database as without it.
            self.assertEqual(
                sorted(json.dumps({k: v for k, v in line.items() if k not in ("ms", "at")})
                       for line in first.lines),
                sorted(json.dumps({k: v for k, v in line.items() if k not in ("ms", "at")})
                       for line in plain.lines))
            rows = rows_of(database)
            stats = {exact: os.stat(exact) for exact in rows}
            os.unlink(paths["gone"])  # recorded ok, then moved away: not a failure
            # Rewritten in place: same path, another size, so sent again.
            self.write(paths["text"], photo("text", b"another photo"))
            second = self.run_batch(["--retries", "0", "--db", database, directory, paths["gone"]],
                                    stand_in.host)
            resent = sorted(a.marker for a in stand_in.arrivals[6:])
        self.assertEqual(first.status, 2, first.describe())
        self.assertEqual(sorted(rows), sorted([os.fsencode(p) for p in paths.values()] + [odd]))
        host = socket.gethostname()
        for line in first.lines:
            exact = os.fsencode(line["path"]) if "path_base64" not in line else odd
            row = rows[exact]
            status = stats[exact]
            with self.subTest(line["path"]):
                self.assertEqual(row["path"], line["path"])
                for name in ("status", "http_status", "curl_code", "attempts", "ms"):
                    self.assertEqual(row[name], line[name], name)
                self.assertEqual(row["error"], line.get("error"))
                self.assertEqual(row["size"], status.st_size)
                self.assertEqual(row["mtime_ns"], status.st_mtime_ns)
                # The text of the line, at the fewest digits that keep it exact.
                self.assertEqual(row["mtime"], line["mtime"])
                self.assertRegex(row["at"], AT)
                self.assertEqual(row["host"], host)
        self.assertEqual(rows[os.fsencode(paths["json"])]["answer"], '{"plate":"A12345","n":1e2}')
        self.assertEqual(rows[os.fsencode(paths["text"])]["answer_text"], "plate A12345")
        self.assertEqual(rows[os.fsencode(paths["bytes"])]["answer_bytes"], b"\xff\xfe plate")
        self.assertEqual(query(database, "SELECT json_extract(answer, '$.plate') FROM photos"
                                         " WHERE path LIKE '%json.jpg'"), [("A12345",)])
        self.assertEqual(query(database, "PRAGMA journal_mode"), [("wal",)])
        self.assertEqual(query(database, "PRAGMA user_version"), [(1,)])
        self.assertEqual(second.status, 0, second.describe())
        self.assertEqual(resent, ["refused", "text"])
        self.assertEqual(sorted(second.by_path()), sorted([paths["refused"], paths["text"]]))
        self.assertEqual(second.summary["skipped"], 4, second.describe())
        after = rows_of(database)
        self.assertEqual(after[os.fsencode(paths["refused"])]["status"], "ok")
        self.assertEqual(after[os.fsencode(paths["text"])]["size"], os.stat(paths["text"]).st_size)

    def test_a_photo_rewritten_at_the_same_size_with_a_new_mtime_is_sent_again(self):
        directory = self.new_directory("photos")
        paths = {name: self.write(os.path.join(directory, name + ".jpg"), photo(name))
                 for name in ("kept", "new_second", "new_ns")}
        for path in paths.values():
            os.utime(path, ns=(1_766_000_000_000_000_000, 1_766_000_000_123_456_789))
        database = self.database()
        with self.serve(default=OK) as stand_in:
            first = self.run_batch(["--db", database, directory], stand_in.host)
            for name, mtime_ns in (("new_second", 1_766_000_001_123_456_789),
                                   ("new_ns", 1_766_000_000_123_456_790)):
                size = os.path.getsize(paths[name])
                with open(paths[name], "r+b") as out:
                    out.write(photo(name, b"rewritten")[:size])
                os.utime(paths[name], ns=(mtime_ns, mtime_ns))
                self.assertEqual(os.path.getsize(paths[name]), size)
            before = len(stand_in.arrivals)
            second = self.run_batch(["--db", database, directory], stand_in.host)
            again = sorted(a.marker for a in stand_in.arrivals[before:])
        self.assertEqual(first.status, 0, first.describe())
        self.assertEqual(second.status, 0, second.describe())
        self.assertEqual(again, ["new_ns", "new_second"])
        self.assertEqual(second.summary["skipped"], 1, second.describe())
        self.assertEqual(rows_of(database)[os.fsencode(paths["new_ns"])]["mtime_ns"],
                         1_766_000_000_123_456_790)

    def test_an_answer_deeper_than_sqlites_json_functions_go_is_kept_as_text(self):
        directory = self.new_directory("photos")
        deep = self.write(os.path.join(directory, "deep.jpg"), photo("deep"))
        self.write(os.path.join(directory, "flat.jpg"), photo("flat"))
        nested = b"[" * 20000 + b"]" * 20000
        database = self.database()
        with self.serve({"deep": [Reply(body=nested)], "flat": [OK]}) as stand_in:
            # Python's own JSON reader cannot take the line either: it is looked at as bytes.
            run = self.run_batch(["--db", database, directory], stand_in.host, photos_run=False)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(len(run.stdout.splitlines()), 2, run.describe())
        self.assertIn(b'"answer":' + nested, run.stdout)
        rows = rows_of(database)
        self.assertEqual((rows[os.fsencode(deep)]["answer"], rows[os.fsencode(deep)]["answer_text"]),
                         (None, nested.decode()))
        # A report over every row still runs.
        self.assertEqual(query(database, "SELECT json_extract(answer, '$.plate') FROM photos"
                                         " WHERE answer IS NOT NULL"), [("A12345",)])

    def test_unusable_databases_are_refused_before_anything_is_sent(self):
        directory = self.new_directory("photos")
        path = self.write(os.path.join(directory, "a.jpg"), photo("a"))
        place = self.new_directory("bad")

        def text_file():
            return self.write(os.path.join(place, "notes.sqlite"), b"plain text, not a database\n" * 200)

        def other_schema():
            name = os.path.join(place, "other.sqlite")
            with sqlite3.connect(name) as db:
                db.execute("CREATE TABLE visits (plate TEXT)")
            return name

        def newer_version():
            name = os.path.join(place, "newer.sqlite")
            self.run_batch(["--db", name, "--retries", "0", os.path.join(place, "none.jpg")],
                           "127.0.0.1:9")
            with sqlite3.connect(name) as db:
                db.execute("PRAGMA user_version = 2")
            return name

        def read_only():
            name = os.path.join(place, "read-only.sqlite")
            self.run_batch(["--db", name, "--retries", "0", os.path.join(place, "none.jpg")],
                           "127.0.0.1:9")
            os.chmod(name, 0o444)
            return name

        cases = [
            # (name, make the --db argument, words the message holds, wrapper)
            ("not a database", text_file, "not a SQLite database", ()),
            ("another schema", other_schema, "another schema", ()),
            ("a newer version", newer_version, "newer", ()),
            ("a directory", lambda: place, "directory", ()),
            ("in a missing directory", lambda: os.path.join(place, "none", "r.sqlite"),
             "No such file", ()),
        ]
        # Root writes a read-only file: nobody, running a copy of the tool, does not.
        wrapper, self.tool = tool_for_nobody(self, self.__class__.tool, self.scratch)
        cases.append(("read-only", read_only, "cannot be written", wrapper))
        os.chmod(self.scratch, 0o755)
        for name, make, words, wrapper in cases:
            with self.subTest(name):
                target = make()
                with self.serve({"a": [OK]}) as stand_in:
                    run = self.run_batch(["--db", target, path], stand_in.host, wrapper=wrapper)
                    self.assertEqual(stand_in.arrivals, [])
                self.assertEqual(run.status, 1, run.describe())
                message = run.stderr.decode()
                self.assertEqual(message.count("\n"), 1, message)
                self.assertIn("'%s'" % target, message)
                self.assertIn(words, message)

    def test_a_full_disk_at_the_start_or_midway_stops_the_run_with_one_message(self):
        directory = self.new_directory("photos")
        # Answers of 4 KiB, so that a few dozen rows outgrow the limit.
        answer = json.dumps({"plate": "A12345", "notes": "x" * 4096}).encode()
        paths = [self.write(os.path.join(directory, "p%03d.jpg" % index), photo("p%d" % index))
                 for index in range(200)]
        cases = [
            # (name, file size limit, exit status, photos sent at most)
            ("at the start", 512, 1, 0),
            ("midway", 96 * 1024, 2, 150),
        ]
        for name, limit, status, most in cases:
            with self.subTest(name):
                database = self.database("full-%s.sqlite" % name.replace(" ", "-"))
                with self.serve(default=Reply(body=answer, delay=0.01)) as stand_in:
                    run = self.run_batch(["--quiet", "--db", database, directory], stand_in.host,
                                         wrapper=_file_size_limit(limit))
                    sent = len(stand_in.arrivals)
                self.assertEqual(run.status, status, run.describe())
                self.assertLessEqual(sent, most, run.describe())
                self.assertIn(b"'%s'" % database.encode(), run.stderr, run.describe())
                self.assertEqual(run.stderr.count(b"--db"), 1, run.describe())
                if status == 2:
                    # What was answered is on standard output, and the rows
                    # committed before the disk filled are whole.
                    self.assertEqual(len(run.lines), sent, run.describe())
                    self.assertLess(len(rows_of(database)), len(paths))
                    self.assertEqual(query(database, "PRAGMA integrity_check"), [("ok",)])
                    self.assertGreater(run.summary["not_started"], 0, run.describe())

    def test_with_move_done_a_photo_moves_only_once_its_row_is_committed_and_never_after_the_store_failed(self):
        directory = self.new_directory("photos")
        done = self.new_directory("done")
        answer = json.dumps({"plate": "A12345", "notes": "x" * 4096}).encode()
        names = ["p%03d.jpg" % index for index in range(200)]
        for name in names:
            self.write(os.path.join(directory, name), photo(name))
        database = self.database()
        # Answers slow beside a commit, so that photos are still in flight
        # when the disk fills midway and the store fails; they end after it.
        with self.serve(default=Reply(body=answer, delay=0.2)) as stand_in:
            run = self.run_batch(["--quiet", "--jobs", "8", "--db", database, "--move-done", done, directory],
                                 stand_in.host, wrapper=_file_size_limit(96 * 1024))
        self.assertEqual(run.status, 2, run.describe())
        answered = {os.path.basename(line["path"]) for line in run.lines if line["status"] == "ok"}
        committed = {os.path.basename(path) for path in ok_paths(database)}
        moved = set(os.listdir(done))
        self.assertTrue(moved, run.describe())
        self.assertLess(committed, answered, "the store failed with answered rows unwritten")
        self.assertEqual(moved, committed, run.describe())
        # What was not moved is still where it was.
        self.assertEqual(set(os.listdir(directory)), set(names) - moved)

    def test_every_file_the_store_makes_is_the_owners_alone_whatever_the_umask(self):
        directory = self.new_directory("photos")
        first = self.write(os.path.join(directory, "first.jpg"), photo("first"))
        self.write(os.path.join(directory, "held.jpg"), photo("held"))
        for umask in (0o022, 0o000):
            with self.subTest(umask=oct(umask)):
                database = self.database("umask-%03o.sqlite" % umask)
                place = os.path.dirname(database)
                seen = {}

                def first_row_committed():
                    # Read-only, and only once the run made the file: a reader must not make it.
                    if not os.path.exists(database + "-wal"):
                        return False
                    try:
                        with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
                            return db.execute("SELECT count(*) FROM photos WHERE path_bytes = ?",
                                              (os.fsencode(first),)).fetchone()[0] == 1
                    except sqlite3.Error:
                        return False

                def look_then_stop(process):
                    # While the run holds the file, its log and index are there too.
                    for name in os.listdir(place):
                        if name.startswith(os.path.basename(database)):
                            seen[name] = os.stat(os.path.join(place, name)).st_mode & 0o777
                    # Two signals: the first lets the held photo finish, the second gives it up.
                    process.send_signal(signal.SIGTERM)
                    process.send_signal(signal.SIGINT)
                scripts = {"first": [OK], "held": [Reply(delay=60.0, body=b'{"plate":"B67890"}')]}
                previous = os.umask(umask)
                try:
                    with self.serve(scripts) as stand_in:
                        self.run_with_steps(["--jobs", "2", "--db", database, directory], stand_in.host,
                                            [(first_row_committed, look_then_stop)])
                finally:
                    os.umask(previous)
                base = os.path.basename(database)
                self.assertEqual(seen, {base: 0o600, base + "-wal": 0o600, base + "-shm": 0o600})
                self.assertEqual(os.stat(database).st_mode & 0o777, 0o600)

    def test_a_second_run_on_the_same_file_is_refused_naming_the_first(self):
        directory = self.new_directory("photos")
        slow = self.write(os.path.join(directory, "slow.jpg"), photo("slow"))
        other = self.write(os.path.join(directory, "other.jpg"), photo("other"))
        database = self.database()
        with self.serve({"slow": [Reply(delay=2.0, body=b'{"plate":"A12345"}')]}) as stand_in:
            second = []
            pids = []

            def run_second(process):
                pids.append(process.pid)
                second.append(self.run_batch(["--db", database, other], stand_in.host))
            steps = [(lambda: bool(stand_in.arrivals), run_second)]
            first = self.run_with_steps(["--db", database, slow], stand_in.host, steps)
            markers = [a.marker for a in stand_in.arrivals]
            third = self.run_batch(["--db", database, other], stand_in.host)
        self.assertEqual(first.status, 0, first.describe())
        self.assertEqual(second[0].status, 1, second[0].describe())
        message = second[0].stderr.decode()
        self.assertIn("another run", message)
        self.assertIn("process %d on %s" % (pids[0], socket.gethostname()), message)
        self.assertEqual(markers, ["slow"])
        self.assertEqual(third.status, 0, third.describe())
        self.assertEqual(sorted(rows_of(database)), sorted([os.fsencode(other), os.fsencode(slow)]))

    def test_kill_9_leaves_a_whole_database_and_a_resume_sends_again_only_the_last_photos(self):
        directory = self.new_directory("photos")
        count = 60
        jobs = 4
        paths = [self.write(os.path.join(directory, "k%02d.jpg" % index), photo("k%02d" % index))
                 for index in range(count)]
        generator = random.Random(21)
        for round_number in range(3):
            with self.subTest(round_number):
                database = self.database("kill-%d.sqlite" % round_number)
                with self.serve(default=Reply(body=b'{"plate":"A12345"}', delay=0.05)) as stand_in:
                    kill_after = generator.randint(5, count - 10)
                    command = self.command(["--quiet", "--jobs", str(jobs), "--db", database,
                                            directory])
                    with subprocess.Popen(command, env=self.environment(stand_in.host, self.token),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          start_new_session=True) as process:
                        self.assertTrue(stand_in.wait_for_arrivals(kill_after, 30))
                        time.sleep(generator.random() * 0.05)
                        os.killpg(process.pid, signal.SIGKILL)
                        process.communicate()
                    # A request the killed run had sent in full may still be
                    # read after the kill: it belongs to the killed run.
                    self.assertTrue(stand_in.wait_until_idle(10))
                    answered = {a.marker for a in stand_in.arrivals}
                    rows = rows_of(database)  # opens: the kill left it whole
                    self.assertEqual(query(database, "PRAGMA integrity_check"), [("ok",)])
                    ok_rows = {p for p, r in rows.items() if r["status"] == "ok"}
                    # No row says ok for a photo the service never had.
                    self.assertLessEqual({_marker_of(p) for p in ok_rows}, answered)
                    before = len(stand_in.arrivals)
                    resumed = self.run_batch(["--quiet", "--jobs", str(jobs), "--db", database,
                                              directory], stand_in.host)
                    again = [a.marker for a in stand_in.arrivals[before:]]
                self.assertEqual(resumed.status, 0, resumed.describe())
                self.assertEqual(resumed.summary["skipped"], len(ok_rows), resumed.describe())
                self.assertEqual(sorted(again), sorted(_marker_of(os.fsencode(p)) for p in paths
                                                       if os.fsencode(p) not in ok_rows))
                # Sent twice: those in flight, and those answered in the last
                # moments before the kill, not yet committed.
                twice = answered & set(again)
                self.assertLessEqual(len(twice), 2 * jobs, sorted(twice))
                self.assertEqual(len(rows_of(database)), count)


def _marker_of(path):
    return os.path.basename(path).decode()[:-4]


def _file_size_limit(limit):
    """A wrapper that runs the tool with files limited to `limit` bytes, as
    on a disk that is full beyond them (SIGXFSZ ignored, so writes fail)."""
    return ("python3", "-c",
            "import os, resource, signal, sys;"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN);"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d));"
            "os.execv(sys.argv[1], sys.argv[1:])" % (limit, limit))

