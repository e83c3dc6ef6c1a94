"""A run stopped by SIGINT, SIGTERM or SIGHUP while photos are in flight,
with each store: the photos under way finish, every answer has its line and
its row, the summary is printed, the exit status is the documented 130, and
the stopped worker leaves no claim behind. A thread of the tool's own that
took the signal (a store's writer, libcurl's resolver) would end the process
by it instead, without a summary and with photos claimed."""

import os
import signal
import sqlite3

import postgres_server
from e2e_support import skip_or_fail
from test_fleet import FleetTestCase
from stand_in import Reply, photo

# Slow enough that the signal comes while the first photos are in flight.
SLOW_OK = Reply(body=b'{"plate":"ST0P123"}', delay=1.0)
JOBS = 4
PHOTOS = 24


class StopTests(FleetTestCase):
    """The fleet's PostgreSQL server, when there is one; the cases without
    it run all the same."""

    def setUp(self):  # pylint: disable=invalid-name
        self.database = None

    # Each store: its --db argument (None for none) and how its rows read
    # back, as {path: status} of the photos with a result and the number of
    # claims still held.
    def no_store(self, name):
        return None, lambda: None

    def sqlite_store(self, name):
        database = os.path.join(self.scratch, name + ".sqlite")

        def rows():
            with sqlite3.connect(database) as db:
                return dict(db.execute("SELECT path, status FROM photos")), 0
        return database, rows

    def postgres_store(self, name):
        if self.server is None:
            skip_or_fail(self, postgres_server.missing_reason())
        database = self.server.new_database()

        def rows():
            ended = self.server.query("SELECT path, status FROM photos WHERE status IS NOT NULL",
                                      database=database)
            held = self.server.query("SELECT count(*) FROM photos WHERE worker IS NOT NULL"
                                     " OR lease_until > now()", database=database)
            return dict(ended), int(held[0][0])
        return self.server.uri(database), rows

    def test_a_stop_signal_ends_the_run_with_every_answer_kept_and_nothing_held(self):
        stores = (("no store", self.no_store), ("SQLite", self.sqlite_store),
                  ("PostgreSQL", self.postgres_store))
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for store_name, store in stores:
                name = "%s-%s" % (signal.Signals(number).name, store_name.replace(" ", "-"))
                with self.subTest(signal=signal.Signals(number).name, store=store_name):
                    self.check_stop(name, number, store)

    def check_stop(self, name, number, store):
        directory = self.new_directory(name)
        # Markers are short: the photos of each case are told apart by directory.
        paths = {"p%02d" % i: self.write(os.path.join(directory, "%02d.jpg" % i), photo("p%02d" % i))
                 for i in range(PHOTOS)}
        database, rows = store(name)
        arguments = ["--jobs", str(JOBS)] + (["--db", database] if database else []) + [directory]
        with self.serve(default=SLOW_OK) as stand_in:
            steps = [(lambda: len(stand_in.arrivals) >= JOBS,
                      lambda process: process.send_signal(number))]
            run = self.run_with_steps(arguments, stand_in.host, steps)
            answered = {paths[arrival.marker] for arrival in stand_in.arrivals}
        self.assertEqual(run.status, 130, run.describe())
        self.assertGreaterEqual(len(answered), JOBS, run.describe())
        self.assertLess(len(answered), PHOTOS, "the signal came after the last photo\n" + run.describe())
        self.assertEqual(run.statuses(), {path: "ok" for path in answered}, run.describe())
        self.assertEqual(run.summary["not_started"], PHOTOS - len(answered), run.describe())
        kept = rows()
        if kept is not None:
            ended, held = kept
            self.assertEqual(ended, {path: "ok" for path in answered}, run.describe())
            self.assertEqual(held, 0, "claims left held\n" + run.describe())
