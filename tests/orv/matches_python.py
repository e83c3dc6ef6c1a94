#!/usr/bin/env python3
"""Checks the library against Python's own implementations.

    matches_python.py FILTER SIGNER_CASES [unittest options]

FILTER is the library_filter program: it reads lines "<operation> <input as
hex>" and answers each with one line, the result as hex. url_encode is held
against urllib.parse.quote_from_bytes and base64_encode and base64_decode
against the base64 module, on the same inputs in one run of the filter.

SIGNER_CASES is the folder of signing cases that signer_test.cpp holds the
library to: here every case's expected canonical request, authorization and
signed maps are recomputed from its request with urllib.parse and hmac, so the
expected files are not the library's word alone.
"""

import base64
import datetime
import hashlib
import hmac
import os
import random
import subprocess
import sys
import unittest
from urllib.parse import quote_from_bytes

FILTER = None
SIGNER_CASES = None


def run_filter(requests):
    """Answers of the filter to (operation, bytes) requests, as bytes."""
    text = "".join(f"{operation} {data.hex()}\n" for operation, data in requests)
    run = subprocess.run([FILTER], input=text.encode(), capture_output=True, timeout=60, check=False)
    if run.returncode != 0:
        raise AssertionError(f"filter failed with {run.returncode}: {run.stderr.decode(errors='replace')}")
    lines = run.stdout.decode().split("\n")
    if lines[-1] != "" or len(lines) - 1 != len(requests):
        raise AssertionError(f"expected {len(requests)} answers, got {len(lines) - 1}")
    return [bytes.fromhex(line) for line in lines[:-1]]


class Agreement(unittest.TestCase):
    def assert_all_agree(self, cases):
        """`cases` holds (operation, input, expected); reports the first few that differ."""
        answers = run_filter([(operation, data) for operation, data, _ in cases])
        differing = [(case, answer) for case, answer in zip(cases, answers) if answer != case[2]]
        report = "\n".join(
            f"{operation} {data[:40].hex()} (length {len(data)}):\n  got      {answer[:80]!r}\n"
            f"  expected {expected[:80]!r}"
            for (operation, data, expected), answer in differing[:5]
        )
        self.assertEqual(len(differing), 0, f"{len(differing)} of {len(cases)} differ:\n{report}")


class UrlEncode(Agreement):
    def test_matches_quote_from_bytes(self):
        # quote_from_bytes keeps letters, digits and "_.-~" and whatever `safe`
        # adds, so safe="" is "/" encoded and safe="/" is "/" kept.
        rng = random.Random(3986)
        inputs = [bytes([value]) for value in range(256)] + [b""]
        interesting = b"/%+ \x00\x7f\x80\xff-._~@[`{AZaz09"
        for _ in range(3000):
            length = rng.randint(0, 300)
            if rng.random() < 0.5:
                inputs.append(bytes(rng.randrange(256) for _ in range(length)))
            else:
                inputs.append(bytes(rng.choice(interesting) for _ in range(length)))
        cases = []
        for data in inputs:
            cases.append(("url_encode_slash_encoded", data, quote_from_bytes(data, safe="").encode()))
            cases.append(("url_encode_slash_kept", data, quote_from_bytes(data, safe="/").encode()))
        self.assert_all_agree(cases)


class Base64(Agreement):
    def test_matches_the_base64_module(self):
        # Every length up to a few groups past the fast paths' steps, zero and
        # 0xFF bytes included, and two large buffers.
        rng = random.Random(20261221)
        buffers = [bytes(rng.randrange(256) for _ in range(length)) for length in range(64) for _ in range(3)]
        buffers += [b"\xff" * 70000, b"\x00" * 4097]
        cases = []
        for data in buffers:
            text = base64.b64encode(data)
            cases.append(("base64_encode", data, text))
            cases.append(("base64_decode", text, data))
        self.assert_all_agree(cases)


def read_request(path):
    """The request file of a case: "name value" lines, params "key=value",
    headers "key: value", values running to the end of the line."""
    request = {"param": {}, "header": {}}
    with open(path, encoding="utf-8") as lines:
        for line in lines.read().split("\n")[:-1]:
            name, value = line.split(" ", 1)
            if name == "param":
                key, value = value.split("=", 1)
                request["param"][key.encode()] = value.encode()
            elif name == "header":
                key, value = value.split(": ", 1)
                request["header"][key.encode()] = value.encode()
            else:
                request[name] = value
    return request


def query_pairs(url):
    """Segments after the first "?", ended by "&" or a zero byte; a segment
    counts when a non-empty key stands before its first "="."""
    if b"?" not in url:
        return {}
    pairs = {}
    for segment in url.split(b"?", 1)[1].replace(b"\0", b"&").split(b"&"):
        key, equals, value = segment.partition(b"=")
        if equals and key:
            pairs[key] = value
    return pairs


def host_and_path(url):
    rest = url.split(b"://", 1)[1] if b"://" in url else url
    ends = [i for i in (rest.find(b"/"), rest.find(b"?")) if i >= 0]
    end_of_host = min(ends, default=len(rest))
    host, after = rest[:end_of_host], rest[end_of_host:]
    path = after.split(b"?", 1)[0] if after.startswith(b"/") else b"/"
    return host, path


def ascii_lower(data):
    # bytes.lower() maps only A-Z, as the library does.
    return data.lower()


def encode(data, keep_slash=False):
    return quote_from_bytes(data, safe="/" if keep_slash else "").encode()


def timestamp(seconds):
    moment = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ").encode()


def expected_files(request):
    """What signing the request must give, file by file."""
    url = request["url"].encode()
    params = dict(request["param"])
    params.update(query_pairs(url))
    host, path = host_and_path(url)
    date = timestamp(int(request["time"]))
    headers = dict(request["header"])
    headers[b"Host"] = host
    headers[b"x-kiv-date"] = date

    query = b"&".join(sorted(encode(k) + b"=" + encode(v) for k, v in params.items()))
    header_block = b"\n".join(sorted(encode(ascii_lower(k)) + b":" + encode(v) for k, v in headers.items()))
    canonical_request = b"\n".join(
        [request["method"].encode().upper(), encode(path, keep_slash=True), query, header_block]
    )
    prefix = b"kiv-auth-v1/" + request["access-key"].encode() + b"/" + date + b"/1800"
    signing_key = hmac.new(request["secret-key"].encode(), prefix, hashlib.sha256).hexdigest()
    signature = hmac.new(signing_key.encode(), canonical_request, hashlib.sha256).hexdigest().encode()
    # std::map order is byte order, as Python sorts bytes.
    signed_headers = b";".join(ascii_lower(k) for k in sorted(headers) if k)
    authorization = prefix + b"/" + signed_headers + b"/" + signature

    signed = [b"param " + k + b"=" + v for k, v in sorted(params.items())]
    # "authorization" stands in its own file.
    signed += [b"header " + k + b": " + v for k, v in sorted(headers.items()) if k != b"authorization"]
    return {
        "canonical-request": canonical_request + b"\n",
        "authorization": authorization + b"\n",
        "signed": b"\n".join(signed) + b"\n",
    }


class SignerCases(unittest.TestCase):
    def test_expected_files_agree_with_hmac_and_urllib(self):
        names = sorted(os.listdir(SIGNER_CASES))
        self.assertTrue(names, "no signing cases found")
        for name in names:
            with self.subTest(name):
                folder = os.path.join(SIGNER_CASES, name)
                for file_name, content in expected_files(read_request(os.path.join(folder, "request"))).items():
                    with open(os.path.join(folder, file_name), "rb") as file:
                        self.assertEqual(file.read().decode(), content.decode(), f"{name}/{file_name}")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    FILTER = sys.argv.pop(1)
    SIGNER_CASES = sys.argv.pop(1)
    unittest.main()
