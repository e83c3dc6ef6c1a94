#!/usr/bin/env python3
"""An HTTPS sink on 127.0.0.1 for the whole-process benchmark.

It reads each request body and throws it away, then answers a small JSON
text, so that the time it adds is the same for every client and as small as
Python allows. It prints the port it listens on as one line, and stops by
itself after its lifetime or after its request budget, whichever comes first.

    https_sink.py --certificate PEM --key PEM [--lifetime S] [--requests N]
"""

import argparse
import http.server
import json
import ssl
import sys
import threading

READ_CHUNK = 1 << 20


class SinkHandler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 makes the server answer "Expect: 100-continue", which libcurl
    # sends before a large body; without it every post would wait a second.
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        received = 0
        while received < length:
            chunk = self.rfile.read(min(READ_CHUNK, length - received))
            if not chunk:
                break
            received += len(chunk)
        body = json.dumps({"plate": "A12345", "bytes": received}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
        self.server.count_request()


class SinkServer(http.server.HTTPServer):
    def __init__(self, context, budget):
        super().__init__(("127.0.0.1", 0), SinkHandler)
        self.context = context
        self.budget = budget
        self.timeout = 30

    def get_request(self):
        connection, address = super().get_request()
        connection.settimeout(self.timeout)
        return self.context.wrap_socket(connection, server_side=True), address

    def handle_error(self, request, client_address):
        pass  # a client that gives up is no reason to stop

    def count_request(self):
        self.budget -= 1
        if self.budget <= 0:
            threading.Thread(target=self.shutdown, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--lifetime", type=float, default=600.0)
    parser.add_argument("--requests", type=int, default=1000)
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.certificate, arguments.key)
    server = SinkServer(context, arguments.requests)
    timer = threading.Timer(arguments.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    print(server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    timer.cancel()
    return 0


if __name__ == "__main__":
    sys.exit(main())
