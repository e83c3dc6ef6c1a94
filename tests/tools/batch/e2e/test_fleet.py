"""Many orv-plate-batch workers on one PostgreSQL database: each photo sent
once, photos of a worker that died taken over, the database restarted or
lost under them, and the password shown nowhere. A real PostgreSQL 15 is
made for each class (or each case that stops it), on its own socket."""

import bisect
import collections
import hashlib
import os
import random
import signal
import subprocess
import time

import postgres_server
from batch_support import BatchRun, BatchTestCase, run_limit
from e2e_support import skip_or_fail
from stand_in import Reply, photo

OK = Reply(body=b'{"plate":"A12345"}')
PASSWORD = postgres_server.PASSWORD.encode()


class FleetTestCase(BatchTestCase):
    """Workers started side by side against one database."""

    server = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if postgres_server.available():
            cls.server = postgres_server.Postgres().__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.__exit__(None, None, None)
        super().tearDownClass()

    def setUp(self):
        if self.server is None:
            skip_or_fail(self, postgres_server.missing_reason())
        self.database = self.server.new_database()

    def tree(self, count, name="tree"):
        """A tree of `count` small photos in subdirectories of 100, each
        marked with its own name for the stand-in to count."""
        root = self.new_directory(name)
        for i in range(count):
            directory = os.path.join(root, "d%03d" % (i // 100))
            os.makedirs(directory, exist_ok=True)
            self.write(os.path.join(directory, "p%05d.jpg" % i), photo("p%05d" % i))
        return root

    def start_worker(self, arguments, host, index):
        """One worker, its output into files (eight pipes would need reading
        side by side)."""
        out = open(os.path.join(self.scratch, "%s-%d.out" % (self.id().rsplit(".", 1)[-1], index)), "w+b")
        err = open(os.path.join(self.scratch, "%s-%d.err" % (self.id().rsplit(".", 1)[-1], index)), "w+b")
        command = self.command(arguments)
        process = subprocess.Popen(command, env=self.environment(host, self.token),  # pylint: disable=consider-using-with
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        process.files = (out, err)
        process.command = command
        return process

    def finish_worker(self, process, killed=False, timeout=None, message=None):
        """The worker's run once it ended. `message`: a part of the one line
        the worker writes on standard error before its summary."""
        try:
            process.wait(timeout=timeout or run_limit() * 2)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise
        out, err = process.files
        out.seek(0)
        err.seek(0)
        run = BatchRun(process.command, process.returncode, out.read(), err.read())
        out.close()
        err.close()
        self.assert_password_kept_secret(run)
        if message is not None:
            said, _, rest = run.stderr.partition(b"\n")
            self.assertIn(message, said, run.describe())
            run.stderr = rest
        if killed:
            # Cut off at any moment: its last line may be half written.
            whole = run.stdout[:run.stdout.rfind(b"\n") + 1]
            run.lines = [self.parsed_line(text, run) for text in whole.splitlines()]
            return run
        return self.checked(run, self.token)

    def assert_password_kept_secret(self, run):
        for name, text in (("stdout", run.stdout), ("stderr", run.stderr)):
            self.assertNotIn(PASSWORD, text, "%s shows the password\n%s" % (name, run.describe()))

    def uri(self, **options):
        return self.server.uri(self.database, **options)

    def rows(self, sql):
        return self.server.query(sql, database=self.database)

    def assert_every_photo_ok_once(self, count):
        """The database holds one ok row for each photo and no claim."""
        self.assertEqual(self.rows("SELECT count(*), count(*) FILTER (WHERE status = 'ok'),"
                                   " count(DISTINCT path_bytes), count(worker) FROM photos"),
                         [[str(count), str(count), str(count), "0"]])

    def sends_by_photo(self, stand_in):
        return collections.Counter(arrival.marker for arrival in stand_in.arrivals)


class FleetSplit(FleetTestCase):

    def test_eight_workers_on_one_tree_send_each_photo_once(self):
        count, workers, jobs = 2000, 8, 4
        root = self.tree(count)
        with self.serve(default=OK) as stand_in:
            started = [self.start_worker(["-q", "-j", str(jobs), "--db", self.uri(), root], stand_in.host, i)
                       for i in range(workers)]
            runs = [self.finish_worker(process) for process in started]
        for run in runs:
            self.assertEqual(run.status, 0, run.describe())
            # A worker's own share, what it found done and what it left to others: the whole tree.
            self.assertEqual(run.summary["total"], count, run.describe())
            self.assertEqual(run.summary["ok"] + run.summary["skipped"] + run.summary["left_to_others"],
                             count, run.describe())
        ok_paths = collections.Counter(line["path"] for run in runs for line in run.lines
                                       if line["status"] == "ok")
        self.assertEqual(len(ok_paths), count)
        self.assertEqual(set(ok_paths.values()), {1}, "a photo has two ok lines")
        sends = self.sends_by_photo(stand_in)
        self.assertEqual(len(sends), count)
        self.assertEqual(set(sends.values()), {1}, [m for m, n in sends.items() if n > 1][:10])
        self.assertGreaterEqual(sum(1 for run in runs if run.lines), 4,
                                "the work was not split: %s" % [len(run.lines) for run in runs])
        self.assertTrue(any(run.summary["other_hosts"] for run in runs))
        self.assert_every_photo_ok_once(count)

    def test_killed_workers_photos_are_taken_over_when_their_leases_run_out(self):
        count, workers, jobs, killed = 2000, 8, 4, 3
        root = self.tree(count)
        slow = Reply(body=b'{"plate":"A12345"}', delay=0.01)
        order = random.Random(22)
        with self.serve(default=slow) as stand_in:
            started = [self.start_worker(["-q", "-j", str(jobs), "--db-lease", "3", "--db", self.uri(), root],
                                         stand_in.host, i) for i in range(workers)]
            victims = order.sample(started, killed)
            for victim in victims:
                # At a random moment while the work goes on.
                stand_in.wait_for_arrivals(order.randint(100, count // 2), run_limit())
                os.kill(victim.pid, signal.SIGKILL)
            runs = {process.pid: self.finish_worker(process, killed=process in victims) for process in started}
        for process in started:
            if process not in victims:
                self.assertEqual(runs[process.pid].status, 0, runs[process.pid].describe())
            else:
                self.assertEqual(runs[process.pid].status, -signal.SIGKILL)
        sends = self.sends_by_photo(stand_in)
        self.assertEqual(len(sends), count, "photos never sent")
        twice = [marker for marker, n in sends.items() if n > 1]
        self.assertLessEqual(len(twice), killed * jobs, twice)
        self.assertLessEqual(max(sends.values()), 2)
        self.assert_every_photo_ok_once(count)
        ok_paths = {line["path"] for run in runs.values() for line in run.lines if line["status"] == "ok"}
        self.assertEqual(len(ok_paths), count)

    def test_a_worker_restarted_after_a_kill_joins_the_others(self):
        count, jobs = 600, 4
        root = self.tree(count)
        slow = Reply(body=b'{"plate":"A12345"}', delay=0.01)
        arguments = ["-q", "-j", str(jobs), "--db-lease", "3", "--db", self.uri(), root]
        with self.serve(default=slow) as stand_in:
            first = self.start_worker(arguments, stand_in.host, 0)
            other = self.start_worker(arguments, stand_in.host, 1)
            stand_in.wait_for_arrivals(150, run_limit())
            os.kill(first.pid, signal.SIGKILL)
            self.finish_worker(first, killed=True)
            again = self.start_worker(arguments, stand_in.host, 2)
            runs = [self.finish_worker(other), self.finish_worker(again)]
        for run in runs:
            self.assertEqual(run.status, 0, run.describe())
        sends = self.sends_by_photo(stand_in)
        self.assertEqual(len(sends), count)
        self.assertLessEqual(sum(1 for n in sends.values() if n > 1), jobs)
        self.assert_every_photo_ok_once(count)


class FleetDatabase(FleetTestCase):

    def test_unreachable_at_the_start_is_one_message_and_nothing_sent(self):
        root = self.tree(5)
        cases = [
            ("no server", "postgresql://orv:%s@/orv?host=%s" % (postgres_server.PASSWORD,
                                                                self.new_directory("nothing")),
             b"No such file or directory"),
            ("wrong password", self.uri().replace(postgres_server.PASSWORD, "wrong-one"),
             b"password authentication failed"),
            ("no such database", self.server.uri("absent_one"), b"does not exist"),
        ]
        with self.serve(default=OK) as stand_in:
            for name, uri, cause in cases:
                with self.subTest(name):
                    run = self.run_batch(["--db", uri, root], stand_in.host)
                    self.assertEqual(run.status, 1, run.describe())
                    self.assertEqual(run.stdout, b"")
                    self.assertEqual(run.stderr.count(b"\n"), 1, run.describe())
                    self.assertTrue(run.stderr.startswith(b"orv-plate-batch: cannot use --db postgresql://orv:***@"),
                                    run.describe())
                    self.assertIn(cause, run.stderr)
                    self.assert_password_kept_secret(run)
        self.assertEqual(stand_in.arrivals, [])

    def test_the_password_is_not_in_the_process_list(self):
        root = self.tree(40)
        slow = Reply(body=b'{"plate":"A12345"}', delay=0.05)
        with self.serve(default=slow) as stand_in:
            process = self.start_worker(["-q", "-j", "1", "--db", self.uri(), root], stand_in.host, 0)
            stand_in.wait_for_arrivals(3, run_limit())
            with open("/proc/%d/cmdline" % process.pid, "rb") as listed:
                shown = listed.read()
            run = self.finish_worker(process)
        self.assertEqual(run.status, 0, run.describe())
        self.assertIn(b"postgresql://orv:***@", shown)
        self.assertNotIn(PASSWORD, shown)

    def test_the_password_from_the_environment_or_pgpass(self):
        root = self.tree(3)
        pgpass = self.write(os.path.join(self.scratch, "pgpass"),
                            ("%s:5432:*:%s:%s\n" % (self.server.socket_directory, postgres_server.USER,
                                                    postgres_server.PASSWORD)).encode())
        os.chmod(pgpass, 0o600)
        cases = [("PGPASSWORD", {"PGPASSWORD": postgres_server.PASSWORD}),
                 ("PGPASSFILE", {"PGPASSFILE": pgpass})]
        with self.serve(default=OK) as stand_in:
            for name, environment in cases:
                with self.subTest(name):
                    database = self.server.new_database()
                    run = self.run_batch(["--db", self.server.uri(database, password=False), root],
                                         stand_in.host, extra_environment=environment)
                    self.assertEqual(run.status, 0, run.describe())
                    self.assertEqual(run.summary["ok"], 3)
                    self.assert_password_kept_secret(run)


    def test_an_answer_too_deep_for_jsonb_is_kept_as_text_and_the_run_goes_on(self):
        root = self.tree(6)
        nested = b"[" * 20000 + b"]" * 20000
        with self.serve({"p00002": [Reply(body=nested)]},
                        default=Reply(body=b'{"plate":"AB123CD"}')) as stand_in:
            # Python's own JSON reader cannot take the line either: it is looked at as bytes.
            run = self.run_batch(["--db", self.uri(), root], stand_in.host, photos_run=False)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(len(run.stdout.splitlines()), 6, run.describe())
        self.assert_password_kept_secret(run)
        self.assert_every_photo_ok_once(6)
        self.assertEqual(self.rows("SELECT answer IS NULL, answer_text = repeat('[', 20000) || repeat(']', 20000)"
                                   " FROM photos WHERE path LIKE '%p00002.jpg'"), [["t", "t"]])
        self.assertEqual(self.rows("SELECT count(*) FROM photos WHERE answer->>'plate' = 'AB123CD'"), [["5"]])


class FleetOutage(FleetTestCase):
    """Each case has a server of its own: it stops or restarts it."""

    @classmethod
    def setUpClass(cls):
        BatchTestCase.setUpClass()

    @classmethod
    def tearDownClass(cls):
        BatchTestCase.tearDownClass()

    def setUp(self):
        if not postgres_server.available():
            skip_or_fail(self, postgres_server.missing_reason())
        self.server = postgres_server.Postgres().__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.database = self.server.new_database()

    def test_a_restart_mid_run_loses_nothing_and_sends_nothing_twice(self):
        count, workers, jobs = 800, 4, 4
        root = self.tree(count)
        slow = Reply(body=b'{"plate":"A12345"}', delay=0.01)
        with self.serve(default=slow) as stand_in:
            started = [self.start_worker(["-q", "-j", str(jobs), "--db", self.uri(), root], stand_in.host, i)
                       for i in range(workers)]
            stand_in.wait_for_arrivals(count // 3, run_limit())
            self.server.restart()
            runs = [self.finish_worker(process) for process in started]
        for run in runs:
            self.assertEqual(run.status, 0, run.describe())
        sends = self.sends_by_photo(stand_in)
        self.assertEqual(len(sends), count)
        self.assertEqual(set(sends.values()), {1})
        self.assert_every_photo_ok_once(count)

    def test_a_database_gone_longer_than_db_wait_ends_the_run(self):
        count, jobs = 200, 4
        root = self.tree(count)
        # Answers slow enough that the first one after the stop, whose row
        # cannot be written, surely shows the database gone before a job
        # that started since could end.
        slow = Reply(body=b'{"plate":"A12345"}', delay=0.2)
        with self.serve(default=slow) as stand_in:
            process = self.start_worker(["-q", "-j", str(jobs), "--db-wait", "2s", "--db", self.uri(), root],
                                        stand_in.host, 0)
            stand_in.wait_for_arrivals(12, run_limit())
            self.server.stop(mode="immediate")
            begun = time.monotonic()
            run = self.finish_worker(process, message=b"could not be reached for longer than --db-wait")
            waited = time.monotonic() - begun
        # Its own status, on which a service manager restarts it.
        self.assertEqual(run.status, 75, run.describe())
        # Without the database nothing starts: at most one photo for each
        # job that ended before its row showed the database gone.
        late = [arrival.marker for arrival in stand_in.arrivals if arrival.started > begun]
        self.assertLessEqual(len(late), jobs, late)
        self.assertGreater(run.summary["not_started"], 0, run.describe())
        self.assertGreaterEqual(waited, 1.5)
        # Whatever the service answered is in the lines.
        answered = {arrival.marker for arrival in stand_in.arrivals}
        lines = {os.path.basename(line["path"])[:-4] for line in run.lines if line["status"] == "ok"}
        self.assertEqual(answered - lines, set())
        self.assertGreater(run.summary["ok"], 0)
        self.assertLess(run.summary["ok"], count)


class FleetRate(FleetTestCase):

    def test_four_workers_share_one_rate(self):
        count, workers, rate = 400, 4, 50
        root = self.tree(count)
        # Some photos are refused once: their retries need slots too.
        again = Reply(status=503, body=b'{"error":"busy"}')
        scripts = {"p%05d" % i: [again, OK] for i in range(0, count, 20)}
        with self.serve(scripts, default=OK) as stand_in:
            started = [self.start_worker(["-q", "-j", "4", "--fleet-rate", str(rate), "--db", self.uri(), root],
                                         stand_in.host, i) for i in range(workers)]
            runs = [self.finish_worker(process) for process in started]
        for run in runs:
            self.assertEqual(run.status, 0, run.describe())
        starts = sorted(arrival.started for arrival in stand_in.arrivals)
        self.assertEqual(len(starts), count + len(scripts))
        # The quota spaces slots 1/rate apart across the fleet, each used
        # within one spacing of its time: at most rate * window + 2 starts in
        # a window. What the stand-in sees also carries each start's way to
        # it (a worker's clock read after its reservation's round trip, the
        # connection, the stand-in's own turn), which nothing bounds on a
        # busy machine; half a second of it is allowed. Workers that did not
        # share the rate would start four times as many.
        window, delivery = 2.0, 0.5
        busiest = max(bisect.bisect_left(starts, start + window) - i for i, start in enumerate(starts))
        self.assertLessEqual(busiest, rate * (window + delivery) + 2, "starts in the busiest %g s" % window)
        average = (len(starts) - 1) / (starts[-1] - starts[0])
        self.assertGreaterEqual(average, rate * 0.9, "starts a second on average")
        self.assertEqual(self.rows("SELECT count(*) FROM fleet_quotas"), [["1"]])

    def test_the_rate_needs_a_shared_database(self):
        root = self.tree(1)
        cases = [(["--fleet-rate", "5", root], b"--fleet-rate shares a rate through a PostgreSQL database"),
                 (["--fleet-quota", "q", "--db", self.uri(), root], b"--fleet-quota names the quota"),
                 (["--fleet-rate", "0", "--db", self.uri(), root], b"invalid value '0' for --fleet-rate")]
        for arguments, message in cases:
            with self.subTest(arguments[0]):
                run = self.run_batch(arguments, "127.0.0.1:9", photos_run=False)
                self.assertEqual(run.status, 1, run.describe())
                self.assertIn(message, run.stderr)


class FleetSameContent(FleetTestCase):

    def test_copies_are_sent_once_across_workers_and_runs(self):
        root = self.new_directory("cameras")
        originals = {}
        for i in range(40):
            site = os.path.join(root, "site-%d" % (i % 2))
            os.makedirs(site, exist_ok=True)
            # Every fourth photo is a copy: of one in the other site, or
            # right beside its original.
            if i % 4 == 3:
                content = originals[i - 3 if i % 8 == 3 else i - 2]
            else:
                content = photo("c%05d" % i, b"bytes of %d" % i)
                originals[i] = content
            self.write(os.path.join(site, "p%05d.jpg" % i), content)
        answer = Reply(body=b'{ "plate" : "A12345", "n": 1e2 }')
        arguments = ["-q", "-j", "2", "--same-content-once", "--db", self.uri(), root]
        with self.serve(default=answer) as stand_in:
            runs = [self.finish_worker(process) for process in
                    [self.start_worker(arguments, stand_in.host, i) for i in range(3)]]
            sends = self.sends_by_photo(stand_in)
            # A copy made later, in a run of its own, costs no request either.
            late = self.write(os.path.join(root, "site-0", "late.jpg"), originals[0])
            again = self.run_batch(arguments, stand_in.host)
            self.assertEqual(self.sends_by_photo(stand_in), sends)
        self.assertEqual(len(sends), len(originals))
        self.assertEqual(set(sends.values()), {1})
        for run in runs + [again]:
            self.assertEqual(run.status, 0, run.describe())
        lines = {line["path"]: line for run in runs for line in run.lines}
        self.assertEqual(len(lines), 40)
        copies = {path: line for path, line in lines.items() if "same_content_as" in line}
        self.assertEqual(len(copies), 10)
        for path, line in copies.items():
            first = lines[line["same_content_as"]]
            self.assertNotIn("same_content_as", first)
            with open(path, "rb") as mine, open(line["same_content_as"], "rb") as theirs:
                self.assertEqual(mine.read(), theirs.read())
            for name in ("status", "http_status", "attempts", "answer"):
                self.assertEqual(line[name], first[name], line)
        self.assertEqual(lines[next(iter(copies))]["answer"], {"plate": "A12345", "n": 1e2})
        self.assertEqual(len(again.lines), 1, again.describe())
        self.assertEqual(again.lines[0]["path"], late)
        self.assertIn(again.lines[0]["same_content_as"], lines)
        self.assertEqual(again.summary["skipped"], 40)
        # Both paths are in the database, the copy naming the one sent.
        self.assertEqual(self.rows("SELECT count(*), count(same_content_as), count(DISTINCT content_sha256)"
                                   " FROM photos WHERE status = 'ok'"), [["41", "11", "30"]])
        self.assertEqual(self.rows("SELECT count(*) FROM photos c JOIN photos f ON f.path_bytes = c.same_content_as"
                                   " WHERE f.same_content_as IS NULL AND f.content_sha256 = c.content_sha256"),
                         [["11"]])

    def test_a_photo_rewritten_after_it_was_looked_at_is_recorded_under_the_bytes_sent(self):
        root = self.new_directory("rewritten")
        self.write(os.path.join(root, "a.jpg"), photo("first"))
        contents = {"before": photo("before", b"the bytes looked at"),
                    "after": photo("after", b"other bytes, written once it was looked at")}
        rewritten = self.write(os.path.join(root, "b.jpg"), contents["before"])
        # One job: b.jpg is looked at with a.jpg, and waits for a.jpg's answer.
        scripts = {"first": [Reply(body=b'{"plate":"A12345"}', delay=2.0)]}
        arguments = ["-q", "-j", "1", "--same-content-once", "--db", self.uri(), root]
        with self.serve(scripts) as stand_in:
            process = self.start_worker(arguments, stand_in.host, 0)
            self.assertTrue(stand_in.wait_for_arrivals(1, 60))
            self.write(rewritten, contents["after"])
            run = self.finish_worker(process)
            sent = [a.marker for a in stand_in.arrivals if a.marker != "first"]
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(len(sent), 1, sent)
        recorded = self.rows("SELECT encode(content_sha256, 'hex') FROM photos"
                             " WHERE path_bytes = convert_to('%s', 'UTF8')" % rewritten)
        self.assertEqual(recorded, [[hashlib.sha256(contents[sent[0]]).hexdigest()]],
                         "recorded under a digest of bytes other than the %r sent" % sent[0])

    def test_needs_a_shared_database(self):
        run = self.run_batch(["--same-content-once", self.tree(1)], "127.0.0.1:9", photos_run=False)
        self.assertEqual(run.status, 1, run.describe())
        self.assertIn(b"--same-content-once keeps what was sent by content in a PostgreSQL database", run.stderr)


class FleetClaimRows(FleetTestCase):
    """The claims counted by the server itself (pg_stat_statements)."""

    @classmethod
    def setUpClass(cls):
        BatchTestCase.setUpClass()
        if postgres_server.available():
            cls.server = postgres_server.Postgres(
                settings={"shared_preload_libraries": "'pg_stat_statements'"}).__enter__()

    def test_workers_on_one_tree_split_it_and_ask_about_each_photo_about_once(self):
        count, workers, jobs = 8000, 8, 4
        root = self.tree(count)
        self.rows("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
        self.rows("SELECT pg_stat_statements_reset()")
        with self.serve(default=OK) as stand_in:
            started = [self.start_worker(["-q", "-j", str(jobs), "--db", self.uri(), root], stand_in.host, i)
                       for i in range(workers)]
            runs = [self.finish_worker(process) for process in started]
        for run in runs:
            self.assertEqual(run.status, 0, run.describe())
            self.assertEqual(run.summary["ok"] + run.summary["skipped"] + run.summary["left_to_others"],
                             count, run.describe())
        sends = self.sends_by_photo(stand_in)
        self.assertEqual(len(sends), count)
        self.assertEqual(set(sends.values()), {1})
        self.assert_every_photo_ok_once(count)
        # The claim statement, which alone begins so.
        [[calls, rows]] = self.rows("SELECT sum(calls), sum(rows) FROM pg_stat_statements s"
                                    " JOIN pg_database d ON d.oid = s.dbid"
                                    " WHERE d.datname = current_database() AND s.query LIKE 'WITH wanted AS%'")
        self.assertGreater(int(calls), 0)
        self.assertLessEqual(int(rows) / count, 1.5, "claim rows per photo (%s rows in %s calls)" % (rows, calls))
        self.assertEqual(self.rows("SELECT count(*) FROM fleet_workers"), [["0"]])
