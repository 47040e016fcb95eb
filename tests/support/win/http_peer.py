#!/usr/bin/env python3
"""HTTP and HTTPS servers on 127.0.0.1 for the Windows HTTP client's suite (which runs under
wine and cannot start Linux programs itself).

    http_peer.py -- COMMAND...

starts the servers, runs COMMAND with MURMEL_HTTP_PEER="<http port> <https port> <untrusted
https port> <CA file>" in its environment, and exits with its status. The HTTPS servers use a
certificate for 127.0.0.1 and localhost signed by a CA made for this run; the untrusted one a
self-signed certificate.
"""
import http.server
import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=murmel test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key, csr, cert = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
    self_key, self_cert = os.path.join(d, "self.key"), os.path.join(d, "self.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self_key, "-out", self_cert,
            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    return ca, (cert, key), (self_cert, self_key)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    ports = {}

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        head = parts[0]
        if head == "hello":
            self.send(200, b"hello", [("X-Test", "yes"), ("Content-Type", "text/plain")])
        elif head == "status":
            self.send(int(parts[1]), ("status " + parts[1]).encode())
        elif head == "redirect":
            # /redirect/N redirects (relatively) to /redirect/N-1; /redirect/0 answers.
            n = int(parts[1])
            if n == 0:
                self.send(200, b"arrived")
            else:
                self.send(302, b"moved", [("Location", "../redirect/%d?from=%d" % (n - 1, n))])
        elif head == "tohttps":
            self.send(301, b"", [("Location", "https://localhost:%d/redirect/1" % self.ports["https"])])
        elif head == "slowheaders":
            time.sleep(int(q.get("ms", "3000")) / 1000)
            self.send(200, b"late")
        elif head == "trickle":
            # Headers at once, then the body slowly: the header limit must not cut it.
            n, ms = int(q.get("n", "5")), int(q.get("ms", "300"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            for _ in range(n):
                time.sleep(ms / 1000)
                self.wfile.write(b"x")
                self.wfile.flush()
        elif head == "drop":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"y" * 1000)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif head == "big":
            n = int(q.get("n", "1000000"))
            body = bytes((i * 7) % 251 for i in range(n))
            self.send(200, body, [("Content-Type", "application/octet-stream")])
        else:
            self.send(404, b"not found")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        ctype = self.headers.get("Content-Type", "")
        out = ["content-type-ok %s" % ctype.startswith("multipart/form-data; boundary=")]
        if "boundary=" in ctype:
            boundary = ctype.split("boundary=", 1)[1].strip('"').encode()
            for chunk in body.split(b"--" + boundary)[1:]:
                if chunk.startswith(b"--"):
                    break
                head, _, data = chunk[2:].partition(b"\r\n\r\n")
                data = data[:-2] if data.endswith(b"\r\n") else data
                out.append("part %s | %d bytes | %s" % (
                    head.decode("utf-8", "replace").replace("\r\n", " ; "), len(data),
                    data[:40].decode("utf-8", "replace")))
        self.send(200, "\n".join(out).encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(context=None):
    srv = Server(("127.0.0.1", 0), Handler)
    if context:
        srv.socket = context.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def main():
    if "--" not in sys.argv:
        print(__doc__, file=sys.stderr)
        return 2
    cmd = sys.argv[sys.argv.index("--") + 1:]
    d = tempfile.mkdtemp(prefix="murmel-http-peer-")
    try:
        ca, good, selfsigned = make_certs(d)
        Handler.ports["http"] = serve()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*good)
        Handler.ports["https"] = serve(ctx)
        ctx2 = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx2.load_cert_chain(*selfsigned)
        untrusted = serve(ctx2)
        env = dict(os.environ)
        env["MURMEL_HTTP_PEER"] = "%d %d %d Z:%s" % (Handler.ports["http"], Handler.ports["https"], untrusted,
                                                      ca.replace("/", "\\"))
        return subprocess.run(cmd, env=env).returncode
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
