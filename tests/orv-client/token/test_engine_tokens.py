"""orv-plate-batch and a program on orv::plate_client obtain their tokens
from client credentials: one request for many photos and threads, renewed
before expiry while photos go on, a refused token replaced once, the token
cache shared with orv-plate and orv-token. The stand-in checks the token of
every recognition request and answers 401 for one it did not issue or that
has expired by its own clock, so a request sent with an expired token shows."""

import json
import os
import re
import shutil
import subprocess
import threading
import time

import client_runner
from token_stand_in import TokenAnswer
from token_support import CLIENT_ID, CLIENT_SECRET, TokenTestCase, tool_path

PHOTO = b"\xff\xd8 made-up photo bytes"
SHORT = 3  # seconds a short-lived token lasts: renewed after 1.5 s


class EngineTokenTestCase(TokenTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.orv_plate_batch = tool_path("ORV_BATCH_CLIENT")
        cls.api_driver = tool_path("ORV_API_DRIVER")

    def setUp(self):
        super().setUp()
        self.photo = os.path.join(self.home, "car.jpg")
        with open(self.photo, "wb") as out:
            out.write(PHOTO)

    def photos(self, count):
        paths = []
        for index in range(count):
            path = os.path.join(self.home, "car-%03d.jpg" % index)
            with open(path, "wb") as out:
                out.write(PHOTO)
            paths.append(path)
        return paths

    def batch(self, arguments, environment):
        run = self.run_tool(self.orv_plate_batch, arguments, environment)
        return run, [json.loads(line) for line in run.stdout.decode().splitlines()]

    def driver(self, arguments, environment):
        run = self.run_tool(self.api_driver, arguments, environment)
        return run, [json.loads(line) for line in run.stdout.decode().splitlines()]

    def assert_no_token_refused(self, server, run):
        self.assertEqual(server.refused_tokens, [], run.describe())

    def assert_every_photo_ok(self, lines, count, run):
        self.assertEqual([line["status"] for line in lines], ["ok"] * count, run.describe())


class BatchTokenTests(EngineTokenTestCase):
    def test_BatchOutlivingThreeLifetimesRenewsAndSendsNoExpiredToken(self):
        count = 40
        with self.serve(TokenAnswer(expires_in=SHORT), check_tokens=True) as server:
            # 40 photos at 4 a second: 10 s, more than three lifetimes.
            run, lines = self.batch(["--rate", "4", "--jobs", "2"] + self.photos(count),
                                    self.environment(server.host))
        self.assertEqual(run.status, 0, run.describe())
        self.assert_every_photo_ok(lines, count, run)
        self.assertEqual([line["attempts"] for line in lines], [1] * count, run.describe())
        self.assert_no_token_refused(server, run)
        # Renewed at half of each lifetime, on the loop beside the photos.
        self.assertGreaterEqual(len(server.token_requests), 3, run.describe())
        # Each renewal came while the token before it was still good: no
        # photo waited for a token once the first had come. That is the
        # guarantee, and all a loaded machine keeps: a renewal queued behind
        # a photo would come 2 + 1.6 + 1.5 s after the token before it.
        gaps = [later - earlier for earlier, later in zip(server.issued_at, server.issued_at[1:])]
        self.assertLess(max(gaps), 4, gaps)
        self.assertLessEqual(len(server.token_requests), 10, run.describe())
        used = {request.raw_query for request in server.recognition_requests}
        self.assertGreaterEqual(len(used), 4, run.describe())
        # Each renewal came while the token before it was still good: no
        # photo waited for a token once the first had come.
        gaps = [later - earlier for earlier, later in zip(server.issued_at, server.issued_at[1:])]
        self.assertLess(max(gaps), SHORT - 0.5, gaps)
        self.assert_cache_holds_no_secret()

    def test_RefusedTokenReplacedAndPhotoSentOnceMoreOutsideRetries(self):
        with self.serve(refuse_tokens_once=True) as server:
            run, lines = self.batch(["--retries", "0", self.photo], self.environment(server.host))
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual([(line["status"], line["attempts"]) for line in lines], [("ok", 2)], run.describe())
        self.assertEqual(len(server.token_requests), 2, run.describe())
        self.assertEqual([reason for _, reason in server.refused_tokens], ["scripted"])
        self.assertEqual([request.raw_query for request in server.recognition_requests],
                         ["access_token=" + token for token in server.issued], run.describe())

    def test_NewTokenRefusedTooEndsInHttpError(self):
        with self.serve(answer=client_runner_answer_401()) as server:
            run, lines = self.batch([self.photo], self.environment(server.host))
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual([(line["status"], line["http_status"], line["attempts"]) for line in lines],
                         [("http_error", 401, 2)], run.describe())
        self.assertIn("refused a newly obtained access token too", lines[0]["error"])
        self.assertEqual(len(server.token_requests), 2, run.describe())

    def test_FixedAccessTokenRefusedSuggestsClientCredentials(self):
        given = client_runner.new_token()
        with self.serve(check_tokens=True) as server:
            run, lines = self.batch([self.photo], self.environment(server.host, ORV_ACCESS_TOKEN=given))
        self.assertEqual(server.token_requests, [])
        self.assertEqual([(line["status"], line["http_status"], line["attempts"]) for line in lines],
                         [("http_error", 401, 1)], run.describe())
        self.assertIn("ORV_CLIENT_ID and ORV_CLIENT_SECRET", lines[0]["error"])
        self.assertNotIn(given.encode(), run.stdout + run.stderr)

    def test_FirstTokenRefusedIsOneLineAndSendsNothing(self):
        refusal = TokenAnswer(kind="refuse", error="invalid_client", status=401, description="unknown client")
        with self.serve(refusal) as server:
            run, lines = self.batch(self.photos(3), self.environment(server.host))
        self.assertEqual(lines, [], run.describe())
        self.assert_one_line_failure(
            run, "orv-plate-batch",
            "the token endpoint refused the client credentials: invalid_client: unknown client")
        self.assertEqual(server.recognition_requests, [])
        self.assertEqual(len(server.token_requests), 1)

    def test_FirstTokenRefusedWithoutCacheEndsEveryPhoto(self):
        refusal = TokenAnswer(kind="refuse", error="invalid_client", status=401, description="unknown client")
        with self.serve(refusal) as server:
            run, lines = self.batch(self.photos(3), self.environment(server.host, ORV_TOKEN_CACHE="off"))
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual([(line["status"], line["attempts"]) for line in lines], [("transfer_error", 0)] * 3)
        for line in lines:
            self.assertIn("the token endpoint refused the client credentials: invalid_client: unknown client",
                          line["error"])
        self.assertEqual(server.recognition_requests, [])
        self.assertEqual(len(server.token_requests), 1)

    def test_EightBatchRunsStartedTogetherMakeOneTokenRequest(self):
        with self.serve(TokenAnswer(delay=0.5)) as server:
            environment = self.environment(server.host)
            command = [self.orv_plate_batch, "-q", self.photo]
            processes = [subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                         for _ in range(8)]
            outputs = [process.communicate(timeout=client_runner.CLIENT_TIMEOUT_SECONDS)
                       for process in processes]
        self.assertEqual([process.returncode for process in processes], [0] * 8, outputs)
        self.assertEqual(len(server.token_requests), 1, outputs)
        for out, err in outputs:
            for secret in [CLIENT_SECRET] + server.issued:
                self.assertNotIn(secret.encode(), out + err)

    def test_FirstTokenKeepsTheRunsTimeOutsAndCountsInTheSummary(self):
        with self.serve(TokenAnswer(delay=20)) as server:
            started = time.monotonic()
            run, lines = self.batch(["-q", "--timeout", "1", "--connect-timeout", "1", self.photo],
                                    self.environment(server.host))
            seconds = time.monotonic() - started
        self.assertEqual(lines, [], run.describe())
        self.assert_one_line_failure(run, "orv-plate-batch", "(code 28)")
        self.assertLess(seconds, 8, run.describe())
        with self.serve(TokenAnswer(delay=1)) as server:
            run, lines = self.batch(["-q", "--timeout", "10", self.photo], self.environment(server.host))
        self.assert_every_photo_ok(lines, 1, run)
        summary = re.search(rb" in ([0-9.]+) s", run.stderr)
        self.assertIsNotNone(summary, run.describe())
        self.assertGreaterEqual(float(summary.group(1)), 1.0, run.describe())

    def test_MissingHalfOfTheCredentialsIsOneMessageAndNothingSent(self):
        cases = [("ORV_CLIENT_SECRET", "ORV_CLIENT_SECRET is not set"),
                 ("ORV_CLIENT_ID", "ORV_CLIENT_ID is not set")]
        for removed, says in cases:
            with self.subTest(removed=removed):
                with self.serve() as server:
                    run, _ = self.batch([self.photo], self.environment(server.host, **{removed: None}))
                    self.assertEqual(server.connections, 0)
                self.assert_one_line_failure(run, "orv-plate-batch", says)

    def test_BodyAuthenticationWhenAsked(self):
        with self.serve(accepted_authentication=("body",)) as server:
            run, lines = self.batch([self.photo], self.environment(server.host, ORV_CLIENT_AUTH="body"))
        self.assert_every_photo_ok(lines, 1, run)
        self.assertEqual([request.authentication for request in server.token_requests], ["body"])


def client_runner_answer_401():
    from stand_in import Answer  # pylint: disable=import-outside-toplevel
    return Answer(status=401, body=b'{"error":"invalid_token"}')


class ApiTokenTests(EngineTokenTestCase):
    def test_EightThreadsWithAnEmptyCacheMakeOneTokenRequest(self):
        with self.serve(TokenAnswer(delay=0.5), check_tokens=True) as server:
            run, results = self.driver(["threads", "8", "10", self.photo], self.environment(server.host))
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(results[0], {"future ok": 40, "callback ok": 40}, run.describe())
        self.assertEqual(len(server.token_requests), 1, run.describe())
        self.assert_no_token_refused(server, run)

    def test_FailedRenewalKeepsTheOldTokenUntilTheNextTry(self):
        answers = (TokenAnswer(expires_in=4), TokenAnswer(kind="raw", status=503, body=b""),
                   TokenAnswer(expires_in=3600))
        with self.serve(*answers, check_tokens=True) as server:
            # A photo every 0.3 s for 3.9 s: due after 2 s, refused, tried
            # again 0.4 to 1 s later; the renewed token comes well before the
            # old one runs out at 4 s. It lasts an hour, so that it is not due
            # itself before the end however long a busy machine makes the run.
            run, results = self.driver(["paced", "14", "300", self.photo], self.environment(server.host))
        self.assertEqual([r["status"] for r in results], ["ok"] * 14, run.describe())
        self.assert_no_token_refused(server, run)
        self.assertEqual(len(server.token_requests), 3, run.describe())
        first, renewed = server.issued
        used = [request.raw_query.partition("=")[2] for request in server.recognition_requests]
        # The old token went on serving after the refused renewal.
        after_refusal = used.index(renewed)
        self.assertGreaterEqual(after_refusal, 8, used)
        self.assertEqual(set(used[:after_refusal]), {first}, used)
        self.assertEqual(set(used[after_refusal:]), {renewed}, used)

    def test_IdleClientRenewsNothing(self):
        # Renewal is due 1.5 s into each 3 s token; during the 4 s between
        # the two photos nothing waits, so only the second photo asks again.
        with self.serve(TokenAnswer(expires_in=SHORT), TokenAnswer(expires_in=SHORT), check_tokens=True) as server:
            run, results = self.driver(["paced", "2", "4000", self.photo], self.environment(server.host))
        self.assertEqual([r["status"] for r in results], ["ok"] * 2, run.describe())
        self.assertEqual(len(server.token_requests), 2, run.describe())
        self.assert_no_token_refused(server, run)

    def test_ProgramsFirstTokenIsWrittenToTheCache(self):
        with self.serve(check_tokens=True) as server:
            environment = self.environment(server.host)
            runs = [self.driver(["files", self.photo], environment) for _ in range(2)]
        for run, results in runs:
            self.assertEqual([r["status"] for r in results], ["ok"], run.describe())
        self.assertEqual(len(server.token_requests), 1, "the second program found the first one's token")

    def test_RenewalReadsTheCacheFirst(self):
        # Program A sends a photo every 0.3 s for 4.2 s and renews 3 s into
        # the 6 s token; program B, sharing the cache, starts on A's first token and
        # needs its renewal about 4.5 s later, when it finds A's new token in
        # the cache instead of asking for one of its own.
        lifetime = 6
        answers = [TokenAnswer(expires_in=lifetime)] * 3
        with self.serve(*answers, check_tokens=True) as server:
            environment = self.environment(server.host)
            first = {}
            program_a = threading.Thread(target=lambda: first.update(
                run=self.driver(["paced", "15", "300", self.photo], environment)))
            program_a.start()
            deadline = time.monotonic() + 30
            while not server.issued and time.monotonic() < deadline:
                time.sleep(0.02)
            # B starts once A's token is in the cache, however long A took
            # to write it: a B started before would rightly ask for its own.
            while not self.cache_holds(server.issued[0]) and time.monotonic() < deadline:
                time.sleep(0.02)
            run_b, results_b = self.driver(["paced", "2", "4500", self.photo], environment)
            program_a.join()
        run_a, results_a = first["run"]
        self.assertEqual([r["status"] for r in results_a + results_b], ["ok"] * 17,
                         run_a.describe() + run_b.describe())
        self.assertEqual(len(server.token_requests), 2, run_b.describe())
        self.assert_no_token_refused(server, run_b)

    def cache_holds(self, token):
        """Whether a cache file holds `token` (not a file still being written
        under a temporary name)."""
        for directory, _, names in os.walk(self.cache):
            for name in names:
                if ".new-" in name:
                    continue
                try:
                    with open(os.path.join(directory, name), "rb") as entry:
                        if token.encode() in entry.read():
                            return True
                except OSError:
                    continue
        return False

    def test_OnlyHostAndCredentialsSet(self):
        with self.serve(check_tokens=True) as server:
            environment = self.environment(server.host, ORV_TOKEN_CACHE=None, HOME=self.home)
            run, results = self.driver(["files", self.photo, self.photo], environment)
        self.assertEqual([r["status"] for r in results], ["ok", "ok"], run.describe())
        self.assertEqual(len(server.token_requests), 1)


class RenewalTests(EngineTokenTestCase):
    """When a client's token requests start, and what they leave behind."""

    def test_ProgramsFirstTokenIsWrittenToTheCache(self):
        with self.serve(check_tokens=True) as server:
            environment = self.environment(server.host)
            driver_run, results = self.driver(["files", self.photo], environment)
            token_run = self.token([], environment)
        self.assertEqual([r["status"] for r in results], ["ok"], driver_run.describe())
        self.assertEqual(len(server.token_requests), 1, token_run.describe())
        self.assertEqual(token_run.stdout, server.issued[0].encode() + b"\n", token_run.describe())
        self.assert_cache_holds_no_secret()

    def test_AssumedLifetimeOfTheProgramsTokenIsToldFromTheCache(self):
        # The stand-in gives such a token no end of its own, so it checks none.
        with self.serve(TokenAnswer(expires_in=None)) as server:
            environment = self.environment(server.host)
            driver_run, results = self.driver(["files", self.photo], environment)
            info = self.token(["--info"], environment)
        self.assertEqual([r["status"] for r in results], ["ok"], driver_run.describe())
        self.assertEqual(len(server.token_requests), 1, info.describe())
        self.assertRegex(info.stdout, rb"\Afrom: cache\nexpires: \S+ \(in 3[56]\d\d s\)\n"
                                      rb"lifetime: 1 hour assumed: the token endpoint's answer gave no expires_in\n\Z")

    def test_IdleClientRenewsNothing(self):
        with self.serve(TokenAnswer(expires_in=SHORT), check_tokens=True) as server:
            # A photo, 5 s of nothing (the token due after 1.5 s, gone after
            # 3 s), then a photo.
            run, results = self.driver(["paced", "2", "5000", self.photo],
                                       self.environment(server.host, ORV_TOKEN_CACHE="off"))
        self.assertEqual([r["status"] for r in results], ["ok", "ok"], run.describe())
        self.assertEqual(len(server.token_requests), 2, run.describe())
        first, second = server.token_request_times
        self.assertGreater(second - first, 4.5, run.describe())
        self.assert_no_token_refused(server, run)

    def test_RenewalReadsTheCacheFirstSoTwoProcessesRenewOnce(self):
        with self.serve(TokenAnswer(expires_in=10), check_tokens=True) as server:
            environment = self.environment(server.host)
            self.token([], environment)  # the token both start from, due for renewal 5 s on
            command = [self.api_driver, "paced"]
            # One sends every 0.5 s for 7 s and renews at 5 s; the other's
            # photo at 7 s needs a renewal too, and finds the first one's
            # in the cache (1.5 s or more from every threshold).
            steady = subprocess.Popen(command + ["14", "500", self.photo], env=environment,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            sparse = subprocess.Popen(command + ["3", "3500", self.photo], env=environment,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            outputs = [process.communicate(timeout=client_runner.CLIENT_TIMEOUT_SECONDS)
                       for process in (steady, sparse)]
        self.assertEqual([steady.returncode, sparse.returncode], [0, 0], outputs)
        statuses = [json.loads(line)["status"] for out, _ in outputs for line in out.decode().splitlines()]
        self.assertEqual(statuses, ["ok"] * 17, outputs)
        times = [round(at - server.token_request_times[0], 2) for at in server.token_request_times]
        self.assertEqual(len(server.token_requests), 2, times)
        self.assertEqual(server.refused_tokens, [], outputs)

    def test_TokenRequestNeverWaitsBehindThePhotosConnections(self):
        from stand_in import Answer  # pylint: disable=import-outside-toplevel
        slow = Answer(kind="pieces", pieces=(b'{"plate":', b'"A12345"}'), pause=0.8)
        answers = (TokenAnswer(expires_in=4), TokenAnswer(expires_in=4, delay=1.5))
        with self.serve(*answers, answer=slow, check_tokens=True) as server:
            # Each photo holds the one job's connection for about 1.6 s, and
            # each renewal (due 2 s before the expiry) takes 1.5 s: queued
            # behind a photo, a renewal would hold up the next photo, sent
            # with the old token, past that token's expiry.
            run, lines = self.batch(["-q", "--jobs", "1", "--retries", "0"] + self.photos(10),
                                    self.environment(server.host, ORV_TOKEN_CACHE="off"))
        self.assertEqual(run.status, 0, run.describe())
        self.assert_every_photo_ok(lines, 10, run)
        self.assertEqual([line["attempts"] for line in lines], [1] * 10, run.describe())
        self.assert_no_token_refused(server, run)
        self.assertGreaterEqual(len(server.token_requests), 3, run.describe())
        # Each renewal came while the token before it was still good: no
        # photo waited for a token once the first had come. That is the
        # guarantee, and all a loaded machine keeps: a renewal queued behind
        # a photo would come 2 + 1.6 + 1.5 s after the token before it.
        gaps = [later - earlier for earlier, later in zip(server.issued_at, server.issued_at[1:])]
        self.assertLess(max(gaps), 4, gaps)


class TogetherTests(EngineTokenTestCase):
    def test_ToolsAndAProgramShareOneTokenThroughTheCache(self):
        """Only ORV_HOST, ORV_CLIENT_ID and ORV_CLIENT_SECRET (and the CA to
        trust, and HOME for the default cache) are set."""
        environment = client_runner.client_environment(None, None, self.authority.ca_certificate)
        environment["HOME"] = self.home
        with self.serve(check_tokens=True) as server:
            environment.update({"ORV_HOST": server.host, "ORV_CLIENT_ID": CLIENT_ID,
                                "ORV_CLIENT_SECRET": CLIENT_SECRET})
            runs = [self.token([], environment), self.plate([self.photo], environment)]
            batch_run, lines = self.batch(self.photos(2), environment)
            driver_run, results = self.driver(["files", self.photo], environment)
            runs.append(self.token(["--info"], environment))
        for run in runs + [batch_run, driver_run]:
            self.assertEqual(run.status, 0, run.describe())
        self.assert_every_photo_ok(lines, 2, batch_run)
        self.assertEqual([r["status"] for r in results], ["ok"], driver_run.describe())
        self.assertIn(b"from: cache", runs[-1].stdout)
        self.assertEqual(len(server.token_requests), 1)
        self.assertEqual(runs[0].stdout, server.issued[0].encode() + b"\n")
        self.assertEqual({request.raw_query for request in server.recognition_requests},
                         {"access_token=" + server.issued[0]})
        self.assert_no_token_refused(server, batch_run)
        self.cache = os.path.join(self.home, ".cache", "orv")
        self.assert_cache_holds_no_secret()

    def test_EngineAndTokenToolStartedTogetherBehindASlowEndpointAskOnce(self):
        # Whichever asks first holds the cache's lock through its 1.5 s
        # request; the other, started while it waits, finds the token in
        # the cache instead of asking again: the engine by trying the lock
        # and looking again, the tool by waiting for it.
        for first in ("engine", "tool"):
            with self.subTest(first=first), \
                    self.serve(TokenAnswer(delay=1.5), check_tokens=True) as server:
                shutil.rmtree(self.cache, ignore_errors=True)
                environment = self.environment(server.host)
                runs = {}
                starts = {
                    "engine": lambda: runs.update(engine=self.driver(["files", self.photo], environment)[0]),
                    "tool": lambda: runs.update(tool=self.token([], environment)),
                }
                second = "tool" if first == "engine" else "engine"
                leader = threading.Thread(target=starts[first])
                leader.start()
                deadline = time.monotonic() + 30
                while not server.token_requests and time.monotonic() < deadline:
                    time.sleep(0.01)
                follower = threading.Thread(target=starts[second])
                follower.start()
                leader.join()
                follower.join()
                described = "".join(run.describe() for run in runs.values())
                self.assertEqual([runs["engine"].status, runs["tool"].status], [0, 0], described)
                self.assertEqual(len(server.token_requests), 1, described)
                self.assertEqual(runs["tool"].stdout, server.issued[0].encode() + b"\n", described)
                self.assert_no_token_refused(server, runs["engine"])
