"""orv::plate_client through api_driver against real HTTPS
servers on 127.0.0.1: the stand-in over HTTP/1.1, keeping its connections, nginx over HTTP/2.
The client trusts the throwaway CA through ORV_CA_BUNDLE."""

import base64
import json
import os
import subprocess
import tempfile
import unittest

import certificates
import client_runner
import nginx_server
from e2e_support import skip_or_fail
from stand_in import Reply, StandIn, photo

DRIVER_TIMEOUT_SECONDS = 120
MiB = 1024 * 1024


def made_up_photo(size):
    """The bytes api_driver makes for `bytes SIZE`."""
    return bytes((i * 7 + 3) % 251 for i in range(size))


class ApiTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver = os.environ["ORV_API_DRIVER"]
        cls._scratch = tempfile.TemporaryDirectory(prefix="orv-api-")
        cls.scratch = cls._scratch.name
        cls.authority = certificates.make_test_authority(cls.scratch)
        cls.token = client_runner.new_token()
        cls.car = os.path.join(cls.scratch, "car.jpg")
        with open(cls.car, "wb") as out:
            out.write(photo("car"))
        cls.slow_car = os.path.join(cls.scratch, "slow.jpg")
        with open(cls.slow_car, "wb") as out:
            out.write(photo("slow"))

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    def drive(self, host, *arguments, jobs=None, rate=None, timeout_ms=None, retry_all=False):
        environment = client_runner.client_environment(self.token, host)
        environment["ORV_CA_BUNDLE"] = self.authority.ca_certificate
        if jobs is not None:
            environment["API_DRIVER_JOBS"] = str(jobs)
        if rate is not None:
            environment["API_DRIVER_RATE"] = str(rate)
        if timeout_ms is not None:
            environment["API_DRIVER_TIMEOUT_MS"] = str(timeout_ms)
        if retry_all:
            environment["API_DRIVER_RETRY_ALL"] = "1"
        completed = subprocess.run([self.driver, *arguments], env=environment, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=DRIVER_TIMEOUT_SECONDS, check=False)
        described = "%s: status %d\nstdout %r\nstderr %r" % (
            arguments, completed.returncode, completed.stdout[-2000:], completed.stderr[-2000:])
        self.assertEqual(completed.returncode, 0, described)
        for secret in (self.token, self.token[:len(self.token) // 2]):
            self.assertNotIn(secret.encode(), completed.stdout + completed.stderr, described)
        return [json.loads(line) for line in completed.stdout.decode().splitlines()], described

    def under_sanitizer_without_fork_threads(self):
        """Whether the driver runs under a sanitizer whose runtime cannot
        start threads in the child of a threaded process."""
        completed = subprocess.run([self.driver, "built"], stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=DRIVER_TIMEOUT_SECONDS, check=True)
        built = json.loads(completed.stdout)
        return built["thread sanitizer"] == 1 or built["address sanitizer"] == 1

    def stand_in(self, **scripts):
        return StandIn(Reply(), self.authority.for_loopback, scripts=scripts)


class Calls(ApiTestCase):
    def test_TwoBlockingCallsShareOneHandshake(self):
        with self.stand_in() as server:
            results, described = self.drive(server.host, "files", self.car, self.car)
        self.assertEqual([r["status"] for r in results], ["ok", "ok"], described)
        self.assertEqual(results[0]["answer"], '{"ok":true}', described)
        self.assertEqual(server.handshakes, 1, described)

    def test_PhotoInMemoryOfNoBytesAndOf64MiB(self):
        sizes = {}
        for size in (0, 64 * MiB):
            with self.stand_in() as server:
                results, described = self.drive(server.host, "bytes", str(size))
                self.assertEqual(results[0]["status"], "ok", described)
                uploads = [arrival.request for arrival in server.arrivals if arrival.request.parts]
                self.assertEqual(len(uploads), 1, described)
                image = uploads[0].parts[0]
                self.assertEqual(image.name, "image")
                self.assertEqual(base64.b64decode(image.content, validate=True), made_up_photo(size))
            sizes[size] = results[1]
        # What the call itself added to the peak, beside the caller's own bytes:
        # the client holds no copy of the photo.
        def grown(size):
            return sizes[size]["rss_after_kib"] - sizes[size]["rss_before_kib"]
        self.assertLess(grown(64 * MiB) - grown(0), 16 * 1024, sizes)


class Threads(ApiTestCase):
    def test_EightThreadsOfOneHundredOverHttp1(self):
        with self.stand_in() as server:
            results, described = self.drive(server.host, "threads", "8", "100", self.car, jobs=4)
        self.assertEqual(results[0], {"future ok": 400, "callback ok": 400}, described)
        self.assertEqual(len(server.arrivals), 800, described)
        self.assertLessEqual(server.most_open_connections, 4, described)

    def test_EightThreadsOfOneHundredOverOneHttp2Connection(self):
        if not nginx_server.available():
            skip_or_fail(self, "nginx is not installed (Debian's package nginx-light)")
        with nginx_server.Nginx(self.authority.for_loopback, self.scratch) as nginx:
            results, described = self.drive(nginx.host, "threads", "8", "100", self.car, jobs=8)
        # nginx logs its own inner HTTP/1.1 hop too.
        logged = [request for request in nginx.logged_requests() if request.protocol == "HTTP/2.0"]
        self.assertEqual(results[0], {"future ok": 400, "callback ok": 400}, described)
        self.assertEqual(len(logged), 800)
        self.assertEqual(len({request.connection for request in logged}), 1, described)


class Ending(ApiTestCase):
    SLOW = [Reply(kind="answer", delay=3.0)]

    def test_CancelFromASignalHandlerEndsEveryPhotoThenSendsAgain(self):
        with self.stand_in(slow=self.SLOW) as server:
            results, described = self.drive(server.host, "cancel", "20", self.slow_car)
        self.assertEqual(results[0], {"interrupted": 20}, described)
        self.assertEqual(results[1]["status"], "ok", described)

    def test_DestroyingTheClientEndsFuturesAndRunsEachCallbackOnce(self):
        with self.stand_in(slow=self.SLOW) as server:
            results, described = self.drive(server.host, "destroy", "50", self.slow_car)
        self.assertEqual(results[0], {"future interrupted": 25, "callbacks run once": 25}, described)


class Control(ApiTestCase):
    def test_WindDownThenSubmitSendsNothing(self):
        with self.stand_in() as server:
            results, described = self.drive(server.host, "wound", self.car)
            arrived = len(server.arrivals)
        for result in results:
            self.assertEqual((result["status"], result["attempts"], result["error"]),
                             ("interrupted", 0, "not sent: the client was winding down"), described)
        self.assertEqual(arrived, 0, described)

    def test_SubmissionToAnIdleClientStartsAtOnce(self):
        # The worker sleeps up to 1 s between turns when nothing is due; a
        # submission that did not wake it would wait for the rest of that
        # second, half of it on average.
        with self.stand_in() as server:
            results, described = self.drive(server.host, "idle", "8", "1200", self.car)
        self.assertEqual(results[0]["ok"], 8, described)
        self.assertLessEqual(results[0].get("late", 0), 2, described)

    def test_CancelWhileWaitingForARetryKeepsTheLastAnswer(self):
        busy = os.path.join(self.scratch, "busy.jpg")
        with open(busy, "wb") as out:
            out.write(photo("busy"))
        refusal = Reply(status=503, body=b'{"busy":1}', headers=(("Retry-After", "30"),))
        with self.stand_in(busy=[refusal]) as server:
            results, described = self.drive(server.host, "cancel-waiting", busy)
            arrived = len(server.arrivals)
        self.assertEqual((results[0]["status"], results[0]["http_status"], results[0]["attempts"],
                          results[0]["answer"]), ("interrupted", 503, 1, '{"busy":1}'), described)
        self.assertEqual(results[0]["error"], "interrupted before it was retried; the last attempt: "
                         "the service answered with HTTP status 503", described)
        self.assertEqual(arrived, 1, described)


class Retries(ApiTestCase):
    def write_photo(self, name):
        path = os.path.join(self.scratch, name + ".jpg")
        with open(path, "wb") as out:
            out.write(photo(name))
        return path

    def test_SuccessesRefillTheRetryBudget(self):
        # 100 photos in an outage spend the run's whole allowance (100
        # retries of 5); 10 successes put back 10, enough for one more retry.
        down, flaky = self.write_photo("down"), self.write_photo("flaky")
        with self.stand_in(down=[Reply(status=503)], flaky=[Reply(status=503), Reply()]) as server:
            results, described = self.drive(server.host, "budget", down, self.car, flaky, jobs=8)
        self.assertEqual(results[0].get("up ok in 1"), 10, described)
        self.assertEqual(results[0].get("flaky ok in 2"), 1, described)
        self.assertEqual(sum(count for what, count in results[0].items() if what.startswith("down http_error")),
                         100, described)

    def test_RetryAfterATimeoutCostsTwice(self):
        # A silent service: every attempt ends in its 0.2 s time-out. The
        # run's allowance of 500 pays for 50 retries of 10, not 100 of 5.
        silent = self.write_photo("silent")
        with self.stand_in(silent=[Reply(kind="silent")]) as server:
            results, described = self.drive(server.host, "attempts", "200", silent, jobs=50, timeout_ms=200,
                                            retry_all=True)
        self.assertEqual(results[0]["transfer_error"], 200, described)
        self.assertLessEqual(results[0]["attempts"], 250, described)
        self.assertGreater(results[0]["attempts"], 200, described)

    def test_QueuedPhotosKeepTheRateWhileARetryWaitsFarOff(self):
        busy = self.write_photo("busy")
        refusal = Reply(status=503, headers=(("Retry-After", "60"),))
        with self.stand_in(busy=[refusal]) as server:
            results, described = self.drive(server.host, "rate-behind-retry", busy, self.car, rate=5)
            starts = sorted(arrival.started for arrival in server.arrivals if arrival.marker == "car")
        self.assertEqual(results[0], {"ok": 10, "busy interrupted": 1}, described)
        self.assertEqual(len(starts), 10, described)
        # Ten starts at 5 a second take 1.8 s; waiting for the retry would take a minute.
        self.assertLess(starts[-1] - starts[0], 10, described)
        self.assertGreaterEqual(starts[-1] - starts[0], 1.5, described)


class Misuse(ApiTestCase):
    """What a program may do wrong with a client, and what it gets."""
    SLOW = [Reply(kind="answer", delay=3.0)]

    def test_DestroyingTheClientFromItsOwnCallback(self):
        with self.stand_in(slow=self.SLOW) as server:
            results, described = self.drive(server.host, "self-destroy", "6", self.car, self.slow_car)
        self.assertEqual(results[0], {"ok": 1, "interrupted": 6}, described)

    def test_NoResultFromInsideSubmitOnABrokenClient(self):
        # Every photo fails at once; a callback that submits again each time
        # must not be called again from inside its own submit.
        with self.stand_in() as server:
            results, described = self.drive(server.host, "resubmit", "broken", "2000", self.slow_car)
        self.assertEqual(results[0], {"transfer_error": 2000, "deepest": 1}, described)

    def test_NoResultFromInsideSubmitWhileDestroyed(self):
        # The four photos in flight end interrupted; the submits their
        # callbacks make are refused, once the client is being destroyed.
        with self.stand_in(slow=self.SLOW) as server:
            results, described = self.drive(server.host, "resubmit", "destroyed", "2000", self.slow_car)
        self.assertEqual(results[0], {"interrupted": 4, "refused": 4, "deepest": 1}, described)

    def test_CallbacksThatAlwaysSubmitAgainEnd(self):
        # Callbacks that submit their photo again whatever it came to, a
        # thousand times a second or more: once the client winds down, or
        # is being destroyed, they end, having run no more often than the
        # photos pending then, and every submit they made since was refused.
        # The destructor refuses from a point inside it that the program
        # cannot see, so only its end is checked.
        missing = os.path.join(self.scratch, "not-there.jpg")
        cases = {
            "wind-down": {"ended": 1, "every photo taken called back": 1, "taken after the end began": 0,
                          "callbacks after within the photos pending": 1, "refused as often as called after": 1},
            "destroy": {"ended": 1, "every photo taken called back": 1},
        }
        for way, expected in cases.items():
            with self.subTest(way=way):
                with self.stand_in() as server:
                    results, described = self.drive(server.host, "resubmit-forever", way, "16", "2000", missing)
                self.assertEqual(results[0], expected, described)

    def test_MaxPendingBoundsSubmits(self):
        with self.stand_in(slow=self.SLOW) as server:
            results, described = self.drive(server.host, "pending", self.car, self.slow_car)
        self.assertEqual(results[0], {"try future refused": 1, "try callback refused": 1, "tries returned at once": 1,
                                      "submit returned after an end": 1, "waited ok": 1}, described)

    def test_ChildAfterForkEndsItsPhotosAtOnce(self):
        with self.stand_in() as server:
            # The child's callback runs on a thread the child starts, which
            # ThreadSanitizer cannot follow in the child of a threaded process
            # (by default it dies there; told not to, its registry still holds
            # the parent's threads and it dies on a thread id reused), and
            # which AddressSanitizer's allocator (clang 14) may leave waiting
            # for ever on a lock a parent thread held at fork(), where glibc's
            # malloc is made safe across fork. Under either the future alone
            # is tried; the plain build tries both. The driver says how it was
            # built: the environment may not.
            ways = "future" if self.under_sanitizer_without_fork_threads() else "both"
            results, described = self.drive(server.host, "fork", self.car, ways)
            arrived = len(server.arrivals)
        photos = 1 if ways == "future" else 2
        self.assertEqual(results[0], {"child transfer_error": photos, "child told why": photos}, described)
        self.assertEqual(results[1], {"child exit": 0}, described)
        self.assertEqual(results[2]["status"], "ok", described)
        self.assertEqual(arrived, 1, "only the parent's photo was sent; " + described)


if __name__ == "__main__":
    unittest.main()
