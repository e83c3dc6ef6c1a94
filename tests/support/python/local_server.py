"""What the test servers share: a threaded server on 127.0.0.1 (HTTPS, HTTP or
a proxy), run as a context manager that starts it on enter and stops it on exit,
with a lifetime after which it stops by itself."""

import ssl
import threading


class LocalServer:
    """Subclasses make their socketserver in `_make_server`; its handlers read
    `tls_context` (None for plain HTTP) to wrap each connection."""

    def __init__(self, identity, lifetime):
        self.tls_context = None
        if identity is not None:
            self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_context.load_cert_chain(identity.certificate, identity.key)
        self._lifetime = lifetime
        self._running_lock = threading.Lock()
        self._server = None
        self._thread = None
        self._timer = None

    def _make_server(self):
        raise NotImplementedError

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def host(self):
        """What ORV_HOST must hold to reach this server."""
        return "127.0.0.1:%d" % self.port

    def __enter__(self):
        self._server = self._make_server()
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        # A test that lost track of its server must not leave it serving.
        self._timer = threading.Timer(self._lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        with self._running_lock:
            server, self._server = self._server, None
        if server is None:
            return
        self._timer.cancel()
        server.shutdown()
        server.server_close()
        self._thread.join(timeout=5)
