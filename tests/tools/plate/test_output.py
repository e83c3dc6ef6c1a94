"""Standard output that cannot take the answer must not end in success.

A script that runs `orv-plate car.jpg > result.txt` on a full disk trusts the
exit status; a 0 there would leave it holding a truncated answer."""

import os
import random
import threading

from e2e_support import ClientTestCase
from stand_in import Answer

# Many times what a pipe holds, so that a reader that stops early is sure to
# leave the client writing into a closed pipe.
LARGE_BODY = random.Random(6).randbytes(4 << 20)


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
                self.assert_failure_message(run, "standard output")
                self.assertIn(b"No space left on device", run.stderr, run.describe())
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

    def run_into_pipe(self, answer, keep):
        """Runs the client with standard output into a pipe whose reader takes at
        most `keep` bytes and closes it, as `head -c` does (0: closed before the
        client starts); returns (run, requests the stand-in got)."""
        read_end, write_end = os.pipe()
        reader = None
        if keep == 0:
            os.close(read_end)
        else:
            def take_and_close():
                try:
                    os.read(read_end, keep)
                finally:
                    os.close(read_end)
            reader = threading.Thread(target=take_and_close)
            reader.start()
        try:
            with self.serve(answer) as stand_in, os.fdopen(write_end, "wb") as pipe:
                run = self.run_client([self.image], stand_in.host, stdout_target=pipe)
                requests = len(stand_in.requests)
        finally:
            if reader is not None:
                reader.join()  # our end is closed by now, so its read has returned
        return run, requests

    def test_reader_that_goes_away(self):
        # A closed pipe is a failed write like any other: status 2 and one
        # message, never death by SIGPIPE, whichever write meets it first.
        cases = [
            ("in the answer, after the reader took 10 bytes", Answer(body=LARGE_BODY), 10),
            ("in the answer, the reader gone before it", Answer(body=b'{"plate":"A12345"}'), 0),
            ("in the code line after an empty answer", Answer(body=b""), 0),
        ]
        for label, answer, keep in cases:
            with self.subTest(label):
                run, requests = self.run_into_pipe(answer, keep)
                self.assertEqual(run.status, 2, run.describe())
                self.assert_failure_message(run, "standard output")
                self.assertIn(b"Broken pipe", run.stderr, run.describe())
                self.assertEqual(requests, 1, run.describe())
