#!/usr/bin/env python3
"""A small HTTP server for router tests.
usage: http_fixture.py ANSWER BIND LOG
Answers every GET with ANSWER, or with the caller's address when ANSWER is "@peer" (a public
echo service), and appends each request target to LOG (a DDNS provider's recorder).
The chosen port is written to LOG + ".port"."""
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

answer, bind, log = sys.argv[1:4]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        text = self.client_address[0] if answer == "@peer" else answer
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer((bind, 0), Handler)
with open(log + ".port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(log + ".port.tmp", log + ".port")
server.serve_forever()
