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

    def write_as_writer(self, folder, name, content):
        """Writes `content` to folder/name as the writer would."""
        path = os.path.join(folder, name)
        subprocess.run(list(self.writer()) + ["sh", "-c", 'cat > "$1"', "sh", path], input=content,
                       check=True, timeout=30)
        return path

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



class MoveDoneTests(HostileWriterTestCase):
    def run_in_background(self, arguments, host):
        """The tool, collected by the returned function once it has ended."""
        command = self.command(arguments)
        process = subprocess.Popen(  # pylint: disable=consider-using-with
            command, env=self.environment(host, self.token), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid, signal.SIGKILL))

        def collect():
            out, err = process.communicate(timeout=60)
            return self.checked(BatchRun(command, process.returncode, out, err), self.token)
        return collect

    def test_a_directory_swapped_for_a_link_during_the_wait_moves_nothing_from_outside(self):
        folder, _ = self.writable_folder("swapped")
        outside = self.new_directory("outside")
        victim = self.write(os.path.join(outside, "a.jpg"), photo("victim", b"v" * 64))
        os.chmod(victim, 0o600)
        # The writer's photo looks like the victim to a check of size and time.
        self.as_writer("mkdir", os.path.join(folder, "cam"))
        sent = photo("a", b"a" * 64)
        self.assertEqual(len(sent), os.path.getsize(victim))
        path = self.write_as_writer(os.path.join(folder, "cam"), "a.jpg", sent)
        victim_times = os.stat(victim)
        self.as_writer("touch", "-h", "-d", "@%d.%09d" % divmod(victim_times.st_mtime_ns, 10**9), path)
        done = self.new_directory("done")
        with self.serve({"a": [Reply(body=b'{"plate":"A12345"}', delay=2.0)]}) as stand_in:
            collect = self.run_in_background(["--move-done", done, folder], stand_in.host)
            self.assertTrue(stand_in.wait_for_arrivals(1, 60))
            self.as_writer("mv", os.path.join(folder, "cam"), os.path.join(folder, "cam-old"))
            self.as_writer("ln", "-s", outside, os.path.join(folder, "cam"))
            run = collect()
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(read(victim), photo("victim", b"v" * 64), run.describe())
        # What was sent is what moves: the photo in the directory it was found in.
        self.assertEqual(read(os.path.join(done, "cam", "a.jpg")), sent)
        self.assertFalse(os.path.exists(os.path.join(folder, "cam-old", "a.jpg")))

    def test_across_file_systems_a_copy_keeps_mode_and_owner_and_a_link_stays_a_link(self):
        memory = "/dev/shm"
        if not os.path.isdir(memory) or os.stat(memory).st_dev == os.stat(self.scratch).st_dev:
            skip_or_fail(self, "no second file system (/dev/shm) beside the scratch directory")
        folder, (secret, _) = self.writable_folder("private")
        private = self.write_as_writer(folder, "private.jpg", photo("private"))
        self.as_writer("chmod", "600", private)
        named_link = os.path.join(self.new_directory("named"), "shadow.jpg")
        os.symlink(secret, named_link)
        owner = os.stat(private).st_uid
        for label, arguments, moved in [
                ("walked", [folder], "private.jpg"),
                # A link the user named is sent as what it leads to, and moved as a link.
                ("named link", [named_link], "shadow.jpg")]:
            with self.subTest(label):
                done = os.path.join(memory, "orv-move-hostile-%d-%s" % (os.getpid(), label.replace(" ", "-")))
                self.addCleanup(subprocess.run, ["rm", "-rf", done], check=False)
                with self.serve() as stand_in:
                    run = self.run_batch(["--move-done", done, *arguments], stand_in.host)
                self.assertEqual(run.status, 0, run.describe())
                self.assertEqual(os.listdir(done), [moved], run.describe())
                target = os.path.join(done, moved)
                if moved == "private.jpg":
                    copy = os.stat(target, follow_symlinks=False)
                    self.assertEqual((oct(copy.st_mode & 0o7777), copy.st_uid), (oct(0o600), owner))
                    self.assertEqual(read(target), photo("private"))
                    self.assertFalse(os.path.exists(private))
                else:
                    self.assertTrue(os.path.islink(target), run.describe())
                    self.assertEqual(os.readlink(target), secret)
                    self.assertFalse(os.path.lexists(named_link))
        self.assertEqual(read(secret), SECRETS[0])

    def test_a_photo_changed_after_it_was_sent_stays_with_a_warning(self):
        cases = [
            ("grown", lambda path: _append(path, b"more")),
            # The same bytes, only its time a nanosecond later.
            ("touched", lambda path: os.utime(path, ns=(os.stat(path).st_atime_ns,
                                                        os.stat(path).st_mtime_ns + 1))),
        ]
        for label, change in cases:
            with self.subTest(label):
                folder = self.new_directory("changed-" + label)
                path = self.write(os.path.join(folder, "p.jpg"), photo("p"))
                done = self.new_directory("done-" + label)
                with self.serve({"p": [Reply(body=b'{"plate":"A12345"}', delay=1.5)]}) as stand_in:
                    collect = self.run_in_background(["--move-done", done, folder], stand_in.host)
                    self.assertTrue(stand_in.wait_for_arrivals(1, 60))
                    change(path)
                    run = collect()
                self.assertEqual(run.status, 0, run.describe())
                self.assertTrue(os.path.exists(path))
                self.assertEqual(os.listdir(done), [])
                self.assertIn(b"changed after it was sent", run.stderr, run.describe())


    def test_a_name_in_a_warning_cannot_forge_a_line_or_reach_the_terminal(self):
        folder = self.new_directory("names")
        name = b"p\norv-plate-batch: forged\x1b[2J\xff.jpg"
        path = self.write(os.path.join(os.fsencode(folder), name), photo("p"))
        done = self.new_directory("done")
        with self.serve({"p": [Reply(body=b'{"plate":"A12345"}', delay=1.5)]}) as stand_in:
            collect = self.run_in_background(["--move-done", done, folder], stand_in.host)
            self.assertTrue(stand_in.wait_for_arrivals(1, 60))
            os.utime(path, ns=(0, os.stat(path).st_mtime_ns + 1))
            run = collect()
        self.assertEqual(run.status, 0, run.describe())
        warnings = [line for line in run.stderr.split(b"\n") if b"changed after it was sent" in line]
        self.assertEqual(len(warnings), 1, run.describe())
        self.assertIn(b"p orv-plate-batch: forged [2J\xef\xbf\xbd.jpg", warnings[0])
        self.assertNotIn(b"\x1b", run.stderr)
        self.assertFalse(any(line.startswith(b"orv-plate-batch: forged") for line in run.stderr.split(b"\n")))

def _append(path, data):
    with open(path, "ab") as out:
        out.write(data)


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
