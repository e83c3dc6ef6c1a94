"""Whole runs: resuming from an earlier run's output, interrupts, photos that
cannot be read or are too large among good ones."""

import base64
import datetime
import json
import os
import signal
import subprocess
import time

from batch_support import BatchTestCase
from cutting_relay import CuttingRelay
from stand_in import MARKER_LENGTH, Reply, photo
from unprivileged import tool_for_nobody

MIB = 1 << 20
OK = Reply(body=b'{"plate":"A12345"}')
# Far beyond what a run that waits for nothing needs; a run that waits on a
# FIFO or ignores a signal is cut off there and fails.
BOUNDED_SECONDS = 20


class ResumeTests(BatchTestCase):
    def test_skip_done_sends_only_what_is_not_recorded_ok(self):
        directory = self.new_directory("photos")
        names = ["a", "b", "c", "d", "g"]
        paths = {name: self.write(os.path.join(directory, name + ".jpg"), photo(name))
                 for name in names}
        odd_name = os.path.join(os.fsencode(directory), b"e-\xff.jpg")
        self.write(odd_name, photo("e"))
        scripts = {"c": [Reply(status=500), OK]}
        with self.serve(scripts) as stand_in:
            first = self.run_batch([paths["a"], paths["b"], paths["c"], odd_name], stand_in.host)
            self.assertEqual(first.statuses()[paths["c"]], "http_error", first.describe())
            # The earlier run was cut off while writing d's line.
            cut_line = json.dumps({"path": paths["d"], "status": "ok", "http_status": 200})
            done = self.write(os.path.join(self.scratch, "done.jsonl"),
                              first.stdout + cut_line[:-12].encode())
            second = self.run_batch(["--skip-done", done, *paths.values(), odd_name],
                                    stand_in.host)
            second_markers = sorted(a.marker for a in stand_in.arrivals[4:])
            # Appending the second run's output to the first's continues the run.
            self.write(done, first.stdout + second.stdout)
            third = self.run_batch(["--skip-done", done, *paths.values(), odd_name],
                                   stand_in.host)
            arrived_at_last = len(stand_in.arrivals)
        self.assertEqual(second.status, 0, second.describe())
        self.assertEqual(sorted(second.by_path()), sorted([paths["c"], paths["d"], paths["g"]]))
        self.assertEqual(second_markers, ["c", "d", "g"])
        self.assertEqual(second.summary["skipped"], 3, second.describe())
        # Nothing left to send is success.
        self.assertEqual(third.status, 0, third.describe())
        self.assertEqual(third.lines, [])
        self.assertEqual(third.summary["skipped"], 6, third.describe())
        self.assertEqual(arrived_at_last, 7)

    def test_skip_done_skips_a_recorded_file_only_while_it_is_unchanged(self):
        directory = self.new_directory("facts")
        paths = {name: self.write(os.path.join(directory, name + ".jpg"), photo(name))
                 for name in ("kept", "rewritten", "replaced", "touched", "old")}
        # A modification time of the file system's full precision.
        os.utime(paths["kept"], ns=(1_798_165_200_123_456_789, 1_798_165_200_123_456_789))
        with self.serve() as stand_in:
            before = time.time()
            first = self.run_batch([paths[n] for n in ("kept", "rewritten", "replaced", "touched")],
                                   stand_in.host)
            after = time.time()
            lines = first.by_path()
            for name in ("kept", "rewritten", "replaced", "touched"):
                status = os.stat(paths[name])
                line = lines[paths[name]]
                self.assertEqual((line["size"], _rfc3339_ns(line["mtime"])),
                                 (status.st_size, status.st_mtime_ns), line)
                self.assertLessEqual(before - 0.001, _rfc3339_ns(line["at"]) / 1e9, line)
                self.assertLessEqual(_rfc3339_ns(line["at"]) / 1e9, after + 0.001, line)
            self.assertEqual(lines[paths["kept"]]["mtime"], "2026-12-25T02:20:00.123456789Z")
            # Rewritten in place at the same size, a new file under the old
            # name, and a new modification time alone.
            same_size = photo("rewritten", b"x" * 3)[:os.path.getsize(paths["rewritten"])]
            with open(paths["rewritten"], "r+b") as out:
                out.write(same_size)
            os.utime(paths["rewritten"], ns=(1, 1_000_000_000))
            os.unlink(paths["replaced"])
            self.write(paths["replaced"], photo("replaced"))
            os.utime(paths["replaced"], ns=(2, 2_000_000_000))
            os.utime(paths["touched"], ns=(3, 3_000_000_000))
            # An older run's record, without the file's facts, matches by path.
            old_record = json.dumps({"path": paths["old"], "status": "ok", "http_status": 200})
            done = self.write(os.path.join(self.scratch, "facts.jsonl"),
                              first.stdout + old_record.encode() + b"\n")
            second = self.run_batch(["--skip-done", done, *paths.values()], stand_in.host)
            markers = sorted(a.marker for a in stand_in.arrivals[4:])
        self.assertEqual(second.status, 0, second.describe())
        self.assertEqual(markers, ["replaced", "rewritten", "touched"])
        self.assertEqual(second.summary["skipped"], 2, second.describe())
        self.assertEqual(second.by_path()[paths["touched"]]["mtime"], "1970-01-01T00:00:03Z")

    def test_a_photo_rewritten_while_in_flight_is_sent_again_by_a_skip_done_rerun(self):
        # The line records the file as it was handed over: facts read after
        # the answer would describe bytes that were never sent, and a rerun
        # would skip the new photo for ever.
        directory = self.new_directory("in-flight")
        rewrites = {
            # marker: what the file becomes while its answer is awaited
            "bigger": lambda path: self.write(path, photo("bigger", b"later bytes")),
            "same-size": lambda path: os.utime(path, ns=(5, 5_000_000_007)),
        }
        paths = {marker: self.write(os.path.join(directory, marker + ".jpg"), photo(marker))
                 for marker in rewrites}
        handed_over = {marker: os.stat(path) for marker, path in paths.items()}
        slow = Reply(delay=1.0, body=b'{"plate":"A12345"}')

        def rewrite(_process):
            for marker, change in rewrites.items():
                change(paths[marker])

        with self.serve({marker: [slow] for marker in rewrites}) as stand_in:
            steps = [(lambda: len(stand_in.arrivals) == len(rewrites), rewrite)]
            first = self.run_with_steps(["--jobs", str(len(rewrites)), *paths.values()], stand_in.host, steps)
            done = self.write(os.path.join(self.scratch, "in-flight.jsonl"), first.stdout)
            second = self.run_batch(["--skip-done", done, *paths.values()], stand_in.host)
            sent_again = sorted(a.marker for a in stand_in.arrivals[len(rewrites):])
        self.assertEqual(first.statuses(), {path: "ok" for path in paths.values()}, first.describe())
        lines = first.by_path()
        for marker, status in handed_over.items():
            line = lines[paths[marker]]
            self.assertEqual((line["size"], _rfc3339_ns(line["mtime"])), (status.st_size, status.st_mtime_ns),
                             line)
        self.assertEqual((second.status, sent_again), (0, sorted(rewrites)), second.describe())

    def test_skip_done_into_its_own_file_emptied_by_a_plain_redirection_is_refused(self):
        directory = self.new_directory("emptied")
        paths = [self.write(os.path.join(directory, name + ".jpg"), photo(name)) for name in "ab"]
        with self.serve() as stand_in:
            first = self.run_batch(paths, stand_in.host)
            done = self.write(os.path.join(self.scratch, "emptied.jsonl"), first.stdout)
            # As "... --skip-done FILE ... > FILE" would: the shell has emptied it.
            with open(done, "wb") as truncated:
                completed = subprocess.run(self.command(["--skip-done", done, *paths]),
                                           env=self.environment(stand_in.host, self.token),
                                           stdin=subprocess.DEVNULL, stdout=truncated,
                                           stderr=subprocess.PIPE, timeout=BOUNDED_SECONDS,
                                           check=False)
            arrived = len(stand_in.arrivals)
        self.assertEqual((completed.returncode, arrived), (1, 2), completed.stderr)
        self.assertIn(b">>", completed.stderr)
        self.assertIn(done.encode(), completed.stderr)
        self.assertEqual(completed.stderr.count(b"\n"), 1, completed.stderr)

    def test_sigterm_ends_the_wait_for_a_skip_done_fifo_without_writer(self):
        directory = self.new_directory("photos")
        path = self.write(os.path.join(directory, "a.jpg"), photo("a"))
        fifo = os.path.join(self.scratch, "done.fifo")
        os.mkfifo(fifo)
        with self.serve() as stand_in:
            command = self.command(["--skip-done", fifo, path])
            with subprocess.Popen(command, env=self.environment(stand_in.host, self.token),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True) as process:
                time.sleep(1.0)
                process.send_signal(signal.SIGTERM)
                try:
                    out, _ = process.communicate(timeout=BOUNDED_SECONDS)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.communicate()
                    raise
            connections = stand_in.connections
        # Still reading its options' files: the signal's own default ends it.
        self.assertEqual((process.returncode, out, connections), (-signal.SIGTERM, b"", 0))

    def test_appending_to_the_file_continues_a_run_cut_mid_line(self):
        directory = self.new_directory("photos")
        paths = [self.write(os.path.join(directory, name + ".jpg"), photo(name))
                 for name in ("a", "b", "c")]
        with self.serve() as stand_in:
            first = self.run_batch(paths[:1], stand_in.host)
            cut = json.dumps({"path": paths[1], "status": "ok", "http_status": 200})[:-9]
            done = self.write(os.path.join(self.scratch, "appended.jsonl"),
                              first.stdout + cut.encode())
            # As a user would run it: ... --skip-done FILE PATH... >> FILE, twice.
            # One job, so that b and c arrive in the order given.
            second = self.run_batch(["--jobs", "1", "--skip-done", done, *paths], stand_in.host,
                                    append_to=done)
            third = self.run_batch(["--skip-done", done, *paths], stand_in.host, append_to=done)
            markers = [a.marker for a in stand_in.arrivals]
        self.assertEqual(markers, ["a", "b", "c"])
        self.assertEqual(sorted(second.by_path()), paths[1:], second.describe())
        self.assertEqual((third.status, third.lines, third.summary["skipped"]), (0, [], 3),
                         third.describe())
        with open(done, "rb") as whole:
            kept = whole.read().split(b"\n")
        # The cut line is ended, not glued to the next: it stays one ignored line.
        self.assertIn(cut.encode(), kept)

    def test_the_non_utf8_path_is_matched_by_its_exact_bytes(self):
        directory = os.fsencode(self.new_directory("photos"))
        # Two names that `path` alone cannot tell apart: both show as "x-\ufffd.jpg".
        first, second = os.path.join(directory, b"x-\xff.jpg"), os.path.join(directory, b"x-\xfe.jpg")
        self.write(first, photo("first"))
        self.write(second, photo("second"))
        done_line = json.dumps({
            "path": os.path.join(directory, b"x-\xef\xbf\xbd.jpg").decode(),
            "path_base64": base64.b64encode(first).decode(), "status": "ok",
            "http_status": 200, "curl_code": 0, "attempts": 1, "ms": 5,
            "answer": {"plate": "A12345"}})
        done = self.write(os.path.join(self.scratch, "odd-done.jsonl"), done_line.encode() + b"\n")
        with self.serve() as stand_in:
            run = self.run_batch(["--skip-done", done, first, second], stand_in.host)
            markers = [a.marker for a in stand_in.arrivals]
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(markers, ["second"])
        self.assertEqual(base64.b64decode(run.lines[0]["path_base64"]), second)


    def test_an_ok_line_is_found_whatever_its_answer_holds(self):
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("odd"))
        odd = Reply(body=b'{"id":123456789012345678901234567890,"far":1e400,"lone":"\\ud800"}')
        with self.serve({"odd": [odd]}) as stand_in:
            first = self.run_batch([path], stand_in.host)
            done = self.write(os.path.join(self.scratch, "odd-answer.jsonl"), first.stdout)
            again = self.run_batch(["--skip-done", done, path], stand_in.host)
            arrived = len(stand_in.arrivals)
        self.assertEqual(first.status, 0, first.describe())
        self.assertEqual((again.status, again.lines, again.summary["skipped"], arrived),
                         (0, [], 1, 1), again.describe())


class InterruptTests(BatchTestCase):
    def test_first_signal_lets_running_photos_finish_second_aborts_them(self):
        cases = [
            # (signals, delay of the running photo's answer, its status)
            ([signal.SIGINT], 1.0, "ok"),
            ([signal.SIGTERM], 1.0, "ok"),
            ([signal.SIGINT, signal.SIGINT], 20.0, "interrupted"),
            ([signal.SIGTERM, signal.SIGINT], 20.0, "interrupted"),
        ]
        directory = self.new_directory("photos")
        running = self.write(os.path.join(directory, "running.jpg"), photo("running"))
        waiting = [self.write(os.path.join(directory, "w%d.jpg" % index), photo("w%d" % index))
                   for index in range(5)]
        for signals, delay, status in cases:
            with self.subTest([signal.Signals(number).name for number in signals]):
                with self.serve({"running": [Reply(delay=delay, body=b'{"plate":"A12345"}')]}) \
                        as stand_in:
                    steps = [(lambda: bool(stand_in.arrivals), _sender(signals[0]))]
                    # Nothing stands before the tool: the process's pid is
                    # the tool's.
                    steps += [(_after(0.2), _sender(number)) for number in signals[1:]]
                    run = self.run_with_steps(["--jobs", "1", running, *waiting],
                                              stand_in.host, steps)
                    arrived = [a.marker for a in stand_in.arrivals]
                self.assertEqual(run.status, 130, run.describe())
                self.assertEqual(arrived, ["running"])
                self.assertEqual([(line["path"], line["status"]) for line in run.lines],
                                 [(running, status)], run.describe())
                self.assertEqual(run.summary["not_started"], 5, run.describe())
                if status == "interrupted":
                    self.assertLess(run.lines[0]["ms"], delay * 1000 / 2, run.lines[0])


    def test_a_photo_waiting_to_be_tried_again_ends_with_its_last_answer(self):
        directory = self.new_directory("photos")
        waiting, running, last = (
            self.write(os.path.join(directory, name + ".jpg"), photo(name))
            for name in ("waiting", "running", "last"))
        busy = Reply(status=503, body=b'{"busy":true}', headers=(("Retry-After", "30"),))
        # While the first waits, its job runs the second, still answering
        # when the signal comes; the third never starts.
        scripts = {"waiting": [busy, OK], "running": [Reply(delay=1.5)]}
        with self.serve(scripts) as stand_in:
            steps = [(lambda: len(stand_in.arrivals) == 2, _sender(signal.SIGINT))]
            run = self.run_with_steps(["--jobs", "1", waiting, running, last],
                                      stand_in.host, steps)
            arrived = [a.marker for a in stand_in.arrivals]
        self.assertEqual(run.status, 130, run.describe())
        self.assertEqual(arrived, ["waiting", "running"])
        lines = run.by_path()
        # Not the 30 s the server asked for: the wait ends with the signal.
        line = lines[waiting]
        self.assertEqual((line["status"], line["http_status"], line["attempts"], line["answer"]),
                         ("http_error", 503, 1, {"busy": True}), line)
        self.assertLess(line["ms"], 10000, line)
        self.assertEqual(lines[running]["status"], "ok", run.describe())
        self.assertNotIn(last, lines)
        self.assertEqual(run.summary["not_started"], 1, run.describe())


    def test_a_photo_held_by_the_rate_when_the_signal_comes_gets_no_line(self):
        directory = self.new_directory("photos")
        first, held = (self.write(os.path.join(directory, name + ".jpg"), photo(name))
                       for name in ("first", "held"))
        # At 0.2 a second the second photo is ready but held for 5 s; the
        # signal comes while the first is answered.
        with self.serve({"first": [Reply(delay=0.5, body=b'{"plate":"A12345"}')]}) as stand_in:
            steps = [(lambda: bool(stand_in.arrivals), _sender(signal.SIGINT))]
            run = self.run_with_steps(["--rate", "0.2", first, held], stand_in.host, steps)
            arrived = [a.marker for a in stand_in.arrivals]
        self.assertEqual(run.status, 130, run.describe())
        self.assertEqual(arrived, ["first"])
        # A line, of any status, would be wrong: an "ok" one would make a
        # later --skip-done skip the photo for ever.
        self.assertEqual([(line["path"], line["status"]) for line in run.lines],
                         [(first, "ok")], run.describe())
        self.assertEqual(run.summary["not_started"], 1, run.describe())

    def test_photos_held_for_an_http2_connection_are_not_sent_after_the_signal(self):
        # One stream a connection and eight jobs: while the second connection
        # is being opened (stalled 3 s at the relay), the photos that found
        # the first one full are held until it is up; the signal comes then.
        directory = self.new_directory("photos")
        paths = [self.write(os.path.join(directory, "%02d.jpg" % index), photo("p%02d" % index))
                 for index in range(12)]
        with self.serve_plain(default=Reply(delay=0.5, body=b'{"plate":"A12345"}')) as upstream:
            with self.nginx(upstream=upstream.host, max_concurrent_streams=1) as nginx:
                with CuttingRelay(nginx.host, cut_after=None, stall=3.0) as relay:
                    steps = [(lambda: relay.connections >= 2, lambda process: None),
                             (_after(0.5), _sender(signal.SIGINT))]
                    run = self.run_with_steps(["--jobs", "8", *paths], relay.host, steps)
                    opened = relay.connections
                nginx.stop()
                nginx.remove_files()
            arrived = sorted(a.marker for a in upstream.arrivals)
        self.assertEqual(run.status, 130, run.describe())
        # The first connection's photo and the one its second was opened for
        # were in flight; none of the held ones went out, nor got a line.
        sent = sorted(paths[int(marker[1:])] for marker in arrived)
        self.assertEqual(len(arrived), 2, run.describe())
        self.assertEqual(sorted((line["path"], line["status"]) for line in run.lines),
                         [(path, "ok") for path in sent], run.describe())
        self.assertEqual(run.summary["not_started"], 10, run.describe())
        self.assertEqual(opened, 2, "one connection opened at a time, then none after the signal")

    def test_an_attempt_failing_after_the_signal_is_not_retried(self):
        path = self.write(os.path.join(self.new_directory("photos"), "busy.jpg"), photo("busy"))
        busy = Reply(status=503, delay=1.0, body=b'{"busy":true}')
        with self.serve({"busy": [busy, OK]}) as stand_in:
            steps = [(lambda: bool(stand_in.arrivals), _sender(signal.SIGINT))]
            run = self.run_with_steps([path], stand_in.host, steps)
            arrived = len(stand_in.arrivals)
        self.assertEqual(run.status, 130, run.describe())
        self.assertEqual(arrived, 1)
        line = run.lines[0]
        self.assertEqual((line["status"], line["http_status"], line["attempts"], line["answer"]),
                         ("http_error", 503, 1, {"busy": True}), line)
        self.assertEqual(run.summary["not_started"], 0, run.describe())

    def test_a_signal_while_the_list_is_open_ends_the_run_without_its_end(self):
        directory = self.new_directory("photos")
        paths = [self.write(os.path.join(directory, "%d.jpg" % index), photo("p%d" % index))
                 for index in range(2)]
        running, ended_before_list = [], []

        def write_paths(process):
            running.append(process)
            process.stdin.write("".join(path + "\n" for path in paths).encode())
            process.stdin.flush()

        with self.serve() as stand_in:
            # The photos listed are sent as they come; the list stays open,
            # and the run must end at the signal all the same.
            steps = [(lambda: True, write_paths),
                     (lambda: len(stand_in.arrivals) == 2, _sender(signal.SIGINT)),
                     (lambda: running[0].poll() is not None,
                      lambda process: ended_before_list.append(process.poll()))]
            run = self.run_with_steps(["-"], stand_in.host, steps, stdin=subprocess.PIPE)
            arrived = sorted(a.marker for a in stand_in.arrivals)
        self.assertEqual((run.status, ended_before_list), (130, [130]), run.describe())
        self.assertEqual(arrived, ["p0", "p1"])
        self.assertEqual(sorted(run.statuses().items()), [(path, "ok") for path in paths], run.describe())

    def test_a_list_line_holding_a_nul_byte_is_a_file_error_naming_it(self):
        directory = self.new_directory("nul")
        a, b, c = (self.write(os.path.join(directory, name + ".jpg"), photo(name)) for name in "abc")
        listed = a.encode() + b"\0" + b.encode() + b"\n" + c.encode() + b"\n"
        with self.serve() as stand_in:
            run = self.run_batch(["-"], stand_in.host, stdin=listed)
            arrived = [arrival.marker for arrival in stand_in.arrivals]
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual(arrived, ["c"])
        statuses = run.statuses()
        self.assertEqual(statuses, {a + "\0" + b: "file_error", c: "ok"}, run.describe())
        self.assertIn("NUL", run.by_path()[a + "\0" + b]["error"])

    def test_a_list_name_cut_just_before_its_line_end_is_not_glued_to_the_next(self):
        directory = self.new_directory("split")
        a, b = (self.write(os.path.join(directory, name + ".jpg"), photo(name)) for name in "ab")

        def write(text):
            def act(process):
                process.stdin.write(text)
                process.stdin.flush()
                time.sleep(0.3)  # read on its own
            return act

        with self.serve() as stand_in:
            steps = [(lambda: True, write(a.encode())),
                     (lambda: True, write(b"\n" + b.encode() + b"\n")),
                     (lambda: True, _close_input)]
            run = self.run_with_steps(["-"], stand_in.host, steps, stdin=subprocess.PIPE)
            markers = sorted(arrival.marker for arrival in stand_in.arrivals)
        self.assertEqual(run.statuses(), {a: "ok", b: "ok"}, run.describe())
        self.assertEqual(markers, ["a", "b"])

    def test_not_started_counts_the_photos_named_not_the_directories_not_reached(self):
        directory = self.new_directory("not-reached")
        named = [self.write(os.path.join(directory, "p%d.jpg" % index), photo("p%d" % index))
                 for index in range(4)]
        tree = self.new_directory("tree")
        for index in range(3):
            self.write(os.path.join(tree, "t%d.jpg" % index), photo("t%d" % index))
        with self.serve({"p0": [Reply(body=b'{"plate":"A12345"}', delay=1.0)]}) as stand_in:
            # One job: p0 in flight and p1 handed over when the signal comes;
            # p2, the tree and p3 not yet reached.
            steps = [(lambda: len(stand_in.arrivals) == 1, _sender(signal.SIGINT))]
            run = self.run_with_steps(["--jobs", "1", named[0], named[1], named[2], tree, named[3]],
                                      stand_in.host, steps)
        self.assertEqual(run.status, 130, run.describe())
        self.assertEqual(run.statuses(), {named[0]: "ok"}, run.describe())
        # p1, p2 and p3: the tree's photos were never listed.
        self.assertEqual((run.summary["not_started"], run.summary["total"]), (3, 4), run.describe())

    def test_second_signal_ends_a_run_whose_output_is_never_read(self):
        directory = self.new_directory("unread")
        paths = [self.write(os.path.join(directory, "%03d.jpg" % index), photo("big"))
                 for index in range(100)]
        # Lines of 4 KiB: a pipe of 64 KiB is full after 16.
        with self.serve({"big": [Reply(body=b'{"plate":"%s"}' % (b"A" * 4000))]}) as stand_in:
            output, kept_unread = os.pipe()
            process = subprocess.Popen(  # pylint: disable=consider-using-with
                self.command(["--jobs", "2", *paths]), env=self.environment(stand_in.host, self.token),
                stdin=subprocess.DEVNULL, stdout=kept_unread, stderr=subprocess.PIPE,
                start_new_session=True)
            os.close(kept_unread)
            try:
                self.assertTrue(stand_in.wait_for_arrivals(6, BOUNDED_SECONDS), len(stand_in.arrivals))
                # Long enough for the output to fill and the run to stick.
                time.sleep(1.0)
                for number in (signal.SIGTERM, signal.SIGTERM):
                    process.send_signal(number)
                    time.sleep(0.2)
                _, err = process.communicate(timeout=BOUNDED_SECONDS)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                os.close(output)
        self.assertEqual(process.returncode, 130, err)
        self.assertIn(b"not started", err)


class FaultyPhotoTests(BatchTestCase):
    def test_file_errors_and_too_large_photos_among_good_ones(self):
        directory = self.new_directory("photos")
        good = [self.write(os.path.join(directory, "good%d.jpg" % index),
                           photo("good%d" % index)) for index in range(3)]
        missing = os.path.join(directory, "missing.jpg")
        dangling = os.path.join(directory, "dangling.jpg")
        os.symlink(os.path.join(directory, "nowhere"), dangling)
        # 300 bytes are 400 Base64 characters, 301 bytes 404.
        fits = self.write(os.path.join(directory, "fits.jpg"),
                          photo("fits", b"\0" * (300 - MARKER_LENGTH)))
        too_large = self.write(os.path.join(directory, "large.jpg"),
                               photo("large", b"\0" * (301 - MARKER_LENGTH)))
        with self.serve() as stand_in:
            run = self.run_batch(["--max-encoded-bytes", "400", good[0], missing, good[1],
                                  too_large, dangling, fits, good[2]], stand_in.host)
            markers = sorted(a.marker for a in stand_in.arrivals)
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual(markers, ["fits", "good0", "good1", "good2"])
        expected = {path: "ok" for path in good + [fits]}
        expected.update({missing: "file_error", dangling: "file_error", too_large: "too_large"})
        self.assertEqual(run.statuses(), expected, run.describe())
        for path in (missing, dangling, too_large):
            line = run.by_path()[path]
            self.assertEqual((line["http_status"], line["curl_code"]), (0, 0), line)
            self.assertFalse(any(name.startswith("answer") for name in line), line)

    def test_a_fifo_is_refused_at_once_wherever_it_is_met(self):
        directory = self.new_directory("photos")
        good = self.write(os.path.join(directory, "good.jpg"), photo("good"))
        fifo = os.path.join(directory, "pipe.jpg")
        os.mkfifo(fifo)
        cases = [
            ("named", [fifo], b"", {fifo: "file_error"}),
            ("listed", ["-"], fifo.encode() + b"\n", {fifo: "file_error"}),
            # Found in a walk it is no regular file, so no photo.
            ("walked", [directory], b"", {good: "ok"}),
        ]
        for label, arguments, stdin, expected in cases:
            with self.subTest(label), self.serve() as stand_in:
                run = self.run_batch(arguments, stand_in.host, stdin=stdin,
                                     timeout=BOUNDED_SECONDS)
            self.assertEqual(run.statuses(), expected, run.describe())
            self.assertEqual(run.status, 2 if fifo in expected else 0, run.describe())
            if fifo in expected:
                self.assertEqual(run.by_path()[fifo]["error"], "is not a regular file")

    def test_a_tree_deeper_than_path_max_is_searched_and_sent(self):
        top = self.new_directory("deep")
        name = "d" * 200
        # Made through descriptors: no call taking the whole path could.
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(21):
            os.mkdir(name, dir_fd=fd)
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
        for file_name, content in (("x.jpg", photo("deep")), ("notes.txt", b"n")):
            out = os.open(file_name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(out, content)
            os.close(out)
        os.close(fd)
        deepest = os.path.join(top, *[name] * 21, "x.jpg")
        self.assertGreater(len(deepest), os.pathconf(top, "PC_PATH_MAX"))
        with self.serve() as stand_in:
            run = self.run_batch([top], stand_in.host)
            markers = [a.marker for a in stand_in.arrivals]
        self.assertEqual((run.status, run.statuses(), markers), (0, {deepest: "ok"}, ["deep"]),
                         run.describe())

    def test_entries_that_cannot_be_looked_at_get_lines_of_their_own(self):
        # Root passes every permission; nobody, running a copy of the tool in
        # the open scratch directory, does not.
        wrapper, self.tool = tool_for_nobody(self, self.__class__.tool, self.scratch)
        # Its names can be read but none of its entries looked at.
        unsearchable = self.new_directory("unsearchable")
        for name in ("a.jpg", "b.PNG", "notes.txt"):
            self.write(os.path.join(unsearchable, name), photo(name[0]))
        os.mkdir(os.path.join(unsearchable, "sub"))
        self.write(os.path.join(unsearchable, "sub", "c.jpg"), photo("c"))
        # Searchable but not readable: it cannot be listed.
        unreadable = self.new_directory("unreadable")
        self.write(os.path.join(unreadable, "d.jpg"), photo("d"))
        os.chmod(unsearchable, 0o444)
        os.chmod(unreadable, 0o311)
        try:
            with self.serve() as stand_in:
                run = self.run_batch([unsearchable, unreadable], stand_in.host, trusted=False,
                                     wrapper=wrapper)
                connections = stand_in.connections
        finally:
            os.chmod(unsearchable, 0o755)
            os.chmod(unreadable, 0o755)
        expected = {
            os.path.join(unsearchable, "a.jpg"): "cannot look at the file: Permission denied",
            os.path.join(unsearchable, "b.PNG"): "cannot look at the file: Permission denied",
            os.path.join(unsearchable, "sub"): "cannot enter the directory: Permission denied",
            unreadable: "cannot read the directory: Permission denied",
        }
        self.assertEqual({line["path"]: line["error"] for line in run.lines}, expected,
                         run.describe())
        self.assertEqual([line["status"] for line in run.lines], ["file_error"] * 4)
        self.assertEqual((run.status, connections), (2, 0), run.describe())

    def test_a_photo_that_changes_size_while_sent_is_a_file_error(self):
        cases = [
            ("shrinks", lambda path: os.truncate(path, MIB)),
            ("grows", lambda path: _append(path, b"\0" * MIB)),
        ]
        directory = self.new_directory("photos")
        for marker, change in cases:
            with self.subTest(marker):
                path = os.path.join(directory, marker + ".jpg")
                self.write(path, photo(marker))
                # Far more than socket buffers hold, so most of it is read
                # after the change.
                os.truncate(path, 48 * MIB)
                scripts = {marker: [Reply(kind="pause_mid_upload", delay=1.0)]}
                with self.serve(scripts) as stand_in:
                    steps = [(lambda: bool(stand_in.arrivals),
                              lambda _, path=path, change=change: change(path))]
                    run = self.run_with_steps([path], stand_in.host, steps)
                    whole = stand_in.whole_uploads_of(marker)
                self.assertEqual(run.lines[0]["status"], "file_error", run.describe())
                self.assertEqual(whole, [], "a request with the changed photo went out whole")


def _rfc3339_ns(text):
    """Nanoseconds since 1970 of a UTC RFC 3339 time, read by Python's datetime."""
    whole, _, fraction = text.rstrip("Z").partition(".")
    moment = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return int(moment.timestamp()) * 1_000_000_000 + int((fraction or "0").ljust(9, "0"))


def _sender(number):
    return lambda process: process.send_signal(number)


def _after(seconds):
    """A readiness check that holds for `seconds` from its first call on."""
    first = []

    def ready():
        first.append(time.monotonic())
        return first[-1] - first[0] >= seconds
    return ready


def _close_input(process):
    process.stdin.close()
    process.stdin = None  # so that collecting the run does not flush it


def _append(path, content):
    with open(path, "ab") as out:
        out.write(content)
