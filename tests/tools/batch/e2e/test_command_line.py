"""The command line: usage errors and settings send nothing; help, version,
the progress line on a terminal, and closed standard streams."""

import json
import os
import re
import signal
import subprocess

from batch_support import SUMMARY, VERSION_ENVIRONMENT_VARIABLE, BatchTestCase, run_limit
from stand_in import Reply, photo


class UsageTests(BatchTestCase):
    def test_usage_and_settings_errors_exit_1_and_send_nothing(self):
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("a"))
        cases = [
            # (label, arguments, token set, host set, what the message must name)
            ("no PATH", [], True, True, None),
            ("jobs 0", ["--jobs", "0", path], True, True, "jobs"),
            ("jobs 257", ["-j", "257", path], True, True, "jobs"),
            ("jobs not a number", ["--jobs", "four", path], True, True, "jobs"),
            ("jobs with trailing text", ["--jobs", "4x", path], True, True, "jobs"),
            ("rate negative", ["--rate", "-1", path], True, True, "rate"),
            ("rate not a number", ["--rate", "fast", path], True, True, "rate"),
            ("retries negative", ["--retries", "-1", path], True, True, "retries"),
            ("timeout not a number", ["--timeout", "1s", path], True, True, "timeout"),
            ("connect-timeout negative", ["--connect-timeout", "-2", path], True, True,
             "connect-timeout"),
            ("max-encoded-bytes not a number", ["--max-encoded-bytes", "big", path], True, True,
             "max-encoded-bytes"),
            ("option without its value", ["--jobs"], True, True, "jobs"),
            ("bad option after the path", [path, "--jobs", "0"], True, True, "jobs"),
            ("unknown option", ["--bogus", path], True, True, "bogus"),
            ("skip-done file missing", ["--skip-done", path + ".missing", path], True, True,
             "missing"),
            # An endless line is not read whole: refused at its 64 KiB.
            ("skip-done file of one endless line", ["--skip-done", "/dev/zero", path], True, True,
             "'/dev/zero': line 1 is longer than 64 KiB"),
            ("no token", [path], False, True, "ORV_ACCESS_TOKEN"),
            ("no host", [path], True, False, "ORV_HOST"),
        ]
        for label, arguments, with_token, with_host, named in cases:
            with self.subTest(label):
                with self.serve() as stand_in:
                    run = self.run_batch(arguments, stand_in.host if with_host else None,
                                         token=self.token if with_token else None)
                    connections = stand_in.connections
                self.assertEqual(run.status, 1, run.describe())
                self.assertEqual(run.stdout, b"", run.describe())
                self.assertTrue(run.stderr.startswith(b"orv-plate-batch: "), run.describe())
                if named is not None:
                    self.assertIn(named.encode(), run.stderr, run.describe())
                self.assertEqual(connections, 0, run.describe())

    def test_ca_bundles_that_cannot_serve_exit_1_and_send_nothing(self):
        directory = self.new_directory("bundles")
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("a"))
        fifo = os.path.join(directory, "bundle.fifo")
        os.mkfifo(fifo)
        cases = [
            ("missing file", os.path.join(directory, "missing.pem"), "cannot be opened"),
            ("directory", directory, "is a directory"),
            # A FIFO would block a tool that opened it before looking at it.
            ("named pipe", fifo, "is not a regular file"),
            ("no certificate", self.write(os.path.join(directory, "empty.pem"), b""),
             "holds no certificate"),
        ]
        for label, bundle, cause in cases:
            with self.subTest(label), self.serve() as stand_in:
                run = self.run_batch([path], stand_in.host, photos_run=False,
                                     extra_environment={"ORV_CA_BUNDLE": bundle})
                connections = stand_in.connections
            self.assertEqual((run.status, run.stdout), (1, b""), run.describe())
            self.assertRegex(run.stderr, rb"\Aorv-plate-batch: ORV_CA_BUNDLE [^\n]*%s[^\n]*\n\Z"
                             % re.escape(os.fsencode(bundle + " " + cause)), run.describe())
            self.assertEqual(connections, 0, run.describe())

    def test_help_and_version(self):
        version = os.environ.get(VERSION_ENVIRONMENT_VARIABLE, "")
        with self.serve() as stand_in:
            for arguments in (["--version"], ["--version", "a.jpg"]):
                with self.subTest(arguments):
                    run = self.run_batch(arguments, stand_in.host, trusted=False,
                                         photos_run=False)
                    self.assertEqual((run.status, run.stdout, run.stderr),
                                     (0, b"orv-plate-batch %s\n" % version.encode(), b""))
            for option in ("-h", "--help"):
                with self.subTest(option):
                    run = self.run_batch([option], stand_in.host, trusted=False,
                                         photos_run=False)
                    self.assertEqual((run.status, run.stderr), (0, b""), run.describe())
                    for name in (b"--jobs", b"--rate", b"--retries", b"--retry-all",
                                 b"--connect-timeout", b"--timeout", b"--max-encoded-bytes",
                                 b"--skip-done", b"--quiet", b"--null", b"ORV_CA_BUNDLE"):
                        self.assertIn(name, run.stdout)
            self.assertEqual(stand_in.connections, 0)


class ShippedBuildTests(BatchTestCase):
    def test_the_shipped_tool_reads_no_test_hook(self):
        # The hooks that bend the tool for the tests are compiled into the
        # build those tests run, never into the one that is installed.
        with open(self.tool, "rb") as binary:
            self.assertNotIn(b"ORV_BATCH_TEST_", binary.read(), self.tool)


class ProgressTests(BatchTestCase):
    def test_progress_line_only_on_a_terminal_and_never_when_quiet(self):
        directory = self.new_directory("photos")
        paths = [self.write(os.path.join(directory, "%d.jpg" % index), photo("p%d" % index))
                 for index in range(5)]
        # Slow answers, so that the line is drawn more than once.
        with self.serve(default=Reply(delay=0.4)) as stand_in:
            shown = self.run_on_terminal(["--jobs", "1", *paths], stand_in.host)
            quiet = self.run_on_terminal(["--jobs", "1", "--quiet", *paths], stand_in.host)
        self.assertEqual(shown.status, 0, shown.describe())
        summary = SUMMARY.search(shown.stderr).group(0)
        progress = shown.stderr[:-len(summary)]
        # Rewritten in place: each new state starts with a carriage return,
        # and may clear the rest of the line (ESC [ K) before it.
        states = [state.replace(b"\x1b[K", b"") for state in progress.split(b"\r")]
        states = [state for state in states if state.strip()]
        self.assertGreaterEqual(len(states), 3, shown.describe())
        self.assertIn(b"/5", progress, shown.describe())
        for state in states:
            self.assertNotIn(b"\n", state.rstrip(b"\n"), shown.describe())
            self.assertIsNotNone(re.search(rb"[0-5] ?/ ?5", state), state)
        self.assertEqual(quiet.status, 0, quiet.describe())
        self.assertEqual(quiet.stderr, SUMMARY.search(quiet.stderr).group(0), quiet.describe())


class ClosedStreamsTests(BatchTestCase):
    def test_with_standard_input_and_error_closed_no_connection_takes_their_place(self):
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("slow"))

        def close_input_and_error():
            os.close(0)
            os.close(2)

        with self.serve({"slow": [Reply(delay=1.0)]}) as stand_in:
            with subprocess.Popen(self.command([path]),
                                  env=self.environment(stand_in.host, self.token),
                                  stdout=subprocess.PIPE, preexec_fn=close_input_and_error,
                                  start_new_session=True) as process:
                try:
                    self.assertTrue(stand_in.wait_for_arrivals(1, run_limit()))
                    # Nothing stands before the tool: this is its pid.
                    held = {number: os.readlink("/proc/%d/fd/%d" % (process.pid, number))
                            for number in (0, 2) if os.path.exists(
                                "/proc/%d/fd/%d" % (process.pid, number))}
                    out, _ = process.communicate(timeout=run_limit())
                finally:
                    if process.poll() is None:
                        os.killpg(process.pid, signal.SIGKILL)
        for number, target in held.items():
            self.assertFalse(target.startswith("socket:"), "fd %d is %s" % (number, target))
        self.assertEqual(process.returncode, 0, out)
        self.assertEqual(json.loads(out)["status"], "ok", out)

    def test_with_standard_output_closed_nothing_is_sent(self):
        # Closed, not /dev/null: no descriptor the tool opens itself (a
        # signal's, a connection's) may take its place and the lines.
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("unsent"))
        with self.serve() as stand_in:
            completed = subprocess.run(self.command([path]), env=self.environment(stand_in.host, self.token),
                                       stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       preexec_fn=lambda: os.close(1), timeout=run_limit(), check=False)
            connections = stand_in.connections
        self.assertEqual((completed.returncode, connections), (1, 0), completed.stderr)
        self.assertIn(b"standard output is closed", completed.stderr)
