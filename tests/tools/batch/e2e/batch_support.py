"""What every end-to-end test of orv-plate-batch shares: the built tool, the
throwaway CA (trusted through ORV_CA_BUNDLE), a scratch directory, a way to run the tool
(with standard input, signals or a terminal), and the checks that hold for
every run: JSON lines in the fixed field order, the closing summary, and the
token in no output."""

import base64
import json
import os
import pty
import re
import select
import signal
import subprocess
import time
from dataclasses import dataclass, field

import nginx_server
from json_oracle import without_whitespace_between_tokens
from e2e_support import (CLASS_TOKEN, SLOW_ENVIRONMENT_VARIABLE, VERSION_ENVIRONMENT_VARIABLE,
                         ClientTestCase, skip_or_fail)
from stand_in import Reply, StandIn

PROGRAM = "orv-plate-batch"
STATUSES = ("ok", "http_error", "transfer_error", "file_error", "too_large", "interrupted",
            "answer_error")
ANSWER_FIELDS = ("answer", "answer_text", "answer_base64")
FIELD_ORDER = ("path", "path_base64", "size", "mtime", "status", "http_status", "curl_code",
               "attempts", "ms", "at", "error") + ANSWER_FIELDS + ("same_content_as", "camera", "reads")
REQUIRED_FIELDS = ("path", "status", "http_status", "curl_code", "attempts", "ms", "at")
AT = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\Z")
MTIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?Z\Z")
SUMMARY = re.compile(
    rb"orv-plate-batch: (?P<total>[0-9]+) photos? in (?P<seconds>[0-9]+\.[0-9]{3}) s: "
    rb"ok (?P<ok>[0-9]+), http_error (?P<http_error>[0-9]+), "
    rb"transfer_error (?P<transfer_error>[0-9]+), file_error (?P<file_error>[0-9]+), "
    rb"too_large (?P<too_large>[0-9]+), interrupted (?P<interrupted>[0-9]+), "
    rb"answer_error (?P<answer_error>[0-9]+), "
    rb"skipped (?P<skipped>[0-9]+), not started (?P<not_started>[0-9]+)"
    rb"(?:, left to others (?P<left_to_others>[0-9]+)(?: \((?P<other_hosts>[^)\n]*)\))?)?\n")
SUMMARY_COUNTS = STATUSES + ("skipped", "not_started")
# What a run may say on standard error before its summary: a --follow run's
# notices, a photo --move-done leaves in place, a --db that stopped taking rows.
FOLLOW_NOTICE = re.compile(
    rb"orv-plate-batch: (events were lost|cannot watch|some directories are not watched"
    rb"|the directory '|[0-9]+ photos wait to be tried again|status: |every attempt"
    rb"|warning: cannot move|cannot write to --db|a watch list changed)[^\n]*\n")


def slow():
    """True under the sanitizers, where the tool runs several times slower."""
    return bool(os.environ.get(SLOW_ENVIRONMENT_VARIABLE))


def run_limit():
    return 180 if slow() else 60


@dataclass
class BatchRun:
    command: list
    status: int
    stdout: bytes
    stderr: bytes
    lines: list = field(default_factory=list)  # the JSON objects, in output order
    summary: dict = field(default_factory=dict)  # summary counts by name, and "total", "seconds"

    def describe(self):
        return "command %s\nstatus %s\nstdout %r\nstderr %r" % (
            self.command, self.status, self.stdout[:3000], self.stderr[-3000:])

    def by_path(self):
        """The lines by their `path`; fails on a path written twice."""
        found = {}
        for line in self.lines:
            if line["path"] in found:
                raise AssertionError("%s has two lines\n%s" % (line["path"], self.describe()))
            found[line["path"]] = line
        return found

    def statuses(self):
        return {line["path"]: line["status"] for line in self.lines}


# What the tool's `answer` must hold: the answer's tokens as they were.
minified = without_whitespace_between_tokens


class BatchTestCase(ClientTestCase):
    """A test that runs the built orv-plate-batch, with a fresh token and CA
    per class (the runner names the tool as the client under test)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tool = cls.client

    def new_directory(self, name):
        path = os.path.join(self.scratch, "%s-%s" % (self.id().rsplit(".", 1)[-1], name))
        os.makedirs(path)
        return path

    @staticmethod
    def write(path, content):
        with open(path, "wb") as out:
            out.write(content)
        return path

    def serve(self, scripts=None, identity="for_loopback", default=Reply(), **options):
        """A scripted keep-alive HTTPS stand-in with the named identity of the
        test CA ("for_loopback", "for_other_host" or "self_signed")."""
        return StandIn(default, getattr(self.authority, identity), scripts=scripts, **options)

    @staticmethod
    def serve_plain(scripts=None, default=Reply(), **options):
        """A scripted keep-alive stand-in over plain HTTP, to stand behind nginx."""
        return StandIn(default, None, scripts=scripts, **options)

    def nginx(self, http2=True, upstream=None, **options):
        """Debian's nginx; `options` are nginx_server.Nginx's."""
        if not nginx_server.available():
            skip_or_fail(self, "nginx is not installed (Debian's package nginx-light)")
        return nginx_server.Nginx(self.authority.for_loopback, self.scratch, http2=http2,
                                  upstream=upstream, **options)

    def command(self, arguments, wrapper=()):
        return list(wrapper) + [self.tool] + [os.fsencode(a) if isinstance(a, bytes)
                                              else a for a in arguments]

    def environment(self, host, token, trusted=True):
        """The tool's environment; `trusted` names the test CA in ORV_CA_BUNDLE."""
        return self.trusted_environment(token, host, trusted)

    def run_batch(self, arguments, host, token=CLASS_TOKEN, stdin=b"", trusted=True, wrapper=(),
                  timeout=None, photos_run=True, extra_environment=None, append_to=None):
        """Runs the tool with `stdin` as its input; checks every line and the
        summary unless `photos_run` is false (help, version).
        `token` None leaves ORV_ACCESS_TOKEN unset, `host` None ORV_HOST;
        `append_to` names a file standard output is appended to, as `>>` does
        (the run's stdout is then what it added)."""
        token = self.token if token is CLASS_TOKEN else token
        command = self.command(arguments, wrapper)
        environment = dict(self.environment(host, token, trusted), **(extra_environment or {}))
        before = 0
        output = subprocess.PIPE
        if append_to is not None:
            before = os.path.getsize(append_to)
            output = open(append_to, "ab")  # pylint: disable=consider-using-with
        try:
            with subprocess.Popen(command, env=environment, stdin=subprocess.PIPE,
                                  stdout=output, stderr=subprocess.PIPE,
                                  start_new_session=True) as process:
                try:
                    out, err = process.communicate(stdin, timeout=timeout or run_limit())
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.communicate()
                    raise
        finally:
            if append_to is not None:
                output.close()
        if append_to is not None:
            with open(append_to, "rb") as appended:
                appended.seek(max(before - 1, 0))
                last_before = appended.read(1) if before else b"\n"
                out = appended.read()
            if last_before != b"\n" and out:
                # A file left mid-line is first ended with a line end of its own.
                self.assertEqual(out[:1], b"\n", out[:200])
                out = out[1:]
        run = BatchRun(command, process.returncode, out, err)
        if not photos_run:
            self.assert_token_kept_secret(run, token)
            return run
        return self.checked(run, token)

    def run_with_steps(self, arguments, host, steps, stdin=subprocess.DEVNULL):
        """Runs the tool and, for each (ready, act) of `steps` in turn, calls
        act(process) as soon as ready() is true, then collects the run.
        `stdin` subprocess.PIPE lets the steps write to process.stdin."""
        command = self.command(arguments)
        with subprocess.Popen(command, env=self.environment(host, self.token),
                              stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True) as process:
            try:
                for ready, act in steps:
                    deadline = time.monotonic() + run_limit()
                    while not ready() and time.monotonic() < deadline:
                        time.sleep(0.01)
                    act(process)
                out, err = process.communicate(timeout=run_limit())
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
                raise
        return self.checked(BatchRun(command, process.returncode, out, err), self.token)

    def run_on_terminal(self, arguments, host):
        """Runs the tool with standard error on a pseudo-terminal; returns the
        run with everything the terminal showed as its stderr."""
        command = self.command(arguments)
        controller, terminal = pty.openpty()
        shown = bytearray()
        try:
            with subprocess.Popen(command, env=self.environment(host, self.token),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=terminal, start_new_session=True) as process:
                os.close(terminal)
                terminal = None
                deadline = time.monotonic() + run_limit()
                while time.monotonic() < deadline:
                    readable, _, _ = select.select([controller], [], [], 0.2)
                    if readable:
                        try:
                            chunk = os.read(controller, 65536)
                        except OSError:  # the terminal's last writer has gone
                            break
                        if not chunk:
                            break
                        shown += chunk
                    elif process.poll() is not None:
                        break
                out = process.stdout.read()
                process.wait(timeout=run_limit())
        finally:
            if terminal is not None:
                os.close(terminal)
            os.close(controller)
        # A terminal turns "\n" into "\r\n"; the tool wrote "\n".
        written = bytes(shown).replace(b"\r\n", b"\n")
        return self.checked(BatchRun(command, process.returncode, out, written), self.token,
                            on_terminal=True)

    # The checks that hold for every run.
    def checked(self, run, token, on_terminal=False):
        self.assert_token_kept_secret(run, token)
        self.assertTrue(run.stdout == b"" or run.stdout.endswith(b"\n"), run.describe())
        for text in run.stdout.splitlines():
            run.lines.append(self.parsed_line(text, run))
        match = SUMMARY.search(run.stderr)
        if run.status != 1:
            self.assertIsNotNone(match, "no summary line\n" + run.describe())
            if on_terminal:
                self.assertTrue(run.stderr.endswith(match.group(0)), run.describe())
            else:  # no progress line where no one watches
                self.assertEqual(FOLLOW_NOTICE.sub(b"", run.stderr), match.group(0), run.describe())
            run.summary = {name: int(match.group(name)) for name in SUMMARY_COUNTS + ("total",)}
            run.summary["left_to_others"] = int(match.group("left_to_others") or 0)
            run.summary["other_hosts"] = (match.group("other_hosts") or b"").decode()
            run.summary["seconds"] = float(match.group("seconds"))
            for status in STATUSES:
                self.assertEqual(run.summary[status],
                                 sum(line["status"] == status for line in run.lines),
                                 "summary count of %s\n%s" % (status, run.describe()))
            self.assertEqual(run.summary["total"], sum(run.summary[n] for n in SUMMARY_COUNTS)
                             + run.summary["left_to_others"], run.describe())
        return run

    def parsed_line(self, text, run):
        names = [name for name, _ in json.loads(text, object_pairs_hook=list)]
        self.assertEqual(len(names), len(set(names)), text)
        self.assertEqual(names, sorted(names, key=FIELD_ORDER.index), text)
        line = json.loads(text)
        for name in REQUIRED_FIELDS:
            self.assertIn(name, line, text)
        self.assertIn(line["status"], STATUSES, text)
        self.assertEqual("error" in line, line["status"] != "ok", text)
        if "error" in line:
            self.assertIsInstance(line["error"], str)
            self.assertNotIn("\n", line["error"], text)
            self.assertTrue(line["error"], text)
        self.assertLessEqual(sum(name in line for name in ANSWER_FIELDS), 1, text)
        for name in ("http_status", "curl_code", "attempts", "ms"):
            self.assertIsInstance(line[name], int, text)
        self.assertRegex(line["at"], AT, text)
        self.assertEqual("size" in line, "mtime" in line, text)
        if "size" in line:
            self.assertIsInstance(line["size"], int, text)
            self.assertRegex(line["mtime"], MTIME, text)
        if "path_base64" in line:
            base64.b64decode(line["path_base64"], validate=True)
        return line

    def assert_part_is(self, arrival, content):
        """The request is the service's, and its one part decodes to `content`."""
        request = arrival.request
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.path, "/rest/2.0/ocr/v1/license_plate")
        self.assertEqual(request.raw_query, "access_token=" + self.token)
        self.assertIsNone(request.header("Transfer-Encoding"), request.headers)
        self.assertIsNotNone(request.header("Content-Length"), request.headers)
        self.assertIsNotNone(request.parts, "the body is not a multipart form")
        self.assertEqual([(p.name, p.filename, p.content_type) for p in request.parts],
                         [("image", None, None)])
        decoded = base64.b64decode(request.parts[0].content, validate=True)
        if decoded != content:  # a short message, not megabytes
            self.fail("part of %s decodes to %d bytes, not the file's %d"
                      % (arrival.marker, len(decoded), len(content)))
