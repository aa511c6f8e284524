#!/usr/bin/python3
"""A loopback HTTPS server for tests: https_test_responder.py CERT KEY ROOT [ADDRESS]

Listens on ADDRESS (127.0.0.1 unless given) on a free port and prints "PORT <n>" once it accepts
connections. A GET or HEAD of /some/path serves ROOT/some/path (404 when there is none).
ROOT/.routes.json, read again for every request, can give a path (with its query) a behaviour of
its own:

  {"/p": {"status": 302, "headers": {"Location": "/q"}, "body": "text",
          "repeat": ["a", 1000],      # the body: a character repeated
          "length": 10,               # the Content-Length sent (default: the body's length;
                                      # null: none, the body ends when the connection closes)
          "stall_before_head": true,  # never answers
          "hold_until": "name",       # answers only once ROOT/name exists (or the client is gone)
          "stall_after": 5,           # sends that many body bytes, then waits for ever
          "trickle": 0.05,            # sends the body one byte at a time, this many seconds apart
          "raw": "text",              # sends this text instead of an HTTP response
          "echo": true}}              # the body: {"method", "headers", "body"} as JSON

Every request is appended to ROOT/.requests as "METHOD PATH", and to ROOT/.request-details as
one line of JSON: {"method", "path", "headers" (names in lower case), "body"}.
"""

import http.server
import json
import os
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self):
        with open(os.path.join(self.server.root, ".requests"), "a") as log:
            log.write(f"{self.command} {self.path}\n")

    def _record_details(self, body):
        details = {"method": self.command, "path": self.path,
                   "headers": {k.lower(): v for k, v in self.headers.items()},
                   "body": body.decode("utf-8", "replace")}
        with LOG_LOCK, open(os.path.join(self.server.root, ".request-details"), "a") as log:
            log.write(json.dumps(details) + "\n")

    def _route(self):
        try:
            with open(os.path.join(self.server.root, ".routes.json")) as f:
                return json.load(f).get(self.path)
        except FileNotFoundError:
            return None

    def _stall(self):
        # Waits until the client gives up (or the server is stopped).
        while True:
            time.sleep(0.05)
            try:
                self.connection.settimeout(0.0)
                if self.connection.recv(1) == b"":
                    return
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            except OSError:
                return

    def _hold(self, released):
        # Waits until the file `released` exists: True then, False when the client has gone first.
        while not os.path.exists(released):
            time.sleep(0.05)
            try:
                self.connection.settimeout(0.0)
                if self.connection.recv(1) == b"":
                    return False
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            except OSError:
                return False
        self.connection.settimeout(None)
        return True

    def _answer(self):
        self._record()
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length) if length else b""
        self._record_details(request_body)
        route = self._route()
        if route is None:
            path = os.path.normpath(os.path.join(self.server.root, self.path.split("?")[0].lstrip("/")))
            if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
                route = {"status": 404, "body": "not found"}
            else:
                with open(path, "rb") as f:
                    route = {"status": 200, "bytes": f.read()}
        if route.get("stall_before_head"):
            self._stall()
            return
        if "hold_until" in route and not self._hold(os.path.join(self.server.root, route["hold_until"])):
            return
        if "raw" in route:
            self.wfile.write(route["raw"].encode())
            self.wfile.flush()
            self.close_connection = True
            return
        if route.get("echo"):
            body = json.dumps({"method": self.command, "headers": {k.lower(): v for k, v in self.headers.items()},
                               "body": request_body.decode("utf-8", "replace")}).encode()
        elif "bytes" in route:
            body = route["bytes"]
        elif "repeat" in route:
            body = route["repeat"][0].encode() * route["repeat"][1]
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        declared = route.get("length", len(body))
        if declared is not None:
            self.send_header("Content-Length", str(declared))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if "stall_after" in route:
            self.wfile.write(body[: route["stall_after"]])
            self.wfile.flush()
            self._stall()
            return
        if "trickle" in route:
            self.wfile.flush()
            for i in range(len(body)):
                time.sleep(route["trickle"])
                try:
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                except OSError:
                    return
            self.close_connection = True
            return
        self.wfile.write(body)
        self.close_connection = True

    do_GET = _answer
    do_HEAD = _answer
    do_POST = _answer
    do_PUT = _answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root, context, address):
        super().__init__((address, 0), Handler)
        self.root = os.path.realpath(root)
        self.context = context

    def get_request(self):
        sock, address = super().get_request()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


def main():
    cert, key, root = sys.argv[1:4]
    address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(root, context, address)
    print(f"PORT {server.server_address[1]}", flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
