"""Runs the orv-sign example tool as a user would and recomputes every
signature it prints with Python's own hmac, hashlib and urllib.parse, from the
date the tool printed.

Usage: sign_tool_test.py PATH_TO_ORV_SIGN [unittest options]
"""

import datetime
import hashlib
import hmac
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

ORV_SIGN = None
CLOCK_REALTIME_COARSE = 5  # <linux/time.h>; Python's time module does not name it

ACCESS_KEY = "AKorvsigntool0123"
# Distinctive enough that finding it anywhere in the output means a leak.
SECRET_KEY = "sk-Zq8/wT=+e&K?secret value 9f31"


def run_tool(arguments, environment_changes):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("ORV_")}
    environment.update(environment_changes)
    return subprocess.run(
        [ORV_SIGN, *arguments],
        env=environment,
        capture_output=True,
        timeout=30,
        check=False,
    )


def keys(access=ACCESS_KEY, secret=SECRET_KEY):
    return {"ORV_ACCESS_KEY": access, "ORV_SECRET_KEY": secret}


def encode(text, keep_slash):
    # RFC 3986 unreserved characters kept: quote() always keeps letters,
    # digits and "_.-~"; only "/" is a choice.
    return urllib.parse.quote(text, safe="/" if keep_slash else "")


def host_and_path(url):
    rest = url.split("://", 1)[1] if "://" in url else url
    end_of_host = min((i for i in (rest.find("/"), rest.find("?")) if i >= 0), default=len(rest))
    host, after = rest[:end_of_host], rest[end_of_host:]
    path = after.split("?", 1)[0] if after.startswith("/") else "/"
    return host, path


def query_pairs(url):
    if "?" not in url:
        return {}
    pairs = {}
    for segment in url.split("?", 1)[1].split("&"):
        key, equals, value = segment.partition("=")
        if equals and key:
            pairs[key] = value
    return pairs


def expected_texts(method, url, date):
    """The canonical request and the auth prefix that signing at `date` hashes."""
    host, path = host_and_path(url)
    canonical_query = "&".join(
        sorted(encode(k, False) + "=" + encode(v, False) for k, v in query_pairs(url).items())
    )
    canonical_headers = "\n".join(
        sorted(["host:" + encode(host, False), "x-kiv-date:" + encode(date, False)])
    )
    canonical_request = "\n".join(
        [method.upper(), encode(path, True), canonical_query, canonical_headers]
    )
    return canonical_request, f"kiv-auth-v1/{ACCESS_KEY}/{date}/1800"


def expected_authorization(method, url, date):
    canonical_request, auth_prefix = expected_texts(method, url, date)
    signing_key = hmac.new(SECRET_KEY.encode(), auth_prefix.encode(), hashlib.sha256).hexdigest()
    signature = hmac.new(
        signing_key.encode(), canonical_request.encode(), hashlib.sha256
    ).hexdigest()
    return f"{auth_prefix}/host;x-kiv-date/{signature}"


class SignedRequests(unittest.TestCase):
    CASES = [
        ("known request", "GET", "https://host/v1/x?b=2"),
        ("method upper-cased only", "post", "https://host/v1/x"),
        ("no query, no path", "GET", "https://host"),
        ("query straight after the host", "DELETE", "https://host?x=/y"),
        ("port in the host", "PUT", "https://host:8443/a/b?z=1&a=2&m=x=y"),
        ("already encoded path and value", "GET", "https://host/a%20b?q=%41"),
        ("reserved and non-ASCII bytes", "GET", "https://host/p\u00e4th/~a_b.c-d?k%3D=v+w&&=skip&flag"),
    ]

    def check_headers(self, lines, method, url, before, after):
        """Checks the three header lines and returns the date they carry."""
        printed = [line.split(": ", 1) for line in lines]
        self.assertEqual([p[0] for p in printed], ["Host", "x-kiv-date", "authorization"])
        values = dict(printed)

        self.assertEqual(values["Host"], host_and_path(url)[0])
        date = values["x-kiv-date"]
        self.assertRegex(date, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        stamped = datetime.datetime.strptime(date, "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc
        )
        # The tool reads time(), which glibc takes from the coarse clock: it
        # may lag this process's clock by one of its ticks.
        tick = datetime.timedelta(seconds=time.clock_getres(CLOCK_REALTIME_COARSE))
        self.assertLessEqual((before - tick).replace(microsecond=0), stamped)
        self.assertLessEqual(stamped, after)
        self.assertEqual(values["authorization"], expected_authorization(method, url, date))
        return date

    def run_signing(self, arguments):
        before = datetime.datetime.now(datetime.timezone.utc)
        result = run_tool(arguments, keys())
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertNotIn(SECRET_KEY.encode(), result.stdout)
        return result.stdout.decode(), before, after

    def test_printed_headers_carry_a_signature_python_recomputes(self):
        for name, method, url in self.CASES:
            with self.subTest(name):
                output, before, after = self.run_signing([method, url])
                lines = output.split("\n")
                self.assertEqual(lines[-1], "", "output ends with a line break")
                self.check_headers(lines[:-1], method, url, before, after)

    def test_explain_prints_the_texts_python_hashes(self):
        for name, method, url in self.CASES:
            with self.subTest(name):
                output, before, after = self.run_signing(["--explain", method, url])
                header_lines = output.split("\n", 3)
                date = self.check_headers(header_lines[:3], method, url, before, after)
                canonical_request, auth_prefix = expected_texts(method, url, date)
                self.assertEqual(
                    header_lines[3],
                    f"\ncanonical request:\n{canonical_request}\nauth prefix:\n{auth_prefix}\n",
                )


class RefusedRuns(unittest.TestCase):
    def assert_refused(self, result, status, stderr_pattern):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertRegex(result.stderr.decode(), stderr_pattern)
        self.assertNotIn(SECRET_KEY.encode(), result.stderr)

    def test_missing_or_empty_key_names_the_variable(self):
        cases = [
            ("access key unset", {"ORV_SECRET_KEY": SECRET_KEY}, ["ORV_ACCESS_KEY"]),
            ("access key empty", keys(access=""), ["ORV_ACCESS_KEY"]),
            ("secret key unset", {"ORV_ACCESS_KEY": ACCESS_KEY}, ["ORV_SECRET_KEY"]),
            ("secret key empty", keys(secret=""), ["ORV_SECRET_KEY"]),
            ("both unset", {}, ["ORV_ACCESS_KEY", "ORV_SECRET_KEY"]),
        ]
        for name, environment, missing in cases:
            with self.subTest(name):
                result = run_tool(["GET", "https://host/v1/x"], environment)
                self.assert_refused(result, 1, "ORV_(ACCESS|SECRET)_KEY")
                for variable in ("ORV_ACCESS_KEY", "ORV_SECRET_KEY"):
                    if variable in missing:
                        self.assertIn(variable, result.stderr.decode())
                    else:
                        self.assertNotIn(variable, result.stderr.decode())

    def test_wrong_usage_prints_the_usage_line(self):
        for arguments in ([], ["GET"], ["GET", "https://host/", "extra"], ["--explain"], ["--explain", "GET"],
                          ["--explain", "GET", "https://host/", "extra"], ["GET", "https://host/", "--explain"]):
            with self.subTest(arguments=arguments):
                self.assert_refused(run_tool(arguments, keys()), 1, r"^usage: orv-sign \[--explain\] METHOD URL")

    def test_unknown_option_is_named(self):
        cases = [(["--bogus", "GET", "https://host/"], r"\Aorv-sign: unknown option --bogus \(see --help\)\n\Z"),
                 (["--expl", "GET", "https://host/"],
                  r"\Aorv-sign: unknown option --expl; options are not abbreviated: did you mean --explain\? "
                  r"\(see --help\)\n\Z"),
                 (["--explain", "--help", "https://host/"], r"\Aorv-sign: --help does not go here \(see --help\)\n\Z"),
                 (["-x", "GET", "https://host/"], r"\Aorv-sign: -x does not go here \(see --help\)\n\Z")]
        for arguments, says in cases:
            with self.subTest(arguments=arguments):
                self.assert_refused(run_tool(arguments, keys()), 1, says)

    def test_input_that_cannot_stand_on_a_header_line(self):
        cases = [
            ("line break in the URL", ["GET", "https://host/a\nInjected: yes"], keys(), "URL"),
            ("carriage return in the host", ["GET", "https://ho\rst/a"], keys(), "URL"),
            ("line break in the access key", ["GET", "https://host/a"], keys(access="AK\nX: y"),
             "ORV_ACCESS_KEY"),
            ("no host", ["GET", "/just/a/path"], keys(), "host"),
        ]
        for name, arguments, environment, mentioned in cases:
            with self.subTest(name):
                self.assert_refused(run_tool(arguments, environment), 1, mentioned)

    def test_help_goes_to_stdout(self):
        result = run_tool(["--help"], {})
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.decode(), r"^usage: orv-sign \[--explain\] METHOD URL")

    def test_version(self):
        result = run_tool(["--version"], {})
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(result.stdout.decode(), r"\Aorv-sign \d+\.\d+\.\d+\n\Z")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ORV_SIGN = sys.argv.pop(1)
    unittest.main()
