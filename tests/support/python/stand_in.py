"""A local stand-in for the recognition service, on 127.0.0.1 only.

It records every request that reaches it (method, path, raw query, headers and
the multipart parts as a real parser reads them) and answers in one of several
ways, well-formed or broken on purpose, so that tests can see what the client
sent and what it makes of each kind of answer.

Every server stops by itself: each connection has a time limit and the whole
server shuts down after its lifetime even if nobody stops it.
"""

import base64
import binascii
import email.parser
import email.policy
import http.server
import json
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass

from local_server import LocalServer

CONNECTION_TIMEOUT_SECONDS = 20
DEFAULT_LIFETIME_SECONDS = 120
# Long enough for the client to have read and written what came before a
# fault, so that the fault and not a race decides what reaches its output.
PAUSE_BEFORE_FAULT_SECONDS = 0.3
RECOGNITION_PATH = "/rest/2.0/ocr/v1/license_plate"


@dataclass(frozen=True)
class Part:
    name: str
    filename: object  # None when the part has none
    content_type: object  # the part's own Content-Type header, None when absent
    content: bytes


@dataclass(frozen=True)
class Request:
    method: str
    path: str
    raw_query: object  # None when the target has no "?"
    headers: list  # (name, value) pairs as they arrived
    body_length: int
    content_type: str
    parts: object  # list of Part, or None when the body is not multipart/form-data

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclass(frozen=True)
class Answer:
    """How the stand-in answers a request.

    kind:
      "whole"           status and body with a Content-Length
      "pieces"          chunked, one chunk per piece, flushed, with `pause` between
      "close_mid_body"  announces len(body) + `missing` bytes, sends body, closes
      "chunked_cut"     chunked pieces, then closes without the last chunk
      "empty_reply"     closes without a byte
      "reset_mid_body"  sends body, then resets the connection (RST)
      "raw"             the body's bytes as the whole answer, no HTTP framing
      "describe_image"  a small JSON text about the image it got and nothing else
    """

    kind: str = "whole"
    status: int = 200
    body: bytes = b""
    pieces: tuple = ()
    pause: float = 0.0
    missing: int = 1000


def parse_form(content_type, body):
    """The parts of a multipart/form-data body, read by the email package's parser."""
    if not content_type or not content_type.lower().startswith("multipart/form-data"):
        return None
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body
    )
    if not message.is_multipart():
        return None
    parts = []
    for part in message.iter_parts():
        content = part.get_payload(decode=True)
        parts.append(
            Part(
                name=part.get_param("name", header="content-disposition"),
                filename=part.get_filename(),
                content_type=part.get("Content-Type"),
                content=content if content is not None else b"",
            )
        )
    return parts


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orv-stand-in"
    sys_version = ""

    def log_message(self, *args):  # the tests read the records, not a log
        pass

    def do_GET(self):
        self._record_and_answer(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self._record_and_answer(body)

    def _record_and_answer(self, body):
        path, _, query = self.path.partition("?")
        content_type = self.headers.get("Content-Type", "")
        request = Request(
            method=self.command,
            path=path,
            raw_query=query if "?" in self.path else None,
            headers=list(self.headers.items()),
            body_length=len(body),
            content_type=content_type,
            parts=parse_form(content_type, body),
        )
        self.server.stand_in.record(request)
        self.close_connection = True
        answer = self.server.stand_in.answer
        getattr(self, "_answer_" + answer.kind)(answer, request)
        # Not reached when the client hung up on the answer part way.
        self.server.stand_in.count_completed_answer()

    def _head(self, status, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def _send_chunk(self, piece):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.flush()

    def _answer_whole(self, answer, _request):
        self._head(answer.status, [("Content-Type", "application/json"),
                                   ("Content-Length", str(len(answer.body)))])
        self.wfile.write(answer.body)
        self.wfile.flush()

    def _answer_pieces(self, answer, _request):
        self._head(answer.status, [("Content-Type", "application/json"),
                                   ("Transfer-Encoding", "chunked")])
        for index, piece in enumerate(answer.pieces):
            if index and answer.pause:
                time.sleep(answer.pause)
            self._send_chunk(piece)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _answer_close_mid_body(self, answer, _request):
        self._head(answer.status, [("Content-Type", "application/json"),
                                   ("Content-Length", str(len(answer.body) + answer.missing))])
        self.wfile.write(answer.body)
        self.wfile.flush()
        time.sleep(PAUSE_BEFORE_FAULT_SECONDS)

    def _answer_chunked_cut(self, answer, _request):
        self._head(answer.status, [("Content-Type", "application/json"),
                                   ("Transfer-Encoding", "chunked")])
        for piece in answer.pieces:
            self._send_chunk(piece)
        time.sleep(PAUSE_BEFORE_FAULT_SECONDS)

    def _answer_empty_reply(self, _answer, _request):
        pass

    def _answer_reset_mid_body(self, answer, request):
        self._answer_close_mid_body(answer, request)
        # A zero linger time makes close() send RST instead of FIN.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def _answer_raw(self, answer, _request):
        self.wfile.write(answer.body)
        self.wfile.flush()

    def _answer_describe_image(self, _answer, request):
        description = {
            "stand_in": True,
            "note": "local stand-in: it checks the request and recognises nothing",
            "image_bytes": None,
        }
        problems = []
        if request.method != "POST" or request.path != RECOGNITION_PATH:
            problems.append("expected POST %s, got %s %s" % (RECOGNITION_PATH, request.method,
                                                             request.path))
        if not (request.raw_query or "").startswith("access_token="):
            problems.append("the query does not start with access_token=")
        images = [part for part in request.parts or [] if part.name == "image"]
        if len(images) == 1 and len(request.parts) == 1:
            try:
                description["image_bytes"] = len(base64.b64decode(images[0].content, validate=True))
            except binascii.Error:
                problems.append("the image part is not Base64 text")
        else:
            problems.append("expected exactly one form part, named image")
        if problems:
            description["problems"] = problems
        body = json.dumps(description).encode()
        self._head(200, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
        self.wfile.write(body)
        self.wfile.flush()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, stand_in):
        self.stand_in = stand_in
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        # The handshake runs here, on the connection's own thread, so that a
        # client that gives up on it cannot hold up the next connection.
        request.settimeout(CONNECTION_TIMEOUT_SECONDS)
        self.stand_in.connection_opened()
        connection = request
        try:
            if self.stand_in.tls_context is not None:
                connection = self.stand_in.tls_context.wrap_socket(request, server_side=True)
            self.RequestHandlerClass(connection, client_address, self)
        except (OSError, ValueError):
            pass
        finally:
            self.stand_in.close_connection(connection)


class StandIn(LocalServer):
    """The server, as a context manager: starts on enter, stops on exit."""

    def __init__(self, answer=Answer(), identity=None, lifetime=DEFAULT_LIFETIME_SECONDS):
        super().__init__(identity, lifetime)
        self.answer = answer
        self._lock = threading.Lock()
        self._requests = []
        self._connections = 0
        self._completed_answers = 0
        self._open_connections = 0
        self._idle = threading.Condition(self._lock)

    def _make_server(self):
        return _Server(self)

    # Called from the connection threads.
    def record(self, request):
        with self._lock:
            self._requests.append(request)

    def count_completed_answer(self):
        with self._lock:
            self._completed_answers += 1

    def connection_opened(self):
        with self._lock:
            self._connections += 1
            self._open_connections += 1

    def wait_until_idle(self, timeout=CONNECTION_TIMEOUT_SECONDS):
        """Waits until every connection so far has been closed; False if that took too long."""
        with self._lock:
            return self._idle.wait_for(lambda: self._open_connections == 0, timeout)

    def close_connection(self, connection):
        try:
            if isinstance(connection, ssl.SSLSocket) and connection.fileno() != -1:
                # A server that ends its answer early still says goodbye in
                # TLS, so the client sees a clean end of stream, not a lost one.
                connection = connection.unwrap()
        except (OSError, ValueError):
            pass
        try:
            connection.close()
        except OSError:
            pass
        with self._lock:
            self._open_connections -= 1
            self._idle.notify_all()

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def completed_answers(self):
        """How many answers were written to the end without the client hanging up."""
        with self._lock:
            return self._completed_answers

    @property
    def connections(self):
        with self._lock:
            return self._connections
