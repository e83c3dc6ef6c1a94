"""Runs a built examples/recognize.cpp against the local stand-in, as its user would.

    python3 check_recognize_example.py PATH/TO/recognize

The program trusts the stand-in's throwaway CA through ORV_CA_BUNDLE, so it
needs no private mount namespace. The same script checks the build of this
tree and the builds against the installed package.
"""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support", "python"))

import certificates  # noqa: E402  (needs the path above)
import client_runner  # noqa: E402
from stand_in import Answer, StandIn  # noqa: E402

EXAMPLE_ENVIRONMENT_VARIABLE = "ORV_RECOGNIZE_EXAMPLE"
RUN_TIMEOUT_SECONDS = 60
SUBMITTING_THREADS = 4
# The example's photos: the file, the same bytes from memory, then a future
# and a callback from each thread.
PHOTO_LABELS = ["file", "memory"] + [
    "thread %d %s" % (thread, way) for thread in range(SUBMITTING_THREADS) for way in ("future", "callback")]
PHOTO = b"\x89made-up photo\0\xff" + bytes(range(256)) * 40
LINE = re.compile(r"(?P<label>[^:]+): (?P<status>[a-z_]+)(?: \(HTTP (?P<http>\d+)\))?, "
                  r"(?P<attempts>\d+) attempts?, \d+ ms: (?P<rest>.*)")


class RecognizeExampleTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.example = os.environ[EXAMPLE_ENVIRONMENT_VARIABLE]
        cls._scratch = tempfile.TemporaryDirectory(prefix="orv-example-")
        cls.scratch = cls._scratch.name
        cls.authority = certificates.make_test_authority(cls.scratch)
        cls.photo = os.path.join(cls.scratch, "car.jpg")
        with open(cls.photo, "wb") as file:
            file.write(PHOTO)
        cls.token = client_runner.new_token()

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    def run_example(self, arguments, host, **changes):
        environment = dict(client_runner.client_environment(self.token, host),
                           ORV_CA_BUNDLE=self.authority.ca_certificate)
        for name, value in changes.items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        completed = subprocess.run([self.example] + arguments, env=environment, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=RUN_TIMEOUT_SECONDS, check=False)
        self.assertNotIn(self.token.encode(), completed.stdout + completed.stderr)
        return completed

    def lines_of(self, completed):
        lines = [LINE.fullmatch(line) for line in completed.stdout.decode().splitlines()]
        self.assertTrue(all(lines), completed.stdout)
        self.assertEqual([line["label"] for line in lines],
                         ["file " + self.photo] + PHOTO_LABELS[1:], completed.stdout)
        return lines

    def test_EveryPhotoRecognisedFromFileMemoryAndThreads(self):
        with StandIn(Answer(kind="describe_image"), self.authority.for_loopback) as stand_in:
            completed = self.run_example([self.photo], stand_in.host)
            stand_in.wait_until_idle()
        self.assertEqual((completed.returncode, completed.stderr), (0, b""), completed.stdout)
        for line in self.lines_of(completed):
            self.assertEqual((line["status"], line["http"], line["attempts"]), ("ok", "200", "1"), line[0])
            answer = json.loads(line["rest"])
            self.assertEqual((answer["image_bytes"], answer.get("problems")), (len(PHOTO), None), line[0])
        # What arrived, read by a real form parser: every request carries the
        # photo's exact bytes, from the file and from memory alike.
        requests = stand_in.requests
        self.assertEqual(len(requests), len(PHOTO_LABELS))
        for request in requests:
            self.assertEqual([part.name for part in request.parts], ["image"])
            self.assertEqual(base64.b64decode(request.parts[0].content, validate=True), PHOTO)

    def test_ServiceRefusalIsReportedAndExitsOne(self):
        refusal = b'{"error":"made-up refusal"}'
        with StandIn(Answer(status=400, body=refusal), self.authority.for_loopback) as stand_in:
            completed = self.run_example([self.photo], stand_in.host)
        self.assertEqual(completed.returncode, 1, completed.stdout)
        for line in self.lines_of(completed):
            self.assertEqual((line["status"], line["http"]), ("http_error", "400"), line[0])

    def test_FaultBeforeSendingExitsOneAndNamesIt(self):
        missing = os.path.join(self.scratch, "no-such-photo.jpg")
        cases = [
            ("MissingPhoto", [missing], {}, "cannot read the photo " + missing),
            ("DirectoryForAPhoto", [self.scratch], {}, "cannot read the photo " + self.scratch),
            ("NoHost", [self.photo], {"ORV_HOST": None}, "ORV_HOST"),
            ("NoToken", [self.photo], {"ORV_ACCESS_TOKEN": None}, "ORV_ACCESS_TOKEN"),
        ]
        with StandIn(Answer(kind="describe_image"), self.authority.for_loopback) as stand_in:
            for name, arguments, changes, says in cases:
                with self.subTest(name):
                    completed = self.run_example(arguments, stand_in.host, **changes)
                    self.assertEqual((completed.returncode, completed.stdout), (1, b""))
                    self.assertIn(says, completed.stderr.decode())
            self.assertEqual(stand_in.connections, 0)

    def test_UntrustedServerIsATransferError(self):
        # Without ORV_CA_BUNDLE the system's CAs decide, and they do not know
        # the throwaway CA: the certificate check stays on.
        with StandIn(Answer(kind="describe_image"), self.authority.for_loopback) as stand_in:
            completed = self.run_example([self.photo], stand_in.host, ORV_CA_BUNDLE=None)
        self.assertEqual(completed.returncode, 1, completed.stdout)
        for line in self.lines_of(completed):
            self.assertEqual(line["status"], "transfer_error", line[0])
        self.assertEqual(stand_in.requests, [])

    def test_LibraryDocsShowTheExampleAsItIs(self):
        with open(os.path.join(SOURCE_DIR, "examples", "recognize.cpp"), encoding="utf-8") as file:
            example = file.read()
        with open(os.path.join(SOURCE_DIR, "docs", "library.md"), encoding="utf-8") as file:
            library = file.read()
        self.assertTrue("```cpp\n" + example + "```\n" in library,
                        "docs/library.md does not show examples/recognize.cpp as it is")

    def test_WrongUsageExitsTwo(self):
        completed = self.run_example([], "127.0.0.1:1")
        self.assertEqual((completed.returncode, completed.stderr), (2, b"usage: recognize PHOTO\n"))


def main(arguments):
    if len(arguments) != 1 or not os.access(arguments[0], os.X_OK):
        print("usage: check_recognize_example.py PATH/TO/recognize", file=sys.stderr)
        return 2
    os.environ[EXAMPLE_ENVIRONMENT_VARIABLE] = os.path.abspath(arguments[0])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(RecognizeExampleTests)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
