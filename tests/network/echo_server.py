#!/usr/bin/env python3
"""Stand-in public-address echo service on loopback.

The path picks the answer: /status500, /status404, /json (with "ip"), /jsonnoip, /notjson,
/hang (never answers in time), /redirect (to /json), /text (address with blanks around it),
/empty, /jsonblank (an "ip" that is blank). Every request is appended to the hits file.
Listens on 127.0.0.1 and a free port unless an address and port follow the hits file.
Prints the port it listens on.
"""
import http.server
import json
import sys
import time

ADDRESS = sys.argv[1]
HITS = sys.argv[2]
BIND = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="text/plain"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with open(HITS, "a") as f:
            f.write(self.path + "\n")
        path = self.path.split("?")[0]
        if path == "/status500":
            self.answer(500, json.dumps({"ip": "192.0.2.250"}))
        elif path == "/status404":
            self.answer(404, ADDRESS)
        elif path == "/json":
            self.answer(200, json.dumps({"ip": ADDRESS, "other": 1}), "application/json")
        elif path == "/jsonblank":
            self.answer(200, json.dumps({"ip": " "}), "application/json")
        elif path == "/jsonnoip":
            self.answer(200, json.dumps({"address": ADDRESS}), "application/json")
        elif path == "/notjson":
            self.answer(200, ADDRESS)
        elif path == "/hang":
            time.sleep(30)
        elif path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/json?format=json")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/text":
            self.answer(200, "  \n" + ADDRESS + " \r\n")
        elif path == "/empty":
            self.answer(200, " \n")
        else:
            self.answer(404, "no")


server = http.server.ThreadingHTTPServer((BIND, PORT), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
