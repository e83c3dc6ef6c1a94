"""The one TCP relay of the test servers: bytes copied both ways between a
client's connection and one to the server behind, each side's end passed on
to the other. The CONNECT proxy tunnels through it; the cutting relay uses
its hook to break a connection mid-request."""

import socket
import threading


def _end_writing(connection):
    try:
        connection.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def _copy(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        return
    _end_writing(target)


def relay(client, upstream, idle_seconds, sent_hook=None):
    """Relays until both directions have ended or a side has been silent for
    `idle_seconds`. `sent_hook(total)` is called with the bytes the client
    has sent so far each time a piece of them reached the upstream; when it
    returns True the relay stops reading the client at once and returns True,
    the server's answers still flowing to the client until the caller closes
    or resets the sockets. Returns False otherwise."""
    client.settimeout(idle_seconds)
    upstream.settimeout(idle_seconds)
    answers = threading.Thread(target=_copy, args=(upstream, client), daemon=True)
    answers.start()
    sent = 0
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            upstream.sendall(data)
            sent += len(data)
            if sent_hook is not None and sent_hook(sent):
                return True
    except OSError:
        return False
    _end_writing(upstream)
    answers.join(idle_seconds)
    return False
