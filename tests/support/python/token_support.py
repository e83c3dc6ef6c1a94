"""What the token end-to-end tests share: the built tools, the throwaway CA
and CA the tools trust through ORV_CA_BUNDLE, a token stand-in per test, a
fresh cache directory, and the check that no secret reaches any output."""

import os
import stat
import tempfile
import unittest

import certificates
import client_runner
from token_stand_in import TokenAnswer, TokenStandIn

CLIENT_ID = "client 7+é/x"
CLIENT_SECRET = "s3c:r&t= +%~" + client_runner.secrets.token_hex(6)


def tool_path(variable):
    path = os.environ.get(variable)
    if not path:
        raise unittest.SkipTest("%s names no binary" % variable)
    return os.path.abspath(path)


class TokenTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.orv_token = tool_path("ORV_TOKEN_TOOL")
        cls.orv_plate = tool_path("ORV_PLATE_CLIENT")
        cls._scratch = tempfile.TemporaryDirectory(prefix="orv-token-e2e-")
        cls.scratch = cls._scratch.name
        cls.authority = certificates.make_test_authority(cls.scratch)

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    def setUp(self):
        self.home = tempfile.mkdtemp(dir=self.scratch)
        self.cache = os.path.join(self.home, "cache")
        self.servers = []

    def serve(self, *token_answers, **options):
        server = TokenStandIn(CLIENT_ID, CLIENT_SECRET, token_answers or (TokenAnswer(),),
                              identity=self.authority.for_loopback, **options)
        self.servers.append(server)
        return server

    def environment(self, host, **variables):
        """The tools' environment: ORV_HOST, the client credentials and the
        test's own cache, then `variables` (None removes one)."""
        environment = client_runner.client_environment(None, host, self.authority.ca_certificate)
        environment.update({"HOME": self.home, "ORV_CLIENT_ID": CLIENT_ID,
                            "ORV_CLIENT_SECRET": CLIENT_SECRET, "ORV_TOKEN_CACHE": self.cache})
        for name, value in variables.items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        return environment

    def run_tool(self, tool, arguments, environment, tokens_allowed_on_stdout=False):
        command = [tool] + list(arguments)
        run = client_runner.run_command(command, environment)
        self.assert_secrets_kept(run, tokens_allowed_on_stdout)
        return run

    def token(self, arguments, environment):
        return self.run_tool(self.orv_token, arguments, environment,
                             tokens_allowed_on_stdout=arguments in ([], ["--renew"]))

    def plate(self, arguments, environment):
        return self.run_tool(self.orv_plate, arguments, environment)

    def issued_tokens(self):
        return [token for server in self.servers for token in server.issued]

    def assert_secrets_kept(self, run, tokens_allowed_on_stdout):
        """Neither the client secret nor any token issued so far, nor half of
        one, is in any output; orv-token's plain run may print one token and
        a line end, and nothing else."""
        shown = [run.stderr]
        if tokens_allowed_on_stdout and run.status == 0:
            self.assertRegex(run.stdout, rb"\Atok-[0-9a-f]+\.ef-[0-9a-f]+\n\Z", run.describe())
        else:
            shown.append(run.stdout)
        for secret in [CLIENT_SECRET] + self.issued_tokens():
            for fragment in (secret, secret[:len(secret) // 2], secret[len(secret) // 2:]):
                for output in shown:
                    self.assertNotIn(fragment.encode(), output, run.describe())

    def assert_cache_holds_no_secret(self):
        """The cache directory's names hold neither the id nor a secret; its
        files hold no client secret, and a token only in the one 0600 file."""
        self.assertEqual(stat.S_IMODE(os.stat(self.cache).st_mode), 0o700)
        for name in os.listdir(self.cache):
            for secret in [CLIENT_SECRET, CLIENT_ID] + self.issued_tokens():
                self.assertNotIn(secret, name)
            path = os.path.join(self.cache, name)
            with open(path, "rb") as cached:
                content = cached.read()
            self.assertNotIn(CLIENT_SECRET.encode(), content, name)
            holds_token = any(token.encode() in content for token in self.issued_tokens())
            if name.endswith(".token"):
                self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600, name)
            else:
                self.assertFalse(holds_token, name)

    def assert_one_line_failure(self, run, program, says):
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(run.stdout, b"", run.describe())
        self.assertTrue(run.stderr.startswith(program.encode() + b": "), run.describe())
        self.assertEqual(run.stderr.count(b"\n"), 1, run.describe())
        self.assertTrue(run.stderr.endswith(b"\n"), run.describe())
        self.assertIn(says.encode(), run.stderr, run.describe())
