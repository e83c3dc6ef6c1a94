"""Time limits per attempt and the spacing of request starts under --rate.

Times are measured at the server and asserted loosely: these check that a
limit is obeyed, not how fast anything runs."""

import os

from batch_support import BatchTestCase, slow
from stand_in import Reply, SilentListener, photo

OK = Reply(body=b'{"plate":"A12345"}')


class TimeoutTests(BatchTestCase):
    def test_timeout_ends_an_attempt_that_is_not_answered_in_time(self):
        slow_pieces = Reply(kind="slow", pieces=(b'{"plate":', b'"A12345"}'), pause=0.6)
        cases = [
            # (marker, replies, options, status, attempts, answer_text or None, least ms)
            ("silent", [Reply(kind="silent"), OK], [], "transfer_error", 1, None, 900),
            # The service may have done the work; only --retry-all tries again.
            ("silent all", [Reply(kind="silent"), OK], ["--retry-all"], "ok", 2, None, 900),
            # What came before the limit is kept.
            ("too slow", [Reply(kind="slow", pieces=(b'{"plate":', b'"A1"}'), pause=0.7)],
             [], "transfer_error", 1, '{"plate":', 900),
        ]
        directory = self.new_directory("photos")
        for marker, replies, options, status, attempts, text, least in cases:
            with self.subTest(marker):
                path = self.write(os.path.join(directory, marker + ".jpg"), photo(marker))
                with self.serve({marker: replies}) as stand_in:
                    run = self.run_batch(["--timeout", "1", "--retries", "2", *options, path],
                                         stand_in.host)
                line = run.lines[0]
                self.assertEqual((line["status"], line["attempts"]), (status, attempts), line)
                if status != "ok":
                    self.assertEqual(line["curl_code"], 28, line)
                self.assertEqual(line.get("answer_text"), text, line)
                self.assertGreaterEqual(line["ms"], least, line)
                self.assertLess(line["ms"], 15000, line)
        # An answer that takes its time but ends within the limit is whole.
        path = self.write(os.path.join(directory, "patient.jpg"), photo("patient"))
        with self.serve({"patient": [slow_pieces]}) as stand_in:
            run = self.run_batch(["--timeout", "5", path], stand_in.host)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.lines[0]["answer"], {"plate": "A12345"})

    def test_connect_timeout_ends_a_handshake_that_never_completes(self):
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("any"))
        with SilentListener() as listener:
            run = self.run_batch(["--connect-timeout", "0.5", "--timeout", "30",
                                  "--retries", "1", path], listener.host)
        self.assertEqual(run.status, 2, run.describe())
        line = run.lines[0]
        # Nothing was sent, so it is tried again.
        self.assertEqual((line["status"], line["curl_code"], line["attempts"]),
                         ("transfer_error", 28, 2), line)
        self.assertGreaterEqual(line["ms"], 900, line)
        self.assertLess(line["ms"], 10000, line)


class RateTests(BatchTestCase):
    def test_rate_spaces_every_start_retries_included(self):
        rate = 7.5
        directory = self.new_directory("photos")
        paths = [self.write(os.path.join(directory, "%d.jpg" % index), photo("p%d" % index))
                 for index in range(9)]
        # Answers slower than the spacing keep several jobs busy at once, on
        # connections of their own. One photo is sent twice: its retry waits
        # its turn like any start.
        slow_ok = Reply(delay=0.3, body=b'{"plate":"A12345"}')
        with self.serve({"p3": [Reply(status=429), slow_ok]}, default=slow_ok) as stand_in:
            run = self.run_batch(["--rate", str(rate), "--jobs", "4", *paths], stand_in.host)
            arrivals = stand_in.arrivals
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(len(arrivals), 10)
        # A request's headers reach the server a handshake after its start
        # when it opens a connection, at once on a kept one: only those on a
        # kept connection show when the client started them.
        opened = set()
        starts = []
        for arrival in sorted(arrivals, key=lambda a: a.started):
            if arrival.connection in opened:
                starts.append(arrival.started)
            opened.add(arrival.connection)
        self.assertGreaterEqual(len(starts), 5, arrivals)
        gaps = [later - earlier for earlier, later in zip(starts, starts[1:])]
        least = 0.8 / rate
        if slow():
            least = 0.6 / rate
        self.assertGreaterEqual(min(gaps), least, ["%.3f" % gap for gap in gaps])
