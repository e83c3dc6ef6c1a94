"""Debian's nginx on 127.0.0.1 as a real HTTPS server, HTTP/2 or HTTP/1.1.

It runs as a child of the caller, not as a daemon, with every file it writes
under a temporary prefix, and stops when the context manager exits. It either
answers every request itself with a fixed JSON text (reading and dropping the
body; over HTTP/2 through a second, plain server block) or passes each request to an upstream server on 127.0.0.1. Its access
log names the connection of every request and the protocol it used, so that
connections are counted at a real server.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass

NGINX = "/usr/sbin/nginx"
START_TIMEOUT_SECONDS = 15
STOP_TIMEOUT_SECONDS = 15
PORT_ATTEMPTS = 5
FIXED_ANSWER = '{"ok":true}'

_CONFIGURATION = """
daemon off;
master_process {master_process};
worker_processes {workers};
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format counted '$connection $connection_requests $server_protocol $status $request_length';
    access_log {prefix}/access.log counted;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    client_max_body_size 0;
    client_body_buffer_size 512m;
    keepalive_requests {keepalive_requests};
    http2_max_concurrent_streams {max_concurrent_streams};
    keepalive_timeout 120s;
    upstream sink {{
        server 127.0.0.1:{sink_port};
        keepalive 64;
    }}
    upstream given {{
        server {upstream};
        keepalive 64;
    }}
    server {{
        listen 127.0.0.1:{sink_port};
        location / {{
            return 200 '{fixed_answer}';
        }}
    }}
    server {{
        listen 127.0.0.1:{port} ssl{http2};
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        location / {{
            {handler}
        }}
    }}
}}
"""


def available():
    return os.access(NGINX, os.X_OK)


@dataclass(frozen=True)
class LoggedRequest:
    connection: int  # nginx's serial number of the connection
    protocol: str  # "HTTP/2.0" or "HTTP/1.1"
    status: int
    length: int  # the request's length in bytes, headers and body


def _free_port():
    """A port free a moment ago. nginx binds its own sockets, so another
    server may take the port first: see _listening_in."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def _listening_in(pid, ports):
    """Whether process `pid` holds a socket listening on 127.0.0.1 at each of
    `ports`. Asked of the kernel, not by connecting: a port that nginx lost
    to a server of another test would otherwise take a connection that
    server never expected."""
    wanted = {"0100007F:%04X" % port for port in ports}
    listening = set()
    try:
        with open("/proc/net/tcp", encoding="ascii") as table:
            for row in table.readlines()[1:]:
                fields = row.split()
                if fields[1] in wanted and fields[3] == "0A":  # TCP_LISTEN
                    listening.add((fields[1], fields[9]))
        held = set()
        for descriptor in os.listdir("/proc/%d/fd" % pid):
            target = os.readlink("/proc/%d/fd/%s" % (pid, descriptor))
            if target.startswith("socket:["):
                held.add(target[len("socket:["):-1])
    except OSError:
        return False
    return {address for address, inode in listening if inode in held} == wanted


class Nginx:
    """nginx as a context manager. `identity` is a certificates.ServerIdentity;
    `upstream` a "127.0.0.1:PORT" to pass requests to over HTTP, or None to
    answer FIXED_ANSWER itself (`read_body`: only once the whole body is in,
    as HTTP/2 always does); `workers` > 1 runs a master and workers.
    `keepalive_requests` ends each connection after that many requests (over
    HTTP/2 with a GOAWAY); `max_concurrent_streams` is nginx's
    http2_max_concurrent_streams."""

    def __init__(self, identity, directory, http2=True, upstream=None, workers=1,
                 read_body=False, keepalive_requests=1000000, max_concurrent_streams=128):
        self.identity = identity
        self.directory = directory
        self.prefix = None
        self.http2 = http2
        self.upstream = upstream
        self.workers = workers
        self.read_body = read_body
        self.keepalive_requests = keepalive_requests
        self.max_concurrent_streams = max_concurrent_streams
        self.port = None
        self._process = None

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def _configuration(self, port, sink_port):
        if self.upstream is None and not (self.http2 or self.read_body):
            handler = "return 200 '%s';" % FIXED_ANSWER
        elif self.upstream is None:
            # Over HTTP/2 a "return" answers before the body has been read
            # and then leaves the client's flow-control window shut: a large
            # upload stalls. Proxying reads the whole body first (into
            # memory, see client_body_buffer_size), then a plain HTTP/1.1
            # server block answers.
            handler = ("proxy_pass http://sink; proxy_http_version 1.1; "
                       "proxy_set_header Connection \"\";")
        else:
            handler = ("proxy_pass http://given; proxy_http_version 1.1; proxy_request_buffering off; "
                       "proxy_set_header Connection \"\";")
        master = self.workers > 1
        user = ""
        if master and os.geteuid() == 0:
            # Workers would otherwise drop to nobody, who cannot write the prefix.
            user = "user root;"
        return _CONFIGURATION.format(
            master_process="on" if master else "off", workers=self.workers, user=user,
            prefix=self.prefix, port=port, sink_port=sink_port, fixed_answer=FIXED_ANSWER,
            upstream=self.upstream or "127.0.0.1:%d" % sink_port, http2=" http2" if self.http2 else "",
            certificate=self.identity.certificate, key=self.identity.key, handler=handler,
            keepalive_requests=self.keepalive_requests,
            max_concurrent_streams=self.max_concurrent_streams)

    def __enter__(self):
        if not available():
            raise RuntimeError("%s is not installed (Debian's package nginx-light)" % NGINX)
        # A prefix of its own: the access log counts this server's
        # connections only, not those of one that an earlier test started.
        os.makedirs(self.directory, exist_ok=True)
        self.prefix = tempfile.mkdtemp(prefix="nginx-%s-" % ("h2" if self.http2 else "h1"),
                                       dir=self.directory)
        problems = []
        for _ in range(PORT_ATTEMPTS):
            port, sink_port = _free_port(), _free_port()
            configuration = os.path.join(self.prefix, "nginx.conf")
            with open(configuration, "w", encoding="ascii") as out:
                out.write(self._configuration(port, sink_port))
            with open(os.path.join(self.prefix, "stderr.log"), "wb") as errors:
                process = subprocess.Popen(
                    [NGINX, "-p", self.prefix, "-c", configuration, "-e",
                     os.path.join(self.prefix, "error.log")],
                    stdin=subprocess.DEVNULL, stdout=errors, stderr=errors)
            if self._wait_until_listening(process, (port, sink_port)):
                self._process = process
                self.port = port
                return self
            problems.append(self.error_log())
            if process.poll() is None:
                process.kill()
            process.wait(timeout=STOP_TIMEOUT_SECONDS)
        raise RuntimeError("nginx did not start: " + " | ".join(problems))

    @staticmethod
    def _wait_until_listening(process, ports):
        deadline = time.monotonic() + START_TIMEOUT_SECONDS
        while time.monotonic() < deadline and process.poll() is None:
            if _listening_in(process.pid, ports):
                return True
            time.sleep(0.05)
        return False

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self._process is None:
            return
        # QUIT lets workers finish what they have; the log is whole after it.
        self._process.send_signal(signal.SIGQUIT)
        try:
            self._process.wait(timeout=STOP_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait(timeout=STOP_TIMEOUT_SECONDS)
        self._process = None

    def logged_requests(self):
        if self.prefix is None:
            return []
        path = os.path.join(self.prefix, "access.log")
        if not os.path.exists(path):
            return []
        requests = []
        with open(path, encoding="ascii") as log:
            for line in log:
                connection, _, protocol, status, length = line.split()
                requests.append(LoggedRequest(int(connection), protocol, int(status), int(length)))
        return requests

    def error_log(self):
        texts = []
        for name in ("error.log", "stderr.log"):
            path = os.path.join(self.prefix, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as log:
                    texts.append(log.read()[-2000:])
        return " ".join(texts).strip()

    def remove_files(self):
        if self.prefix is not None:
            shutil.rmtree(self.prefix, ignore_errors=True)
