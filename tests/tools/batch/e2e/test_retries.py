"""Which failures are tried again, how often, and how long the tool waits."""

import email.utils
import os
import time

from batch_support import BatchTestCase
from stand_in import HangingUpListener, RefusingHost, Reply, photo

MIB = 1 << 20
OK = Reply(body=b'{"plate":"A12345"}')

# (marker, replies, photo size beyond the marker,
#  (status, http_status, attempts) by default, the same with --retry-all)
STATUS_CASES = [
    # The service may have done the work: only --retry-all sends it again.
    # Run first, on a fresh connection; "reset late" below rides a reused one.
    ("fresh reset", [Reply(kind="reset_after_upload"), OK], 0,
     ("transfer_error", 0, 1), ("ok", 200, 2)),
    ("429", [Reply(status=429), OK], 0, ("ok", 200, 2), ("ok", 200, 2)),
    ("503", [Reply(status=503), OK], 0, ("ok", 200, 2), ("ok", 200, 2)),
    ("500", [Reply(status=500), OK], 0, ("http_error", 500, 1), ("ok", 200, 2)),
    ("502", [Reply(status=502), OK], 0, ("http_error", 502, 1), ("ok", 200, 2)),
    ("504", [Reply(status=504), OK], 0, ("http_error", 504, 1), ("ok", 200, 2)),
    ("400", [Reply(status=400), OK], 0, ("http_error", 400, 1), ("http_error", 400, 1)),
    ("403", [Reply(status=403), OK], 0, ("http_error", 403, 1), ("http_error", 403, 1)),
    ("501", [Reply(status=501), OK], 0, ("http_error", 501, 1), ("http_error", 501, 1)),
    # ok is 2xx alone: a 3xx is the service's final answer too, not followed.
    ("300", [Reply(status=300), OK], 0, ("http_error", 300, 1), ("http_error", 300, 1)),
    # --retries 2: three attempts in all, then the last answer stands.
    ("503 always", [Reply(status=503)], 0, ("http_error", 503, 3), ("http_error", 503, 3)),
    ("reset late", [Reply(kind="reset_after_upload"), OK], 0,
     ("transfer_error", 0, 1), ("ok", 200, 2)),
    # Cut off after "100 Continue", before the body was in: nothing was
    # done, so always again. The photo is far larger than socket buffers hold.
    ("reset early", [Reply(kind="reset_mid_upload"), OK], 12 * MIB,
     ("ok", 200, 2), ("ok", 200, 2)),
]


class RetryRuleTests(BatchTestCase):
    def run_cases(self, options, expected_index):
        directory = self.new_directory("photos")
        paths = {}
        for index, (marker, _, size, *_) in enumerate(STATUS_CASES):
            content = photo(marker, b"\0" * size)
            paths[marker] = self.write(os.path.join(directory, "%02d.jpg" % index), content)
        scripts = {marker: replies for marker, replies, *_ in STATUS_CASES}
        with self.serve(scripts) as stand_in:
            # One job: photos go one after another, in order, over one kept
            # connection as long as none is reset.
            run = self.run_batch(["--jobs", "1", "--retries", "2", *options, *paths.values()],
                                 stand_in.host)
            arrivals = {marker: len(stand_in.arrivals_of(marker)) for marker in scripts}
        self.assertEqual(run.status, 2, run.describe())
        lines = run.by_path()
        for case in STATUS_CASES:
            marker, expected = case[0], case[expected_index]
            with self.subTest(marker):
                line = lines[paths[marker]]
                self.assertEqual((line["status"], line["http_status"], line["attempts"]),
                                 expected, line)
                self.assertEqual(arrivals[marker], expected[2], line)

    def test_by_default_only_what_the_service_cannot_have_done_is_retried(self):
        self.run_cases([], 3)

    def test_retry_all_also_retries_what_it_may_have_done(self):
        self.run_cases(["--retry-all"], 4)

    def test_retries_zero_sends_once(self):
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("503"))
        with self.serve({"503": [Reply(status=503), OK]}) as stand_in:
            run = self.run_batch(["--retries", "0", path], stand_in.host)
            arrived = len(stand_in.arrivals)
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual((run.lines[0]["status"], run.lines[0]["attempts"], arrived),
                         ("http_error", 1, 1), run.describe())

    def test_connection_failures(self):
        cases = [
            # (label, how to get a host, options, curl_code, attempts)
            ("connection refused", RefusingHost, 7, 3),
            ("hung up before the handshake", HangingUpListener, 35, 3),
            # A certificate that fails its checks will not heal by trying again.
            ("certificate of no known CA", lambda: self.serve(identity="self_signed"), 60, 1),
            ("certificate for another name", lambda: self.serve(identity="for_other_host"), 60, 1),
        ]
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("any"))
        for label, server, curl_code, attempts in cases:
            with self.subTest(label):
                with server() as listening:
                    run = self.run_batch(["--retries", "2", path], listening.host)
                self.assertEqual(run.status, 2, run.describe())
                line = run.lines[0]
                self.assertEqual((line["status"], line["http_status"], line["curl_code"],
                                  line["attempts"]),
                                 ("transfer_error", 0, curl_code, attempts), line)
                self.assertNotIn("answer", line)


class RetryAfterTests(BatchTestCase):
    def test_retry_after_sets_a_longer_wait(self):
        def in_three_seconds():
            return email.utils.formatdate(time.time() + 3, usegmt=True)

        cases = [
            # (marker, the header's value, the least wait it asks for)
            ("seconds", lambda: "1", 0.9),
            ("429 secs", lambda: "2", 1.9),
            # An HTTP date names a whole second, and the tool takes a moment
            # to start: three seconds ahead leaves at least one.
            ("date", in_three_seconds, 1.0),
        ]
        directory = self.new_directory("photos")
        paths = {marker: self.write(os.path.join(directory, "%d.jpg" % index), photo(marker))
                 for index, (marker, *_) in enumerate(cases)}
        scripts = {}
        for marker, value, _ in cases:
            status = 429 if marker.startswith("429") else 503
            scripts[marker] = [Reply(status=status, headers=(("Retry-After", value()),)), OK]
        with self.serve(scripts) as stand_in:
            run = self.run_batch(["--jobs", "3", *paths.values()], stand_in.host)
            arrivals = {marker: stand_in.arrivals_of(marker) for marker in scripts}
        self.assertEqual(run.status, 0, run.describe())
        for marker, _, least in cases:
            with self.subTest(marker):
                first, second = arrivals[marker]
                waited = second.started - first.started
                self.assertGreaterEqual(waited, least, marker)
                self.assertLess(waited, least + 5, marker)
                self.assertEqual(run.by_path()[paths[marker]]["attempts"], 2)


class RetryBudgetTests(BatchTestCase):
    """In an outage the run shares 100 retries (a bucket of 500, 5 a retry)
    instead of letting every photo take all of its own."""

    def photos(self, count):
        directory = self.new_directory("outage-%d" % count)
        for index in range(count):
            self.write(os.path.join(directory, "%04d.jpg" % index), photo("any"))
        return directory

    def test_OutageOfAThousandPhotosTakesAHundredRetries(self):
        directory = self.photos(1000)
        with RefusingHost() as refusing:
            run = self.run_batch(["--jobs", "16", directory], refusing.host)
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual(len(run.lines), 1000, run.describe())
        self.assertEqual({line["curl_code"] for line in run.lines}, {7})
        # Refused connections fail at once (no time-out's double cost) and no
        # photo succeeds to put anything back: the run's bucket pays for
        # exactly its 100 retries, not more and not fewer.
        self.assertEqual(sum(line["attempts"] for line in run.lines), 1000 + 100, run.describe())
        refused = [line for line in run.lines if "retries allowed for the whole run are spent" in line["error"]]
        self.assertGreater(len(refused), 800, run.describe())

    def test_NoRetryBudgetLetsEveryPhotoRetry(self):
        directory = self.photos(40)
        with RefusingHost() as refusing:
            run = self.run_batch(["--jobs", "16", "--retries", "1", "--no-retry-budget", directory],
                                 refusing.host)
        self.assertEqual([line["attempts"] for line in run.lines], [2] * 40, run.describe())


class ClosedKeptConnectionTests(BatchTestCase):
    """A kept connection that closes after the whole upload without an answer:
    libcurl starts the request over on a new connection by itself, and asks
    to rewind the body only once that connection is up."""

    def test_a_request_that_went_out_is_not_sent_again_whatever_the_next_connection_does(self):
        cases = [
            # (label, what the next connection does, options,
            #  (status, curl_codes, attempts), uploads of the photo started).
            # A reset before the handshake is libcurl's 35 once it has sent
            # its hello, or 7 when the reset is there before libcurl has
            # seen the connection up, as on a busy machine.
            ("next handshake reset", "reset", [], ("transfer_error", {7, 35}, 1), 1),
            ("next handshake stalls", "stall", [], ("transfer_error", {28}, 1), 1),
            ("next connection answers", "", [], ("transfer_error", {52}, 1), 1),
            ("next handshake reset, --retry-all", "reset", ["--retry-all"], ("ok", {0}, 2), 2),
        ]
        for label, next_connection, options, expected, uploads in cases:
            with self.subTest(label):
                directory = self.new_directory(label.replace(" ", "-").replace(",", ""))
                # One job: the second photo rides the connection the first opened.
                first = self.write(os.path.join(directory, "1.jpg"), photo("first"))
                second = self.write(os.path.join(directory, "2.jpg"), photo("second", b"\0" * 4096))
                scripts = {"second": [Reply(kind="close_after_upload",
                                            next_connection=next_connection), OK]}
                with self.serve(scripts) as stand_in:
                    run = self.run_batch(["--jobs", "1", "--connect-timeout", "1", *options,
                                          first, second], stand_in.host)
                    started = stand_in.uploads_started_of("second")
                lines = run.by_path()
                self.assertEqual(lines[first]["status"], "ok", run.describe())
                line = lines[second]
                status, codes, attempts = expected
                self.assertEqual((line["status"], line["attempts"]), (status, attempts), line)
                self.assertIn(line["curl_code"], codes, line)
                self.assertEqual(started, uploads, line)
                if line["status"] != "ok":
                    self.assertIn("the request went out", line["error"], line)
