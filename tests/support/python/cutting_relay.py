"""A TCP relay on 127.0.0.1 in front of another server that breaks its first
connection: once the client has sent `cut_after` bytes on it, it waits
`pause` seconds and resets both sides (RST, no TLS close_notify), as a broken
network or a crashed server would. Later connections are relayed untouched,
except that the second may be left `stall` seconds before anything of it is
relayed, as a slow network or a busy server leaves a connection being opened
(`cut_after` None then cuts nothing). The relay sees only TCP, so it stands
in front of TLS and HTTP/2 alike."""

import socket
import socketserver
import struct
import threading
import time

from local_server import LocalServer
from relay import relay

DEFAULT_LIFETIME_SECONDS = 240
CONNECTION_TIMEOUT_SECONDS = 30


def _reset(connection):
    try:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
    except OSError:
        pass


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        cutting = self.server.relay
        number = cutting.connection_opened()
        client = self.request
        if number == 2:
            time.sleep(cutting.stall)
        try:
            upstream = socket.create_connection(cutting.upstream, timeout=CONNECTION_TIMEOUT_SECONDS)
        except OSError:
            return
        cut_after = cutting.cut_after if number == 1 else None
        if relay(client, upstream, CONNECTION_TIMEOUT_SECONDS,
                 lambda sent: cut_after is not None and sent >= cut_after):
            # The answers still flow while it waits, as over a network
            # that breaks a moment later.
            time.sleep(cutting.pause)
            cutting.note_cut()
        _reset(client)
        _reset(upstream)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, relay):
        self.relay = relay
        super().__init__(("127.0.0.1", 0), _Handler)


class CuttingRelay(LocalServer):
    """The relay as a context manager; `upstream` is the "127.0.0.1:PORT" of
    the server behind it."""

    def __init__(self, upstream, cut_after, pause=0.3, stall=0.0, lifetime=DEFAULT_LIFETIME_SECONDS):
        super().__init__(None, lifetime)
        host, _, port = upstream.rpartition(":")
        self.upstream = (host, int(port))
        self.cut_after = cut_after
        self.pause = pause
        self.stall = stall
        self._lock = threading.Lock()
        self._connections = 0
        self._cut = False

    def _make_server(self):
        return _Server(self)

    def connection_opened(self):
        with self._lock:
            self._connections += 1
            return self._connections

    def note_cut(self):
        with self._lock:
            self._cut = True

    @property
    def connections(self):
        """How many connections the client has opened to the relay."""
        with self._lock:
            return self._connections

    @property
    def cut(self):
        """Whether the first connection was broken."""
        with self._lock:
            return self._cut
