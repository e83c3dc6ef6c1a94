"""What whoever writes a searched or watched folder can do to a run that
reads more than they may: the tests run the tool as the user running them
(root in CI) and make the folder's entries as another account (nobody, when
root), as an FTP or SMB upload account would."""

import os
import shutil
import signal
import subprocess
import threading
import time

from batch_support import BatchRun, BatchTestCase
from e2e_support import skip_or_fail
from stand_in import Reply, photo

AS_NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
OK = Reply(body=b'{"plate":"A12345"}')
SECRETS = (photo("secret", b"root's own bytes"), photo("secret2", b"more of root's bytes"))


def read(path):
    with open(path, "rb") as content:
        return content.read()


class HostileWriterTestCase(BatchTestCase):
    def writer(self):
        """The command prefix that acts as the folder's writer."""
        if os.geteuid() != 0:
            return ()
        if shutil.which("setpriv") is None:
            skip_or_fail(self, "running as root, and setpriv (to act as nobody) is missing")
        os.chmod(self.scratch, 0o711)
        return AS_NOBODY

    def as_writer(self, *command):
        subprocess.run(list(self.writer()) + list(command), check=True, timeout=30)

    def writable_folder(self, name):
        """A folder the writer owns, and files only the tool's user may read."""
        prefix = self.writer()
        folder = self.new_directory(name)
        if prefix:
            os.chown(folder, 65534, 65534)
        secrets = [self.write(os.path.join(self.scratch, "%s-secret%d.jpg" % (name, index)), content)
                   for index, content in enumerate(SECRETS)]
        for secret in secrets:
            os.chmod(secret, 0o600)
        return folder, secrets

    def follow(self, arguments, host):
        environment = self.environment(host, self.token)
        process = subprocess.Popen(  # pylint: disable=consider-using-with
            self.command(["--follow", "--quiet", *arguments]), env=environment, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        collected = {"out": bytearray(), "err": bytearray()}
        readers = [threading.Thread(target=_collect, args=(stream, collected, key))
                   for stream, key in ((process.stdout, "out"), (process.stderr, "err"))]
        for reader in readers:
            reader.start()

        def finish():
            process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=60)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
                for reader in readers:
                    reader.join()
            return self.checked(BatchRun(process.args, process.returncode, bytes(collected["out"]),
                                         bytes(collected["err"])), self.token)
        process.lines_so_far = lambda: bytes(collected["out"]).count(b"\n")
        return process, finish


class SymbolicLinkTests(HostileWriterTestCase):
    def test_a_link_in_a_searched_tree_is_a_file_error_unless_links_are_trusted(self):
        folder, secrets = self.writable_folder("drop")
        good = self.write_as_writer(folder, "good.jpg", photo("good"))
        self.as_writer("mkdir", os.path.join(folder, "sub"))
        for name, secret in zip(("shadow.jpg", "sub/deeper.jpg"), secrets):
            self.as_writer("ln", "-s", secret, os.path.join(folder, name))
        links = [os.path.join(folder, "shadow.jpg"), os.path.join(folder, "sub", "deeper.jpg")]
        cases = [
            # (label, options, standard input, markers sent, each link's status)
            ("walked", [folder], b"", ["good"], "file_error"),
            ("walked with --follow-links", ["--follow-links", folder], b"", ["good", "secret", "secret2"], "ok"),
            # Named by the user: a link is the user's choice.
            ("listed", ["-"], b"".join(link.encode() + b"\n" for link in links), ["secret", "secret2"], "ok"),
        ]
        for label, arguments, stdin, markers, link_status in cases:
            with self.subTest(label):
                with self.serve() as stand_in:
                    run = self.run_batch(["--jobs", "1", *arguments], stand_in.host, stdin=stdin)
                    sent = sorted(a.marker for a in stand_in.arrivals)
                self.assertEqual(sent, markers, run.describe())
                statuses = run.statuses()
                for link in links:
                    self.assertEqual(statuses[link], link_status, run.describe())
                    if link_status == "file_error":
                        self.assertIn("a symbolic link", run.by_path()[link]["error"])
                if "-" not in arguments:
                    self.assertEqual(statuses[good], "ok")

    def test_a_link_made_in_a_watched_folder_is_not_followed(self):
        folder, (secret, _) = self.writable_folder("watched")
        with self.serve() as stand_in:
            process, finish = self.follow([folder], stand_in.host)
            time.sleep(0.3)
            self.as_writer("ln", "-s", secret, os.path.join(folder, "shadow.jpg"))
            self.write_as_writer(folder, "after.jpg", photo("after"))
            self.assertTrue(stand_in.wait_for_arrivals(1, 60))
            self.assertTrue(_wait(lambda: process.lines_so_far() >= 2), "no line for the link")
            run = finish()
            sent = sorted(a.marker for a in stand_in.arrivals)
        self.assertEqual(sent, ["after"], run.describe())
        line = run.by_path()[os.path.join(folder, "shadow.jpg")]
        self.assertEqual(line["status"], "file_error", line)
        self.assertIn("a symbolic link", line["error"])

    def write_as_writer(self, folder, name, content):
        """Writes `content` to folder/name as the writer would."""
        path = os.path.join(folder, name)
        subprocess.run(list(self.writer()) + ["sh", "-c", 'cat > "$1"', "sh", path], input=content,
                       check=True, timeout=30)
        return path


def _collect(stream, into, key):
    for chunk in iter(lambda: stream.read1(65536), b""):
        into[key] += chunk


def _wait(condition, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False
