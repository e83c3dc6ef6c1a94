"""What reaches the server: each photo's part, the connections it came on,
HTTP/2 at a real server, and which photos a command line names."""

import collections
import os
import random

from batch_support import BatchTestCase
from connect_proxy import ConnectProxy
from cutting_relay import CuttingRelay
from e2e_support import skip_or_fail
import h2_stand_in
from stand_in import MARKER_LENGTH, RefusingHost, Reply, photo

MIB = 1 << 20


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


class PartTests(BatchTestCase):
    def test_each_part_decodes_to_its_files_bytes(self):
        cases = [
            # (marker, the bytes after the marker)
            # The marker is a multiple of 3 bytes long; 0, 1 and 2 more end
            # the Base64 text with no padding, "==" and "=".
            ("even", b""),
            ("one more", b"\xff"),
            ("two more", b"\0\xff"),
            ("one MiB", random_bytes(MIB, seed=1)),
            # Past libcurl's threshold for "Expect: 100-continue".
            ("three MiB", random_bytes(3 * MIB + 1, seed=2)),
        ]
        directory = self.new_directory("photos")
        contents = {marker: photo(marker, rest) for marker, rest in cases}
        paths = [self.write(os.path.join(directory, "%d.jpg" % index), contents[marker])
                 for index, (marker, _) in enumerate(cases)]
        empty = self.write(os.path.join(directory, "empty.jpg"), b"")
        with self.serve() as stand_in:
            run = self.run_batch(["--jobs", "3", *paths, empty], stand_in.host)
            arrivals = stand_in.arrivals
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(sorted(a.marker for a in arrivals), sorted(list(contents) + [""]))
        for arrival in arrivals:
            with self.subTest(arrival.marker or "empty file"):
                self.assert_part_is(arrival, contents.get(arrival.marker, b""))
        self.assertEqual({line["status"] for line in run.lines}, {"ok"})


class ConnectionTests(BatchTestCase):
    def photos(self, count, name="photos"):
        directory = self.new_directory(name)
        return [self.write(os.path.join(directory, "%03d.jpg" % index), photo("p%d" % index))
                for index in range(count)]

    def test_http1_uses_at_most_jobs_connections_each_with_one_handshake(self):
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                paths = self.photos(16, "jobs-%d" % jobs)
                # A short wait per answer keeps every job busy at once.
                with self.serve(default=Reply(delay=0.05)) as stand_in:
                    run = self.run_batch(["--jobs", str(jobs), *paths], stand_in.host)
                    arrivals = stand_in.arrivals
                    connections, handshakes = stand_in.connections, stand_in.handshakes
                    most_open = stand_in.most_open_connections
                self.assertEqual(run.status, 0, run.describe())
                self.assertEqual(len(arrivals), 16, run.describe())
                self.assertEqual(handshakes, connections)
                self.assertLessEqual(connections, jobs)
                self.assertLessEqual(most_open, jobs)
                # Every connection carried requests: they were kept alive, not redialled.
                self.assertEqual(len({a.connection for a in arrivals}), connections)

    def test_at_nginx_http2_shares_one_connection_http1_keeps_at_most_jobs(self):
        cases = [
            # (label, nginx offers HTTP/2, --jobs, protocol logged, most connections)
            ("HTTP/2", True, 8, "HTTP/2.0", 1),
            ("HTTP/1.1", False, 3, "HTTP/1.1", 3),
        ]
        for label, http2, jobs, protocol, most in cases:
            with self.subTest(label):
                paths = self.photos(20, label.replace("/", ""))
                # Through nginx too: a 503 is tried again, a 500 is not.
                scripts = {"p3": [Reply(status=503), Reply()], "p7": [Reply(status=500), Reply()]}
                with self.serve_plain(scripts, default=Reply(delay=0.05)) as upstream:
                    with self.nginx(http2=http2, upstream=upstream.host) as nginx:
                        run = self.run_batch(["--jobs", str(jobs), *paths], nginx.host)
                        nginx.stop()
                        logged = nginx.logged_requests()
                    arrivals = upstream.arrivals
                self.assertEqual(run.status, 2, run.describe())
                statuses = {os.path.basename(line["path"]): (line["status"], line["attempts"])
                            for line in run.lines}
                self.assertEqual((statuses["003.jpg"], statuses["007.jpg"]),
                                 (("ok", 2), ("http_error", 1)), run.describe())
                self.assertEqual([entry.protocol for entry in logged], [protocol] * 21, logged)
                connections = len({entry.connection for entry in logged})
                self.assertLessEqual(connections, most, logged)
                self.assertEqual(len(arrivals), 21)
                for arrival in arrivals:
                    self.assert_part_is(arrival, photo(arrival.marker))


    def test_at_nginx_http2_rotations_lose_no_photo_and_add_one_connection_each(self):
        # nginx ends each HTTP/2 connection after `keepalive_requests` with a
        # GOAWAY; the streams beyond its last one were never processed.
        cases = [
            # (label, --jobs, http2_max_concurrent_streams, keepalive_requests, photos)
            ("rotations", 16, 128, 10, 300),
            ("more jobs than streams", 32, 16, 5, 300),
            ("streams to spare", 64, 128, 25, 500),
        ]
        for label, jobs, streams, per_connection, count in cases:
            with self.subTest(label):
                directory = self.new_directory(label.replace(" ", "-"))
                paths = [self.write(os.path.join(directory, "%03d.jpg" % index),
                                    photo("p%d" % index, random_bytes(75000, seed=index)))
                         for index in range(count)]
                with self.serve_plain() as upstream:
                    with self.nginx(upstream=upstream.host, keepalive_requests=per_connection,
                                    max_concurrent_streams=streams) as nginx:
                        run = self.run_batch(["--jobs", str(jobs), *paths], nginx.host)
                        nginx.stop()
                        logged = [entry for entry in nginx.logged_requests()
                                  if entry.protocol == "HTTP/2.0"]
                        nginx.remove_files()
                    arrivals = upstream.arrivals
                self.assertEqual(run.status, 0, run.describe())
                self.assertEqual({line["attempts"] for line in run.lines}, {1}, run.describe())
                # Each photo reached nginx, and the service behind it, once.
                self.assertEqual(len(logged), count)
                self.assertEqual(sorted(arrival.marker for arrival in arrivals),
                                 sorted("p%d" % index for index in range(count)))
                # A connection that carried `keepalive_requests` was ended by a GOAWAY.
                requests_on = collections.Counter(entry.connection for entry in logged)
                rotations = sum(1 for carried in requests_on.values() if carried == per_connection)
                self.assertLessEqual(len(requests_on), -(-jobs // streams) + rotations,
                                     sorted(requests_on.values()))


    def test_at_nginx_http2_a_broken_connection_sends_nothing_again_by_default(self):
        # libcurl starts the streams of a broken HTTP/2 connection over as it
        # does those a GOAWAY refused; only the refused ones are safe.
        count, size = 8, 100000
        directory = self.new_directory("photos")
        paths = [self.write(os.path.join(directory, "%d.jpg" % index),
                            photo("p%d" % index, random_bytes(size, seed=index)))
                 for index in range(count)]
        # Answers wait, so that the first four bodies are in and unanswered
        # when the first connection breaks.
        with self.serve_plain(default=Reply(delay=1.0)) as upstream:
            with self.nginx(upstream=upstream.host) as nginx:
                with CuttingRelay(nginx.host, cut_after=3 * size) as relay:
                    run = self.run_batch(["--jobs", "4", *paths], relay.host)
                    cut = relay.cut
                nginx.stop()
                nginx.remove_files()
            started = {"p%d" % index: upstream.uploads_started_of("p%d" % index)
                       for index in range(count)}
        self.assertTrue(cut)
        self.assertEqual(run.status, 2, run.describe())
        for line in run.lines:
            self.assertIn((line["status"], line["attempts"]), [("ok", 1), ("transfer_error", 1)], line)
        self.assertLessEqual(max(started.values()), 1, started)
        self.assertTrue(any("the request went out" in line.get("error", "") for line in run.lines),
                        run.describe())
class Http2ResetTests(BatchTestCase):
    def test_a_stream_reset_after_the_answer_keeps_a_complete_one(self):
        cases = [
            # (marker, answer sent, length announced, status, curl_code, answer field)
            ("complete", b'{"plate":"A12345"}', 18, "ok", 0, ("answer", {"plate": "A12345"})),
            # CURLE_HTTP2_STREAM: the answer is cut, and the reset stands.
            # (A complete answer ends the transfer at its announced length
            # before libcurl 7.88 reads the reset; with an upload still going
            # it does not end at all before the time-out.)
            ("cut", b'{"plate":"A1', 28, "transfer_error", 92, ("answer_text", '{"plate":"A1')),
        ]
        if not h2_stand_in.available():
            skip_or_fail(self, "python3-h2 is not installed (Debian's package python3-h2)")
        directory = self.new_directory("photos")
        for marker, answer, announced, status, curl_code, (field, value) in cases:
            with self.subTest(marker):
                path = self.write(os.path.join(directory, marker + ".jpg"), photo(marker))
                with h2_stand_in.ResettingHttp2StandIn(self.authority.for_loopback, answer,
                                                       announced) as stand_in:
                    run = self.run_batch(["--retries", "0", path], stand_in.host)
                    requests = stand_in.requests
                line = run.lines[0]
                self.assertEqual((line["status"], line["http_status"], line["curl_code"],
                                  line["attempts"], line.get(field)),
                                 (status, 200, curl_code, 1, value), line)
                self.assertEqual(requests, 1)


class ProxyTests(BatchTestCase):
    def test_proxies_from_the_environment_are_used(self):
        directory = self.new_directory("photos")
        paths = [self.write(os.path.join(directory, "%d.jpg" % index), photo("p%d" % index))
                 for index in range(3)]
        for variable in ("https_proxy", "HTTPS_PROXY", "all_proxy"):
            with self.subTest(variable):
                with self.serve() as stand_in, ConnectProxy() as proxy:
                    run = self.run_batch(["--jobs", "1", *paths], stand_in.host,
                                         extra_environment={variable: proxy.url})
                    targets, arrived = proxy.targets, len(stand_in.arrivals)
                    host = stand_in.host
                self.assertEqual(run.status, 0, run.describe())
                # One tunnel, kept for all three.
                self.assertEqual(targets, [host])
                self.assertEqual(arrived, 3)
        with self.subTest("no_proxy names the host"):
            with self.serve() as stand_in, ConnectProxy() as proxy:
                run = self.run_batch(paths, stand_in.host, extra_environment={
                    "https_proxy": proxy.url, "no_proxy": "127.0.0.1"})
                self.assertEqual((run.status, proxy.targets), (0, []), run.describe())

    def test_a_proxy_that_cannot_reach_the_host_is_tried_again(self):
        path = self.write(os.path.join(self.new_directory("photos"), "a.jpg"), photo("a"))
        with RefusingHost() as nowhere, ConnectProxy() as proxy:
            run = self.run_batch(["--retries", "2", path], nowhere.host,
                                 extra_environment={"https_proxy": proxy.url})
            targets = proxy.targets
        self.assertEqual(run.status, 2, run.describe())
        line = run.lines[0]
        self.assertEqual((line["status"], line["http_status"], line["attempts"]),
                         ("transfer_error", 0, 3), line)
        self.assertEqual(targets, [nowhere.host] * 3)


class PhotoListTests(BatchTestCase):
    def test_directories_are_walked_in_byte_order_and_each_photo_sent_once(self):
        root = self.new_directory("walk")
        elsewhere = self.new_directory("elsewhere")
        for name in ("a.jpg", "B.JPEG", "c.Png", "d.bmp", "e.txt", "f.jpgx", "g.jpg.old"):
            self.write(os.path.join(root, name), photo(name))
        os.mkdir(os.path.join(root, "sub"))
        self.write(os.path.join(root, "sub", "h.jpeg"), photo("sub/h"))
        self.write(os.path.join(elsewhere, "i.jpg"), photo("i"))
        os.symlink(elsewhere, os.path.join(root, "link-to-dir"))
        # Named three ways: its own spelling first, then found in the walk,
        # then again by name.
        first_spelling = os.path.join(root, ".", "c.Png")
        with self.serve() as stand_in:
            run = self.run_batch(["--jobs", "1", first_spelling, root,
                                  os.path.join(root, "a.jpg")], stand_in.host)
            markers = [arrival.marker for arrival in stand_in.arrivals]
        self.assertEqual(run.status, 0, run.describe())
        expected = [first_spelling] + [os.path.join(root, name) for name in
                                       ("B.JPEG", "a.jpg", "d.bmp", "sub/h.jpeg")]
        # One job: lines come in the order photos started.
        self.assertEqual([line["path"] for line in run.lines], expected, run.describe())
        self.assertEqual(markers, ["c.Png", "B.JPEG", "a.jpg", "d.bmp", "sub/h"])

    def test_paths_from_standard_input(self):
        directory = self.new_directory("listed")
        paths = [self.write(os.path.join(directory, name), photo(name[:MARKER_LENGTH - 2]))
                 for name in ("one plate.jpg", "two.png", "three\ttab.bmp")]
        cases = [
            ("lines", [], b"".join(p.encode() + b"\n" for p in paths)),
            ("NUL-separated", ["-0"], b"".join(p.encode() + b"\0" for p in paths)),
            ("NUL-separated, long name", ["--null"], b"\0".join(p.encode() for p in paths)),
        ]
        for label, options, listing in cases:
            with self.subTest(label):
                with self.serve() as stand_in:
                    run = self.run_batch([*options, "-"], stand_in.host, stdin=listing)
                    arrived = len(stand_in.arrivals)
                self.assertEqual(run.status, 0, run.describe())
                self.assertEqual(sorted(line["path"] for line in run.lines), sorted(paths))
                self.assertEqual(arrived, 3)
