#!/usr/bin/env python3
"""A small fault-injecting UPnP IGD for tests: an SSDP answer, a root description and SOAP
control, with chosen UPnP errors per action. Driven through the same miniupnpc client as a
real router.

usage: fake_igd.py PLAN_JSON CALLS_LOG
PLAN_JSON keys (all optional):
  "bind": "127.0.0.1", "port": 0 (the chosen port is written to CALLS_LOG + ".port"),
  "ssdp_if": "192.168.77.3"     answer M-SEARCH on 239.255.255.250:1900 through this address,
  "services": ["ip", "ppp"]     WAN connection services listed, in this order,
  "external_ip": "1.2.3.4",
  "faults": {"AddPortMapping": [725, 0, ...], ...}   answers per call in order (0 = success);
            once a list is used up, calls succeed,
  "mappings": [{"port": 2222, "proto": "TCP", "client": "192.168.77.3"}]   mappings present at start,
  "drip": {"desc": 1.0, "soap": 1.0}   send that answer (status line included) one byte per that many
            seconds, as a hostile LAN host would.
SOAP bodies are parsed as XML: a body that is not well-formed XML is refused with 402.
Every SOAP call is appended to CALLS_LOG as one JSON line {"action": ..., "args": {...}};
every fetch of the description adds a line to CALLS_LOG + ".desc".
"""
import json
import re
import time
import xml.etree.ElementTree as ET
import socket
import struct
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

plan = json.load(open(sys.argv[1]))
calls_log = sys.argv[2]
lock = threading.Lock()
faults = {k: list(v) for k, v in plan.get("faults", {}).items()}
mappings = {(m["port"], m["proto"].upper()): m["client"] for m in plan.get("mappings", [])}

ERROR_NAMES = {402: "Invalid Args", 501: "Action Failed", 606: "Action not authorized",
               714: "NoSuchEntryInArray", 718: "ConflictInMappingEntry",
               725: "OnlyPermanentLeasesSupported"}
SERVICE_TYPES = {"ip": "urn:schemas-upnp-org:service:WANIPConnection:1",
                 "ppp": "urn:schemas-upnp-org:service:WANPPPConnection:1"}
SERVICE_IDS = {"ip": "urn:upnp-org:serviceId:WANIPConn1", "ppp": "urn:upnp-org:serviceId:WANPPPConn1"}


def description():
    services = "".join(
        "<service><serviceType>%s</serviceType><serviceId>%s</serviceId><controlURL>/ctl/%s</controlURL>"
        "<eventSubURL>/evt/%s</eventSubURL><SCPDURL>/%s.xml</SCPDURL></service>"
        % (SERVICE_TYPES[s], SERVICE_IDS[s], s, s, s) for s in plan.get("services", ["ip"]))
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<friendlyName>fake igd</friendlyName><UDN>uuid:00000000-0000-0000-0000-00000000fa6e</UDN>"
            "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
            "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
            "</serviceType><serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
            "<controlURL>/ctl/cif</controlURL><eventSubURL>/evt/cif</eventSubURL><SCPDURL>/cif.xml</SCPDURL>"
            "</service></serviceList><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
            "<serviceList>" + services + "</serviceList></device></deviceList></device></deviceList>"
            "</device></root>")


def envelope(body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>' % body)


def fault(code):
    return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                    "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>"
                    % (code, ERROR_NAMES.get(code, "Error")))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, text, drip=None):
        data = text.encode()
        if drip:
            head = ("HTTP/1.1 %d X\r\nContent-Type: text/xml\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                    % (status, len(data))).encode()
            self.close_connection = True
            try:
                for b in head + data:
                    self.wfile.write(bytes([b]))
                    self.wfile.flush()
                    time.sleep(drip)
            except OSError:
                pass
            return
        self.send_response(status)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            with lock, open(calls_log + ".desc", "a") as f:
                f.write("GET\n")
            self.reply(200, description(), plan.get("drip", {}).get("desc"))
        else:
            self.reply(404, "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        soap = self.headers.get("SOAPAction", "").strip('"')
        service, _, action = soap.partition("#")
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            with lock, open(calls_log, "a") as f:
                f.write(json.dumps({"action": action, "args": {}, "malformed": body}) + "\n")
            return self.reply(500, fault(402))
        args = {e.tag.split("}")[-1]: e.text or "" for e in root.iter() if e.tag.split("}")[-1].startswith("New")}
        with lock:
            with open(calls_log, "a") as f:
                f.write(json.dumps({"action": action, "args": args}) + "\n")
            queue = faults.get(action, [])
            code = queue.pop(0) if queue else 0
            if code:
                return self.reply(500, fault(code))
            key = (int(args.get("NewExternalPort", "0") or 0), args.get("NewProtocol", "").upper())
            out = ""
            if action == "AddPortMapping":
                mappings[key] = args.get("NewInternalClient", "")
            elif action == "DeletePortMapping":
                if key not in mappings:
                    return self.reply(500, fault(714))
                del mappings[key]
            elif action == "GetSpecificPortMappingEntry":
                if key not in mappings:
                    return self.reply(500, fault(714))
                out = ("<NewInternalPort>%d</NewInternalPort><NewInternalClient>%s</NewInternalClient>"
                       "<NewEnabled>1</NewEnabled><NewPortMappingDescription>x</NewPortMappingDescription>"
                       "<NewLeaseDuration>0</NewLeaseDuration>" % (key[0], mappings[key]))
            elif action == "GetExternalIPAddress":
                out = "<NewExternalIPAddress>%s</NewExternalIPAddress>" % plan.get("external_ip", "1.2.3.4")
            elif action == "GetStatusInfo":
                out = ("<NewConnectionStatus>Connected</NewConnectionStatus>"
                       "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>1</NewUptime>")
        self.reply(200, envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, service, out, action)),
                   plan.get("drip", {}).get("soap"))


def ssdp(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(address)))
    while True:
        data, peer = s.recvfrom(2048)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        m = re.search(r"(?im)^ST:\s*(\S+)", text)
        st = m.group(1) if m else "upnp:rootdevice"
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                  "USN: uuid:00000000-0000-0000-0000-00000000fa6e::%s\r\nEXT:\r\nSERVER: fake/1 UPnP/1.1 fake/1\r\n"
                  "LOCATION: http://%s:%d/rootDesc.xml\r\n\r\n" % (st, st, address, port))
        s.sendto(answer.encode(), peer)


class Server(ThreadingHTTPServer):
    # HTTPServer looks its address up in DNS (getfqdn) when it binds; a namespace has no DNS.
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "fixture", self.server_address[1]


server = Server((plan.get("bind", "127.0.0.1"), plan.get("port", 0)), Handler)
port = server.server_address[1]
with open(calls_log + ".port.tmp", "w") as f:
    f.write(str(port))
import os
os.rename(calls_log + ".port.tmp", calls_log + ".port")
if plan.get("ssdp_if"):
    threading.Thread(target=ssdp, args=(plan["ssdp_if"], port), daemon=True).start()
server.serve_forever()
