"""A forward proxy on 127.0.0.1 for the clients' proxy tests: it tunnels
CONNECT requests to this machine only and records the head of each request.
The tunnel carries TLS end to end, so a client still checks the server's
certificate through it."""

import socket
import socketserver
import threading

from local_server import LocalServer
from relay import relay

RELAY_IDLE_SECONDS = 10
PROXY_LIFETIME_SECONDS = 240


class _TunnelHandler(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server.proxy
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 16384:
            piece = self.request.recv(4096)
            if not piece:
                break
            head += piece
        head, _, early = head.partition(b"\r\n\r\n")
        request_line = head.split(b"\r\n", 1)[0]
        proxy.record(head)
        method, _, rest = request_line.partition(b" ")
        target = rest.partition(b" ")[0].decode("latin-1")
        host, _, port = target.rpartition(":")
        # Tunnels lead to this machine only, whatever a client asks for.
        if method != b"CONNECT" or host != "127.0.0.1" or not port.isdigit():
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=RELAY_IDLE_SECONDS)
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if early:
                upstream.sendall(early)
            relay(self.request, upstream, RELAY_IDLE_SECONDS)


class _ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, proxy):
        self.proxy = proxy
        super().__init__(("127.0.0.1", 0), _TunnelHandler)


class ConnectProxy(LocalServer):
    """A forward proxy on 127.0.0.1 that records the head of every request."""

    def __init__(self, lifetime=PROXY_LIFETIME_SECONDS):
        super().__init__(None, lifetime)
        self._lock = threading.Lock()
        self._heads = []

    def _make_server(self):
        return _ProxyServer(self)

    @property
    def url(self):
        return "http://" + self.host

    def record(self, head):
        with self._lock:
            self._heads.append(head)

    @property
    def heads(self):
        with self._lock:
            return list(self._heads)

    @property
    def targets(self):
        """The "host:port" that each request asked for, in order."""
        return [head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
                for head in self.heads if head.count(b" ") >= 1]
