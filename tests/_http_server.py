"""A real HTTP(S) server on 127.0.0.1 for network tests: serves one directory, counts requests
per path and answers with per-path faults.

    with serve(root) as server:          # or the `http_server` fixture of a test file
        server.faults["/a.bin"] = Fault(status=503)
        url = server.url + "/a.bin"
        server.count("/a.bin")

Faults (all optional; several may be combined):
    status        answer with this status and a short text body
    content_length  announce this Content-Length whatever the body (a wrong length)
    chunked       send the body with chunked transfer coding and no length
    extra         bytes appended to the body
    cut           number of bytes dropped from the end of the body
    body          bytes sent in place of the file
    delay         seconds to wait before answering (slow answers)
    redirect      answer 302 (or `redirect_status`) with this Location
    hold          a threading.Event the answer waits for before sending the body
    sequence      bodies answered in turn, the last one repeated (scripted phases)
    handler       a function (method, request body text) -> Fault deciding this one answer

POST requests are answered like GET requests (the request body is read first). Every request is
logged in `server.requests` as Request(method, path, body text, headers), in arrival order.
"""
import collections
import contextlib
import dataclasses
import http.server
import ssl
import threading
import time
import urllib.parse
from pathlib import Path


@dataclasses.dataclass
class Fault:
    status: int = None
    content_length: int = None
    chunked: bool = False
    extra: bytes = b""
    cut: int = 0
    body: bytes = None
    delay: float = 0.0
    redirect: str = None
    hold: threading.Event = None
    redirect_status: int = 302
    sequence: list = None
    handler: object = None


Request = collections.namedtuple("Request", "method path body headers")


class Server:
    """The running server: `url` (no trailing slash), `faults` by path, request `counts`."""

    def __init__(self, root, tls_context=None):
        self.root = Path(root)
        self.faults = {}
        self.counts = {}
        self.requests = []
        self._lock = threading.Lock()
        handler = _handler_for(self)
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._httpd.daemon_threads = True
        if tls_context is not None:
            self._httpd.socket = tls_context.wrap_socket(self._httpd.socket, server_side=True)
        scheme = "https" if tls_context is not None else "http"
        host = "localhost" if tls_context is not None else "127.0.0.1"
        self.url = f"{scheme}://{host}:{self._httpd.server_address[1]}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,),
                                        daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        for fault in self.faults.values():
            if fault.hold is not None:
                fault.hold.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=10)

    def count(self, path):
        with self._lock:
            return self.counts.get(path, 0)

    def posts(self, path):
        """The bodies of the POST requests to `path`, in order."""
        with self._lock:
            return [r.body for r in self.requests if r.method == "POST" and r.path == path]

    def _counted(self, path, method="GET", body="", headers=None):
        with self._lock:
            self.counts[path] = self.counts.get(path, 0) + 1
            self.requests.append(Request(method, path, body, dict(headers or {})))
            return self.counts[path]


def _handler_for(server):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("latin-1")
            self._serve("POST", body)

        def do_GET(self):
            self._serve("GET", "")

        def _serve(self, method, request_body):
            path = self.path.split("?", 1)[0]
            number = server._counted(path, method, request_body, self.headers)
            fault = server.faults.get(path, Fault())
            if fault.handler is not None:
                fault = fault.handler(method, request_body)
            if fault.delay:
                time.sleep(fault.delay)
            if fault.redirect is not None:
                return self._answer(fault.redirect_status, b"", [("Location", fault.redirect)])
            if fault.status is not None:
                body = b"fault\n" if fault.body is None else fault.body
                return self._answer(fault.status, body, [], fault)
            if fault.sequence:
                body = fault.sequence[min(number, len(fault.sequence)) - 1]
            elif fault.body is not None:
                body = fault.body
            else:
                file = server.root / urllib.parse.unquote(path).lstrip("/")
                try:
                    resolved = file.resolve()
                    resolved.relative_to(server.root.resolve())
                    body = resolved.read_bytes()
                except (OSError, ValueError):
                    return self._answer(404, b"not found\n", [], fault)
            if fault.cut:
                body = body[: len(body) - fault.cut]
            body += fault.extra
            self._answer(200, body, [("Content-Type", "application/octet-stream")], fault)

        def _answer(self, status, body, headers, fault=None):
            fault = fault or Fault()
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Connection", "close")
            if fault.chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                length = len(body) if fault.content_length is None else fault.content_length
                self.send_header("Content-Length", str(length))
            self.end_headers()
            if fault.hold is not None:
                fault.hold.wait(timeout=60)
            try:
                if fault.chunked:
                    for i in range(0, len(body), 65536):
                        part = body[i:i + 65536]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

    return Handler


@contextlib.contextmanager
def serve(root, tls_context=None):
    """Runs a server over `root` for the duration of the block."""
    server = Server(root, tls_context).start()
    try:
        yield server
    finally:
        server.stop()
