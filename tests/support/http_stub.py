#!/usr/bin/env python3
"""A small HTTP service on 127.0.0.1 for tests.

usage: http_stub.py ROUTES.json LOG.jsonl [CERT.pem KEY.pem]

Listens on a free port, prints "PORT <n>" and serves the routes of
ROUTES.json, which is read again for every request so a test can change
them while the server runs. Every request is appended to LOG.jsonl as one
JSON object (method, path, headers, body length). With a certificate and
key it speaks TLS. A request through it as a proxy has the absolute URL as
its path, so routes keyed by that URL answer proxied requests.

A route (keyed by the path without query) is an object with one of:
  "body_file": file to return (with "status", "content_type")
  "repeat": {"byte": n, "count": n}   a long body
  "redirect": URL                     (with "status", default 302)
  "tsa": {"config": f, "section": s, "query_file": f?}
      runs `openssl ts -reply` over the posted query (or over query_file)
  "ocsp": {"index": f, "ca": f, "rsigner": f, "rkey": f, "ndays": n}
      runs `openssl ocsp` as responder over the posted request; nextUpdate
      is n days ahead (default 1; 0 leaves it out)
  "drop": true                        close without an answer
and optionally "sleep": seconds before answering, "fail_after": n to
answer 503 once the path has been asked n times, "cut_after": n to announce
the whole body but close the connection after its first n bytes, "trickle":
seconds to send the body one byte at a time with that pause before each.
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROUTES = sys.argv[1]
LOG = sys.argv[2]
log_lock = threading.Lock()
hits = {}


def run_tool(args, data):
    with tempfile.TemporaryDirectory() as tmp:
        req = os.path.join(tmp, "req.der")
        out = os.path.join(tmp, "resp.der")
        with open(req, "wb") as f:
            f.write(data)
        full = [a.replace("{in}", req).replace("{out}", out) for a in args]
        subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        if not os.path.exists(out):
            return None
        with open(out, "rb") as f:
            return f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def handle_any(self, method):
        path = self.path.split("?", 1)[0]
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length > 0 else b""
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps({"method": method, "path": path, "headers": dict(self.headers.items()),
                                "body_length": len(data)}) + "\n")
        with open(ROUTES) as f:
            route = json.load(f).get(path)
        if route is None:
            self.send_error(404)
            return
        with log_lock:
            hits[path] = hits.get(path, 0) + 1
            seen = hits[path]
        if "fail_after" in route and seen > int(route["fail_after"]):
            self.send_error(503)
            return
        if route.get("sleep"):
            time.sleep(float(route["sleep"]))
        if route.get("drop"):
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        status = int(route.get("status", 200))
        ctype = route.get("content_type", "application/octet-stream")
        if "redirect" in route:
            self.send_response(int(route.get("status", 302)))
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "tsa" in route:
            t = route["tsa"]
            body = run_tool(["openssl", "ts", "-reply", "-config", t["config"], "-section", t["section"],
                             "-queryfile", t.get("query_file", "{in}"), "-out", "{out}"], data)
            ctype = "application/timestamp-reply"
        elif "ocsp" in route:
            o = route["ocsp"]
            validity = ["-ndays", str(o["ndays"])] if o.get("ndays", 1) else []
            body = run_tool(["openssl", "ocsp", "-index", o["index"], "-CA", o["ca"], "-rsigner", o["rsigner"],
                             "-rkey", o["rkey"]] + validity + ["-reqin", "{in}", "-respout", "{out}"], data)
            ctype = "application/ocsp-response"
        elif "repeat" in route:
            body = bytes([route["repeat"]["byte"]]) * int(route["repeat"]["count"])
        else:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        if body is None:
            self.send_error(500)
            return
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if "cut_after" in route:
                self.wfile.write(body[:int(route["cut_after"])])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if route.get("trickle"):
                for i in range(len(body)):
                    time.sleep(float(route["trickle"]))
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                return
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    # The handshake runs on the request's own thread, never in accept.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
