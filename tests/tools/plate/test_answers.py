"""What the client prints for each kind of answer, well-formed or broken.

The printed body must be exactly the bytes that arrived, however they were cut
into pieces on the way, and a transfer that broke must never end in a code
line of 0."""

import hashlib
import random
import socket

from e2e_support import ClientTestCase
from stand_in import Answer

# A JSON text cut inside a string and inside a number, with a zero byte and
# bytes that are not UTF-8, as a network can cut an answer anywhere.
CUT_ANSWER = (b'{"car":{"tint":"bl', b'ue","plate":"\xe4\xba\xac', b'A\x00\xff12',
              b'345","score":[0.9', b'8]},"seq":1}')


def random_pieces(total, smallest, largest, seed):
    rng = random.Random(seed)
    pieces, sent = [], 0
    while sent < total:
        size = min(rng.randint(smallest, largest), total - sent)
        pieces.append(rng.randbytes(size))
        sent += size
    return tuple(pieces)


class AnswerTests(ClientTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = cls.write_file("plate.jpg", b"\xff\xd8\xff\xe0 plate")

    def answer_with(self, answer):
        with self.serve(answer) as stand_in:
            run = self.run_client([self.image], stand_in.host)
            self.assertEqual(len(stand_in.requests), 1, run.describe())
        return run

    def test_completed_transfers_print_the_body_then_zero(self):
        cases = [
            ("whole", Answer(body=b'{"plate":"A12345"}'), None),
            ("pieces", Answer(kind="pieces", pieces=CUT_ANSWER, pause=0.05), None),
            ("server error with a body", Answer(status=500, body=b'{"ok":false,"why":"made-up failure"}'), None),
            ("not found with a body", Answer(status=404, body=b"no such endpoint"), None),
            # No body byte, no line end before the code.
            ("empty body", Answer(body=b""), b"0\n"),
            ("empty chunked body", Answer(kind="pieces", pieces=()), b"0\n"),
        ]
        for label, answer, expected_stdout in cases:
            with self.subTest(label):
                run = self.answer_with(answer)
                body = answer.body if answer.kind == "whole" else b"".join(answer.pieces)
                if expected_stdout is None:
                    expected_stdout = body + b"\n0\n"
                self.assertEqual(run.stdout, expected_stdout, run.describe())
                self.assertEqual(run.stderr, b"", run.describe())
                self.assertEqual(run.status, 0, run.describe())

    def test_large_and_slow_answers_arrive_intact(self):
        cases = [
            ("8 MiB in many pieces", Answer(kind="pieces", pieces=random_pieces(
                8 << 20, 1, 64 << 10, seed=4))),
            ("slow drip of small pieces", Answer(kind="pieces", pause=0.004, pieces=random_pieces(
                4096, 1, 24, seed=5))),
        ]
        for label, answer in cases:
            with self.subTest(label, pieces=len(answer.pieces)):
                run = self.answer_with(answer)
                body, code = run.body_and_code()
                sent = b"".join(answer.pieces)
                self.assertEqual((len(body), hashlib.sha256(body).hexdigest(), code),
                                 (len(sent), hashlib.sha256(sent).hexdigest(), 0))
                self.assertEqual(run.status, 0, run.describe())


class FaultTests(ClientTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = cls.write_file("plate.jpg", b"\xff\xd8\xff\xe0 plate")

    def test_broken_answers(self):
        # (label, answer, libcurl's code, what the client prints before the code)
        cases = [
            ("closed mid-body", Answer(kind="close_mid_body", body=b'{"plate":"A12'),
             18, b'{"plate":"A12'),
            ("chunked answer cut off", Answer(kind="chunked_cut", pieces=(b'{"pla', b'te')),
             18, b'{"plate'),
            ("empty reply", Answer(kind="empty_reply"), 52, None),
            ("reset mid-body", Answer(kind="reset_mid_body", body=b'{"plates":['),
             56, b'{"plates":['),
            # libcurl refuses an answer without a status line as HTTP/0.9.
            ("bytes that are not HTTP", Answer(kind="raw", body=b"SSH-2.0-not-http\r\n\r\n"),
             1, None),
        ]
        for label, answer, code, printed in cases:
            with self.subTest(label), self.serve(answer) as stand_in:
                run = self.run_client([self.image], stand_in.host)
                self.assert_transfer_failed(run, code, printed)
                self.assertEqual(len(stand_in.requests), 1, run.describe())

    def test_refused_connection(self):
        # Bound but not listening: the port stays ours and every connection is refused.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as reserved:
            reserved.bind(("127.0.0.1", 0))
            host = "127.0.0.1:%d" % reserved.getsockname()[1]
            run = self.run_client([self.image], host)
        self.assert_transfer_failed(run, 7, None, says=host.replace(":", " port "))

    def test_tls_to_a_plain_http_server(self):
        with self.serve(Answer(body=b'{"plain":true}'), identity=None) as stand_in:
            run = self.run_client([self.image], stand_in.host)
            self.assert_transfer_failed(run, 35, None)
            self.assertEqual(stand_in.connections, 1, run.describe())
            self.assertEqual(stand_in.requests, [], run.describe())

    def test_certificates_the_client_must_not_trust(self):
        # Without ORV_CA_BUNDLE the client knows nothing of the test CA; with
        # it, the CA is trusted but the name on the certificate is not the one
        # asked for.
        for label, identity, trusted in (("untrusted CA", "loopback", False),
                                         ("another host's name", "other_host", True)):
            with self.subTest(label), \
                    self.serve(Answer(body=b'{"secret":1}'), identity) as stand_in:
                run = self.run_client([self.image], stand_in.host, trusted=trusted)
                self.assert_transfer_failed(run, 60, None, says="certificate")
                self.assertEqual(stand_in.connections, 1, run.describe())
                self.assertEqual(stand_in.requests, [], run.describe())
