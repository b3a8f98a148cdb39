#!/usr/bin/python3
"""Small HTTPS server for the tests: serves a folder with the kit's certificate.

- A file "<path>.__status__" holding a number (e.g. 503) makes <path> answer
  with that status; for 2xx/3xx the file itself (if any) is the body.
- Each request is logged as one JSON line with its Host header.
- The TLS handshake runs in the connection's own thread, so a client that
  stalls or rejects the certificate cannot block the listener.
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

STATUS_SUFFIX = ".__status__"
log_lock = threading.Lock()


def log_line(stream, record):
    record = {"time": time.strftime("%Y-%m-%dT%H:%M:%S"), **record}
    with log_lock:
        stream.write(json.dumps(record) + "\n")
        stream.flush()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmora-test-https"
    sys_version = ""
    timeout = 30

    def _forced_status(self):
        path = self.translate_path(self.path)
        try:
            with open(path + STATUS_SUFFIX, encoding="ascii") as f:
                return int(f.read().split()[0]), path
        except (FileNotFoundError, IsADirectoryError, IndexError, ValueError):
            return None, path

    def _handle(self, head_only):
        status, path = self._forced_status()
        if status is None:
            if path.endswith(STATUS_SUFFIX):
                self.send_error(404)
                return
            return super().do_HEAD() if head_only else super().do_GET()
        if status >= 400 or not os.path.isfile(path):
            self.send_error(status)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(status)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def do_GET(self):
        self._handle(False)

    def do_HEAD(self):
        self._handle(True)

    def log_request(self, code="-", size="-"):
        log_line(self.server.log, {
            "host": self.headers.get("Host", "") if self.headers else "",
            "method": self.command, "path": self.path,
            "status": int(code) if str(code).isdigit() else code,
            "client": self.client_address[0],
        })

    def log_message(self, format, *args):
        log_line(self.server.log, {"message": format % args})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, tls, log, root):
        self.tls = tls
        self.log = log
        self.root = root
        super().__init__(address, lambda *a: Handler(*a, directory=root))

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log_line(self.log, {"client": client_address[0], "tls_error": str(e)})
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()


def main():
    ap = argparse.ArgumentParser(description="HTTPS file server for the test servers")
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--root", required=True)
    args = ap.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)
    os.makedirs(args.root, exist_ok=True)
    server = Server((args.listen, args.port), tls, sys.stdout, os.path.abspath(args.root))
    log_line(sys.stdout, {"message": f"listening on {args.listen}:{args.port}, root {args.root}"})
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
