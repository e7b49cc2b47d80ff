#!/usr/bin/env python3
"""Records every DNS query that reaches 127.0.0.1:53 (run inside a test's namespace) and
answers none of them. usage: dns_recorder.py LOG; prints "ready" once listening."""
import socket
import sys

log = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    with open(log, "a") as f:
        f.write(data.hex() + "\n")
