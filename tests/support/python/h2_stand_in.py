"""An HTTP/2 HTTPS stand-in that answers each request and then resets its
stream: the one way a server ends a stream that a real server's tests cannot
reach on purpose. Built on Debian's python3-h2.

Each request gets the status and headers at once, before its upload has
arrived, then `body`, then, a moment later, RST_STREAM with CANCEL and no
END_STREAM. The
answer announces `announced` bytes (the length of `body` unless given), so an
answer can be complete or cut. It counts the requests whose headers arrived.
Every connection has a time limit and the server stops by itself after its
lifetime."""

import os
import socket
import socketserver
import sys
import threading
import time

from local_server import LocalServer

# Debian's package installs for Debian's python3; an interpreter of another
# build (a virtual environment, a Python built from source) finds it there.
DEBIAN_PYTHON_PACKAGES = "/usr/lib/python3/dist-packages"
try:
    import h2.config
except ImportError:
    if os.path.isdir(DEBIAN_PYTHON_PACKAGES):
        sys.path.append(DEBIAN_PYTHON_PACKAGES)
try:
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
except ImportError:  # the tests that need it skip or fail with a reason
    h2 = None

CONNECTION_TIMEOUT_SECONDS = 30
DEFAULT_LIFETIME_SECONDS = 120
PAUSE_BEFORE_RESET_SECONDS = 0.3


def available():
    return h2 is not None


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        stand_in = self.server.stand_in
        self.request.settimeout(CONNECTION_TIMEOUT_SECONDS)
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = stand_in.tls_context.wrap_socket(self.request, server_side=True)
        except (OSError, ValueError):
            return
        try:
            if tls.selected_alpn_protocol() != "h2":
                return
            self._serve(tls, stand_in)
        except OSError:
            pass
        finally:
            tls.close()

    def _serve(self, tls, stand_in):
        connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        connection.initiate_connection()
        tls.sendall(connection.data_to_send())
        while True:
            data = tls.recv(65536)
            if not data:
                return
            for event in connection.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    stand_in.request_arrived()
                    self._answer_and_reset(tls, connection, event.stream_id, stand_in)
                elif isinstance(event, h2.events.DataReceived):
                    # Flow control: take the upload in, whatever happens to it.
                    connection.acknowledge_received_data(event.flow_controlled_length,
                                                         event.stream_id)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    tls.sendall(connection.data_to_send())
                    return
            tls.sendall(connection.data_to_send())

    @staticmethod
    def _answer_and_reset(tls, connection, stream_id, stand_in):
        announced = stand_in.announced if stand_in.announced is not None else len(stand_in.body)
        connection.send_headers(stream_id, [(":status", "200"),
                                            ("content-type", "application/json"),
                                            ("content-length", str(announced))])
        connection.send_data(stream_id, stand_in.body)
        tls.sendall(connection.data_to_send())
        # A reset in the same read as the answer would end the stream before
        # the client had taken the answer in; the client must have it first.
        time.sleep(PAUSE_BEFORE_RESET_SECONDS)
        connection.reset_stream(stream_id, error_code=h2.errors.ErrorCodes.CANCEL)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, stand_in):
        self.stand_in = stand_in
        super().__init__(("127.0.0.1", 0), _Handler)


class ResettingHttp2StandIn(LocalServer):
    """The server, as a context manager: starts on enter, stops on exit.
    `identity` (certificates.ServerIdentity) is the certificate it shows."""

    def __init__(self, identity, body, announced=None, lifetime=DEFAULT_LIFETIME_SECONDS):
        super().__init__(identity, lifetime)
        self.tls_context.set_alpn_protocols(["h2"])
        self.body = body
        self.announced = announced
        self._lock = threading.Lock()
        self._requests = 0

    def _make_server(self):
        return _Server(self)

    def request_arrived(self):
        with self._lock:
            self._requests += 1

    @property
    def requests(self):
        with self._lock:
            return self._requests
