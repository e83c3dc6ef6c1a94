"""A service that quotes the request back: the access token in the URL's
query must not be kept in the lines and rows the batch tool writes, in any
form the service may write it; the rest of the answer stays whole."""

import json
import os
import sqlite3
import urllib.parse

from batch_support import BatchTestCase
from stand_in import Reply, photo

# Made up, with the bytes a quoting service would encode or escape.
TOKEN = "tok-Qz/8+w=Rk.1~x_9-p"


def forms_of(text):
    """(name, form) for every way a service may write `text`, each through
    Python's own encoders."""
    return [
        ("as sent", text),
        ("percent-encoded", urllib.parse.quote(text, safe="")),
        ("form-decoded", urllib.parse.unquote_plus(text)),
        ("slashes escaped", text.replace("/", "\\/")),
        ("unicode escapes", json.dumps(text, ensure_ascii=True).strip('"').replace("/", "\\u002f")
         .replace("+", "\\u002B")),
    ]


def quoting_answer(query):
    members = ",".join('"%s":"%s"' % (name, form) for name, form in forms_of(query))
    return ('{"plate":"AB123CD","echo":{%s},"note":"Qz/8"}' % members).encode()


class QuotedToken(BatchTestCase):

    def test_lines_and_rows_hide_the_token_in_every_form_and_keep_the_rest(self):
        root = self.new_directory("photos")
        self.write(os.path.join(root, "p1.jpg"), photo("p1"))
        database = os.path.join(self.scratch, "quoted.sqlite")
        with self.serve(default=Reply(answer_for_query=quoting_answer)) as stand_in:
            run = self.run_batch(["--db", database, root], stand_in.host, token=TOKEN)
            query = stand_in.requests[0].raw_query
        self.assertEqual(run.status, 0, run.describe())
        self.assertIn(TOKEN, query)
        # What the answer is with each form of the token replaced, and nothing else.
        expected = quoting_answer(query).decode()
        for _, form in forms_of(TOKEN):
            expected = expected.replace(form, "*****")
        self.assertEqual(run.lines[0]["answer"], json.loads(expected))
        with sqlite3.connect(database) as connection:
            (row,) = connection.execute("SELECT answer FROM photos").fetchall()
        self.assertEqual(json.loads(row[0]), json.loads(expected))
        for name, form in forms_of(TOKEN):
            with self.subTest(name):
                self.assertNotIn(form, json.dumps(run.lines[0]["answer"]))
                self.assertNotIn(form, row[0])
                self.assertNotIn(form.encode(), run.stdout)

    def test_an_answer_that_is_not_json_hides_it_too(self):
        root = self.new_directory("photos")
        self.write(os.path.join(root, "p1.jpg"), photo("p1"))
        quoted = Reply(answer_for_query=lambda query: b"you sent " + urllib.parse.quote(query).encode() + b" \n")
        with self.serve(default=quoted) as stand_in:
            run = self.run_batch([root], stand_in.host, token=TOKEN)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.lines[0]["answer_text"], "you sent access_token%3D***** \n")
