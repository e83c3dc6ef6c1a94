"""Peak memory does not grow with the number or the size of photos.

Measured with /usr/bin/time (a small C parent, so the peak is the tool's
own) against nginx, which reads and drops each body. The bound is the one
the tool promises: a 1,000-photo run and a 256 MiB photo each peak within
16 MiB of a one-photo run."""

import os

from batch_support import BatchTestCase
from e2e_support import skip_or_fail
from stand_in import photo

TIME = "/usr/bin/time"
MIB = 1 << 20
BOUND_KIB = 16 * 1024
MANY = 1000
LARGE_BYTES = 256 * MIB


class PeakMemoryTests(BatchTestCase):
    def peak_kib(self, arguments, host, label):
        report = os.path.join(self.scratch, label + ".peak")
        run = self.run_batch(["--quiet", *arguments], host,
                             wrapper=[TIME, "-f", "%M", "-o", report], timeout=300)
        self.assertEqual(run.status, 0, run.describe())
        with open(report, encoding="ascii") as peak:
            return int(peak.read().split()[-1])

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
