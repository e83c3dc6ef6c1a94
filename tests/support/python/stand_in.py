"""A local stand-in for the recognition service, on 127.0.0.1 only.

It records every request that reaches it (method, path, raw query, headers and
the multipart parts as a real parser reads them, when its headers arrived and
on which connection), counts TCP connections and completed TLS handshakes, and
answers in one of two manners:

- an `Answer` closes the connection after it, well-formed or broken on
  purpose, so that a test sees what a one-shot client makes of each kind;
- a `Reply` keeps the connection alive, for clients that send many photos.

A photo may say which script it follows by a marker at the start of its bytes
(see `photo`); the stand-in reads the marker from the first bytes of the
upload, so it can act before the body has arrived (a reset mid-upload) as
well as after. Each script is a list of replies, one per attempt at that
photo, the last one repeated. A request without a scripted marker gets the
stand-in's default answer.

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

CONNECTION_TIMEOUT_SECONDS = 30
DEFAULT_LIFETIME_SECONDS = 240
# Long enough for the client to have read and written what came before a
# fault, so that the fault and not a race decides what reaches its output.
PAUSE_BEFORE_FAULT_SECONDS = 0.3
RECOGNITION_PATH = "/rest/2.0/ocr/v1/license_plate"
# The marker is a multiple of 3 bytes, so its Base64 text is a fixed prefix of
# the photo's text, readable before the rest of the upload.
MARKER_NAME_LENGTH = 13
MARKER_LENGTH = MARKER_NAME_LENGTH + 2
MARKER_TEXT_LENGTH = MARKER_LENGTH * 4 // 3
# Enough of the body to hold the part's headers and the marker's text.
PEEK_BYTES = 2048
DEFAULT_BODY = b'{"ok":true}'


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


def photo(name, filler=b"\0\xff photo bytes"):
    """A photo's bytes: the marker naming its script, then `filler`."""
    if len(name) > MARKER_NAME_LENGTH or not name.isascii():
        raise ValueError("marker names are at most %d ASCII characters" % MARKER_NAME_LENGTH)
    return b"#" + name.encode().ljust(MARKER_NAME_LENGTH) + b"#" + filler


def marker_in(body_start):
    """The marker name in the first bytes of a multipart body, or "" when none."""
    headers_end = body_start.find(b"\r\n\r\n")
    if headers_end < 0:
        return ""
    text = body_start[headers_end + 4:headers_end + 4 + MARKER_TEXT_LENGTH]
    try:
        decoded = base64.b64decode(text, validate=True)
    except binascii.Error:
        return ""
    if len(decoded) != MARKER_LENGTH or decoded[:1] != b"#" or decoded[-1:] != b"#":
        return ""
    return decoded[1:-1].decode("ascii", errors="replace").strip()


@dataclass(frozen=True)
class Reply:
    """How the stand-in treats one attempt.

    kind:
      "answer"              waits `delay`, then status, `headers` and body, kept alive
      "slow"                status and Content-Length, then the body in `pieces`, `pause` apart
      "reset_mid_upload"    reads only the start of the body, then resets (RST)
      "reset_after_upload"  reads the whole body, then resets without a byte of answer
      "partial_then_reset"  announces more than `body`, sends `body`, then resets
      "silent"              reads the whole body and never answers
      "pause_mid_upload"    reads the start of the body, waits `delay`, then
                            reads the rest and answers as "answer" does
      "close_after_upload"  reads the whole body, then closes the connection
                            without a byte of answer; the next connection
                            accepted then meets `next_connection`:
                            "reset" (RST before the TLS handshake) or
                            "stall" (no handshake at all)
    answer_for_query: for "answer", a function of the request's query string
                      (text, as it arrived) that gives the body in place of
                      `body`: a service that quotes the request back.
    """

    kind: str = "answer"
    status: int = 200
    body: bytes = DEFAULT_BODY
    headers: tuple = ()
    delay: float = 0.0
    pieces: tuple = ()
    pause: float = 0.0
    next_connection: str = ""
    answer_for_query: object = None


@dataclass(frozen=True)
class Arrival:
    marker: str
    attempt: int  # 1 for the first request of this marker
    connection: int  # serial number of the TCP connection, from 1
    started: float  # time.monotonic() when the request's headers had arrived
    request: Request  # parts is None when the body was not read whole


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orv-stand-in"
    sys_version = ""

    def log_message(self, *args):  # the tests read the records, not a log
        pass

    def setup(self):
        super().setup()
        # The head and the body go out in two writes: with Nagle on, the
        # second would wait for the peer's delayed ACK on a kept connection.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection_number = self.server.stand_in.connection_number_of(self.request)

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def _serve(self):
        started = time.monotonic()
        stand_in = self.server.stand_in
        length = int(self.headers.get("Content-Length", "0") or "0")
        head = self.rfile.read(min(length, PEEK_BYTES)) if length > 0 else b""
        marker = marker_in(head)
        if head:
            stand_in.record_upload_start(marker)
        attempt, reply = stand_in.next_reply(marker)
        stand_in.served(self.connection, reply)
        if isinstance(reply, Answer):
            self._answer(reply, marker, attempt, started, head, length)
        else:
            self._reply(reply, marker, attempt, started, head, length)

    def _record(self, marker, attempt, started, request):
        self.server.stand_in.record(Arrival(marker, attempt, self.connection_number, started,
                                            request))

    def _answer(self, answer, marker, attempt, started, head, length):
        # Recorded even when the body came short: a client that died part way
        # through its upload shows what it had sent.
        body = self._whole_body(head, length)
        request = self._request(body, complete=True)
        if len(body) == length:
            self.server.stand_in.record_whole_upload(marker, request)
        self._record(marker, attempt, started, request)
        self.close_connection = True
        getattr(self, "_answer_" + answer.kind)(answer, request)
        # Not reached when the client hung up on the answer part way.
        self.server.stand_in.count_completed_answer()

    def _reply(self, reply, marker, attempt, started, head, length):
        stand_in = self.server.stand_in
        if reply.kind in ("reset_mid_upload", "pause_mid_upload"):
            self._record(marker, attempt, started, self._request(head, complete=False))
            if reply.kind == "reset_mid_upload":
                self._reset()
                return
            time.sleep(reply.delay)
            body = self._whole_body(head, length)
            if len(body) < length:
                self.close_connection = True
                return
            stand_in.record_whole_upload(marker, self._request(body, complete=True))
            self._reply_answer(Reply(status=reply.status, body=reply.body, headers=reply.headers))
            stand_in.count_completed_answer()
            return
        body = self._whole_body(head, length)
        if len(body) < length:
            self.close_connection = True
            return
        stand_in.record_whole_upload(marker, self._request(body, complete=True))
        self._record(marker, attempt, started, self._request(body, complete=True))
        getattr(self, "_reply_" + reply.kind)(reply)
        stand_in.count_completed_answer()

    def _whole_body(self, head, length):
        """`head` and the rest of the body, up to its announced length or to
        where the client stopped sending."""
        return head + self.rfile.read(length - len(head)) if length > len(head) else head

    def _request(self, body, complete):
        path, _, query = self.path.partition("?")
        content_type = self.headers.get("Content-Type", "")
        return Request(method=self.command, path=path,
                       raw_query=query if "?" in self.path else None,
                       headers=list(self.headers.items()), body_length=len(body),
                       content_type=content_type,
                       parts=parse_form(content_type, body) if complete else None)

    def _head(self, status, headers, closing):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if closing:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def _reset(self):
        # A zero linger time makes close() send RST instead of FIN, and
        # closing under TLS without unwrapping sends no close_notify first.
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True

    # Answers: each closes the connection after it.
    def _send_chunk(self, piece):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.flush()

    def _answer_whole(self, answer, _request):
        self._head(answer.status, [("Content-Type", "application/json"),
                                   ("Content-Length", str(len(answer.body)))], closing=True)
        self.wfile.write(answer.body)
        self.wfile.flush()

    def _answer_pieces(self, answer, _request):
        self._head(answer.status, [("Content-Type", "application/json"),
                                   ("Transfer-Encoding", "chunked")], closing=True)
        for index, piece in enumerate(answer.pieces):
            if index and answer.pause:
                time.sleep(answer.pause)
            self._send_chunk(piece)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _answer_close_mid_body(self, answer, _request):
        self._head(answer.status, [("Content-Type", "application/json"),
                                   ("Content-Length", str(len(answer.body) + answer.missing))],
                   closing=True)
        self.wfile.write(answer.body)
        self.wfile.flush()
        time.sleep(PAUSE_BEFORE_FAULT_SECONDS)

    def _answer_chunked_cut(self, answer, _request):
        self._head(answer.status, [("Content-Type", "application/json"),
                                   ("Transfer-Encoding", "chunked")], closing=True)
        for piece in answer.pieces:
            self._send_chunk(piece)
        time.sleep(PAUSE_BEFORE_FAULT_SECONDS)

    def _answer_empty_reply(self, _answer, _request):
        pass

    def _answer_reset_mid_body(self, answer, request):
        self._answer_close_mid_body(answer, request)
        self._reset()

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
        self._head(200, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))],
                   closing=True)
        self.wfile.write(body)
        self.wfile.flush()

    # Replies: the connection stays open after them unless they break it.
    def _reply_answer(self, reply):
        if reply.delay:
            time.sleep(reply.delay)
        body = reply.body
        if reply.answer_for_query is not None:
            body = reply.answer_for_query(self.path.partition("?")[2])
        self._head(reply.status, list(reply.headers) + [("Content-Length", str(len(body)))],
                   closing=False)
        self.wfile.write(body)
        self.wfile.flush()

    def _reply_slow(self, reply):
        length = sum(len(piece) for piece in reply.pieces)
        self._head(reply.status, list(reply.headers) + [("Content-Length", str(length))],
                   closing=False)
        for piece in reply.pieces:
            time.sleep(reply.pause)
            self.wfile.write(piece)
            self.wfile.flush()

    def _reply_reset_after_upload(self, _reply):
        time.sleep(PAUSE_BEFORE_FAULT_SECONDS)
        self._reset()

    def _reply_partial_then_reset(self, reply):
        self._head(reply.status,
                   list(reply.headers) + [("Content-Length", str(len(reply.body) + 1000))],
                   closing=False)
        self.wfile.write(reply.body)
        self.wfile.flush()
        time.sleep(PAUSE_BEFORE_FAULT_SECONDS)
        self._reset()

    def _reply_close_after_upload(self, reply):
        time.sleep(PAUSE_BEFORE_FAULT_SECONDS)
        self.server.stand_in.fault_next_connection(reply.next_connection)
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True

    def _reply_silent(self, _reply):
        # Holds the connection until the client gives up on it.
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass
        self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, stand_in):
        self.stand_in = stand_in
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so that a client
        # that stalls in it cannot hold up the next connection.
        request.settimeout(CONNECTION_TIMEOUT_SECONDS)
        connection = self.stand_in.connection_opened(request)
        fault = self.stand_in.take_connection_fault()
        try:
            if fault == "reset":
                request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if fault == "stall":
                # Until the client gives up on its handshake.
                while request.recv(4096):
                    pass
                return
            if self.stand_in.tls_context is not None:
                connection = self.stand_in.tls_context.wrap_socket(request, server_side=True)
                self.stand_in.handshake_completed(request, connection)
            self.RequestHandlerClass(connection, client_address, self)
        except (OSError, ValueError):
            pass
        finally:
            self.stand_in.connection_closed(connection)


class StandIn(LocalServer):
    """The server, as a context manager: starts on enter, stops on exit.

    `answer` (an Answer or a Reply) meets every request without a scripted
    marker; `scripts` maps a marker name to the list of replies for its
    attempts; `identity` (certificates.ServerIdentity) makes it HTTPS, None
    plain HTTP."""

    def __init__(self, answer=Answer(), identity=None, lifetime=DEFAULT_LIFETIME_SECONDS,
                 scripts=None):
        super().__init__(identity, lifetime)
        self.default = answer
        self.scripts = dict(scripts or {})
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._arrivals = []
        self._whole_uploads = []
        self._upload_starts = []
        self._connection_fault = ""
        self._attempts = {}
        self._connections = 0
        self._handshakes = 0
        self._completed_answers = 0
        self._open = 0
        self._most_open = 0
        self._numbers = {}  # id of a connection's socket -> its connection number
        self._kept = {}  # id of a connection's socket -> whether its last answer kept it

    def _make_server(self):
        return _Server(self)

    # Called from the connection threads.
    def connection_opened(self, raw):
        with self._lock:
            self._connections += 1
            self._open += 1
            self._most_open = max(self._most_open, self._open)
            self._numbers[id(raw)] = self._connections
        return raw

    def handshake_completed(self, raw, tls):
        with self._lock:
            self._handshakes += 1
            # Wrapping detaches the raw socket; its number moves to the new one.
            self._numbers[id(tls)] = self._numbers.pop(id(raw))

    def served(self, connection, reply):
        with self._lock:
            self._kept[id(connection)] = isinstance(reply, Reply)

    def connection_closed(self, connection):
        with self._lock:
            kept = self._kept.pop(id(connection), isinstance(self.default, Reply))
            self._numbers.pop(id(connection), None)
        try:
            if not kept and isinstance(connection, ssl.SSLSocket) and connection.fileno() != -1:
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
            self._open -= 1
            self._arrived.notify_all()

    def connection_number_of(self, connection):
        with self._lock:
            return self._numbers.get(id(connection), 0)

    def next_reply(self, marker):
        with self._lock:
            attempt = self._attempts.get(marker, 0) + 1
            self._attempts[marker] = attempt
        replies = self.scripts.get(marker)
        if not replies:
            return attempt, self.default
        return attempt, replies[min(attempt, len(replies)) - 1]

    def record(self, arrival):
        with self._lock:
            self._arrivals.append(arrival)
            self._arrived.notify_all()

    def record_whole_upload(self, marker, request):
        with self._lock:
            self._whole_uploads.append((marker, request))

    def record_upload_start(self, marker):
        with self._lock:
            self._upload_starts.append(marker)

    def count_completed_answer(self):
        with self._lock:
            self._completed_answers += 1

    def fault_next_connection(self, fault):
        with self._lock:
            self._connection_fault = fault

    def take_connection_fault(self):
        with self._lock:
            fault, self._connection_fault = self._connection_fault, ""
            return fault

    # Read by the tests.
    def wait_for_arrivals(self, count, timeout):
        """Waits until `count` requests have arrived; False if that took longer than `timeout`."""
        with self._lock:
            return self._arrived.wait_for(lambda: len(self._arrivals) >= count, timeout)

    def wait_until_idle(self, timeout=CONNECTION_TIMEOUT_SECONDS):
        """Waits until every connection so far has been closed, so that whatever
        a client killed mid-run had sent in full is among the arrivals; False
        if that took longer than `timeout`."""
        with self._lock:
            return self._arrived.wait_for(lambda: self._open == 0, timeout)

    @property
    def arrivals(self):
        with self._lock:
            return list(self._arrivals)

    @property
    def requests(self):
        return [arrival.request for arrival in self.arrivals]

    def arrivals_of(self, marker):
        return [arrival for arrival in self.arrivals if arrival.marker == marker]

    def uploads_started_of(self, marker):
        """How many requests of `marker` had their first body bytes arrive,
        whether or not the rest followed."""
        with self._lock:
            return self._upload_starts.count(marker)

    def whole_uploads_of(self, marker):
        """The requests of `marker` whose body arrived to its announced length."""
        with self._lock:
            return [request for name, request in self._whole_uploads if name == marker]

    @property
    def completed_answers(self):
        """How many answers were written to the end without the client hanging up."""
        with self._lock:
            return self._completed_answers

    @property
    def connections(self):
        """TCP connections accepted so far."""
        with self._lock:
            return self._connections

    @property
    def handshakes(self):
        """TLS handshakes completed so far."""
        with self._lock:
            return self._handshakes

    @property
    def most_open_connections(self):
        with self._lock:
            return self._most_open


class SilentListener:
    """Accepts TCP connections and never says a word: a TLS handshake with it
    can only time out. A context manager; closes on exit."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(16)

    @property
    def host(self):
        return "127.0.0.1:%d" % self._socket.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._socket.close()


class HangingUpListener:
    """Accepts TCP connections and closes each at once, before any TLS
    handshake. A context manager; stops accepting on exit."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(16)
        self._socket.settimeout(0.1)
        self._stopped = threading.Event()
        self._accepted = 0
        self._thread = threading.Thread(target=self._accept, daemon=True)

    @property
    def host(self):
        return "127.0.0.1:%d" % self._socket.getsockname()[1]

    @property
    def accepted(self):
        return self._accepted

    def _accept(self):
        deadline = time.monotonic() + DEFAULT_LIFETIME_SECONDS
        while not self._stopped.is_set() and time.monotonic() < deadline:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                continue
            self._accepted += 1
            connection.close()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stopped.set()
        self._thread.join(timeout=5)
        self._socket.close()


class RefusingHost:
    """A 127.0.0.1 address whose port nobody listens on: connections are refused.
    A context manager, to be used where a server would be.

    The port stays bound (without listening) until exit: a port given back at
    once could be handed to a stand-in of a test running beside this one,
    which would then see this test's connections."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self.host = "127.0.0.1:%d" % self._socket.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._socket.close()
