"""The two cases about the system itself, each in a private mount namespace
where one of the system's files is replaced for that one run: its CA bundle
(trusted while ORV_CA_BUNDLE is unset, and then only), and its host lookup
(a name that is not in /etc/hosts fails without a query leaving the machine).
Every other case trusts the test CA through ORV_CA_BUNDLE and needs no
namespace; these two are skipped where none can be made."""

import os

import certificates
import client_runner
from e2e_support import ClientTestCase, skip_or_fail
from stand_in import Answer

ANSWER_BODY = b'{"plate":"A12345"}'


class SystemTests(ClientTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = cls.write_file("plate.jpg", b"\xff\xd8\xff\xe0 plate")

    def test_the_system_bundle_serves_only_while_ORV_CA_BUNDLE_is_unset(self):
        # The test CA stands as the system's bundle and CA directory; a
        # second CA, which signed nothing the stand-in shows, is what
        # ORV_CA_BUNDLE names where it must replace the system's.
        system = self.system_trust_prefix()
        other_directory = os.path.join(self.scratch, "other-ca")
        os.makedirs(other_directory, exist_ok=True)
        other_ca = certificates.make_test_authority(
            other_directory, ca_name="orv-plate other throwaway CA").ca_certificate
        both = os.path.join(self.scratch, "both.pem")
        with open(both, "wb") as out:
            for path in (other_ca, self.authority.ca_certificate):
                with open(path, "rb") as ca:
                    out.write(ca.read())
        cases = [
            # (label, ORV_CA_BUNDLE, whether the stand-in is trusted)
            ("unset: the system's bundle", None, True),
            ("empty: the system's bundle", "", True),
            ("another CA replaces the system's", other_ca, False),
            ("a file with the stand-in's CA among others", both, True),
        ]
        for label, ca_bundle, trusted in cases:
            with self.subTest(label), self.serve(Answer(body=ANSWER_BODY)) as stand_in:
                environment = client_runner.client_environment(self.token, stand_in.host,
                                                               ca_bundle)
                run = client_runner.run_command(system + [self.client, self.image], environment)
                self.assert_token_kept_secret(run, self.token)
                stand_in.wait_until_idle()
                if trusted:
                    self.assertEqual((run.status, run.stdout), (0, ANSWER_BODY + b"\n0\n"),
                                     run.describe())
                    self.assertEqual(len(stand_in.requests), 1, run.describe())
                else:
                    self.assert_transfer_failed(run, 60, None, says="certificate")
                    self.assertEqual(stand_in.requests, [], run.describe())

    def test_name_that_does_not_resolve(self):
        hosts_from_files = client_runner.hosts_from_files_only_prefix(self.scratch)
        if hosts_from_files is None:
            skip_or_fail(self, "no /etc/nsswitch.conf to keep the lookup off the network")
        host = "orv-no-such-host.invalid"
        run = self.run_client([self.image], host,
                              wrapper=self.namespace_prefix() + hosts_from_files)
        # The name shows that libcurl's own account was used, not just its
        # text for the code.
        self.assert_transfer_failed(run, 6, None, says=host)
