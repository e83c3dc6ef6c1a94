"""A TCP relay on 127.0.0.1 in front of a server on a Unix socket (a test
PostgreSQL, say) that can be frozen: from `freeze()` on it forwards nothing
either way and closes nothing, as a server or proxy that hangs does, so
that the client's connections stay open and silent. New connections are
accepted and then left silent too."""

import select
import socket
import socketserver
import threading

from local_server import LocalServer

DEFAULT_LIFETIME_SECONDS = 240


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        relay = self.server.relay
        client = self.request
        if relay.frozen.is_set():
            relay.hold(client)
            return
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(relay.upstream)
        except OSError:
            upstream.close()
            return
        relay.count_connection()
        sockets = {client: upstream, upstream: client}
        try:
            while not relay.stopping.is_set():
                if relay.frozen.is_set():
                    relay.hold(client, upstream)
                    return
                readable, _, _ = select.select(list(sockets), [], [], 0.05)
                for source in readable:
                    data = source.recv(65536)
                    if not data:
                        return
                    if relay.frozen.is_set():
                        # Read but never passed on: lost in the frozen path.
                        continue
                    sockets[source].sendall(data)
        except OSError:
            pass
        finally:
            if not relay.frozen.is_set():
                client.close()
                upstream.close()


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, relay):
        self.relay = relay
        super().__init__(("127.0.0.1", 0), _Handler)


class FreezingRelay(LocalServer):
    """The relay as a context manager; `upstream` is the path of the Unix
    socket of the server behind it."""

    def __init__(self, upstream, lifetime=DEFAULT_LIFETIME_SECONDS):
        super().__init__(None, lifetime)
        self.upstream = upstream
        self.frozen = threading.Event()
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._held = []
        self._connections = 0

    def _make_server(self):
        return _Server(self)

    def freeze(self):
        self.frozen.set()

    def hold(self, *connections):
        """Keeps the sockets open, unread, until the relay stops (the
        handler returning would close them)."""
        with self._lock:
            self._held.extend(connections)
        self.stopping.wait()

    def count_connection(self):
        with self._lock:
            self._connections += 1

    @property
    def connections(self):
        """Connections relayed to the server before the freeze."""
        with self._lock:
            return self._connections

    def stop(self):
        self.stopping.set()
        super().stop()
        with self._lock:
            held, self._held = self._held, []
        for connection in held:
            connection.close()
