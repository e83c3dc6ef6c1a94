"""What every end-to-end test class shares: the client, the throwaway CA, the
trust namespace, a scratch directory and the checks that hold for every run."""

import os
import tempfile
import unittest

import certificates
import client_runner
from stand_in import StandIn

CLIENT_ENVIRONMENT_VARIABLE = "ORV_PLATE_CLIENT"
CLASS_TOKEN = object()  # stands for the test class's own token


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


class ClientTestCase(unittest.TestCase):
    """A test that runs the built client, with a fresh token and CA per class."""

    @classmethod
    def setUpClass(cls):
        cls.client = client_path()
        cls._scratch = tempfile.TemporaryDirectory(prefix="orv-e2e-")
        cls.scratch = cls._scratch.name
        cls.authority = certificates.make_test_authority(cls.scratch)
        cls.trust_prefix, cls.no_trust_reason = client_runner.find_trust_prefix(
            cls.authority.ca_certificate)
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

    def require_trust(self):
        if self.trust_prefix is None:
            skip_or_fail(self, self.no_trust_reason)

    def run_client(self, arguments, host, token=CLASS_TOKEN, trusted=True, wrapper=(),
                   stdout_target=None, close_stdout=False, argv0=None,
                   timeout=client_runner.CLIENT_TIMEOUT_SECONDS):
        """Runs the client as a user would and checks what holds for every run.

        `trusted` runs it inside the namespace that trusts the test CA;
        `wrapper` goes between that and the client (valgrind, say);
        `token` None leaves the variable unset."""
        if token is CLASS_TOKEN:
            token = self.token
        command = []
        if trusted:
            self.require_trust()
            command += self.trust_prefix
        command += list(wrapper)
        executable = None
        if argv0 is not None:
            # Only the client itself can be given another name to see as argv[0].
            self.assertEqual(command, [], "argv0 needs an untrusted, unwrapped run")
            executable = self.client
        command += [argv0 if argv0 is not None else self.client] + list(arguments)
        run = client_runner.run_command(command, client_runner.client_environment(token, host),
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
