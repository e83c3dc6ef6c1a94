"""--follow: photos that land in watched directories are sent as they are
closed or moved in, once each, also across a search forced by lost events;
the first signal is the run's normal end.

Latency is measured in this process: the time a file was closed (or moved
in) against the time the stand-in saw its request start, on one clock."""

import os
import signal
import subprocess
import threading
import time

from batch_support import BatchRun, BatchTestCase, slow
from scripted_stand_in import Reply, photo

LOSE_EVENT_VARIABLE = "ORV_BATCH_TEST_LOSE_EVENT"
PHOTOS = 1000
PER_SECOND = 100
LATENCY_LIMIT_SECONDS = 0.05


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


class FollowTests(BatchTestCase):
    def start_follow(self, arguments, host, extra_environment=None):
        """The tool, its output read as it comes (a run that follows never
        ends by itself, and a full pipe would hold it)."""
        environment = dict(self.environment(host, self.token), **(extra_environment or {}))
        process = subprocess.Popen(  # pylint: disable=consider-using-with
            self.command(["--follow", "--quiet", *arguments]), env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        process.collected = {}
        process.readers = [threading.Thread(target=_collect, args=(stream, process.collected, key))
                           for stream, key in ((process.stdout, "out"), (process.stderr, "err"))]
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
        return self.checked(BatchRun(process.args, process.returncode, process.collected["out"],
                                     process.collected["err"]), self.token)

    def wait_for(self, stand_in, count):
        self.assertTrue(stand_in.wait_for_arrivals(count, 60), len(stand_in.arrivals))

    def test_photos_landing_at_100_a_second_start_within_50_ms_once_each(self):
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
        latencies = [a.started - landed[a.marker] for a in arrivals if a.marker in landed]
        worst = percentile(latencies, 0.99)
        print("request start after close: median %.1f ms, 99th percentile %.1f ms, most %.1f ms"
              % (percentile(latencies, 0.5) * 1000, worst * 1000, max(latencies) * 1000))
        if not slow():
            self.assertLessEqual(worst, LATENCY_LIMIT_SECONDS, sorted(latencies)[-20:])

    def test_the_first_signal_ends_a_follow_run_by_its_results(self):
        cases = [
            # (name, reply, signals, exit status)
            ("ok", Reply(body=b'{"plate":"A12345"}'), [signal.SIGTERM], 0),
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

    def test_follow_takes_no_list(self):
        run = self.run_batch(["--follow", "-"], "127.0.0.1:9", photos_run=False)
        self.assertEqual(run.status, 1, run.describe())
        self.assertIn(b"--follow", run.stderr)


def _collect(stream, into, key):
    into[key] = stream.read()
