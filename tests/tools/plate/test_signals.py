"""A stop signal (SIGINT, SIGTERM, SIGHUP) while the client waits for the
service ends it at once by that signal, as it always has: the client blocks
them before any thread can start, so that no thread of its own can take
one, and lets them end it from there."""

import signal
import subprocess

from e2e_support import ClientTestCase
from stand_in import Reply

# Far longer than a signal takes to end a process, even on a busy machine.
ANSWER_DELAY_SECONDS = 60.0
ENDED_WITHIN_SECONDS = 30.0


class StopSignalTests(ClientTestCase):
    def test_a_stop_signal_ends_the_client_at_once_by_that_signal(self):
        image = self.write_file("stopped.jpg", b"\xff\xd8\xff\xe0 stopped")
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            slow = Reply(body=b'{"plate":"ST0P123"}', delay=ANSWER_DELAY_SECONDS)
            with self.subTest(signal.Signals(number).name), self.serve(slow) as stand_in:
                with subprocess.Popen([self.client, image],
                                      env=self.trusted_environment(self.token, stand_in.host),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True) as process:
                    try:
                        self.assertTrue(stand_in.wait_for_arrivals(1, ENDED_WITHIN_SECONDS))
                        process.send_signal(number)
                        out, err = process.communicate(timeout=ENDED_WITHIN_SECONDS)
                    finally:
                        if process.poll() is None:
                            process.kill()
                            process.communicate()
                self.assertEqual((process.returncode, out), (-number, b""), err)
