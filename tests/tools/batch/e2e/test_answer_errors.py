"""Answers that report an error inside a 2xx: their photos end answer_error,
are retried only for values marked transient, and are never done for a
resume, with --skip-done or --db."""

import json
import os
import sqlite3
import subprocess

from batch_support import BatchRun, BatchTestCase, run_limit
from stand_in import Reply, photo

QUOTA = Reply(body=b'{"error_code":18,"message":"daily quota\\nspent"}')
OK = Reply(body=b'{"plate":"A12345"}')


class AnswerErrorTests(BatchTestCase):
    def test_answers_reporting_errors_end_answer_error_and_exit_2(self):
        answers = [
            # (marker, answer, status, error)
            ("code", b'{"error_code":17,"message":"no plate"}', "answer_error",
             "the answer reports an error: error_code 17: no plate"),
            ("text", b'{"error":"bad_photo","detail":"too dark"}', "answer_error",
             "the answer reports an error: error bad_photo: too dark"),
            ("zero", b'{"error_code":0,"plate":"A12345"}', "ok", None),
            ("null", b'{"error":null,"plate":"A12345"}', "ok", None),
            ("empty", b'{"error":""}', "ok", None),
            ("nested", b'{"result":{"error_code":17}}', "ok", None),
            ("plain", b"error_code 17", "ok", None),
        ]
        directory = self.new_directory("photos")
        paths = {marker: self.write(os.path.join(directory, marker + ".jpg"), photo(marker))
                 for marker, _, _, _ in answers}
        scripts = {marker: [Reply(body=body)] * 4 for marker, body, _, _ in answers}
        cases = [
            # (name, options, status by marker)
            ("by default", [], {m: s for m, _, s, _ in answers}),
            ("off", ["--no-answer-errors"], {m: "ok" for m, _, _, _ in answers}),
            ("other members", ["--answer-error-member", "result"],
             {m: "answer_error" if m == "nested" else "ok" for m, _, _, _ in answers}),
        ]
        for name, options, statuses in cases:
            with self.subTest(name):
                with self.serve(scripts) as stand_in:
                    run = self.run_batch([*options, directory], stand_in.host)
                    attempts = len(stand_in.arrivals)
                failing = sum(status != "ok" for status in statuses.values())
                self.assertEqual(run.status, 2 if failing else 0, run.describe())
                self.assertEqual(run.statuses(), {paths[m]: s for m, s in statuses.items()})
                self.assertEqual(run.summary["answer_error"], failing, run.describe())
                self.assertEqual(attempts, len(answers), "an answer error is not retried by default")
                if name == "by default":
                    lines = run.by_path()
                    for marker, body, _, error in answers:
                        self.assertEqual(lines[paths[marker]].get("error"), error)
                        self.assertEqual(lines[paths[marker]]["http_status"], 200)
                    # The answer is kept in the line as it came.
                    self.assertEqual(lines[paths["code"]]["answer"],
                                     {"error_code": 17, "message": "no plate"})

    def test_a_transient_value_is_retried_as_a_429(self):
        directory = self.new_directory("photos")
        healed = self.write(os.path.join(directory, "healed.jpg"), photo("healed"))
        stuck = self.write(os.path.join(directory, "stuck.jpg"), photo("stuck"))
        scripts = {"healed": [QUOTA, OK], "stuck": [QUOTA] * 5}
        with self.serve(scripts) as stand_in:
            run = self.run_batch(["--retry-answer-error", "18", "--retries", "2", directory],
                                 stand_in.host)
            attempts = {m: len(stand_in.arrivals_of(m)) for m in scripts}
        self.assertEqual(run.status, 2, run.describe())
        lines = run.by_path()
        self.assertEqual((lines[healed]["status"], lines[healed]["attempts"]), ("ok", 2))
        self.assertEqual((lines[stuck]["status"], lines[stuck]["attempts"]), ("answer_error", 3))
        self.assertEqual(lines[stuck]["error"],
                         "the answer reports an error: error_code 18: daily quota spent")
        self.assertEqual(attempts, {"healed": 2, "stuck": 3})

    def test_a_photo_ended_answer_error_is_sent_again_by_a_resume(self):
        directory = self.new_directory("photos")
        path = self.write(os.path.join(directory, "a.jpg"), photo("a"))
        database = os.path.join(self.scratch, "answers.sqlite")
        with self.serve({"a": [QUOTA, QUOTA, OK]}) as stand_in:
            first = self.run_batch(["--db", database, directory], stand_in.host)
            done = self.write(os.path.join(self.scratch, "done.jsonl"), first.stdout)
            with sqlite3.connect(database) as db:
                recorded = db.execute("SELECT status, error FROM photos").fetchall()
            by_file = self.run_batch(["--skip-done", done, directory], stand_in.host)
            by_db = self.run_batch(["--db", database, directory], stand_in.host)
            again = self.run_batch(["--db", database, directory], stand_in.host)
        self.assertEqual(first.statuses(), {path: "answer_error"})
        self.assertEqual(recorded, [("answer_error", first.lines[0]["error"])])
        self.assertEqual(by_file.statuses(), {path: "answer_error"})
        self.assertEqual(by_db.statuses(), {path: "ok"})
        self.assertEqual(again.lines, [])
        self.assertEqual(again.summary["skipped"], 1, again.describe())

    def test_a_token_the_answer_quotes_is_hidden_in_the_error(self):
        token = self.token
        escaped = token.replace(".", "\\u002e")
        answers = [
            # (marker, answer quoting the request's token)
            ("value", {"error": "access_token=" + token}),
            ("message", {"error": "denied", "message": "GET /r?access_token=%s&x=1" % token}),
            ("bare", {"error_code": 17, "detail": "token " + token + " unknown"}),
            ("cut", {"error": "denied", "message": "query access_token=" + token[:5]}),
            ("piece", {"error": "denied", "message": "x" + token[3:14] + "y"}),
            ("object", {"error": {"query": "access_token=" + token}}),
        ]
        directory = self.new_directory("photos")
        paths = {marker: self.write(os.path.join(directory, marker + ".jpg"), photo(marker))
                 for marker, _ in answers}
        scripts = {marker: [Reply(body=json.dumps(answer).encode())] for marker, answer in answers}
        # Written by hand: a JSON escape inside an object's value, kept as written.
        paths["escaped"] = self.write(os.path.join(directory, "escaped.jpg"), photo("escaped"))
        scripts["escaped"] = [Reply(body=b'{"error":{"query":"access_token=%s"}}' % escaped.encode())]
        with self.serve(scripts) as stand_in:
            command = self.command([directory])
            process = subprocess.run(command, env=self.environment(stand_in.host, token),
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=run_limit(),
                                     check=False)
        run = BatchRun(command, process.returncode, process.stdout, process.stderr)
        # The answers themselves are kept as they came: only the errors and
        # standard error are looked at here.
        errors = {json.loads(text)["path"]: json.loads(text)["error"] for text in run.stdout.splitlines()}
        self.assertEqual(set(errors), set(paths.values()), run.describe())
        pieces = [token[at:at + 8] for at in range(len(token) - 7)]
        for marker, path in paths.items():
            with self.subTest(marker):
                error = errors[path]
                self.assertTrue(error.startswith("the answer reports an error: "), error)
                self.assertEqual([piece for piece in pieces if piece in error], [], error)
                self.assertNotIn("access_token=" + token[:1], error)
        self.assertEqual([piece for piece in pieces if piece.encode() in run.stderr], [], run.describe())
