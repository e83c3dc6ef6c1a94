"""A fleet worker under what operators meet: a worker frozen past its
lease, a path to the database that stops forwarding, statements the
server's time-outs end, a lock that holds a claim while the run is
stopped, and leases that run out under a slow answer. Each against a real
PostgreSQL 15 made for the class."""

import collections
import os
import signal
import subprocess
import time

import postgres_server
from batch_support import run_limit
from freezing_relay import FreezingRelay
from stand_in import Reply
from test_fleet import OK, FleetTestCase

DATABASE_AWAY = 75
INTERRUPTED = 130


class FleetTestHelpers(FleetTestCase):

    def wait_until(self, condition, what, limit=None):
        ends = time.monotonic() + (limit or run_limit())
        while not condition():
            if time.monotonic() > ends:
                self.fail("waited in vain for " + what)
            time.sleep(0.05)

    def hold_lock(self, seconds):
        """Another session holding every row of photos for `seconds`, as an
        operator's maintenance might; returns the psql process."""
        environment = dict(os.environ, **self.server.client_environment())
        environment["PGDATABASE"] = self.database
        sql = ("SET lock_timeout = 0; SET statement_timeout = 0; BEGIN; LOCK TABLE photos;"
               " SELECT pg_sleep(%s); COMMIT;" % seconds)
        locker = subprocess.Popen([postgres_server.PSQL, "-X", "-q", "-c", sql], env=environment,  # pylint: disable=consider-using-with
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.end_lock, locker)
        self.wait_until(lambda: self.rows("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
                                          " WHERE c.relname = 'photos' AND l.mode = 'AccessExclusiveLock'"
                                          " AND l.granted") == [["1"]], "the lock")
        return locker

    def end_lock(self, locker):
        self.server.query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep%'"
                          " AND pid <> pg_backend_pid()", database="postgres")
        locker.wait(timeout=30)

    def workers_waiting_for_a_lock(self):
        return int(self.rows("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'orv-plate-batch'"
                             " AND wait_event_type = 'Lock'")[0][0])


class FleetFrozenWorker(FleetTestHelpers):

    def test_a_worker_frozen_past_its_lease_resends_at_most_its_jobs(self):
        count, jobs = 1200, 4
        root = self.tree(count)
        slow = Reply(body=b'{"plate":"A12345"}', delay=0.01)
        arguments = ["-q", "-j", str(jobs), "--db-lease", "3", "--db", self.uri(), root]
        with self.serve(default=slow) as stand_in:
            frozen = self.start_worker(arguments, stand_in.host, 0)
            other = self.start_worker(arguments, stand_in.host, 1)
            stand_in.wait_for_arrivals(200, run_limit())
            os.kill(frozen.pid, signal.SIGSTOP)
            try:
                # Past the lease: the other worker takes over what it held.
                time.sleep(4.5)
            finally:
                os.kill(frozen.pid, signal.SIGCONT)
            runs = [self.finish_worker(frozen), self.finish_worker(other)]
        for run in runs:
            self.assertEqual(run.status, 0, run.describe())
        sends = self.sends_by_photo(stand_in)
        self.assertEqual(len(sends), count)
        twice = sorted(marker for marker, n in sends.items() if n > 1)
        # The frozen worker's jobs may have been under way; nothing else.
        self.assertLessEqual(len(twice), jobs, twice)
        self.assert_every_photo_ok_once(count)


class FleetBlackHole(FleetTestHelpers):

    def test_a_path_that_stops_forwarding_ends_the_run_after_db_wait(self):
        count, jobs = 400, 4
        root = self.tree(count)
        slow = Reply(body=b'{"plate":"A12345"}', delay=0.02)
        socket_path = os.path.join(self.server.socket_directory, ".s.PGSQL.5432")
        with FreezingRelay(socket_path) as relay, self.serve(default=slow) as stand_in:
            uri = "postgresql://%s:%s@127.0.0.1:%d/%s?connect_timeout=3" % (
                postgres_server.USER, postgres_server.PASSWORD, relay.port, self.database)
            # A lease of 6 s: no statement may take more than 2 s.
            process = self.start_worker(["-q", "-j", str(jobs), "--db-wait", "5", "--db-lease", "6",
                                         "--db", uri, root], stand_in.host, 0)
            stand_in.wait_for_arrivals(60, run_limit())
            relay.freeze()
            frozen_at = time.monotonic()
            # Without deadlines it waits for the frozen path far longer.
            run = self.finish_worker(process, timeout=60,
                                     message=b"could not be reached for longer than --db-wait")
            waited = time.monotonic() - frozen_at
        self.assertEqual(run.status, DATABASE_AWAY, run.describe())
        # The deadline, a connection attempt and --db-wait, with room for a busy machine.
        self.assertGreaterEqual(waited, 5)
        self.assertLess(waited, 40, run.describe())
        answered = {arrival.marker for arrival in stand_in.arrivals}
        lines = {os.path.basename(line["path"])[:-4] for line in run.lines if line["status"] == "ok"}
        self.assertEqual(answered - lines, set())
        self.assertGreater(run.summary["not_started"], 0, run.describe())


class FleetServerTimeouts(FleetTestHelpers):

    def test_a_statement_ended_by_the_servers_time_outs_is_waited_out(self):
        count = 300
        cases = [("lock_timeout", "55P03"), ("statement_timeout", "57014")]
        for setting, _state in cases:
            with self.subTest(setting):
                self.database = self.server.new_database()
                self.server.query("ALTER DATABASE %s SET %s = '100ms'" % (self.database, setting),
                                  database="postgres")
                root = self.tree(count, name="tree-" + setting)
                slow = Reply(body=b'{"plate":"A12345"}', delay=0.01)
                with self.serve(default=slow) as stand_in:
                    process = self.start_worker(["-q", "-j", "4", "--db", self.uri(), root], stand_in.host, 0)
                    stand_in.wait_for_arrivals(30, run_limit())
                    locker = self.hold_lock(1.5)
                    run = self.finish_worker(process)
                    self.end_lock(locker)
                self.assertEqual(run.status, 0, run.describe())
                sends = self.sends_by_photo(stand_in)
                self.assertEqual(len(sends), count)
                self.assertEqual(set(sends.values()), {1})
                self.assert_every_photo_ok_once(count)


class FleetStopWhileLocked(FleetTestHelpers):

    def test_sigterm_ends_a_worker_whose_claim_waits_for_a_lock(self):
        count, jobs = 400, 2
        root = self.tree(count)
        slow = Reply(body=b'{"plate":"A12345"}', delay=0.05)
        with self.serve(default=slow) as stand_in:
            process = self.start_worker(["-q", "-j", str(jobs), "--db", self.uri(), root], stand_in.host, 0)
            stand_in.wait_for_arrivals(10, run_limit())
            self.hold_lock(120)
            self.wait_until(lambda: self.workers_waiting_for_a_lock() > 0, "a statement waiting for the lock")
            os.kill(process.pid, signal.SIGTERM)
            stopped_at = time.monotonic()
            run = self.finish_worker(process, timeout=60, message=b"--db")
            waited = time.monotonic() - stopped_at
        # The photos under way, and a few seconds for the rows that cannot be written.
        self.assertLess(waited, 20, run.describe())
        self.assertEqual(run.status, INTERRUPTED, run.describe())
        answered = {arrival.marker for arrival in stand_in.arrivals}
        lines = {os.path.basename(line["path"])[:-4] for line in run.lines if line["status"] == "ok"}
        self.assertEqual(answered - lines, set())


class FleetLeases(FleetTestHelpers):

    def test_a_result_after_the_lease_ran_out_leaves_the_new_holders_claim(self):
        root = self.tree(1)
        path = os.path.join(root, "d000", "p00000.jpg")
        slow = Reply(body=b'{"plate":"A12345"}', delay=3)
        with self.serve(default=slow) as stand_in:
            process = self.start_worker(["-q", "-j", "1", "--db-lease", "3", "--db", self.uri(), root],
                                        stand_in.host, 0)
            stand_in.wait_for_arrivals(1, run_limit())
            os.kill(process.pid, signal.SIGSTOP)
            try:
                self.wait_until(lambda: self.rows("SELECT count(*) FROM photos WHERE lease_until < now()") == [["1"]],
                                "the lease to run out")
                # Another worker's claim, taken as the conflict clause would.
                self.rows("UPDATE photos SET worker = 'other:1:x', worker_host = 'site-x',"
                          " lease_until = now() + interval '1 hour'")
            finally:
                os.kill(process.pid, signal.SIGCONT)
            run = self.finish_worker(process)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual([line["path"] for line in run.lines], [path])
        self.assertEqual(self.rows("SELECT status, worker, worker_host, lease_until > now() FROM photos"),
                         [["ok", "other:1:x", "site-x", "t"]])

    def test_a_photo_slower_than_the_lease_is_sent_once(self):
        count = 12
        root = self.tree(count)
        # Twice the lease and more: only renewals keep the claim.
        scripts = {"p00003": [Reply(body=b'{"plate":"A12345"}', delay=7)]}
        arguments = ["-q", "-j", "2", "--db-lease", "3", "--db", self.uri(), root]
        with self.serve(scripts, default=OK) as stand_in:
            started = [self.start_worker(arguments, stand_in.host, i) for i in range(2)]
            runs = [self.finish_worker(process) for process in started]
        for run in runs:
            self.assertEqual(run.status, 0, run.describe())
        sends = self.sends_by_photo(stand_in)
        self.assertEqual(sends, collections.Counter({"p%05d" % i: 1 for i in range(count)}))
        self.assert_every_photo_ok_once(count)
