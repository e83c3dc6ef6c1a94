"""Standard output that cannot take the answer must not end in success.

A script that runs `orv-plate car.jpg > result.txt` on a full disk trusts the
exit status; a 0 there would leave it holding a truncated answer."""

from e2e_support import ClientTestCase
from stand_in import Answer


class UnwritableOutputTests(ClientTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = cls.write_file("plate.jpg", b"\xff\xd8\xff\xe0 plate")

    def test_full_device(self):
        # With a body, the first piece already fails to be written and libcurl
        # ends the transfer with its write error (23); with none, only the code
        # line fails. Neither may end in status 0.
        cases = [
            ("whole body", Answer(body=b'{"plate":"A12345"}')),
            ("empty body", Answer(body=b"")),
        ]
        for label, answer in cases:
            with self.subTest(label), self.serve(answer) as stand_in, \
                    open("/dev/full", "wb") as full:
                run = self.run_client([self.image], stand_in.host, stdout_target=full)
                self.assertEqual(run.status, 2, run.describe())
                self.assertEqual(len(stand_in.requests), 1, run.describe())

    def test_full_device_ends_the_transfer_at_the_first_piece(self):
        # The code line cannot be seen on a full device, but the stand-in can
        # tell that the client hung up instead of reading on: a client that
        # claimed pieces it could not write would take the whole answer.
        pieces = tuple(b'{"piece":%d}' % index for index in range(40))
        with self.serve(Answer(kind="pieces", pieces=pieces, pause=0.025)) as stand_in, \
                open("/dev/full", "wb") as full:
            run = self.run_client([self.image], stand_in.host, stdout_target=full)
            self.assertTrue(stand_in.wait_until_idle(), "the stand-in's connection stayed open")
            self.assertEqual(run.status, 2, run.describe())
            self.assertEqual(len(stand_in.requests), 1, run.describe())
            self.assertEqual(stand_in.completed_answers, 0, run.describe())

    def test_closed_standard_output(self):
        # With descriptor 1 closed, the next socket would take its number and
        # the answer would be written into a connection: the client refuses
        # before it opens anything.
        with self.serve(Answer(body=b'{"plates":[]}')) as stand_in:
            run = self.run_client([self.image], stand_in.host, close_stdout=True)
            self.assertEqual(run.status, 1, run.describe())
            self.assert_failure_message(run, "standard output")
            self.assert_nothing_sent(stand_in, run)
