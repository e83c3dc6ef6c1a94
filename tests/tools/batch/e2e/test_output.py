"""What the tool writes for each photo: the answer kept losslessly in one of
its three fields, and paths that are not UTF-8 written without loss."""

import base64
import json
import os
import re
import subprocess

from batch_support import ANSWER_FIELDS, SUMMARY, BatchTestCase, minified
from stand_in import Reply, photo

JSON_ANSWERS = [
    # (marker, body): valid JSON, so `answer` holds it with only the
    # whitespace between tokens removed.
    ("numbers", b'{"plate":"A12345","score":1e2,"tail":-0.50E+1,"big":12345678901234567890}'),
    ("spaced", b'{\n  "plate" : "A 12 345",\r\n\t"nested": { "list" : [ 1 , 2.50 , true , null ] }\n}\n'),
    ("escapes", '{"plate":"\u4eacA\u00b712345","quote":"say \\"hi\\"\\n","e":"\\u00e9\\/"}'.encode()),
    ("repeated", b'{"plate":"A1","plate":"B2"}'),
    ("scalar", b" 42 "),
    # Beyond what a double holds, and an escape no UTF-8 text could spell.
    ("huge", b'{"id":123456789012345678901234567890,"far":1e400,"lone":"\\ud800"}'),
]
TEXT_ANSWERS = [
    # (marker, body): valid UTF-8 but not JSON, so `answer_text`.
    ("prose", "Service busy \u2014 try later\n".encode()),
    ("cut json", b'{"plate":"A12345"'),
    ("html", b"<html><body>502</body></html>\r\n"),
    ("empty", b""),
]
BINARY_ANSWERS = [
    # (marker, body): not UTF-8, so `answer_base64`.
    ("binary", b"\x89PNG\r\n\x1a\n\x00\xff\xfe"),
    ("bad utf8", b'{"plate":"A\xff12345"}'),
    ("overlong", b'{"plate":"\xc0\xaf"}'),
]


class AnswerTests(BatchTestCase):
    def test_each_answer_is_kept_in_the_field_its_bytes_call_for(self):
        directory = self.new_directory("photos")
        cases = JSON_ANSWERS + TEXT_ANSWERS + BINARY_ANSWERS
        scripts = {marker: [Reply(body=body)] for marker, body in cases}
        paths = {marker: self.write(os.path.join(directory, "%02d.jpg" % index), photo(marker))
                 for index, (marker, _) in enumerate(cases)}
        with self.serve(scripts) as stand_in:
            run = self.run_batch(["--jobs", "4", *paths.values()], stand_in.host)
        self.assertEqual(run.status, 0, run.describe())
        lines = run.by_path()
        raw_lines = {json.loads(text)["path"]: text for text in run.stdout.splitlines()}
        for marker, body in cases:
            with self.subTest(marker):
                line = lines[paths[marker]]
                self.assertEqual((line["status"], line["http_status"], line["curl_code"],
                                  line["attempts"]), ("ok", 200, 0, 1), line)
                present = [name for name in ANSWER_FIELDS if name in line]
                if (marker, body) in JSON_ANSWERS:
                    self.assertEqual(present, ["answer"], line)
                    # Key order, repeated keys and number spellings are only
                    # visible in the raw text, not in a parsed value.
                    raw = raw_lines[paths[marker]]
                    self.assertRegex(raw, rb'"answer":\s*' + re.escape(minified(body)) + rb"\s*[,}]")
                    self.assertEqual(line["answer"], json.loads(body))
                elif (marker, body) in TEXT_ANSWERS:
                    self.assertEqual(present, ["answer_text"], line)
                    self.assertEqual(line["answer_text"].encode("utf-8"), body)
                else:
                    self.assertEqual(present, ["answer_base64"], line)
                    self.assertEqual(base64.b64decode(line["answer_base64"], validate=True), body)

    def test_answers_of_failures_are_kept_and_absent_when_no_byte_came(self):
        cases = [
            # (marker, reply, status, http_status, answer field and value or None)
            ("not found", Reply(status=404, body=b'{"problem":"no such plate"}'),
             "http_error", 404, ("answer", {"problem": "no such plate"})),
            ("teapot", Reply(status=418, body=b"short and stout"),
             "http_error", 418, ("answer_text", "short and stout")),
            ("cut", Reply(kind="partial_then_reset", body=b'{"plate":"A1'),
             "transfer_error", 200, ("answer_text", '{"plate":"A1')),
            ("no answer", Reply(kind="reset_after_upload"), "transfer_error", 0, None),
        ]
        directory = self.new_directory("photos")
        paths = {marker: self.write(os.path.join(directory, "%d.jpg" % index), photo(marker))
                 for index, (marker, *_) in enumerate(cases)}
        scripts = {marker: [reply] for marker, reply, *_ in cases}
        with self.serve(scripts) as stand_in:
            run = self.run_batch(["--jobs", "4", *paths.values()], stand_in.host)
        self.assertEqual(run.status, 2, run.describe())
        lines = run.by_path()
        for marker, _, status, http_status, answer in cases:
            with self.subTest(marker):
                line = lines[paths[marker]]
                self.assertEqual((line["status"], line["http_status"], line["attempts"]),
                                 (status, http_status, 1), line)
                present = [name for name in ANSWER_FIELDS if name in line]
                if answer is None:
                    self.assertEqual(present, [], line)
                    self.assertNotEqual(line["curl_code"], 0, line)
                else:
                    self.assertEqual(present, [answer[0]], line)
                    self.assertEqual(line[answer[0]], answer[1], line)


class PathTests(BatchTestCase):
    def test_a_path_that_is_not_utf8_is_written_without_loss(self):
        directory = self.new_directory("photos")
        cases = [
            # (file name, what `path` shows of it, or None when `path` is the name itself)
            (b"plate-\xff\xfe.jpg", "plate-\ufffd\ufffd.jpg"),
            (b"\x80lone-continuation.jpg", "\ufffdlone-continuation.jpg"),
            (b"caf\xc3\xa9-A12345.jpg", None),
            (b"caf\xe9-latin1.JPG", "caf\ufffd-latin1.JPG"),
        ]
        for name, _ in cases:
            self.write(os.path.join(os.fsencode(directory), name), photo("named"))
        with self.serve() as stand_in:
            # Found by walking the directory, and once more named on the command line.
            named = os.path.join(os.fsencode(directory), cases[0][0])
            run = self.run_batch([os.fsencode(directory), named], stand_in.host)
            arrived = len(stand_in.arrivals)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(arrived, len(cases), run.describe())
        by_bytes = {}
        for line in run.lines:
            exact = base64.b64decode(line["path_base64"]) if "path_base64" in line \
                else line["path"].encode("utf-8")
            by_bytes[exact] = line
        for name, shown in cases:
            with self.subTest(name):
                exact = os.path.join(os.fsencode(directory), name)
                line = by_bytes[exact]
                if shown is None:
                    self.assertNotIn("path_base64", line, line)
                    self.assertEqual(line["path"], exact.decode("utf-8"))
                else:
                    self.assertEqual(line["path"], directory + "/" + shown, line)


class OutputFailureTests(BatchTestCase):
    def test_once_standard_output_fails_no_new_request_starts(self):
        """A full disk (/dev/full, which needs no privileges): at most the
        photos in flight when the first line failed are sent."""
        directory = self.new_directory("full")
        jobs = 8
        paths = [self.write(os.path.join(directory, "%03d.jpg" % index), photo("slow"))
                 for index in range(10 * jobs)]
        with self.serve({"slow": [Reply(body=b'{"plate":"A12345"}', delay=0.2)]}) as stand_in:
            with open("/dev/full", "wb") as full:
                completed = subprocess.run(self.command(["--jobs", str(jobs), *paths]),
                                           env=self.environment(stand_in.host, self.token),
                                           stdin=subprocess.DEVNULL, stdout=full,
                                           stderr=subprocess.PIPE, timeout=60, check=False)
            arrived = len(stand_in.arrivals)
        self.assertEqual(completed.returncode, 2, completed.stderr)
        self.assertIn(b"cannot write to standard output: No space left on device", completed.stderr)
        self.assertLessEqual(arrived, jobs, completed.stderr)
        # The photo whose line failed is counted as it ended; the others
        # got no line, and count as not started.
        summary = SUMMARY.search(completed.stderr)
        self.assertIsNotNone(summary, completed.stderr)
        self.assertEqual(int(summary.group("total")), len(paths), completed.stderr)
        self.assertEqual(int(summary.group("ok")) + int(summary.group("not_started")), len(paths),
                         completed.stderr)
