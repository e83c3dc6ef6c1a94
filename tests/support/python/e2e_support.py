"""What every end-to-end test class shares: the client, the throwaway CA, the
namespace for what is about the system itself, a scratch directory, the checks
that hold for every run, and the running of a suite for CTest."""

import os
import sys
import tempfile
import unittest

import certificates
import client_runner
from stand_in import StandIn

CLIENT_ENVIRONMENT_VARIABLE = "ORV_PLATE_CLIENT"
SLOW_ENVIRONMENT_VARIABLE = "ORV_E2E_SLOW"  # set under the sanitizers
VERSION_ENVIRONMENT_VARIABLE = "ORV_PROJECT_VERSION"
CLASS_TOKEN = object()  # stands for the test class's own token
# CTest's SKIP_RETURN_CODE for every suite: a run that skipped a case is never
# counted as passed.
SKIP_STATUS = 77
# Where the runner writes one line per skipped case, for scripts/test to list.
SKIP_REPORT_VARIABLE = "ORV_SKIP_REPORT"


def client_path():
    path = os.environ.get(CLIENT_ENVIRONMENT_VARIABLE)
    if not path:
        raise unittest.SkipTest("%s names no client binary" % CLIENT_ENVIRONMENT_VARIABLE)
    return os.path.abspath(path)


def skip_or_fail(test, reason):
    """Skips, or fails under CI, where a skipped case would hide a gap."""
    if os.environ.get("CI"):
        test.fail("cannot run under CI: " + reason)
    test.skipTest(reason)


def write_skip_report(skips, test_name):
    """Replaces the file named by ORV_SKIP_REPORT, if any, with one line per
    skipped case; removes it when nothing was skipped."""
    report = os.environ.get(SKIP_REPORT_VARIABLE)
    if not report:
        return
    if os.path.exists(report):
        os.unlink(report)
    if not skips:
        return
    os.makedirs(os.path.dirname(os.path.abspath(report)), exist_ok=True)
    with open(report, "w", encoding="utf-8") as out:
        for case, reason in skips:
            out.write("%s: %s: %s\n" % (test_name, case, " ".join(str(reason).split())))


def run_suite(test_names):
    """Runs the named tests; returns 0 when all passed, 1 when any failed and
    SKIP_STATUS when all that ran passed but some were skipped."""
    suite = unittest.defaultTestLoader.loadTestsFromNames(test_names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    skips = [(case.id() if hasattr(case, "id") else str(case), reason)
             for case, reason in result.skipped]
    write_skip_report(skips, os.environ.get("ORV_TEST_NAME", " ".join(test_names)))
    if not result.wasSuccessful():
        return 1
    return SKIP_STATUS if skips else 0


class ClientTestCase(unittest.TestCase):
    """A test that runs the built client, with a fresh token and CA per class."""

    @classmethod
    def setUpClass(cls):
        cls.client = client_path()
        cls._scratch = tempfile.TemporaryDirectory(prefix="orv-e2e-")
        cls.scratch = cls._scratch.name
        cls.authority = certificates.make_test_authority(cls.scratch)
        cls.token = client_runner.new_token()

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    @classmethod
    def write_file(cls, name, content):
        path = os.path.join(cls.scratch, name)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def serve(self, answer, identity="loopback"):
        """A stand-in answering with `answer`, with the named identity or plain HTTP (None)."""
        chosen = {
            "loopback": self.authority.for_loopback,
            "other_host": self.authority.for_other_host,
            None: None,
        }[identity]
        return StandIn(answer, chosen)

    def trusted_environment(self, token, host, trusted=True):
        """The client's environment; `trusted` names the test CA in ORV_CA_BUNDLE."""
        return client_runner.client_environment(
            token, host, self.authority.ca_certificate if trusted else None)

    def namespace_prefix(self):
        """The prefix of a private mount namespace, for the cases about the
        system itself; skips (fails under CI) where none can be made."""
        prefix, reason = client_runner.find_namespace_prefix()
        if prefix is None:
            skip_or_fail(self, reason)
        return prefix

    def system_trust_prefix(self):
        """The prefix under which the system's CA bundle holds the test CA
        alone; skips (fails under CI) where no namespace can be made."""
        prefix, reason = client_runner.find_system_trust_prefix(self.authority.ca_certificate,
                                                                 self.scratch)
        if prefix is None:
            skip_or_fail(self, reason)
        return prefix

    def run_client(self, arguments, host, token=CLASS_TOKEN, trusted=True, wrapper=(),
                   stdout_target=None, close_stdout=False, argv0=None,
                   timeout=client_runner.CLIENT_TIMEOUT_SECONDS, client=None):
        """Runs the client as a user would and checks what holds for every run.

        `trusted` names the test CA in ORV_CA_BUNDLE; `wrapper` goes before
        the client (valgrind, a namespace); `token` None leaves the variable
        unset; `client` runs another copy of the built client."""
        if token is CLASS_TOKEN:
            token = self.token
        command = list(wrapper)
        executable = None
        if argv0 is not None:
            # Only the client itself can be given another name to see as argv[0].
            self.assertEqual(command, [], "argv0 needs an unwrapped run")
            executable = self.client
        command += [argv0 if argv0 is not None else client or self.client] + list(arguments)
        run = client_runner.run_command(command, self.trusted_environment(token, host, trusted),
                                        stdout_target=stdout_target, close_stdout=close_stdout,
                                        timeout=timeout, executable=executable)
        self.assert_token_kept_secret(run, token)
        return run

    def assert_token_kept_secret(self, run, token):
        # Fragments count too: an output that cut the token in half would
        # still give most of it away.
        for secret in filter(None, {token, self.token}):
            for shown in (run.stdout, run.stderr):
                for fragment in (secret, secret[:len(secret) // 2], secret[len(secret) // 2:]):
                    self.assertNotIn(fragment.encode(), shown, run.describe())

    def assert_failure_message(self, run, names):
        """One line on standard error, starting with the program's name, naming `names`."""
        self.assertTrue(run.stderr.startswith(b"orv-plate: "), run.describe())
        self.assertTrue(run.stderr.endswith(b"\n"), run.describe())
        self.assertEqual(run.stderr.count(b"\n"), 1, run.describe())
        self.assertIn(os.fsencode(names), run.stderr, run.describe())

    def assert_nothing_sent(self, stand_in, run):
        self.assertEqual(stand_in.connections, 0, run.describe())
        self.assertEqual(stand_in.requests, [], run.describe())

    def assert_transfer_failed(self, run, code, body, says=None):
        """A failed transfer: what arrived before the fault, libcurl's code, status 2,
        and one line on standard error with libcurl's words for it (holding
        `says`, when given) and the code."""
        self.assertEqual(run.body_and_code(), (body, code), run.describe())
        self.assertEqual(run.status, 2, run.describe())
        self.assertRegex(run.stderr, rb"\Aorv-plate: [^\n]+ \(code %d\)\n\Z" % code, run.describe())
        if says is not None:
            self.assertIn(says.encode(), run.stderr, run.describe())
