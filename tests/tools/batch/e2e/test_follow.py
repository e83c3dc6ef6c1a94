"""--follow: photos that land in watched directories are sent as they are
closed or moved in, once each, also across a search forced by lost events;
the first signal is the run's normal end. How soon a photo starts once it
is closed is measured by bench/follow_latency, not here."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time

from batch_support import BatchRun, BatchTestCase, slow
from e2e_support import skip_or_fail
from stand_in import Reply, photo
from unprivileged import tool_for_nobody

RETRY_LIMIT_VARIABLE = "ORV_BATCH_TEST_RETRY_LIMIT"
OK = Reply(body=b'{"plate":"A12345"}')

LOSE_EVENT_VARIABLE = "ORV_BATCH_TEST_LOSE_EVENT"
PHOTOS = 1000
PER_SECOND = 100


class FollowTestCase(BatchTestCase):
    """A --follow run, its output read as it comes, and its notices."""

    def start_follow(self, arguments, host, extra_environment=None, wrapper=()):
        """The tool, its output read as it comes (a run that follows never
        ends by itself, and a full pipe would hold it)."""
        environment = dict(self.environment(host, self.token), **(extra_environment or {}))
        process = subprocess.Popen(  # pylint: disable=consider-using-with
            self.command(["--follow", "--quiet", *arguments], wrapper), env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        process.collected = {"out": bytearray(), "err": bytearray()}
        process.readers = [threading.Thread(target=_collect, args=(stream, process.collected, key))
                           for stream, key in ((process.stdout, "out"), (process.stderr, "err"))]
        # A check that fails before finish() must not leave it running.
        self.addCleanup(_stop_if_running, process)
        process.notices = lambda: bytes(process.collected["err"])
        process.lines_so_far = lambda: bytes(process.collected["out"]).count(b"\n")
        for reader in process.readers:
            reader.start()
        return process

    def finish(self, process, signals=(signal.SIGINT,)):
        for number in signals:
            process.send_signal(number)
            time.sleep(0.2)
        try:
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            for reader in process.readers:
                reader.join()
        return self.checked(BatchRun(process.args, process.returncode, bytes(process.collected["out"]),
                                     bytes(process.collected["err"])), self.token)

    def wait_for(self, stand_in, count):
        self.assertTrue(stand_in.wait_for_arrivals(count, 60), len(stand_in.arrivals))

    def wait_for_notice(self, process, text, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in process.notices():
                return
            time.sleep(0.05)
        self.fail("no notice %r in %r" % (text, process.notices()))

    def as_nobody_when_root(self):
        """Root reads every directory whatever its mode: then the tool runs
        as nobody, from a copy in the open scratch directory."""
        wrapper, self.tool = tool_for_nobody(self, self.__class__.tool, self.scratch)
        return wrapper


class FollowBurstTests(FollowTestCase):
    """A thousand photos landing at 100 a second, across a search forced by
    lost events: a long scenario of its own."""

    def test_photos_landing_at_100_a_second_are_each_sent_once_whole(self):
        top = self.new_directory("camera")
        outside = self.new_directory("outside")
        before = [self.write(os.path.join(top, "old%d.jpg" % i), photo("old%d" % i)) for i in range(2)]
        os.makedirs(os.path.join(top, "sub"))
        landed = {}  # marker: monotonic time the photo was complete
        contents = {}
        paths = list(before)

        def land(index):
            name = "n%04d" % index
            content = photo(name, b"\x5a" * (1000 + index))
            contents[name] = content
            if index % 10 == 3:
                # Written elsewhere and moved in whole, as an upload by rename.
                staged = self.write(os.path.join(outside, name + ".jpg"), content)
                folder = os.path.join(top, "sub")
                target = os.path.join(folder, name + ".jpg")
                os.rename(staged, target)
            else:
                # Later ones into a directory made while the run watches.
                folder = os.path.join(top, "late" if index >= PHOTOS // 2 else "")
                os.makedirs(folder, exist_ok=True)
                target = os.path.join(folder, name + ".JPG")
                with open(target, "wb") as out:
                    out.write(content[:len(content) // 2])
                    out.flush()
                    if index % 100 == 7:
                        time.sleep(0.05)  # half a photo is there meanwhile
                    out.write(content[len(content) // 2:])
            landed[name] = time.monotonic()
            paths.append(target)

        with self.serve() as stand_in:
            # The event of the 600th photo, and those read with it, are
            # dropped as by a full queue: the search that follows must find
            # what they told of, and send nothing twice.
            process = self.start_follow([top], stand_in.host, {LOSE_EVENT_VARIABLE: "600"})
            self.wait_for(stand_in, len(before))
            # Also noise that is not a photo.
            self.write(os.path.join(top, "notes.txt"), b"not a photo")
            start = time.monotonic()
            for index in range(PHOTOS):
                delay = start + index / PER_SECOND - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                land(index)
            self.wait_for(stand_in, len(before) + PHOTOS)
            time.sleep(0.5)  # anything sent twice would come now
            run = self.finish(process)
            arrivals = list(stand_in.arrivals)

        self.assertEqual(run.status, 0, run.describe())
        self.assertIn(b"events were lost", run.stderr)
        markers = [a.marker for a in arrivals]
        self.assertEqual(sorted(markers), sorted(["old0", "old1"] + list(landed)))
        self.assertEqual(sorted(run.by_path()), sorted(paths))
        self.assertEqual({line["status"] for line in run.lines}, {"ok"})
        for arrival in arrivals:
            if arrival.marker in contents:
                self.assert_part_is(arrival, contents[arrival.marker])


class FollowTests(FollowTestCase):
    def test_the_first_signal_ends_a_follow_run_by_its_results(self):
        cases = [
            # (name, reply, signals, exit status)
            ("ok", Reply(body=b'{"plate":"A12345"}'), [signal.SIGTERM], 0),
            # A hang-up (a closed terminal, a reload) ends it the same way.
            ("hangup", Reply(body=b'{"plate":"A12345"}', delay=0.5), [signal.SIGHUP], 0),
            ("refused", Reply(status=404, body=b'{"e":1}'), [signal.SIGINT], 2),
            ("aborted", Reply(delay=20.0), [signal.SIGINT, signal.SIGINT], 130),
        ]
        for name, reply, signals, status in cases:
            with self.subTest(name):
                top = self.new_directory(name)
                with self.serve({name: [reply]}) as stand_in:
                    process = self.start_follow([top], stand_in.host)
                    time.sleep(0.3)
                    self.write(os.path.join(top, name + ".jpg"), photo(name))
                    self.wait_for(stand_in, 1)
                    if name != "aborted":
                        time.sleep(0.3)  # its answer has come before the signal
                    run = self.finish(process, signals)
                self.assertEqual(run.status, status, run.describe())
                self.assertEqual(len(run.lines), 1, run.describe())

    def test_a_photo_half_written_when_its_new_directory_is_searched_is_sent_once_whole(self):
        top = self.new_directory("slow-writer")
        content = photo("slow", b"\x5a" * 5000)
        with self.serve() as stand_in:
            process = self.start_follow([top], stand_in.host)
            time.sleep(0.3)
            # The directory is searched at once when it is made, while the
            # photo in it is still half there.
            os.makedirs(os.path.join(top, "late"))
            path = os.path.join(top, "late", "slow.jpg")
            with open(path, "wb") as out:
                out.write(content[:100])
                out.flush()
                time.sleep(1.0)
                out.write(content[100:])
            self.wait_for(stand_in, 1)
            time.sleep(3.0)  # past the time a found photo takes to settle
            run = self.finish(process)
            arrivals = list(stand_in.arrivals)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(len(arrivals), 1, [a.request.body_length for a in arrivals])
        self.assert_part_is(arrivals[0], content)

    def test_follow_refuses_what_it_cannot_watch(self):
        photo_file = self.write(os.path.join(self.new_directory("plain"), "a.jpg"), photo("a"))
        missing = os.path.join(self.scratch, "no-such-drop")
        cases = [
            # (label, arguments, what the message names)
            ("a list", ["-"], b"--follow"),
            # Watched for nothing, it would look healthy and send nothing.
            ("a directory not there", [missing], missing.encode()),
            ("a file", [photo_file], photo_file.encode()),
        ]
        for label, arguments, named in cases:
            with self.subTest(label):
                run = self.run_batch(["--follow", *arguments], "127.0.0.1:9", photos_run=False)
                self.assertEqual((run.status, run.stdout), (1, b""), run.describe())
                self.assertIn(named, run.stderr)
                self.assertEqual(run.stderr.count(b"\n"), 1, run.describe())

    def test_photos_renamed_from_a_temporary_name_are_each_sent_once(self):
        top = self.new_directory("renamed")
        count = 200
        jobs = 4
        scripts = {"hold%d" % index: [Reply(body=b'{"plate":"A12345"}', delay=1.5)] for index in range(jobs)}
        expected = ["hold%d" % index for index in range(jobs)]
        with self.serve(scripts, default=Reply(body=b'{"plate":"A12345"}', delay=0.005)) as stand_in:
            process = self.start_follow(["--jobs", str(jobs), top], stand_in.host)
            time.sleep(0.3)
            # Every job busy: the temporary names handed over meanwhile are
            # opened only after they were renamed, and cannot be read.
            for name in expected:
                self.write(os.path.join(top, name + ".jpg"), photo(name))
            self.wait_for(stand_in, jobs)
            for index in range(jobs):
                temporary = os.path.join(top, "tmp-held-%d.jpg" % index)
                self.write(temporary, photo("held%d" % index))
                time.sleep(0.1)  # taken while it is there
                os.rename(temporary, os.path.join(top, "final-held-%d.jpg" % index))
                expected.append("held%d" % index)
            self.wait_for(stand_in, 2 * jobs)
            # As an uploader does, 200 at once: written whole under a name of
            # its own, then renamed.
            for index in range(count):
                temporary = os.path.join(top, "tmp-%d.jpg" % index)
                self.write(temporary, photo("f%03d" % index))
                os.rename(temporary, os.path.join(top, "final-%d.jpg" % index))
                expected.append("f%03d" % index)
            self.assertTrue(_wait_until(lambda: len({a.marker for a in stand_in.arrivals}) >= len(expected)),
                            sorted(set(expected) - {a.marker for a in stand_in.arrivals}))
            time.sleep(0.5)  # anything sent twice would come now
            run = self.finish(process)
            markers = [a.marker for a in stand_in.arrivals]
        self.assertEqual(sorted(markers), sorted(expected))
        statuses = run.statuses()
        for index in range(jobs):
            self.assertEqual(statuses[os.path.join(top, "tmp-held-%d.jpg" % index)], "file_error")
            self.assertEqual(statuses[os.path.join(top, "final-held-%d.jpg" % index)], "ok")
        for line in run.lines:
            self.assertIn(line["status"], ("ok",) if "/final-" in line["path"] else ("ok", "file_error"), line)

    def test_a_directory_named_that_disappears_is_watched_again_once_back(self):
        for how in ("renamed", "deleted"):
            with self.subTest(how):
                top = os.path.join(self.new_directory(how), "drop")
                os.makedirs(top)
                with self.serve() as stand_in:
                    process = self.start_follow([top], stand_in.host)
                    time.sleep(0.3)
                    self.write(os.path.join(top, "before.jpg"), photo("before"))
                    self.wait_for(stand_in, 1)
                    if how == "renamed":
                        os.rename(top, top + ".old")
                    else:
                        shutil.rmtree(top)
                    self.wait_for_notice(process, b"the directory '%s' is gone" % top.encode(), 6)
                    if how == "renamed":
                        # What lands where it went is not in the tree named.
                        self.write(os.path.join(top + ".old", "away.jpg"), photo("away"))
                    os.makedirs(top)
                    self.wait_for_notice(process, b"the directory '%s' is there again" % top.encode(), 6)
                    self.write(os.path.join(top, "after.jpg"), photo("after"))
                    self.wait_for(stand_in, 2)
                    time.sleep(0.3)
                    run = self.finish(process)
                    markers = [a.marker for a in stand_in.arrivals]
                self.assertEqual(run.status, 0, run.describe())
                self.assertEqual(markers, ["before", "after"])

    def test_a_directory_that_could_not_be_read_is_searched_once_it_can_be(self):
        wrapper = self.as_nobody_when_root()
        cases = [
            # (label, the directory made unreadable): a subdirectory's change
            # of mode is an event in its parent; the top's is seen by the
            # search every few seconds.
            ("subdirectory", "sub"),
            ("top", ""),
        ]
        for label, sub in cases:
            with self.subTest(label):
                top = self.new_directory("unreadable-" + label)
                locked = os.path.join(top, sub) if sub else top
                os.makedirs(locked, exist_ok=True)
                inside = self.write(os.path.join(locked, "inside.jpg"), photo("inside"))
                os.chmod(inside, 0o644)
                os.utime(inside, (time.time() - 60, time.time() - 60))  # settled long ago
                os.chmod(locked, 0)
                try:
                    with self.serve() as stand_in:
                        process = self.start_follow([top], stand_in.host, wrapper=wrapper)
                        self.assertTrue(_wait_until(lambda: process.lines_so_far() >= 1, 10))
                        os.chmod(locked, 0o755)
                        opened = time.monotonic()
                        self.wait_for(stand_in, 1)
                        waited = time.monotonic() - opened
                        run = self.finish(process)
                finally:
                    os.chmod(locked, 0o755)
                self.assertEqual(run.statuses(), {locked: "file_error", inside: "ok"}, run.describe())
                # The change of mode is seen at once; the periodic search
                # comes every 5 s.
                self.assertLess(waited, 3.0 if sub else 7.0, label)

    def test_a_photo_truncated_then_written_is_sent_once_whole(self):
        top = self.new_directory("rewritten")
        content = photo("whole", b"\x5a" * 5000)
        with self.serve() as stand_in:
            process = self.start_follow([top], stand_in.host)
            time.sleep(0.3)
            path = os.path.join(top, "cam.jpg")
            # Emptied and closed, as "> cam.jpg" does, then written.
            self.write(path, b"")
            time.sleep(0.3)
            self.write(path, content)
            # An empty file left alone is sent once it has settled.
            left_empty = self.write(os.path.join(top, "empty.jpg"), b"")
            self.wait_for(stand_in, 2)
            time.sleep(2.5)
            run = self.finish(process)
            arrivals = list(stand_in.arrivals)
        self.assertEqual(sorted((line["path"], line["status"]) for line in run.lines),
                         [(path, "ok"), (left_empty, "ok")], run.describe())
        self.assertEqual(len(arrivals), 2, [a.request.body_length for a in arrivals])
        whole = [a for a in arrivals if a.marker == "whole"]
        self.assertEqual(len(whole), 1, [a.request.body_length for a in arrivals])
        self.assert_part_is(whole[0], content)

    # Answers that may leave the work done (500, 502, 504) are tried again
    # later only with --retry-all, as they are retried; 501 and 404 never.
    MAY_HAVE_BEEN_DONE = {
        "failed": [Reply(status=500), OK],
        "gateway": [Reply(status=502), OK],
        "gateway_late": [Reply(status=504), OK],
    }

    def follow_outage(self, scripts, arguments, arrivals_expected):
        top = self.new_directory("outage")
        with self.serve(scripts) as stand_in:
            process = self.start_follow(arguments + [top], stand_in.host)
            time.sleep(0.3)
            paths = {name: self.write(os.path.join(top, name + ".jpg"), photo(name)) for name in scripts}
            self.wait_for(stand_in, arrivals_expected)
            # Longer than a first later try waits: a final failure shows
            # by nothing more coming.
            time.sleep(1.5)
            run = self.finish(process)
            arrivals = list(stand_in.arrivals)
        by_name = {name: [] for name in scripts}
        names = {path: name for name, path in paths.items()}
        for line in run.lines:
            by_name[names[line["path"]]].append(line["status"])
        return run, by_name, arrivals

    def test_failures_that_may_pass_are_tried_again_later_while_following(self):
        scripts = {
            "busy": [Reply(status=503), Reply(status=429), OK],
            "reset": [Reply(kind="reset_mid_upload"), OK],
            "refused": [Reply(status=404, body=b'{"e":1}'), OK],
            "unimplemented": [Reply(status=501), OK],
            **self.MAY_HAVE_BEEN_DONE,
        }
        run, by_name, arrivals = self.follow_outage(scripts, ["--retries", "0"], 10)
        self.assertEqual(by_name, {"busy": ["http_error", "http_error", "ok"],
                                   "reset": ["transfer_error", "ok"],
                                   "refused": ["http_error"],
                                   "unimplemented": ["http_error"],
                                   "failed": ["http_error"],
                                   "gateway": ["http_error"],
                                   "gateway_late": ["http_error"]}, run.describe())
        self.assertEqual(len(arrivals), 10, run.describe())
        busy = [a.started for a in arrivals if a.marker == "busy"]
        # About 1 s, then about 2 s, each cut by at most a quarter.
        self.assertGreaterEqual(busy[1] - busy[0], 0.7, busy)
        self.assertGreaterEqual(busy[2] - busy[1], 1.45, busy)

    def test_answers_that_may_have_been_done_are_tried_again_later_with_retry_all(self):
        scripts = {"unimplemented": [Reply(status=501), OK], **self.MAY_HAVE_BEEN_DONE}
        run, by_name, arrivals = self.follow_outage(scripts, ["--retries", "0", "--retry-all"], 7)
        self.assertEqual(by_name, {"unimplemented": ["http_error"],
                                   "failed": ["http_error", "ok"],
                                   "gateway": ["http_error", "ok"],
                                   "gateway_late": ["http_error", "ok"]}, run.describe())
        self.assertEqual(len(arrivals), 7, run.describe())

    def test_a_restart_with_skip_done_sends_what_changed_under_a_recorded_name(self):
        top = self.new_directory("restart")
        done = os.path.join(self.scratch, "restart.jsonl")
        names = ("kept", "rewritten", "reused")
        paths = {name: os.path.join(top, name + ".jpg") for name in names}
        for name in names:
            self.write(paths[name], photo(name))
            # Settled long ago, so that a search takes each at once.
            os.utime(paths[name], ns=(1_000_000_000, 1_000_000_000))
        with self.serve() as stand_in:
            process = self.start_follow([top], stand_in.host)
            self.wait_for(stand_in, 3)
            time.sleep(0.3)
            first = self.finish(process)
            self.write(done, first.stdout)
            # While it is stopped: one rewritten in place at the same size,
            # one deleted and a new photo written under its name.
            with open(paths["rewritten"], "r+b") as out:
                out.write(photo("rewritten", b"\x01" * 14))
            os.utime(paths["rewritten"], ns=(5_000_000_000, 5_000_000_000))
            os.unlink(paths["reused"])
            self.write(paths["reused"], photo("reused", b"\x02" * 14))
            os.utime(paths["reused"], ns=(6_000_000_000, 6_000_000_000))
            process = self.start_follow(["--skip-done", done, top], stand_in.host)
            self.wait_for(stand_in, 5)
            time.sleep(0.5)
            second = self.finish(process)
            markers = [a.marker for a in stand_in.arrivals[3:]]
        self.assertEqual(sorted(markers), ["reused", "rewritten"])
        self.assertEqual(sorted(second.by_path()), sorted([paths["reused"], paths["rewritten"]]))
        self.assertEqual(second.summary["skipped"], 1, second.describe())

    def test_a_photo_dated_in_the_future_is_sent_at_once(self):
        top = self.new_directory("skewed")
        future = time.time() + 3600  # a camera whose clock runs an hour ahead
        at_start = self.write(os.path.join(top, "at-start.jpg"), photo("start"))
        os.utime(at_start, (future, future))
        staged = self.new_directory("staged")
        moved = self.write(os.path.join(staged, "moved.jpg"), photo("moved"))
        os.utime(moved, (future, future))
        with self.serve() as stand_in:
            process = self.start_follow([top], stand_in.host)
            self.wait_for(stand_in, 1)
            # A tree moved in is searched: its photos are found, not closed.
            os.rename(staged, os.path.join(top, "staged"))
            moved_at = time.monotonic()
            self.wait_for(stand_in, 2)
            arrivals = list(stand_in.arrivals)
            run = self.finish(process)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual([a.marker for a in arrivals], ["start", "moved"])
        # Not held as being written: no settling time passes first (held,
        # it would never be sent, since it stays "modified moments ago").
        self.assertLess(arrivals[1].started - moved_at, 1.5 + (3 if slow() else 0))

    def test_a_photo_rewritten_in_place_while_following_is_sent_again(self):
        top = self.new_directory("in-place")
        path = self.write(os.path.join(top, "cam.jpg"), photo("first"))
        os.utime(path, (time.time() - 60, time.time() - 60))
        second = photo("second", b"\x01" * 14)
        self.assertEqual(len(second), os.path.getsize(path))
        with self.serve() as stand_in:
            process = self.start_follow([top], stand_in.host)
            self.wait_for(stand_in, 1)
            # The same file, inode and size: only its content and time differ.
            with open(path, "r+b") as out:
                out.write(second)
            self.wait_for(stand_in, 2)
            time.sleep(0.3)
            run = self.finish(process)
            arrivals = list(stand_in.arrivals)
        self.assertEqual([a.marker for a in arrivals], ["first", "second"])
        self.assert_part_is(arrivals[1], second)
        self.assertEqual([line["path"] for line in run.lines], [path, path])

    def test_a_real_queue_overflow_is_said_and_each_photo_sent_once(self):
        with open("/proc/sys/fs/inotify/max_queued_events") as limit:
            queued = int(limit.read())
        if queued > 100_000:
            skip_or_fail(self, "fs.inotify.max_queued_events is %d: too many files to fill it" % queued)
        top = self.new_directory("overflow")
        with self.serve() as stand_in:
            process = self.start_follow([top], stand_in.host)
            time.sleep(0.3)
            for index in range(5):
                self.write(os.path.join(top, "before-%d.jpg" % index), photo("before%d" % index))
            self.wait_for(stand_in, 5)
            time.sleep(0.2)
            os.kill(process.pid, signal.SIGSTOP)
            try:
                # Two events each (made, closed): the queue is full before the
                # photos land, so theirs are lost.
                for index in range(queued // 2 + 200):
                    self.write(os.path.join(top, "noise-%05d.txt" % index), b"n")
                for index in range(10):
                    self.write(os.path.join(top, "lost-%d.jpg" % index), photo("lost%d" % index))
            finally:
                os.kill(process.pid, signal.SIGCONT)
            self.wait_for(stand_in, 15)
            time.sleep(3.0)  # past the time a found photo takes to settle: anything twice comes now
            run = self.finish(process)
            markers = sorted(a.marker for a in stand_in.arrivals)
        self.assertIn(b"events were lost (the inotify queue overflowed)", run.stderr)
        self.assertEqual(markers, sorted(["before%d" % i for i in range(5)] + ["lost%d" % i for i in range(10)]))
        self.assertEqual(len(run.lines), 15, run.describe())

    def test_status_lines_count_and_an_outage_is_said_once(self):
        top = self.new_directory("status")
        with self.serve({"good": [OK]}, default=Reply(status=503)) as stand_in:
            process = self.start_follow(["--retries", "0", "--status-every", "0.5s", top], stand_in.host,
                                        {"ORV_BATCH_TEST_FAILING_WINDOW": "1"})
            self.write(os.path.join(top, "down.jpg"), photo("down"))
            self.wait_for_notice(process, b"every attempt of the last 1 s failed; the last: http_error 503", 8)
            time.sleep(1.6)  # still failing: said once only
            self.write(os.path.join(top, "good.jpg"), photo("good"))
            self.assertTrue(_wait_until(lambda: process.notices().count(b"every attempt") == 2, 8),
                            process.notices())
            run = self.finish(process)
        notices = [line for line in run.stderr.split(b"\n") if b"status: " in line]
        self.assertGreaterEqual(len(notices), 5, run.stderr)
        last = notices[-1].decode()
        self.assertRegex(last, r"^orv-plate-batch: status: [0-9]+ photos since the start \(ok 1, failed [0-9]+\), "
                               r"[0-9]+ in the last [0-9]+ s \(ok [01], failed [0-9]+\); [01] wait to be tried again$")
        # Once ok came and failures went on past the window, it is said again: twice in all.
        self.assertEqual(run.stderr.count(b"every attempt"), 2, run.stderr)

    def test_status_lines_give_the_exact_number_waiting_to_be_tried_again(self):
        top = self.new_directory("waiting")
        markers = ["w%d" % index for index in range(3)]
        with self.serve(default=Reply(status=503)) as stand_in:
            process = self.start_follow(["--retries", "0", "--status-every", "0.5s", top], stand_in.host)
            for marker in markers:
                self.write(os.path.join(top, marker + ".jpg"), photo(marker))
            # Tried again after about 1 s, then 2 s, then 4 s: once each was
            # refused a third time, all of them wait for seconds, and the
            # lines written meanwhile count every one of them.
            self.assertTrue(_wait_until(lambda: all(len(stand_in.arrivals_of(m)) >= 3 for m in markers)),
                            [a.marker for a in stand_in.arrivals])
            time.sleep(1.5)
            run = self.finish(process)
        waiting = [int(count) for count in re.findall(rb"status: [^\n]*; ([0-9]+) wait to be tried again\n",
                                                       run.stderr)]
        self.assertTrue(waiting, run.stderr)
        self.assertEqual(max(waiting), len(markers), run.stderr)

    def test_photos_waiting_to_be_tried_again_are_bounded(self):
        top = self.new_directory("bounded")
        down = Reply(status=503)
        with self.serve({"first": [down, OK], "second": [down, OK]}) as stand_in:
            process = self.start_follow(["--retries", "0", "--jobs", "1", top], stand_in.host,
                                        {RETRY_LIMIT_VARIABLE: "1"})
            time.sleep(0.3)
            first = self.write(os.path.join(top, "first.jpg"), photo("first"))
            self.wait_for(stand_in, 1)
            second = self.write(os.path.join(top, "second.jpg"), photo("second"))
            self.wait_for(stand_in, 3)
            time.sleep(2.5)
            run = self.finish(process)
        self.assertIn(b"1 photos wait to be tried again", run.stderr)
        statuses = [(line["path"], line["status"]) for line in run.lines]
        self.assertEqual(statuses, [(first, "http_error"), (second, "http_error"), (first, "ok")],
                         run.describe())


    def test_photos_waiting_to_be_tried_again_share_their_directory_s_descriptor(self):
        top = self.new_directory("shared")
        count = 300
        with self.serve(default=Reply(status=503)) as stand_in:
            process = self.start_follow(["--retries", "0", "--jobs", "4", top], stand_in.host)
            time.sleep(0.3)
            for index in range(count):
                self.write(os.path.join(top, "p%03d.jpg" % index), photo("p%03d" % index))
            self.wait_for(stand_in, count)
            # Each photo holds its directory open until it is tried again:
            # one descriptor for all of them, beside the run's own few (its
            # connections, the watch, the output).
            held = len(os.listdir("/proc/%d/fd" % process.pid))
            run = self.finish(process)
        self.assertLess(held, 64, run.describe())
        self.assertEqual(len(run.lines), len(stand_in.arrivals))

    def test_a_link_in_a_watched_folder_is_no_reason_to_search_it_again(self):
        wrapper = self.as_nobody_when_root()
        top = self.new_directory("linked")
        os.chmod(top, 0o755)
        # A photo the run can find but not open: it ends file_error, and a
        # search of its folder would find it, and send it, again.
        closed = self.write(os.path.join(top, "closed.jpg"), photo("closed"))
        os.chmod(closed, 0)
        os.symlink(closed, os.path.join(top, "link.jpg"))
        with self.serve() as stand_in:
            process = self.start_follow([top], stand_in.host, wrapper=wrapper)
            self.assertTrue(_wait_until(lambda: process.lines_so_far() >= 2), process.notices())
            # Searches again, were the folder taken for one not wholly read,
            # come every 5 s.
            time.sleep(11)
            run = self.finish(process)
        self.assertEqual(sorted((line["path"], line["status"]) for line in run.lines),
                         [(closed, "file_error"), (os.path.join(top, "link.jpg"), "file_error")],
                         run.describe())

def _stop_if_running(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    for reader in process.readers:
        reader.join()
    process.stdout.close()
    process.stderr.close()


def _wait_until(ready, seconds=60):
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def _collect(stream, into, key):
    for chunk in iter(lambda: stream.read1(65536), b""):
        into[key] += chunk
