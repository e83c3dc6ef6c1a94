"""--move-done DIR: photos that ended ok leave the tree for DIR under their
paths relative to the directory they were found in, once their record is
durable; those that cannot be moved stay, with a warning."""

import os
import signal
import sqlite3
import subprocess
import threading
import time

from batch_support import BatchRun, BatchTestCase
from e2e_support import skip_or_fail
from stand_in import Reply, photo

OK = Reply(body=b'{"plate":"A12345"}')


def read(path):
    with open(path, "rb") as content:
        return content.read()


def ok_rows(database):
    db = sqlite3.connect(database)
    try:
        return {row[0] for row in db.execute("SELECT path FROM photos WHERE status = 'ok'")}
    finally:
        db.close()


class MoveDoneTests(BatchTestCase):
    def tree(self, top):
        """top/cam1/a.jpg and top/b.jpg answered ok, top/c.jpg refused."""
        os.makedirs(os.path.join(top, "cam1"))
        return {name: self.write(os.path.join(top, name), photo(os.path.basename(name)[:1]))
                for name in ("cam1/a.jpg", "b.jpg", "c.jpg")}

    def test_ok_photos_move_under_their_paths_relative_to_their_root(self):
        for with_db in (False, True):
            with self.subTest(with_db=with_db):
                top = self.new_directory("top-%s" % with_db)
                paths = self.tree(top)
                alone = self.write(os.path.join(self.new_directory("alone-%s" % with_db), "d.jpg"),
                                   photo("d"))
                done = os.path.join(self.scratch, "done-%s" % with_db, "new")  # made when absent
                contents = {name: read(path) for name, path in paths.items()}
                database = os.path.join(self.scratch, "moves-%s.sqlite" % with_db)
                options = ["--db", database] if with_db else []
                with self.serve({"a": [OK], "b": [OK], "c": [Reply(status=404)], "d": [OK]}) as stand_in:
                    run = self.run_batch([*options, "--retries", "0", "--move-done", done, top, alone],
                                         stand_in.host)
                self.assertEqual(run.status, 2, run.describe())
                self.assertEqual(run.statuses(), {paths["cam1/a.jpg"]: "ok", paths["b.jpg"]: "ok",
                                                  paths["c.jpg"]: "http_error", alone: "ok"})
                self.assertEqual(read(os.path.join(done, "cam1", "a.jpg")), contents["cam1/a.jpg"])
                self.assertEqual(read(os.path.join(done, "b.jpg")), contents["b.jpg"])
                self.assertEqual(read(os.path.join(done, "d.jpg")), photo("d"))
                self.assertFalse(os.path.exists(paths["cam1/a.jpg"]))
                self.assertFalse(os.path.exists(alone))
                self.assertEqual(read(paths["c.jpg"]), contents["c.jpg"])
                self.assertFalse(os.path.exists(os.path.join(done, "c.jpg")))
                if with_db:
                    self.assertEqual(ok_rows(database), {paths["cam1/a.jpg"], paths["b.jpg"], alone})

    def test_a_photo_that_cannot_be_moved_stays_ok_with_a_warning(self):
        top = self.new_directory("top")
        paths = self.tree(top)
        done = self.new_directory("done")
        earlier = self.write(os.path.join(done, "b.jpg"), b"an earlier photo of that name")
        with self.serve({"a": [OK], "b": [OK], "c": [OK]}) as stand_in:
            run = self.run_batch(["--move-done", done, top], stand_in.host)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(set(run.statuses().values()), {"ok"})
        self.assertEqual(read(earlier), b"an earlier photo of that name")
        self.assertTrue(os.path.exists(paths["b.jpg"]))
        warnings = [line for line in run.stderr.decode().splitlines() if "warning" in line]
        self.assertEqual(len(warnings), 1, run.describe())
        self.assertIn(paths["b.jpg"], warnings[0])
        self.assertIn("there already", warnings[0])

    def test_across_file_systems_the_photo_is_copied_then_removed(self):
        memory = "/dev/shm"
        if not os.path.isdir(memory) or os.stat(memory).st_dev == os.stat(self.scratch).st_dev:
            skip_or_fail(self, "no second file system (/dev/shm) beside the scratch directory")
        top = self.new_directory("top")
        paths = self.tree(top)
        contents = {name: read(path) for name, path in paths.items()}
        done = os.path.join(memory, "orv-move-done-%d" % os.getpid())
        try:
            with self.serve() as stand_in:
                run = self.run_batch(["--move-done", done, top], stand_in.host)
            self.assertEqual(run.status, 0, run.describe())
            for name, content in contents.items():
                self.assertEqual(read(os.path.join(done, name)), content)
                self.assertFalse(os.path.exists(paths[name]))
            self.assertEqual(sorted(os.listdir(done)), ["b.jpg", "c.jpg", "cam1"])
        finally:
            subprocess.run(["rm", "-rf", done], check=False)

    def test_a_list_or_a_directory_inside_a_searched_root_is_refused(self):
        top = self.new_directory("top")
        paths = self.tree(top)
        cases = [
            # (name, arguments, standard input, words the message holds)
            ("a list", ["--move-done", self.new_directory("done"), "-"], paths["b.jpg"].encode(),
             "no list"),
            ("inside a root", ["--move-done", os.path.join(top, "done"), top], b"", "inside"),
            ("the root itself", ["--move-done", top, top], b"", "inside"),
        ]
        for name, arguments, stdin, words in cases:
            with self.subTest(name):
                with self.serve() as stand_in:
                    run = self.run_batch(arguments, stand_in.host, stdin=stdin)
                    self.assertEqual(stand_in.arrivals, [])
                self.assertEqual(run.status, 1, run.describe())
                self.assertIn(words, run.stderr.decode())
                self.assertEqual(run.stderr.count(b"\n"), 1, run.describe())

    def test_with_follow_a_moved_photo_is_not_seen_again(self):
        top = self.new_directory("top")
        done = self.new_directory("done")
        database = os.path.join(self.scratch, "follow.sqlite")
        with self.serve() as stand_in:
            command = self.command(["--follow", "--quiet", "--db", database, "--move-done", done, top])
            with subprocess.Popen(command, env=self.environment(stand_in.host, self.token),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True) as process:
                collected = {}
                readers = [threading.Thread(target=_collect, args=(stream, collected, key))
                           for stream, key in ((process.stdout, "out"), (process.stderr, "err"))]
                for reader in readers:
                    reader.start()
                try:
                    time.sleep(0.3)
                    for name in ("first", "second"):
                        os.makedirs(os.path.join(top, name))
                        self.write(os.path.join(top, name, "p.jpg"), photo(name))
                        self.assertTrue(_wait(lambda n=name: os.path.exists(os.path.join(done, n, "p.jpg"))),
                                        "%s was not moved" % name)
                    time.sleep(0.5)  # a search or event that found a moved photo would send it now
                    process.send_signal(signal.SIGINT)
                    process.wait(timeout=60)
                finally:
                    if process.poll() is None:
                        os.killpg(process.pid, signal.SIGKILL)
                        process.wait()
                    for reader in readers:
                        reader.join()
            markers = [a.marker for a in stand_in.arrivals]
        run = self.checked(BatchRun(command, process.returncode, collected["out"], collected["err"]),
                           self.token)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(sorted(markers), ["first", "second"])
        self.assertEqual(os.listdir(os.path.join(top, "first")), [])
        self.assertEqual(len(ok_rows(database)), 2)


def _collect(stream, into, key):
    into[key] = stream.read()


def _wait(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False
