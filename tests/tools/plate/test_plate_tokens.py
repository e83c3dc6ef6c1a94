"""orv-plate obtains its token from client credentials when ORV_ACCESS_TOKEN
is unset, and sends the one recognition request with it."""

import client_runner
from stand_in import Answer
from token_stand_in import TokenAnswer
from token_support import TokenTestCase

PHOTO = b"\x89PNG made-up photo bytes"


class PlateTokenTests(TokenTestCase):
    def setUp(self):
        super().setUp()
        self.photo = self.home + "/car.png"
        with open(self.photo, "wb") as out:
            out.write(PHOTO)

    def test_token_obtained_once_and_sent(self):
        with self.serve() as server:
            environment = self.environment(server.host)
            runs = [self.plate([self.photo], environment) for _ in range(2)]
        for run in runs:
            self.assertEqual(run.status, 0, run.describe())
            self.assertEqual(run.stderr, b"", run.describe())
            self.assertEqual(run.body_and_code()[1], 0)
            self.assertIn(b'"image_bytes": %d' % len(PHOTO), run.stdout)
        self.assertEqual(len(server.token_requests), 1)
        self.assertEqual([request.raw_query for request in server.recognition_requests],
                         ["access_token=" + server.issued[0]] * 2)

    def test_token_failure_sends_nothing_for_recognition(self):
        cases = [
            (TokenAnswer(kind="refuse", error="invalid_client", status=401, description="unknown"),
             "orv-plate: the token endpoint refused the client credentials: invalid_client: unknown\n"),
            (TokenAnswer(kind="raw", status=500, body=b""),
             "orv-plate: the token endpoint's answer (HTTP 500) is unusable: it is not a JSON object\n"),
        ]
        for answer, says in cases:
            with self.subTest(says=says):
                with self.serve(answer) as server:
                    run = self.plate([self.photo], self.environment(server.host))
                self.assertEqual((run.status, run.stdout, run.stderr), (1, b"", says.encode()), run.describe())
                self.assertEqual(server.recognition_requests, [])

    def test_refused_token_is_printed_like_any_answer(self):
        body = b'{"error":"invalid_token"}'
        with self.serve(answer=Answer(status=401, body=body)) as server:
            run = self.plate([self.photo], self.environment(server.host))
        self.assertEqual(run.body_and_code(), (body, 0), run.describe())
        self.assertEqual(run.status, 0)
        self.assertEqual(len(server.recognition_requests), 1)

    def test_access_token_wins_over_client_credentials(self):
        given = client_runner.new_token()
        with self.serve() as server:
            run = self.plate([self.photo], self.environment(server.host, ORV_ACCESS_TOKEN=given))
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(server.token_requests, [])
        self.assertEqual([request.raw_query for request in server.recognition_requests],
                         ["access_token=" + given])
        self.assertNotIn(given.encode(), run.stdout + run.stderr)

    def test_neither_token_nor_credentials(self):
        with self.serve() as server:
            run = self.plate([self.photo], self.environment(server.host, ORV_CLIENT_ID=None,
                                                            ORV_CLIENT_SECRET=None))
            self.assertEqual(server.connections, 0)
        self.assert_one_line_failure(run, "orv-plate", "ORV_ACCESS_TOKEN is not set")
        self.assertIn(b"ORV_CLIENT_ID and ORV_CLIENT_SECRET", run.stderr)
