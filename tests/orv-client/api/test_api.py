"""orv::plate_client through api_driver against real HTTPS
servers on 127.0.0.1: the scripted stand-in over HTTP/1.1, nginx over HTTP/2.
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
from scripted_stand_in import Reply, ScriptedStandIn, photo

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

    def drive(self, host, *arguments, jobs=None):
        environment = client_runner.client_environment(self.token, host)
        environment["ORV_CA_BUNDLE"] = self.authority.ca_certificate
        if jobs is not None:
            environment["API_DRIVER_JOBS"] = str(jobs)
        completed = subprocess.run([self.driver, *arguments], env=environment, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=DRIVER_TIMEOUT_SECONDS, check=False)
        described = "%s: status %d\nstdout %r\nstderr %r" % (
            arguments, completed.returncode, completed.stdout[-2000:], completed.stderr[-2000:])
        self.assertEqual(completed.returncode, 0, described)
        for secret in (self.token, self.token[:len(self.token) // 2]):
            self.assertNotIn(secret.encode(), completed.stdout + completed.stderr, described)
        return [json.loads(line) for line in completed.stdout.decode().splitlines()], described

    def stand_in(self, **scripts):
        return ScriptedStandIn(scripts, identity=self.authority.for_loopback)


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


class StartPermit(ApiTestCase):
    def test_EveryAttemptWaitsForThePermitRetriesIncluded(self):
        again = os.path.join(self.scratch, "again.jpg")
        with open(again, "wb") as out:
            out.write(photo("again"))
        with ScriptedStandIn({"again": [Reply(status=503), Reply()]},
                             identity=self.authority.for_loopback) as server:
            results, described = self.drive(server.host, "permitted", "12", "40", again, jobs=4)
        # The first attempt is refused with 503 and tried again: 13 attempts.
        self.assertEqual(results[0], {"ok": 12, "granted": 13, "refused at least": 1}, described)
        starts = sorted(arrival.started for arrival in server.arrivals)
        self.assertEqual(len(starts), 13, described)
        gaps = [later - earlier for earlier, later in zip(starts, starts[1:])]
        self.assertGreaterEqual(min(gaps), 0.035, gaps)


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


if __name__ == "__main__":
    unittest.main()
