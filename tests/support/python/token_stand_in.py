"""A local stand-in for a token endpoint (RFC 6749 4.4, client credentials)
that shares its port with the recognition stand-in, so that one ORV_HOST
serves both paths.

POST /oauth/2.0/token is checked as RFC 6749 asks: form-urlencoded body,
grant_type=client_credentials, the client authenticated by HTTP Basic over
form-urlencoded id and secret (2.3.1) or by client_id and client_secret in the
body, never both. Wrong credentials get invalid_client (5.2). Otherwise the
next scripted answer is sent; the last one repeats. Every other path is the
recognition stand-in's; with `check_tokens` a recognition request whose
access_token is not one this endpoint issued, or has expired by its own
clock, is answered 401 invalid_token (RFC 6750 3.1) and counted, and with
`refuse_tokens_once` the first request with a good token is answered so too.
fail_tokens() makes the token endpoint answer 503 for a window of time.
"""

import base64
import binascii
import http.server
import json
import secrets
import socket
import time
import urllib.parse
from dataclasses import dataclass

import stand_in
from stand_in import Answer, StandIn

TOKEN_PATH = "/oauth/2.0/token"


@dataclass(frozen=True)
class TokenAnswer:
    """kind "grant": a fresh token with `expires_in` (None leaves it out) and
    `token_type`; "refuse": `error` and `description` with `status`; "raw":
    `status` and `body` as given; "echo": the request quoted back, as an
    endpoint that shows what it got does: `echo` names what of it ("secret",
    the client secret as decoded; "body", the form as sent; "authorization",
    "Authorization=" and the header's value), after `pad` bytes of "x", in the
    refusal's description, or in the grant's token_type when `where` is
    "token_type". `location`, when set, is sent as a Location header. `delay`
    seconds pass before any answer."""

    kind: str = "grant"
    expires_in: object = 3600
    token_type: object = "Bearer"
    error: str = "invalid_client"
    description: object = None
    status: int = 200
    body: bytes = b""
    delay: float = 0.0
    echo: str = "secret"
    where: str = "description"
    pad: int = 0
    location: object = None  # a Location header to send, as with a redirect


@dataclass(frozen=True)
class TokenRequest:
    method: str
    headers: list
    body: bytes
    authentication: str  # "basic", "body", "both" or "none"
    client_id: object
    client_secret: object
    grant_type: object

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def new_issued_token():
    return "tok-%s.ef-%s" % (secrets.token_hex(10), secrets.token_hex(3))


def _basic_credentials(value):
    """(id, secret) from an Authorization: Basic value, decoded as 2.3.1 says."""
    if value is None or not value.startswith("Basic "):
        return None
    try:
        pair = base64.b64decode(value[len("Basic "):], validate=True).decode("ascii")
    except (binascii.Error, UnicodeDecodeError):
        return None
    encoded_id, colon, encoded_secret = pair.partition(":")
    if not colon:
        return None
    return (urllib.parse.unquote_plus(encoded_id, errors="strict"),
            urllib.parse.unquote_plus(encoded_secret, errors="strict"))


INVALID_TOKEN = b'{"error":"invalid_token"}'


class _Handler(stand_in._Handler):
    def _answer(self, answer, marker, attempt, started, head, length):
        endpoint = self.server.stand_in
        query = self.path.partition("?")[2]
        token = urllib.parse.parse_qs(query).get("access_token", [None])[0]
        if endpoint.token_refused(token):
            body = self._whole_body(head, length)
            self._record(marker, attempt, started, stand_in.Request(
                self.command, self.path.partition("?")[0], query, list(self.headers.items()), len(body),
                self.headers.get("Content-Type", ""), None))
            self.close_connection = True
            self._head(401, [("Content-Type", "application/json"),
                             ("WWW-Authenticate", 'Bearer error="invalid_token"'),
                             ("Content-Length", str(len(INVALID_TOKEN)))], closing=True)
            self.wfile.write(INVALID_TOKEN)
            self.wfile.flush()
            return
        super()._answer(answer, marker, attempt, started, head, length)

    def do_POST(self):
        if self.path.partition("?")[0] != TOKEN_PATH:
            super().do_POST()
            return
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self.close_connection = True
        endpoint = self.server.stand_in
        request = self._read_token_request(body)
        arrived = time.monotonic()
        answer = endpoint.record_token_request(request)
        if answer.delay:
            time.sleep(answer.delay)
        failing = endpoint.failing()
        if failing == "drop":
            # Down: the connection closes without a byte of answer.
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if failing == "503":
            status, document = 503, b'{"message":"made-up upkeep"}'
        else:
            status, document = self._judge(request, answer, endpoint, arrived)
        payload = document if isinstance(document, bytes) else json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(payload)))
        if answer.location is not None:
            self.send_header("Location", answer.location)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()

    def _read_token_request(self, body):
        form = urllib.parse.parse_qs(body.decode("ascii", errors="replace"), keep_blank_values=True)
        basic = _basic_credentials(self.headers.get("Authorization"))
        in_body = "client_secret" in form or "client_id" in form
        authentication = {(True, True): "both", (True, False): "basic",
                          (False, True): "body", (False, False): "none"}[(basic is not None, in_body)]
        if basic is not None:
            client_id, client_secret = basic
        else:
            client_id = form.get("client_id", [None])[0]
            client_secret = form.get("client_secret", [None])[0]
        return TokenRequest(self.command, list(self.headers.items()), body, authentication,
                            client_id, client_secret, form.get("grant_type", [None])[0])

    @staticmethod
    def _judge(request, answer, endpoint, arrived):
        content_type = request.header("Content-Type") or ""
        if (content_type.split(";")[0].strip() != "application/x-www-form-urlencoded"
                or request.grant_type != "client_credentials"):
            return 400, {"error": "invalid_request"}
        if (request.authentication not in endpoint.accepted_authentication
                or (request.client_id, request.client_secret) != (endpoint.client_id,
                                                                  endpoint.client_secret)):
            return 401, {"error": "invalid_client", "error_description": "client authentication failed"}
        if answer.kind == "refuse":
            document = {"error": answer.error}
            if answer.description is not None:
                document["error_description"] = answer.description
            return answer.status if answer.status != 200 else 400, document
        if answer.kind == "raw":
            return answer.status, answer.body
        if answer.kind == "echo":
            quoted = {"secret": lambda: request.client_secret,
                      "body": lambda: request.body.decode("ascii"),
                      "authorization": lambda: "Authorization=" + (request.header("Authorization") or "")}
            text = "x" * answer.pad + quoted[answer.echo]()
            if answer.where == "token_type":
                token = new_issued_token()
                endpoint.token_issued(token, 3600)
                return 200, {"access_token": token, "expires_in": 3600, "token_type": text}
            return 401, {"error": "invalid_client", "error_description": text + " end"}
        token = new_issued_token()
        endpoint.token_issued(token, answer.expires_in, arrived)
        document = {"access_token": token}
        if answer.token_type is not None:
            document["token_type"] = answer.token_type
        if answer.expires_in is not None:
            document["expires_in"] = answer.expires_in
        return 200, document


class _Server(stand_in._Server):
    def __init__(self, endpoint):  # pylint: disable=super-init-not-called
        self.stand_in = endpoint
        http.server.ThreadingHTTPServer.__init__(self, ("127.0.0.1", 0), _Handler)


class TokenStandIn(StandIn):
    """The recognition stand-in with a token endpoint on the same port."""

    def __init__(self, client_id, client_secret, token_answers=(TokenAnswer(),),
                 answer=Answer(kind="describe_image"), identity=None,
                 accepted_authentication=("basic",), lifetime=stand_in.DEFAULT_LIFETIME_SECONDS,
                 check_tokens=False, refuse_tokens_once=False):
        super().__init__(answer, identity, lifetime)
        self.client_id = client_id
        self.client_secret = client_secret
        self.accepted_authentication = tuple(accepted_authentication)
        self._token_answers = list(token_answers)
        self._token_requests = []
        self.issued = []
        self.check_tokens = check_tokens or refuse_tokens_once
        self._refusals_left = 1 if refuse_tokens_once else 0
        self._expiry = {}  # token: time.monotonic() when it expires
        self.refused_tokens = []  # (token, "unknown", "expired" or "scripted") for each 401
        self.issued_at = []  # time.monotonic() of each token issued, beside `issued`
        self.token_request_times = []  # time.monotonic() of each token request
        self._failing = None  # (from, to) in time.monotonic(): every token request gets a 503

    def fail_tokens(self, start, end, how="503"):
        """From `start` to `end` seconds from now, every token request is
        answered 503, or with `how` "drop" its connection is closed without
        an answer; returns the (from, to) monotonic times."""
        now = time.monotonic()
        with self._lock:
            self._failing = (now + start, now + end, how)
            return self._failing[:2]

    def failing(self):
        """How a token request fails now ("503" or "drop"), or None."""
        with self._lock:
            if self._failing is None or not self._failing[0] <= time.monotonic() < self._failing[1]:
                return None
            return self._failing[2]

    def token_requests_between(self, start, end):
        with self._lock:
            return [at for at in self.token_request_times if start <= at < end]

    def token_issued(self, token, expires_in, arrived=None):
        """A token's life counts from when its request arrived, as the
        client counts it from when it sent it: a slow answer shortens it."""
        with self._lock:
            self.issued.append(token)
            self.issued_at.append(time.monotonic())
            if isinstance(expires_in, int) and not isinstance(expires_in, bool):
                self._expiry[token] = (time.monotonic() if arrived is None else arrived) + expires_in

    def token_refused(self, token):
        """Whether a recognition request with `token` gets a 401; each one is noted."""
        if not self.check_tokens:
            return False
        with self._lock:
            if token not in self._expiry:
                reason = "unknown"
            elif time.monotonic() >= self._expiry[token]:
                reason = "expired"
            elif self._refusals_left > 0:
                self._refusals_left -= 1
                reason = "scripted"
            else:
                return False
            self.refused_tokens.append((token, reason))
            return True

    def _make_server(self):
        return _Server(self)

    def record_token_request(self, request):
        with self._lock:
            self._token_requests.append(request)
            self.token_request_times.append(time.monotonic())
            index = min(len(self._token_requests), len(self._token_answers)) - 1
            return self._token_answers[index]

    @property
    def token_requests(self):
        with self._lock:
            return list(self._token_requests)

    @property
    def recognition_requests(self):
        return self.requests
