"""Plates read out of answers where the user says they are, matched against
watch lists that may change under a running tool, with the camera each photo
came from; and the same results as CSV rows."""

import csv
import io
import json
import os
import sqlite3
import time

from batch_support import BatchTestCase, run_limit
from stand_in import Reply, photo
import test_fleet
import test_follow

ANSWERS = {
    # Two cars in one photo: a watched plate written loosely, and one a camera misread.
    "two": b'{"results":[{"plate":"ab 123-cd","confidence":0.91,"box":[1,2,3,4]},'
           b'{"plate":"XY-9O","confidence":0.4}]}',
    "none": b'{"results":[]}',
    "odd": b'{"results":[{"plate":42},{"plate":" - "},{"confidence":1}]}',
    "quoted": b'{"results":[{"plate":"Q 77"}],"note":"a, \\"quoted\\" note"}',
}
WATCH = ("# made-up plates\n"
         "AB123CD,staff\n"
         "XY90,visitor,north\n"
         "/Q[0-9]+/,pattern\n")


class ReadsTests(BatchTestCase):
    def cameras(self):
        """Two camera folders, one named on the command line, one plainly."""
        north = self.new_directory("north-drop")
        south = self.new_directory("south")
        paths = {}
        for directory in (north, south):
            for marker in ANSWERS:
                paths[(directory, marker)] = self.write(os.path.join(directory, marker + ".jpg"), photo(marker))
        watch = self.write(os.path.join(self.new_directory("lists"), "watch.txt"), WATCH.encode())
        return north, south, paths, watch

    def scripts(self):
        scripts = {marker: [Reply(body=body)] for marker, body in ANSWERS.items()}
        return scripts

    def test_reads_fields_and_watch_matches_by_camera(self):
        north, south, paths, watch = self.cameras()
        with self.serve(self.scripts()) as stand_in:
            run = self.run_batch(["--plate", "/results/*/plate", "--field", "score=/results/*/confidence",
                                  "--field", "box=/results/*/box", "--watch", watch,
                                  "--camera", "north=" + north, south], stand_in.host)
        self.assertEqual(run.status, 0, run.describe())
        lines = run.by_path()
        self.assertEqual(len(lines), len(paths), run.describe())
        for (directory, marker), path in paths.items():
            line = lines[path]
            # A folder named plainly is its camera, by its own name.
            camera = "north" if directory == north else os.path.basename(south)
            with self.subTest(camera=camera, marker=marker):
                self.assertEqual(line["camera"], camera, line)
                reads = line["reads"]
                if marker == "two":
                    self.assertEqual([r["plate"] for r in reads], ["ab 123-cd", "XY-9O"])
                    self.assertEqual([r["normalized"] for r in reads], ["AB123CD", "XY9O"])
                    self.assertEqual(reads[0]["fields"], {"score": 0.91, "box": [1, 2, 3, 4]})
                    self.assertEqual(reads[1]["fields"], {"score": 0.4})
                    self.assertEqual(reads[0]["watch"], {"label": "staff", "entry": "AB123CD", "distance": 0})
                    if camera == "north":
                        # O for 0: half an edit, within the default distance.
                        self.assertEqual(reads[1]["watch"], {"label": "visitor", "entry": "XY90", "distance": 0.5})
                    else:
                        self.assertNotIn("watch", reads[1], "the entry names the north camera only")
                elif marker == "quoted":
                    self.assertEqual(reads[0]["watch"], {"label": "pattern", "entry": "/Q[0-9]+/", "distance": 0})
                else:
                    self.assertEqual(reads, [], "no plate is no read, and no error")
                    self.assertEqual(line["status"], "ok")

    def test_without_plate_or_camera_the_lines_stay_as_they_were(self):
        directory = self.new_directory("photos")
        path = self.write(os.path.join(directory, "two.jpg"), photo("two"))
        with self.serve(self.scripts()) as stand_in:
            run = self.run_batch([path], stand_in.host)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(list(run.lines[0]), ["path", "size", "mtime", "status", "http_status", "curl_code",
                                              "attempts", "ms", "at", "answer"])
        self.assertEqual(run.lines[0]["answer"], json.loads(ANSWERS["two"]))

    def test_csv_rows_one_per_read_as_python_reads_them(self):
        north, south, paths, watch = self.cameras()
        del south
        with self.serve(self.scripts()) as stand_in:
            run = self.run_batch(["--format", "csv", "--plate", "/results/*/plate", "--watch", watch,
                                  "--camera", "north=" + north], stand_in.host, photos_run=False)
        self.assertEqual(run.status, 0, run.describe())
        self.assertTrue(run.stdout.endswith(b"\r\n"), run.stdout[-40:])
        rows = list(csv.reader(io.StringIO(run.stdout.decode("utf-8"), newline="")))
        self.assertEqual(rows[0], ["at", "camera", "path", "status", "http_status", "plate", "normalized",
                                   "watch_label", "event", "error"])
        by_path = {}
        for row in rows[1:]:
            self.assertEqual(len(row), 10, row)
            by_path.setdefault(row[2], []).append(row)
        self.assertEqual(sorted(by_path), sorted(p for (d, _), p in paths.items() if d == north))
        two = by_path[paths[(north, "two")]]
        self.assertEqual([(r[1], r[3], r[4], r[5], r[6], r[7]) for r in two],
                         [("north", "ok", "200", "ab 123-cd", "AB123CD", "staff"),
                          ("north", "ok", "200", "XY-9O", "XY9O", "visitor")])
        for marker in ("none", "odd"):
            self.assertEqual([r[5:] for r in by_path[paths[(north, marker)]]], [["", "", "", "", ""]])
        self.assertIn(b"ok 4,", run.stderr, "the summary counts photos, not rows")

    def test_what_cannot_be_read_is_a_usage_error_before_anything_is_sent(self):
        directory = self.new_directory("photos")
        path = self.write(os.path.join(directory, "two.jpg"), photo("two"))
        broken = self.write(os.path.join(directory, "broken.txt"), b"AB1\n/Q(/,bad\n")
        cases = [
            (["--watch", broken, "--plate", "/p", path], "broken.txt:2: the pattern cannot be used"),
            (["--watch", os.path.join(directory, "missing.txt"), "--plate", "/p", path], "missing.txt"),
            (["--watch", broken, path], "--watch works on the plates --plate reads"),
            (["--field", "s=/x", path], "--field works on the plates --plate reads"),
            (["--plate", "results/*/plate", path], "a JSON Pointer starts with"),
            (["--plate", "/p", "--field", "score", path], "NAME=POINTER"),
            (["--plate", "/p", "--field", "s=/a~2", path], "followed by 0 or 1"),
            (["--plate", "/p", "--match-distance", "0.7", path], "in halves"),
            (["--plate", "/p", "--match-distance", "4", path], "from 0 to 3"),
            (["--format", "xml", path], "jsonl or csv"),
            (["--camera", "north", path], "NAME=DIR"),
            (["--camera", "a/b=" + directory, path], "without \"/\""),
        ]
        with self.serve(self.scripts()) as stand_in:
            for arguments, said in cases:
                with self.subTest(arguments=arguments):
                    run = self.run_batch(arguments, stand_in.host, photos_run=False)
                    self.assertEqual(run.status, 1, run.describe())
                    self.assertIn(said.encode(), run.stderr, run.describe())
                    self.assertEqual(run.stdout, b"")
            self.assertEqual(len(stand_in.arrivals), 0)


class WatchReloadTests(BatchTestCase):
    start_follow = test_follow.FollowTests.start_follow
    finish = test_follow.FollowTests.finish
    wait_for_notice = test_follow.FollowTests.wait_for_notice

    def test_a_changed_list_takes_over_and_a_broken_one_leaves_it_in_force(self):
        directory = self.new_directory("gate")
        lists = self.new_directory("lists")
        watch = self.write(os.path.join(lists, "watch.txt"), b"AB123CD,before\n")
        with self.serve({"two": [Reply(body=ANSWERS["two"])]}) as stand_in:
            process = self.start_follow(["--plate", "/results/*/plate", "--watch", watch, directory],
                                        stand_in.host)
            sent = [0]

            def label_of_next_photo():
                sent[0] += 1
                self.write(os.path.join(directory, "two-%d.jpg" % sent[0]), photo("two"))
                deadline = time.monotonic() + run_limit()
                while process.lines_so_far() < sent[0] and time.monotonic() < deadline:
                    time.sleep(0.02)
                last = bytes(process.collected["out"]).splitlines()[sent[0] - 1]
                return json.loads(last)["reads"][0].get("watch", {}).get("label")

            self.assertEqual(label_of_next_photo(), "before")
            # Renamed over, as editors and deployment tools write a file.
            self.write(os.path.join(lists, "new.txt"), b"AB123CD,after\n")
            os.rename(os.path.join(lists, "new.txt"), watch)
            deadline = time.monotonic() + run_limit()
            label = label_of_next_photo()
            while label != "after" and time.monotonic() < deadline:
                self.assertEqual(label, "before")
                time.sleep(0.2)
                label = label_of_next_photo()
            self.assertEqual(label, "after")
            # Broken in place: said once, and the list before it stays in force.
            self.write(watch, b"AB123CD,broken\n/(/\n")
            self.wait_for_notice(process, b"watch.txt:2: the pattern cannot be used", seconds=run_limit())
            self.assertEqual(label_of_next_photo(), "after")
            run = self.finish(process)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stderr.count(b"a watch list changed and cannot be used"), 1, run.describe())


def expected_reads(north, paths):
    """The reads the stores keep for the north camera's photos, by photo."""
    two, quoted = paths[(north, "two")], paths[(north, "quoted")]
    return [
        (two, 0, "north", "ab 123-cd", "AB123CD", {"score": 0.91}, "staff", "AB123CD", 0.0),
        (two, 1, "north", "XY-9O", "XY9O", {"score": 0.4}, "visitor", "XY90", 0.5),
        (quoted, 0, "north", "Q 77", "Q77", {}, "pattern", "/Q[0-9]+/", 0.0),
    ]


class ReadsKeptTests(BatchTestCase):
    cameras = ReadsTests.cameras
    scripts = ReadsTests.scripts

    def test_sqlite_keeps_each_read_beside_its_photo_and_replaces_them_with_a_new_result(self):
        north, _, paths, watch = self.cameras()
        database = os.path.join(self.new_directory("db"), "results.sqlite")
        arguments = ["--db", database, "--plate", "/results/*/plate", "--field", "score=/results/*/confidence",
                     "--watch", watch, "--camera", "north=" + north]
        with self.serve(self.scripts()) as stand_in:
            run = self.run_batch(arguments, stand_in.host)
            self.assertEqual(run.status, 0, run.describe())
            with sqlite3.connect(database) as connection:
                kept = [(path.decode(), index, camera, plate, normalized, json.loads(fields), label, entry, distance)
                        for path, index, camera, plate, normalized, fields, label, entry, distance in connection.execute(
                            "SELECT path_bytes, read_index, camera, plate, normalized, fields, watch_label,"
                            " watch_entry, watch_distance FROM reads ORDER BY path_bytes, read_index")]
                cameras = set(connection.execute("SELECT DISTINCT camera FROM photos"))
                at_agrees = connection.execute("SELECT count(*) FROM reads JOIN photos USING (path_bytes)"
                                               " WHERE reads.at = photos.at").fetchone()[0]
            self.assertEqual(kept, sorted(expected_reads(north, paths)))
            self.assertEqual(cameras, {("north",)})
            self.assertEqual(at_agrees, len(kept))
            # The car that was there is gone: the photo's new answer replaces its reads.
            self.write(paths[(north, "two")], photo("none") + b" rewritten")
            run = self.run_batch(arguments, stand_in.host)
            self.assertEqual(run.status, 0, run.describe())
            # A run that reads no plates still uses the file as it is now.
            again = self.run_batch(["--db", database, north], stand_in.host)
            self.assertEqual(again.status, 0, again.describe())
        with sqlite3.connect(database) as connection:
            left = connection.execute("SELECT path_bytes FROM reads").fetchall()
        self.assertEqual(left, [(paths[(north, "quoted")].encode(),)])


class ReadsSharedTests(test_fleet.FleetTestCase):
    def test_postgresql_keeps_each_read_beside_its_photo(self):
        north, _, paths, watch = self.cameras()
        with self.serve(self.scripts()) as stand_in:
            run = self.run_batch(["--db", self.uri(), "--plate", "/results/*/plate",
                                  "--field", "score=/results/*/confidence", "--watch", watch,
                                  "--camera", "north=" + north], stand_in.host)
        self.assertEqual(run.status, 0, run.describe())
        rows = self.rows("SELECT convert_from(path_bytes, 'UTF8'), read_index, camera, plate, normalized, fields,"
                         " watch_label, watch_entry, watch_distance, (at = (SELECT at FROM photos p"
                         " WHERE p.path_bytes = r.path_bytes)) FROM reads r ORDER BY path_bytes, read_index")
        kept = [(path, int(index), camera, plate, normalized, json.loads(fields), label, entry, float(distance))
                for path, index, camera, plate, normalized, fields, label, entry, distance, same_at in rows
                if self.assertEqual(same_at, "t") is None]
        self.assertEqual(kept, sorted(expected_reads(north, paths)))
        self.assertEqual(self.rows("SELECT DISTINCT camera FROM photos"), [["north"]])

    cameras = ReadsTests.cameras
    scripts = ReadsTests.scripts
