"""Peak memory does not grow with the number or the size of photos.

Measured with /usr/bin/time (a small C parent, so the peak is the tool's
own) against nginx, which reads and drops each body. The bound is the one
the tool promises: a 1,000-photo run and a 256 MiB photo each peak within
16 MiB of a one-photo run."""

import os
import signal
import subprocess
import time

from batch_support import BatchTestCase
from e2e_support import skip_or_fail
from stand_in import photo

TIME = "/usr/bin/time"
MIB = 1 << 20
BOUND_KIB = 16 * 1024
MANY = 1000
LARGE_BYTES = 256 * MIB
# A tree this deep, one directory a level, its photo at the bottom. Each
# level costs the walk and the watches its name and a link to its parent;
# a level that kept its whole path would cost the sum of all the paths
# above it (hundreds of MiB here).
DEPTH = 20000
PER_LEVEL_BOUND_BYTES = 1024


def make_deep_tree(top, depth, content):
    """top/d/d/.../d/deep.jpg, made through descriptors (the path is far
    longer than the kernel takes whole)."""
    directory = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=directory)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
            os.close(directory)
            directory = below
        with open(os.open("deep.jpg", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=directory), "wb") as out:
            out.write(content)
    finally:
        os.close(directory)


class PeakMemoryTests(BatchTestCase):
    def peak_kib(self, arguments, host, label):
        report = os.path.join(self.scratch, label + ".peak")
        run = self.run_batch(["--quiet", *arguments], host,
                             wrapper=[TIME, "-f", "%M", "-o", report], timeout=300)
        self.assertEqual(run.status, 0, run.describe())
        with open(report, encoding="ascii") as peak:
            return int(peak.read().split()[-1])

    def follow_peak_kib(self, arguments, host, label, stand_in):
        """The peak of a --follow run that ends once its one photo is sent."""
        report = os.path.join(self.scratch, label + ".peak")
        command = self.command(["--follow", "--quiet", *arguments], [TIME, "-f", "%M", "-o", report])
        with subprocess.Popen(command, env=self.environment(host, self.token), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              start_new_session=True) as process:
            try:
                self.assertTrue(stand_in.wait_for_arrivals(1, 240), "the deep photo was not sent")
                time.sleep(0.5)  # its line written
                os.killpg(process.pid, signal.SIGINT)
                _, err = process.communicate(timeout=120)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self.assertEqual(process.returncode, 0, err[-2000:])
        with open(report, encoding="ascii") as peak:
            return int(peak.read().split()[-1])

    def test_memory_grows_with_a_tree_s_depth_in_proportion(self):
        if not os.access(TIME, os.X_OK):
            skip_or_fail(self, TIME + " is missing (Debian's package time)")
        top = self.new_directory("deep")
        # GNU rm takes a tree of any depth; a recursive remover may not.
        self.addCleanup(subprocess.run, ["rm", "-rf", top], check=False)
        make_deep_tree(top, DEPTH, photo("deep"))
        alone = self.write(os.path.join(self.new_directory("alone"), "one.jpg"), photo("one"))
        bound_kib = DEPTH * PER_LEVEL_BOUND_BYTES // 1024
        with self.serve() as stand_in:
            one = self.peak_kib([alone], stand_in.host, "alone")
            walked = self.peak_kib([top], stand_in.host, "deep")
        print("one photo %d KiB, a tree %d deep %d KiB" % (one, DEPTH, walked))
        self.assertLessEqual(walked - one, bound_kib, "walk: %d KiB, one photo %d KiB" % (walked, one))
        with open("/proc/sys/fs/inotify/max_user_watches", encoding="ascii") as limit:
            if int(limit.read()) < 2 * DEPTH:
                skip_or_fail(self, "fs.inotify.max_user_watches is below %d, too few to watch the tree" % (2 * DEPTH))
        with self.serve() as stand_in:
            followed = self.follow_peak_kib([top], stand_in.host, "deep-follow", stand_in)
        print("followed: %d KiB" % followed)
        self.assertLessEqual(followed - one, bound_kib, "follow: %d KiB, one photo %d KiB" % (followed, one))

    def test_peak_memory_of_many_photos_and_of_a_large_one(self):
        if not os.access(TIME, os.X_OK):
            skip_or_fail(self, TIME + " is missing (Debian's package time)")
        directory = self.new_directory("many")
        many = [self.write(os.path.join(directory, "%04d.jpg" % index),
                           photo("m%d" % index, b"\xa5" * 20000)) for index in range(MANY)]
        large = os.path.join(self.scratch, "large.jpg")
        self.write(large, photo("large"))
        os.truncate(large, LARGE_BYTES)  # sparse: quick to make, read at full speed
        for http2 in (False, True):
            protocol = "HTTP/2" if http2 else "HTTP/1.1"
            with self.subTest(protocol), self.nginx(http2=http2) as nginx:
                one = self.peak_kib([many[0]], nginx.host, "one")
                peaks = {
                    "%d photos" % MANY: self.peak_kib([directory], nginx.host, "many"),
                    "one 256 MiB photo": self.peak_kib([large], nginx.host, "large"),
                }
                print("%s: one photo %d KiB, %s" % (protocol, one, ", ".join(
                    "%s %d KiB" % item for item in peaks.items())))
                for label, peak in peaks.items():
                    self.assertLessEqual(peak - one, BOUND_KIB,
                                         "%s over %s: %d KiB, one photo %d KiB"
                                         % (label, protocol, peak, one))
