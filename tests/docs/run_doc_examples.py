"""Runs the docs' shell examples against the stand-in, as a reader would.

    run_e2e.py --suite-dir tests/docs --program ORV_BATCH_CLIENT=PATH run_doc_examples

`scripts/try-stand-in --serve --settings FILE` is started as the docs tell
a reader to, and the tools are checked against it. Then every fenced block
of the README and docs/ that follows a line

    <!-- stand-in -->            (or <!-- stand-in: exit N -->)

runs in bash (errexit, pipefail) with the settings it printed, the built
tools (the directory of ORV_BATCH_CLIENT) first on PATH, in a directory of its own that holds a
copy of examples/ (the bundled sample photo) and nothing else; it must
end with status 0, or N. The result lines the docs show are held to the
lines the tool writes for the same status, field by field, and the
tables of the results database's columns to the databases the tool makes
(SQLite read by Python's sqlite3, PostgreSQL by psql on a server made for
the run).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True

import postgres_server  # noqa: E402  (run_e2e.py puts tests/support/python on the path)
from check_docs import roff_text  # noqa: E402  (this folder, the suite's)

# Answer fields the stand-in cannot bring about (it answers JSON, UTF-8).
FIELDS_OF_OTHER_ANSWERS = ("answer_text", "answer_base64")
SUMMARY_COUNT = re.compile(r"(?:: |, )([a-z_]+(?: [a-z_]+)*) \d+")

EXAMPLE_TIMEOUT_SECONDS = 120
STARTUP_TIMEOUT_SECONDS = 60
MARKER = re.compile(r"^<!-- stand-in(?:: exit (\d+))? -->$")


def documents(source):
    paths = [os.path.join(source, "README.md")]
    docs = os.path.join(source, "docs")
    paths += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    return paths


def marked_blocks(path):
    """(line number, expected status, text) of each block marked to run."""
    blocks, expected, block, start, fenced = [], None, None, 0, False
    with open(path, encoding="utf-8") as document:
        lines = document.read().splitlines()
    for number, line in enumerate(lines, 1):
        if not fenced:
            match = MARKER.match(line.strip())
            if match:
                expected = int(match.group(1) or 0)
                continue
            if line.startswith("```"):
                fenced = True
                block, start = ([] if expected is not None else None), number
            elif line.strip() and expected is not None:
                raise AssertionError("%s:%d: a stand-in mark not followed by a fenced block" % (path, number))
        elif line.startswith("```"):
            fenced = False
            if block is not None:
                blocks.append((start, expected, "\n".join(block) + "\n"))
            expected, block = None, None
        elif block is not None:
            block.append(line)
    return blocks


def shown_result_lines(path):
    """The JSON result lines a document shows (objects with a path and a status)."""
    shown = []
    with open(path, encoding="utf-8") as document:
        for number, line in enumerate(document.read().splitlines(), 1):
            text = line.strip()
            if not text.startswith('{"path"'):
                continue
            try:
                value = json.loads(text)
            except ValueError as problem:
                raise AssertionError("%s:%d: a result line that is no JSON: %s" % (path, number, problem))
            if isinstance(value, dict) and "status" in value:
                shown.append((number, value))
    return shown


def marked_table(path, mark):
    """The names in backticks in the first cells of the table marked
    <!-- MARK -->, or None when there is none."""
    names, inside = None, False
    with open(path, encoding="utf-8") as document:
        for line in document.read().splitlines():
            if line.strip() == "<!-- %s -->" % mark:
                names, inside = [], True
            elif inside and line.startswith("|"):
                first = line.split("|")[1]
                if not re.fullmatch(r"\s*-+\s*", first):
                    names.extend(re.findall(r"`([a-z_0-9]+)`", first))
            elif inside and names:
                inside = False
    return names


def manual_output_items(path):
    """(fields, statuses) a manual page's OUTPUT section lists as its
    entries: the fields at its top level, the statuses one level in."""
    fields, statuses, depth, heading_next, inside = [], [], 0, False, False
    with open(path, encoding="utf-8") as page:
        for line in page.read().splitlines():
            if line.startswith(".SH "):
                inside = line.strip() == ".SH OUTPUT"
                continue
            if not inside:
                continue
            if line.startswith(".RS"):
                depth += 1
            elif line.startswith(".RE"):
                depth -= 1
            elif line.startswith(".TP"):
                heading_next = True
            elif heading_next:
                heading_next = False
                names = re.findall(r"[a-z_0-9]+", roff_text(line))
                (fields if depth == 0 else statuses).extend(names)
    return fields, statuses


def column_tables(path):
    """{store: [column names]} of the tables marked <!-- columns: STORE -->."""
    tables, store, rows = {}, None, None
    with open(path, encoding="utf-8") as document:
        for line in document.read().splitlines():
            match = re.match(r"^<!-- columns: (\w+) -->$", line.strip())
            if match:
                store, rows = match.group(1), []
                continue
            if store is None:
                continue
            if line.startswith("|"):
                first = line.split("|")[1]
                if not re.fullmatch(r"\s*-+\s*", first) and first.strip() not in ("column",):
                    rows.extend(re.findall(r"`([a-z_0-9]+)`", first))
            elif rows:
                tables[store] = rows
                store, rows = None, None
    if store is not None and rows:
        tables[store] = rows
    return tables


class StandInServed:
    """scripts/try-stand-in --serve, as a reader starts it."""

    def __init__(self, source, scratch):
        self.settings_file = os.path.join(scratch, "stand-in.env")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(source, "scripts", "try-stand-in"), "--serve", "--settings",
             self.settings_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + STARTUP_TIMEOUT_SECONDS
        while not os.path.exists(self.settings_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                _, errors = self.process.communicate()
                raise AssertionError("try-stand-in --serve gave no settings: %s" % errors.decode(errors="replace"))
            time.sleep(0.05)
        with open(self.settings_file, encoding="utf-8") as settings:
            self.settings_text = settings.read()
        self.settings = dict(re.findall(r"^export (\w+)=(.*)$", self.settings_text, re.MULTILINE))
        self.settings = {name: value.strip("'") for name, value in self.settings.items()}

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        output, errors = self.process.communicate(timeout=STARTUP_TIMEOUT_SECONDS)
        return self.process.returncode, output, errors


class DocExamples(unittest.TestCase):
    source = SOURCE_DIR

    @classmethod
    def setUpClass(cls):
        batch = os.environ.get("ORV_BATCH_CLIENT")
        if not batch:
            raise unittest.SkipTest("ORV_BATCH_CLIENT names no binary")
        cls.client_dir = os.path.dirname(os.path.abspath(batch))
        cls._scratch = tempfile.TemporaryDirectory(prefix="orv-doc-examples-")
        cls.scratch = cls._scratch.name
        cls.stand_in = StandInServed(cls.source, cls.scratch)

    @classmethod
    def tearDownClass(cls):
        status, output, _ = cls.stand_in.stop()
        cls._scratch.cleanup()
        assert status == 0, "try-stand-in --serve ended with %d on SIGTERM" % status
        assert output.decode().startswith("export ORV_HOST="), output

    def environment(self, home):
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith("ORV_") and not name.startswith("PG")}
        environment.update(self.stand_in.settings)
        environment["HOME"] = home
        environment["PATH"] = self.client_dir + os.pathsep + environment.get("PATH", "/usr/bin:/bin")
        return environment

    def new_directory(self):
        directory = tempfile.mkdtemp(dir=self.scratch)
        shutil.copytree(os.path.join(self.source, "examples"), os.path.join(directory, "examples"))
        return directory

    def run_shell(self, text, directory, environment=None):
        return subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=directory,
                              env=environment or self.environment(directory), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=EXAMPLE_TIMEOUT_SECONDS, check=False)

    def test_the_served_stand_in_answers_every_tool(self):
        directory = self.new_directory()
        drop = os.path.join(directory, "drop")
        os.mkdir(drop)
        run = self.run_shell(
            "orv-token --info\n"
            "orv-plate examples/sample-plate.png\n"
            "orv-plate-batch --quiet examples/sample-plate.png > batch.jsonl\n"
            "orv-plate-batch --follow --quiet drop > follow.jsonl &\n"
            "follower=$!\n"
            "until [ -s follow.jsonl ]; do cp examples/sample-plate.png drop/gate.png; sleep 0.2; done\n"
            "kill -TERM $follower\n"
            "wait $follower\n", directory)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertRegex(run.stdout, rb"\Afrom: (new request|cache)\nexpires: ")
        self.assertIn(b'"stand_in": true', run.stdout)
        for output in ("batch.jsonl", "follow.jsonl"):
            with open(os.path.join(directory, output), encoding="utf-8") as lines:
                results = [json.loads(line) for line in lines]
            with self.subTest(output=output):
                self.assertTrue(results)
                self.assertEqual({result["status"] for result in results}, {"ok"}, results)

    def test_every_marked_example_runs(self):
        marked = 0
        for path in documents(self.source):
            for line, expected, text in marked_blocks(path):
                marked += 1
                with self.subTest(document=os.path.relpath(path, self.source), line=line):
                    directory = self.new_directory()
                    run = self.run_shell(text, directory)
                    self.assertEqual(run.returncode, expected,
                                     "%s:%d ended with %d, not %d:\n%s\n%s"
                                     % (path, line, run.returncode, expected, text,
                                        run.stderr.decode(errors="replace")))
        self.assertGreater(marked, 0, "no example is marked to run against the stand-in")

    def real_lines(self):
        """A result line the tool writes for each status the stand-in can bring about."""
        directory = self.new_directory()
        # A name that is not UTF-8, for path_base64.
        with open(os.path.join(os.fsencode(directory), b"not-utf8-\xff.jpg"), "wb") as photo:
            photo.write(b"\xff\xd8 photo bytes")
        runs = {
            "ok": "orv-plate-batch --quiet examples/sample-plate.png",
            "ok, named in bytes that are not UTF-8": "orv-plate-batch --quiet not-utf8-*.jpg",
            "file_error": "orv-plate-batch --quiet no-such-photo.jpg",
            "too_large": "orv-plate-batch --quiet --max-encoded-bytes 10 examples/sample-plate.png",
            # The stand-in's answer names itself: taken as a member that
            # reports an error, it makes an answer_error.
            "answer_error": "orv-plate-batch --quiet --answer-error-member stand_in examples/sample-plate.png",
            # A port nobody listens on, with a token given so that none is asked for.
            "transfer_error": "ORV_HOST=127.0.0.1:1 ORV_ACCESS_TOKEN=stand-in-token orv-plate-batch --quiet "
                              "--retries 0 examples/sample-plate.png",
        }
        lines = {}
        for status, command in runs.items():
            run = self.run_shell(command, directory)
            [line] = [json.loads(text) for text in run.stdout.decode().splitlines()]
            self.assertEqual(line["status"], status.split(",")[0], run.stderr)
            lines[status] = line
        # The summary names every status the tool has, each with its count.
        counted = SUMMARY_COUNT.findall(run.stderr.decode().splitlines()[-1])
        self.assertIn("ok", counted, run.stderr)
        self.statuses = [name for name in counted if name not in ("skipped", "not started")]
        return lines

    def test_result_lines_shown_have_the_fields_the_tool_writes(self):
        real = self.real_lines()
        for path in documents(self.source):
            for number, shown in shown_result_lines(path):
                with self.subTest(document=os.path.relpath(path, self.source), line=number):
                    status = shown["status"]
                    self.assertIn(status, real, "%s:%d shows a %s line, which this test cannot bring about "
                                  "to compare with" % (path, number, status))
                    fields = [name for name in real[status] if name != "path_base64"]
                    if "path_base64" in shown:
                        fields = list(real["ok, named in bytes that are not UTF-8"])
                    self.assertEqual(list(shown), fields,
                                     "%s:%d: the fields of a %s line, in order" % (path, number, status))

    def test_fields_and_statuses_listed_are_the_tools(self):
        real = self.real_lines()
        fields = {name for line in real.values() for name in line} | set(FIELDS_OF_OTHER_ANSWERS)
        fields.add("same_content_as")  # held to a real line in test_column_tables_are_the_databases
        fields |= {"camera", "reads"}  # with --camera or --plate only: held to real lines by BatchReads
        guide = os.path.join(self.source, "docs", "guide.md")
        listed = {"the guide's field table": marked_table(guide, "fields"),
                  "the guide's status table": marked_table(guide, "statuses")}
        listed["orv-plate-batch(1) OUTPUT fields"], listed["orv-plate-batch(1) OUTPUT statuses"] = \
            manual_output_items(os.path.join(self.source, "man", "orv-plate-batch.1.in"))
        for where, names in listed.items():
            with self.subTest(where=where):
                self.assertTrue(names, "%s is not there, or not marked" % where)
                wanted = fields if "field" in where else set(self.statuses)
                self.assertEqual(sorted(set(names)), sorted(wanted), where)

    def test_column_tables_are_the_databases(self):
        tables = {}
        for path in documents(self.source):
            tables.update(column_tables(path))
        self.assertIn("sqlite", tables)
        directory = self.new_directory()
        run = self.run_shell("orv-plate-batch --quiet --db results.sqlite examples/sample-plate.png", directory)
        self.assertEqual(run.returncode, 0, run.stderr)
        import sqlite3  # the independent reader of the file
        with sqlite3.connect(os.path.join(directory, "results.sqlite")) as database:
            columns = [row[1] for row in database.execute("PRAGMA table_info(photos)")]
        self.assertEqual(sorted(tables["sqlite"]), sorted(columns), "the SQLite columns")
        self.check_postgres_columns(tables.get("postgresql"))

    def check_postgres_columns(self, documented):
        self.assertIsNotNone(documented, "no <!-- columns: postgresql --> table")
        if not postgres_server.available():
            if os.environ.get("CI"):
                self.fail("cannot run under CI: " + postgres_server.missing_reason())
            self.skipTest(postgres_server.missing_reason())
        with postgres_server.Postgres() as server:
            directory = self.new_directory()
            environment = self.environment(directory)
            environment.update(server.client_environment())
            # Two copies of one photo: the second is not sent, and its line
            # names the first.
            run = self.run_shell("cp examples/sample-plate.png copy.png; "
                                 "orv-plate-batch --quiet --jobs 1 --same-content-once --db \"$URI\" "
                                 "examples/sample-plate.png && "
                                 "orv-plate-batch --quiet --same-content-once --db \"$URI\" copy.png",
                                 directory, dict(environment, URI=server.uri(password=False)))
            self.assertEqual(run.returncode, 0, run.stderr)
            [copy] = [json.loads(text) for text in run.stdout.decode().splitlines()[1:]]
            self.assertEqual(copy.get("same_content_as"), "examples/sample-plate.png", copy)
            columns = [row[0] for row in server.query("SELECT column_name FROM information_schema.columns "
                                                      "WHERE table_name = 'photos'")]
        self.assertEqual(sorted(documented), sorted(columns), "the PostgreSQL columns")
