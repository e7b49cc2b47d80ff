#!/usr/bin/env python3
"""A small HTTP server for router tests.
usage: http_fixture.py ANSWER BIND LOG [STATUS]
Answers every GET with ANSWER and STATUS (200 unless given), or with the caller's address when ANSWER is "@peer" (a public
echo service), and appends each request target to LOG (a DDNS provider's recorder).
The chosen port is written to LOG + ".port"."""
import os
import socketserver
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

answer, bind, log = sys.argv[1:4]
status = int(sys.argv[4]) if len(sys.argv) > 4 else 200


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        text = self.client_address[0] if answer == "@peer" else answer
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(ThreadingHTTPServer):
    # HTTPServer looks its address up in DNS (getfqdn) when it binds; a namespace has no DNS.
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "fixture", self.server_address[1]


server = Server((bind, 0), Handler)
with open(log + ".port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(log + ".port.tmp", log + ".port")
server.serve_forever()
