"""No form of the client secret leaves a tool: a token endpoint that quotes
the request back, at every offset around the cut of its words, is shown
without the secret, the Basic credentials or any piece of them a cut could
leave; the tools are not dumpable while they hold a secret."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse

import client_runner
import unprivileged
from token_stand_in import TokenAnswer
from token_support import CLIENT_ID, CLIENT_SECRET, TokenTestCase, tool_path
from unprivileged import tools_for_nobody

PIECE = 8  # the shortest piece of a secret that is hidden wherever it shows
CUT = 200  # bytes of the endpoint's refusal kept, "error: " included
REFUSAL_LEAD = len("invalid_client: ")
TYPE_CUT = 40


def form_encoded(text):
    return urllib.parse.quote_plus(text, safe="*-._")


ENCODED_ID = form_encoded(CLIENT_ID)
BASIC = base64.b64encode((ENCODED_ID + ":" + form_encoded(CLIENT_SECRET)).encode()).decode()
# What the secret is on the wire, each cut to the part that holds the secret
# (the Base64 digits past the client id's).
SECRET_FORMS = [CLIENT_SECRET, form_encoded(CLIENT_SECRET), BASIC[(len(ENCODED_ID.encode()) + 1) * 4 // 3:]]

# (echo, ORV_CLIENT_AUTH, length of what is quoted)
ECHOES = [("secret", "basic", len(CLIENT_SECRET.encode())),
          ("authorization", "basic", len("Authorization=Basic ") + len(BASIC)),
          ("body", "body", len("grant_type=client_credentials&client_id=%s&client_secret=%s"
                               % (ENCODED_ID, form_encoded(CLIENT_SECRET))))]


def offsets_around(cut, length):
    """Every padding that puts the quote across `cut`, and two on each side."""
    return range(max(0, cut - length - 2), cut + 3)


def pieces_in(output):
    """The pieces of a secret form that `output` (bytes, JSON lines decoded
    too) holds."""
    texts = [output.decode("utf-8", errors="replace")]
    for line in texts[0].splitlines():
        try:
            texts.append(json.dumps(json.loads(line), ensure_ascii=False))
        except ValueError:
            pass
    found = []
    for form in SECRET_FORMS:
        for at in range(0, len(form) - PIECE + 1):
            piece = form[at:at + PIECE]
            if any(piece in text for text in texts):
                found.append(piece)
    return found


class SecretEchoTests(TokenTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.orv_plate_batch = tool_path("ORV_BATCH_CLIENT")

    def setUp(self):
        super().setUp()
        self.photo = os.path.join(self.home, "car.jpg")
        with open(self.photo, "wb") as out:
            out.write(b"\xff\xd8 made-up photo bytes")

    def cases(self):
        for echo, authentication, length in ECHOES:
            for pad in offsets_around(CUT - REFUSAL_LEAD, length):
                yield TokenAnswer(kind="echo", echo=echo, pad=pad), authentication
            for pad in offsets_around(TYPE_CUT, length):
                yield TokenAnswer(kind="echo", echo=echo, pad=pad, where="token_type"), authentication

    def check_tool(self, command):
        cases = list(self.cases())
        for authentication in ("basic", "body"):
            answers = [answer for answer, form in cases if form == authentication]
            with self.serve(*answers, accepted_authentication=(authentication,)) as server:
                environment = self.environment(server.host, ORV_TOKEN_CACHE="off",
                                               ORV_CLIENT_AUTH=authentication)
                for answer in answers:
                    run = client_runner.run_command(command, environment)
                    with self.subTest(echo=answer.echo, where=answer.where, pad=answer.pad):
                        self.assertNotEqual(run.status, 0, run.describe())
                        self.assertEqual(pieces_in(run.stdout + run.stderr), [], run.describe())
            self.assertEqual(len(server.token_requests), len(answers))

    def test_OrvTokenAtEveryOffset(self):
        self.check_tool([self.orv_token])

    def test_OrvPlateAtEveryOffset(self):
        self.check_tool([self.orv_plate, self.photo])

    def test_OrvPlateBatchResultsAtEveryOffset(self):
        self.check_tool([self.orv_plate_batch, "-q", self.photo])


class DumpableTests(TokenTestCase):
    """While a tool holds the secret its /proc files are root's, as a
    process that is not dumpable has them: no core file, no ptrace by its
    own user. Run as root, the tool runs as nobody so that this shows."""

    def test_ToolsHoldingTheSecretAreNotDumpable(self):
        batch = tool_path("ORV_BATCH_CLIENT")
        with self.serve(TokenAnswer(delay=30)) as server:
            # Outside the test's own scratch directory, which is closed to others.
            readable = tempfile.mkdtemp(prefix="orv-dumpable-")
            self.addCleanup(shutil.rmtree, readable, True)
            os.chmod(readable, 0o755)
            bundle = os.path.join(readable, "ca.pem")
            shutil.copy(self.authority.ca_certificate, bundle)
            os.chmod(bundle, 0o644)
            photo = os.path.join(readable, "car.jpg")
            with open(photo, "wb") as out:
                out.write(b"made-up photo")
            os.chmod(photo, 0o644)
            environment = self.environment(server.host, ORV_TOKEN_CACHE="off", ORV_CA_BUNDLE=bundle,
                                           HOME=readable)
            # The build may be closed to nobody (a project under /root): nobody runs copies.
            wrapper, (orv_token, orv_plate, batch) = tools_for_nobody(
                self, [self.orv_token, self.orv_plate, batch], readable)
            as_user = unprivileged.NOBODY if wrapper else os.getuid()
            drop = unprivileged.drop_to_nobody if wrapper else None
            for command in ([orv_token], [orv_plate, photo], [batch, "-q", photo]):
                with self.subTest(tool=os.path.basename(command[0])):
                    process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                               preexec_fn=drop)
                    try:
                        requests = len(server.token_requests)
                        deadline = time.monotonic() + 10
                        while len(server.token_requests) == requests and time.monotonic() < deadline:
                            time.sleep(0.02)
                        self.assertGreater(len(server.token_requests), requests)
                        owner = os.stat("/proc/%d/environ" % process.pid).st_uid
                        self.assertEqual(owner, 0, "the tool's /proc files are its user's: it is dumpable")
                        self.assertNotEqual(as_user, 0)
                    finally:
                        process.kill()
                        process.wait()
