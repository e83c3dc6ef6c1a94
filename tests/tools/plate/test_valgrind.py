"""The client's runs under valgrind's memcheck: no invalid access, no lost bytes.

One run per way out of the client: a completed transfer (whole and in pieces),
a broken one, a refused certificate and each input refused before sending.
The runs go side by side, each with its own stand-in, to keep the wall time
near that of the slowest one."""

import concurrent.futures
import os
import shutil
from dataclasses import dataclass

import client_runner
from e2e_support import CLASS_TOKEN, ClientTestCase, skip_or_fail
from stand_in import Answer

FOUR_GIB = 1 << 32
LOG_ALARMS = ("Invalid ", "uninitialised", "definitely lost", "indirectly lost", "Mismatched free")


@dataclass(frozen=True)
class Case:
    label: str
    arguments: list
    status: int
    code: object = None  # the code line expected, None when no transfer starts
    answer: object = None  # what the stand-in answers; None: the client must not reach it
    trusted: bool = True
    token: object = CLASS_TOKEN
    host: str = "{}"  # "{}" stands for the stand-in's host and port


def built_with_a_sanitizer(path):
    """A sanitizer's runtime and valgrind cannot share one process."""
    with open(path, "rb") as binary:
        content = binary.read()
    return b"__asan_init" in content or b"__tsan_init" in content


class ValgrindTests(ClientTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = cls.write_file("plate.jpg", b"\xff\xd8\xff\xe0\0\0 plate \xff")

    def setUp(self):
        if shutil.which("valgrind") is None:
            skip_or_fail(self, "valgrind is not installed")
        if built_with_a_sanitizer(self.client):
            skip_or_fail(self, "the client is built with a sanitizer; valgrind checks the plain build")

    def run_case(self, case):
        log = os.path.join(self.scratch, "valgrind-%s.log" % case.label.replace(" ", "-"))
        with self.serve(case.answer or Answer(body=b"{}")) as stand_in:
            run = self.run_client(case.arguments, case.host.format(stand_in.host),
                                  token=case.token, trusted=case.trusted,
                                  wrapper=client_runner.valgrind_prefix(log),
                                  timeout=client_runner.VALGRIND_TIMEOUT_SECONDS)
            reached = len(stand_in.requests)
        with open(log, encoding="utf-8", errors="replace") as report:
            return run, reached, report.read()

    def test_every_way_out_is_clean(self):
        image, huge = self.image, os.path.join(self.scratch, "huge.raw")
        with open(huge, "wb") as out:
            out.truncate(FOUR_GIB + 1)
        cases = [
            Case("whole answer", [image], 0, 0,
                 Answer(body=b'{"plate":"A12345"}')),
            Case("answer in pieces", [image], 0, 0,
                 Answer(kind="pieces", pieces=(b'{"a', b'":"b', b'"}'), pause=0.05)),
            Case("connection closed mid-body", [image], 2, 18,
                 Answer(kind="close_mid_body", body=b'{"half')),
            Case("untrusted certificate", [image], 2, 60, trusted=False),
            Case("no argument", [], 1),
            Case("missing image", [os.path.join(self.scratch, "missing.jpg")], 1),
            Case("directory as image", [self.scratch], 1),
            Case("image of 4 GiB + 1", [huge], 1),
            Case("no token", [image], 1, token=None),
            Case("no host", [image], 1, host=""),
            Case("host with a path", [image], 1, host="{}/x"),
        ]
        workers = max(2, min(len(cases), len(os.sched_getaffinity(0))))
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                outcomes = list(pool.map(self.run_case, cases))
        finally:
            os.unlink(huge)

        for case, (run, reached, report) in zip(cases, outcomes):
            with self.subTest(case.label):
                explained = run.describe() + "\nvalgrind:\n" + report
                self.assertNotEqual(run.status, client_runner.VALGRIND_ERROR_STATUS, explained)
                for alarm in LOG_ALARMS:
                    self.assertNotIn(alarm, report, explained)
                self.assertEqual(run.status, case.status, explained)
                if case.code is not None:
                    self.assertEqual(run.body_and_code()[1], case.code, explained)
                self.assertEqual(reached, 1 if case.answer is not None else 0, explained)
