#!/usr/bin/env python3
"""Loopback stand-in for the account API that unlink uses: login and unregister.

argv: the password that logs in, the file where each request is recorded (one JSON line:
method, path, X-Device-Id, Authorization, body without the password). Prints its port.
"""
import http.server
import json
import sys

PASSWORD = sys.argv[1]
RECORD = sys.argv[2]
TOKEN = "tok-prueba"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            body = {}
        password = body.pop("password", None) if isinstance(body, dict) else None
        with open(RECORD, "a") as f:
            f.write(json.dumps({"method": "POST", "path": self.path, "device": self.headers.get("X-Device-Id"),
                                "auth": self.headers.get("Authorization"), "body": body}) + "\n")
        if self.path == "/api/login/":
            if password == PASSWORD:
                self.answer(200, {"token": TOKEN, "user": {"email": body.get("username")}})
            else:
                self.answer(401, {"detail": "No active account found with the given credentials"})
        elif self.path == "/api/zelto/device/unregister/":
            if self.headers.get("Authorization") == "Bearer " + TOKEN:
                self.answer(200, {"ok": True})
            else:
                self.answer(403, {"detail": "sin permiso"})
        else:
            self.answer(404, {})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
