"""The usage line and every input the client must refuse before sending anything.

Each refused case runs with a live stand-in behind ORV_HOST (or built into the
bad value), so a client that went ahead anyway would be seen connecting. They
need no trust in the test CA: the connection itself is what must not happen."""

import os
import stat

import client_runner
from e2e_support import ClientTestCase
from stand_in import Answer
from unprivileged import tool_for_nobody

FOUR_GIB = 1 << 32
# Far below what reading even a small part of a 4 GiB file would need, far
# above what the client needs to start and refuse (sanitizer builds included).
REFUSAL_RESIDENT_LIMIT_KIB = 256 * 1024


class UsageTests(ClientTestCase):
    def test_usage_line_names_the_program_as_called(self):
        for argv0 in (self.client, "orv-plate", "./车牌 tool"):
            with self.subTest(argv0=argv0), self.serve(Answer(body=b"{}")) as stand_in:
                run = self.run_client([], stand_in.host, trusted=False, argv0=argv0)
                expected = "用法: ".encode() + os.fsencode(argv0) + " 车牌图片路径\n".encode()
                self.assertEqual(run.stdout, expected, run.describe())
                self.assertEqual(run.stderr, b"", run.describe())
                self.assertEqual(run.status, 1, run.describe())
                self.assert_nothing_sent(stand_in, run)


class RefusedInputTests(ClientTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = cls.write_file("plate.png", b"\x89PNG\r\n\x1a\n" + bytes(range(256)))

    def assert_refused(self, run, stand_in, names):
        self.assertEqual(run.stdout, b"", run.describe())
        self.assert_failure_message(run, names)
        self.assertEqual(run.status, 1, run.describe())
        self.assert_nothing_sent(stand_in, run)

    def test_images_that_cannot_be_sent(self):
        missing = os.path.join(self.scratch, "no such plate.jpg")
        cases = [("missing file", missing), ("directory", self.scratch),
                 ("character device", "/dev/null")]
        fifo = os.path.join(self.scratch, "plate.fifo")
        os.mkfifo(fifo)
        # A FIFO would block a client that opened it before looking at it.
        cases.append(("named pipe", fifo))
        for label, path in cases:
            with self.subTest(label), self.serve(Answer(body=b"{}")) as stand_in:
                run = self.run_client([path], stand_in.host, trusted=False)
                self.assert_refused(run, stand_in, path)

    def unprivileged(self):
        """(wrapper, client) that run a copy of the client as a user whom a
        file's mode binds: nobody when the tests run as root."""
        return tool_for_nobody(self, self.client, self.scratch)

    def locked_file(self, name, content):
        """A file that can be seen (its directory is searchable) but not read,
        so that it is the read that fails."""
        directory = os.path.join(self.scratch, "open-directory")
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o755)
        os.chmod(self.scratch, 0o711)
        path = os.path.join(directory, name)
        with open(path, "wb") as out:
            out.write(content)
        os.chmod(path, 0)
        self.addCleanup(os.chmod, path, stat.S_IRUSR | stat.S_IWUSR)
        return path

    def test_unreadable_image(self):
        wrapper, client = self.unprivileged()
        path = self.locked_file("locked.png", b"\x89PNG")
        with self.serve(Answer(body=b"{}")) as stand_in:
            run = self.run_client([path], stand_in.host, trusted=False, wrapper=wrapper,
                                  client=client)
            self.assert_refused(run, stand_in, path)
            self.assertIn(b": Permission denied\n", run.stderr, run.describe())

    def test_ca_bundles_that_cannot_serve(self):
        # Each is refused before anything is sent, with the stand-in's own CA
        # at hand: a client that went ahead would be seen connecting.
        fifo = os.path.join(self.scratch, "bundle.fifo")
        os.mkfifo(fifo)
        key = self.write_file("key-only.pem", b"-----BEGIN PRIVATE KEY-----\nMIGH\n"
                                              b"-----END PRIVATE KEY-----\n")
        cases = [
            ("missing file", os.path.join(self.scratch, "no such ca.pem"),
             "cannot be opened: No such file or directory"),
            ("directory", self.scratch, "is a directory"),
            # A FIFO would block a client that opened it before looking at it.
            ("named pipe", fifo, "is not a regular file"),
            ("character device", "/dev/null", "is not a regular file"),
            ("empty file", self.write_file("empty.pem", b""), "holds no certificate"),
            ("a key, no certificate", key, "holds no certificate"),
        ]
        for label, path, cause in cases:
            with self.subTest(label), self.serve(Answer(body=b"{}")) as stand_in:
                environment = client_runner.client_environment(self.token, stand_in.host, path)
                run = client_runner.run_command([self.client, self.image], environment)
                self.assert_token_kept_secret(run, self.token)
                self.assert_refused(run, stand_in, "ORV_CA_BUNDLE")
                self.assertIn(os.fsencode(path + " " + cause), run.stderr, run.describe())

    def test_unreadable_ca_bundle(self):
        wrapper, client = self.unprivileged()
        with open(self.authority.ca_certificate, "rb") as ca:
            path = self.locked_file("locked-ca.pem", ca.read())
        with self.serve(Answer(body=b"{}")) as stand_in:
            environment = client_runner.client_environment(self.token, stand_in.host, path)
            run = client_runner.run_command(list(wrapper) + [client, self.image], environment)
            self.assert_refused(run, stand_in, "ORV_CA_BUNDLE")
            self.assertIn(b"cannot be opened: Permission denied\n", run.stderr, run.describe())

    def test_images_of_four_gib_or_more_are_refused_unread(self):
        for size in (FOUR_GIB, FOUR_GIB + 1):
            path = os.path.join(self.scratch, "huge-%d.raw" % size)
            with open(path, "wb") as out:
                out.truncate(size)  # sparse: no disk, but a client that read it would need 4 GiB
            try:
                with self.subTest(size=size), self.serve(Answer(body=b"{}")) as stand_in:
                    report = os.path.join(self.scratch, "peak-memory")
                    run = self.run_client([path], stand_in.host, trusted=False,
                                          wrapper=client_runner.peak_memory_prefix(report))
                    self.assert_refused(run, stand_in, path)
                    with open(report, encoding="ascii") as peak:
                        self.assertLess(int(peak.read()), REFUSAL_RESIDENT_LIMIT_KIB,
                                        run.describe())
            finally:
                os.unlink(path)

    def test_missing_or_empty_settings(self):
        for variable in ("ORV_ACCESS_TOKEN", "ORV_HOST"):
            for value in (None, ""):
                with self.subTest(variable=variable, value=value), \
                        self.serve(Answer(body=b"{}")) as stand_in:
                    token, host = self.token, stand_in.host
                    if variable == "ORV_ACCESS_TOKEN":
                        token = value
                    else:
                        host = value
                    run = self.run_client([self.image], host, token=token, trusted=False)
                    self.assert_refused(run, stand_in, variable)

    def test_hosts_that_are_more_than_a_host(self):
        # Each value still leads to the stand-in if the client took it as it is.
        shapes = ["{}/", "{}/evil", "{}?x=1", "{}#frag", "user@{}", "{} ", " {}", "{}\t",
                  "{}\r\nX-Injected: 1", "{}\x7f"]
        for shape in shapes:
            with self.subTest(host=shape), self.serve(Answer(body=b"{}")) as stand_in:
                run = self.run_client([self.image], shape.format(stand_in.host), trusted=False)
                self.assert_refused(run, stand_in, "ORV_HOST")

    def test_settings_libcurl_would_take_otherwise(self):
        # Each one would reach the stand-in if let through: "0x7f.0.0.1" is an
        # old spelling of 127.0.0.1, and a "#" cuts the token off, so that the
        # rest of it would be sent as if it were all.
        cases = [
            ("ORV_HOST", "0x7f.0.0.1:{port}", None),
            ("ORV_ACCESS_TOKEN", "{host}", "tok-0123abcd#ef-9a1b2"),
        ]
        for variable, host_shape, token in cases:
            with self.subTest(variable), self.serve(Answer(body=b"{}")) as stand_in:
                host = host_shape.format(host=stand_in.host, port=stand_in.host.rsplit(":", 1)[1])
                run = self.run_client([self.image], host, token=token or self.token, trusted=False)
                self.assert_refused(run, stand_in, variable)
