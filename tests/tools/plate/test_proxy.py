"""The proxy variables the client honours, through a real CONNECT proxy.

The client sets no proxy option of its own, so libcurl reads the usual
variables. A small forward proxy on 127.0.0.1 tunnels CONNECT requests to the
stand-in and records what it was asked; the tunnel carries TLS end to end, so
the client still checks the stand-in's certificate."""

import client_runner
from connect_proxy import ConnectProxy
from e2e_support import ClientTestCase
from stand_in import Answer

ANSWER_BODY = b'{"plate":"A12345"}'


class ProxyTests(ClientTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = cls.write_file("plate.jpg", b"\xff\xd8\xff\xe0 plate")

    def run_with(self, proxy_variables):
        """Runs the client against a fresh stand-in with the given variables,
        each value a format string over {proxy} and {host}."""
        with ConnectProxy() as proxy, self.serve(Answer(body=ANSWER_BODY)) as stand_in:
            environment = self.trusted_environment(self.token, stand_in.host)
            for name, value in proxy_variables.items():
                environment[name] = value.format(proxy=proxy.url, host=stand_in.host)
            command = [self.client, self.image]
            run = client_runner.run_command(command, environment)
            self.assert_token_kept_secret(run, self.token)
            stand_in.wait_until_idle()
            return run, proxy.heads, stand_in, stand_in.host

    def assert_answered(self, run, stand_in):
        self.assertEqual(run.stdout, ANSWER_BODY + b"\n0\n", run.describe())
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(len(stand_in.requests), 1, run.describe())

    def test_a_proxy_variable_sends_the_request_through_a_tunnel(self):
        for name in ("https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            with self.subTest(name):
                run, heads, stand_in, host = self.run_with({name: "{proxy}"})
                self.assert_answered(run, stand_in)
                self.assertEqual(len(heads), 1, run.describe())
                self.assertTrue(heads[0].startswith(b"CONNECT %s HTTP/1.1\r\n" % host.encode()),
                                heads[0])
                # The path and the token travel inside the tunnel only.
                self.assertNotIn(b"access_token", heads[0])
                self.assertNotIn(self.token.encode(), heads[0])

    def test_no_proxy_and_http_proxy_leave_the_connection_direct(self):
        cases = [
            ("no_proxy names the address", {"https_proxy": "{proxy}", "no_proxy": "127.0.0.1"}),
            ("NO_PROXY names the address", {"HTTPS_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}),
            ("no_proxy is a star", {"ALL_PROXY": "{proxy}", "no_proxy": "*"}),
            ("no_proxy among other names", {"https_proxy": "{proxy}",
                                            "no_proxy": "internal.example.com,127.0.0.1"}),
            # http_proxy is for plain HTTP; an HTTPS request ignores it.
            ("only http_proxy is set", {"http_proxy": "{proxy}"}),
        ]
        for label, variables in cases:
            with self.subTest(label):
                run, heads, stand_in, _ = self.run_with(variables)
                self.assert_answered(run, stand_in)
                self.assertEqual(heads, [], run.describe())

    def test_a_proxy_for_other_names_only_is_still_used(self):
        run, heads, stand_in, _ = self.run_with({"https_proxy": "{proxy}",
                                              "no_proxy": "internal.example.com"})
        self.assert_answered(run, stand_in)
        self.assertEqual(len(heads), 1, run.describe())
