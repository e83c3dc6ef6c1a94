"""What reaches the service: path, query, headers and the one form part."""

import base64
import hashlib
import os
import random

from e2e_support import CLASS_TOKEN, ClientTestCase
from stand_in import RECOGNITION_PATH, Answer

ANSWER = Answer(body=b'{"plates":[]}')
# libcurl's own headers for a form POST; the client adds none of its own.
EXPECTED_HEADER_NAMES = {"host", "accept", "content-length", "content-type", "expect"}


def image_with_every_byte(size, seed):
    """Random bytes with runs of zero and 0xFF bytes at the start, middle and end,
    where a text-minded reader or encoder would stop or go wrong."""
    rng = random.Random(seed)
    body = bytearray(rng.randbytes(size))
    for offset in (0, size // 2, size - 16):
        body[offset:offset + 8] = b"\0" * 8
        body[offset + 8:offset + 16] = b"\xff" * 8
    return bytes(body)


class RequestTests(ClientTestCase):
    def send(self, arguments, token=CLASS_TOKEN):
        """Runs the client once against a fresh stand-in; returns (run, the one request)."""
        with self.serve(ANSWER) as stand_in:
            run = self.run_client(arguments, stand_in.host, token=token)
            requests = stand_in.requests
            host = stand_in.host
        self.assertEqual(run.body_and_code(), (ANSWER.body, 0), run.describe())
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stderr, b"", run.describe())
        self.assertEqual(len(requests), 1, run.describe())
        self.assertEqual(requests[0].header("Host"), host)
        return run, requests[0]

    def assert_image_request(self, request, image, token):
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.path, RECOGNITION_PATH)
        self.assertEqual(request.raw_query, "access_token=" + token)
        self.assertTrue(request.content_type.startswith("multipart/form-data; boundary="),
                        request.content_type)
        self.assertLessEqual({name.lower() for name, _ in request.headers}, EXPECTED_HEADER_NAMES,
                             request.headers)
        self.assertIsNotNone(request.parts, "the body is not a multipart form")
        self.assertEqual(len(request.parts), 1, [part.name for part in request.parts])
        part = request.parts[0]
        self.assertEqual(part.name, "image")
        self.assertIsNone(part.filename)
        self.assertIsNone(part.content_type)
        expected = base64.b64encode(image)
        if part.content != expected:  # a short message, not megabytes of Base64
            self.fail("image part differs: %d bytes (sha256 %s), expected %d (sha256 %s)" % (
                len(part.content), hashlib.sha256(part.content).hexdigest(),
                len(expected), hashlib.sha256(expected).hexdigest()))

    def test_images_arrive_intact_as_the_one_image_part(self):
        cases = [
            ("one MiB with zero bytes", image_with_every_byte(1 << 20, seed=1)),
            ("empty file", b""),
            # Lengths 1, 2 and 3 end the Base64 text with "==", "=" and no padding.
            ("one byte", b"\0"),
            ("two bytes", b"\xff\0"),
            ("three bytes", b"\0\0\xff"),
        ]
        for label, image in cases:
            with self.subTest(label):
                path = self.write_file("image.bin", image)
                _, request = self.send([path])
                self.assert_image_request(request, image, self.token)

    def test_token_goes_into_the_query_unencoded(self):
        token = "tok-0123abcd.ef-9&x=y%2F"
        path = self.write_file("plate.png", b"\x89PNG")
        _, request = self.send([path], token=token)
        self.assert_image_request(request, b"\x89PNG", token)

    def test_arguments_after_the_first_change_nothing(self):
        first = self.write_file("first.png", image_with_every_byte(4096, seed=2))
        second = self.write_file("second.png", b"second image")
        alone_run, alone = self.send([first])
        for extra in (["second.png"], [second, "--verbose", ""], ["-h", "/nonexistent"]):
            with self.subTest(extra=extra):
                run, request = self.send([first] + extra)
                self.assertEqual(run.stdout, alone_run.stdout)
                self.assertEqual(request.raw_query, alone.raw_query)
                self.assertEqual(request.parts, alone.parts)

    def test_sixty_four_mib_image_arrives_intact(self):
        image = image_with_every_byte(64 << 20, seed=3)
        path = self.write_file("large.raw", image)
        try:
            _, request = self.send([path])
        finally:
            os.unlink(path)
        self.assert_image_request(request, image, self.token)
