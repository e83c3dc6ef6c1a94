"""orv-plate-batch through an outage of the token endpoint: while it answers
503 or is down (a connection closed without an answer) the photos wait for a token instead of failing, and its requests back
off in doubling windows (1, 2, 4 ... 60 s, one request each) whatever the
number of photos; a refusal of the credentials ends them at once, and a
finite run waits at most --token-wait. The stand-in checks the token of
every recognition request, so a photo sent with an expired token shows.

With ORV_TOKEN_OUTAGE_FULL=1 the many-photo run has its full size (20,000
photos, a 60 s outage) instead of the scaled one CTest runs."""

import json
import os
import signal
import subprocess
import threading
import time

import client_runner
from token_stand_in import TokenAnswer
from token_support import CLIENT_SECRET, TokenTestCase, tool_path

PHOTO = b"\xff\xd8 made-up photo bytes"
WAIT_NOTICE = b"photos wait for a token"
BACK_NOTICE = b"the token endpoint gave a token again"


def most_requests(first_failure_to_end):
    """The most token requests the back-off lets start in that many seconds
    from the first failure on: that one, and one in each window begun since
    (windows of 1, 2, 4, 8, 16, 32, 60 s, end to end)."""
    count, begins, window = 1, 0.0, 1.0
    while begins < first_failure_to_end:
        count += 1
        begins += window
        window = min(window * 2, 60.0)
    return count


class OutageTests(TokenTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.orv_plate_batch = tool_path("ORV_BATCH_CLIENT")

    def photo_list(self, count):
        directory = os.path.join(self.home, "photos")
        os.mkdir(directory)
        paths = []
        for index in range(count):
            path = os.path.join(directory, "car-%05d.jpg" % index)
            with open(path, "wb") as out:
                out.write(PHOTO)
            paths.append(path)
        listing = os.path.join(self.home, "photos.list")
        with open(listing, "w", encoding="utf-8") as out:
            out.write("".join(path + "\n" for path in paths))
        return listing

    def batch(self, arguments, environment, listing, timeout):
        command = ["/bin/sh", "-c", 'exec "$0" "$@" < "$ORV_TEST_LIST"', self.orv_plate_batch] + arguments + ["-"]
        environment = dict(environment, ORV_TEST_LIST=listing)
        started = time.monotonic()
        run = client_runner.run_command(command, environment, timeout=timeout)
        elapsed = time.monotonic() - started
        self.assert_secrets_kept(run, False)
        return run, [json.loads(line) for line in run.stdout.decode().splitlines()], elapsed

    def outage(self, count, rate, lifetime, down_from, down_to, timeout, how="503"):
        """A run of `count` photos at `rate` with tokens of `lifetime` s, the
        endpoint failing as `how` says from `down_from` to `down_to` s after
        the start; the token requests while it was down."""
        listing = self.photo_list(count)
        with self.serve(TokenAnswer(expires_in=lifetime), check_tokens=True, lifetime=timeout + 30) as server:
            start, end = server.fail_tokens(down_from, down_to, how)
            run, lines, elapsed = self.batch(["-q", "--jobs", "16", "--rate", str(rate)],
                                             self.environment(server.host), listing, timeout)
            during = server.token_requests_between(start, end)
            first_failure = during[0] - start if during else None
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(len(lines), count, run.describe())
        self.assertEqual({line["status"] for line in lines}, {"ok"}, run.describe())
        # A photo started in the last moments of its token may arrive after
        # the token ran out; it is sent again with the next. Only such edge
        # cases, and no more of them than photos in flight, are allowed.
        refused = server.refused_tokens
        self.assertEqual({reason for _, reason in refused} - {"expired"}, set(), run.describe())
        self.assertLessEqual(len(refused), 16, run.describe())
        # The renewal is due at half the lifetime and fails; from then on
        # the windows bound the requests.
        self.assertIsNotNone(first_failure, run.describe())
        bound = most_requests(down_to - first_failure)
        self.assertLessEqual(len(during), bound, [at - start for at in during])
        # Once when the photos begin to wait, once when a token comes again.
        self.assertEqual(run.stderr.count(WAIT_NOTICE), 1, run.describe())
        self.assertEqual(run.stderr.count(BACK_NOTICE), 1, run.describe())
        self.assertIn(b"HTTP 503" if how == "503" else b"cannot obtain a token from https:", run.stderr, run.describe())
        print("%d photos at --rate %s, %d s tokens, down from %d s to %d s: %d token requests while down "
              "(bound %d), %d in all, %.1f s" % (count, rate, lifetime, down_from, down_to, len(during), bound,
                                                 len(server.token_requests), elapsed))
        return during

    def test_SixHundredPhotosWaitThroughATwentyFiveSecondOutage(self):
        # Tokens of 20 s: the renewal at 10 s fails, the token runs out at
        # 20 s and the photos wait until the endpoint answers after 30 s.
        # Windows from 10 s: at most 6 requests before 30 s (at 10 s and in
        # the windows begun at 11, 13, 17 and 25 s... and 41 s is past it).
        during = self.outage(600, 10, 20, 5, 30, timeout=150)
        self.assertLessEqual(len(during), 6)

    def test_ManyPhotosWaitThroughAMinuteOutage(self):
        if os.environ.get("ORV_TOKEN_OUTAGE_FULL") == "1":
            during = self.outage(20000, 150, 20, 5, 65, timeout=900, how="drop")
            self.assertLessEqual(len(during), 10)
        else:
            # Scaled: renewal due at 5 s, windows from there to 23 s.
            during = self.outage(1000, 100, 10, 3, 23, timeout=150, how="drop")
            self.assertLessEqual(len(during), 6)

    def test_RefusalDuringTheWaitEndsThePhotosAtOnce(self):
        listing = self.photo_list(12)
        refusal = TokenAnswer(kind="refuse", error="invalid_client", status=401, description="made-up revocation")
        with self.serve(TokenAnswer(expires_in=2), refusal) as server:
            run, lines, elapsed = self.batch(["-q", "--rate", "2"], self.environment(server.host), listing, 60)
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual(len(lines), 12, run.describe())
        refused = [line for line in lines if line["status"] != "ok"]
        self.assertGreaterEqual(len(refused), 6, run.describe())
        for line in refused:
            self.assertEqual((line["status"], line["attempts"]), ("transfer_error", 0), run.describe())
            self.assertIn("the token endpoint refused the client credentials: invalid_client: made-up revocation",
                          line["error"])
        # No wait for a refusal: the run lasts as long as its rate.
        self.assertLess(elapsed, 10, run.describe())
        self.assertNotIn(WAIT_NOTICE, run.stderr, run.describe())
        self.assertLessEqual(len(server.token_requests), most_requests(elapsed), run.describe())

    def test_FiniteRunWaitsAtMostTokenWait(self):
        listing = self.photo_list(6)
        with self.serve(TokenAnswer(expires_in=2), check_tokens=True) as server:
            server.fail_tokens(0.5, 1000)
            run, lines, elapsed = self.batch(["-q", "--rate", "1", "--token-wait", "3s"],
                                             self.environment(server.host), listing, 60)
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual(len(lines), 6, run.describe())
        self.assertIn("ok", {line["status"] for line in lines}, run.describe())
        ended = [line for line in lines if line["status"] != "ok"]
        self.assertTrue(ended, run.describe())
        for line in ended:
            self.assertEqual(line["status"], "transfer_error", run.describe())
            self.assertIn("HTTP 503", line["error"])
            self.assertIn("the token endpoint has failed for 3 s, the longest wait given", line["error"])
        # A photo started in the last moments of its token may arrive after
        # the token ran out; it is sent again with the next. Only such edge
        # cases, and no more of them than photos in flight, are allowed.
        refused = server.refused_tokens
        self.assertEqual({reason for _, reason in refused} - {"expired"}, set(), run.describe())
        self.assertLessEqual(len(refused), 16, run.describe())
        self.assertEqual(run.stderr.count(WAIT_NOTICE), 1, run.describe())
        self.assertIn(b"at most 3 s", run.stderr, run.describe())
        # Not before the wait was over, and not much after.
        self.assertGreater(elapsed, 3, run.describe())
        self.assertLess(elapsed, 20, run.describe())

    def test_FollowWaitsThroughAnOutageWithOneNoticeEach(self):
        # (name, the endpoint down from, to, in seconds from the start): the
        # token runs out at 4 s; or the watch starts during the outage (a
        # unit restarted then), its first token failing.
        for name, down_from, down_to in (("DownAfterTheStart", 1.5, 12), ("DownAtTheStart", 0, 6)):
            with self.subTest(name):
                self.follow_through(name, down_from, down_to)

    def follow_through(self, name, down_from, down_to):
        top = os.path.join(self.home, name)
        os.mkdir(top)
        count = 16
        with self.serve(TokenAnswer(expires_in=4), check_tokens=True, lifetime=120) as server:
            environment = self.environment(server.host)
            server.fail_tokens(down_from, down_to, "drop")
            # --token-wait is not given: with --follow the photos wait as
            # long as the run lasts.
            process = subprocess.Popen(  # pylint: disable=consider-using-with
                [self.orv_plate_batch, "--follow", "-q", top], env=environment, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(process.stdout))
            reader.start()
            try:
                time.sleep(0.5)
                for index in range(count):
                    with open(os.path.join(top, "car-%02d.jpg" % index), "wb") as out:
                        out.write(PHOTO)
                    time.sleep(0.5)
                deadline = time.monotonic() + 60
                while len(lines) < count and time.monotonic() < deadline and process.poll() is None:
                    time.sleep(0.2)
                process.send_signal(signal.SIGTERM)
                _, err = process.communicate(timeout=60)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
                reader.join()
        results = [json.loads(line) for line in lines]
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual([r["status"] for r in results], ["ok"] * count, err)
        self.assertEqual(server.refused_tokens, [], err)
        self.assertEqual(err.count(WAIT_NOTICE), 1, err)
        self.assertIn(b"for as long as the run lasts", err)
        self.assertEqual(err.count(BACK_NOTICE), 1, err)
        for secret in [CLIENT_SECRET] + server.issued:
            self.assertNotIn(secret.encode(), err + b"".join(lines))
