#!/usr/bin/python3
"""A mail server on loopback for the mailer's tests.

Serves one of three modes: plain (no TLS offered), starttls (STARTTLS offered and required
before AUTH), tls (TLS from the first byte). AUTH LOGIN and PLAIN accept one user and password.
Every command verb the client sends is appended to <dir>/commands.log; every message is
written to <dir>/mail-<n>.json, parsed with the standard library's mail parser so the tests
can compare headers, structure and attachment bytes. The port goes to <dir>/port once listening.
"""
import argparse
import asyncio
import base64
import email
import email.header
import email.policy
import json
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def record_command(folder, verb):
    with open(os.path.join(folder, "commands.log"), "a") as f:
        f.write(verb + "\n")


def part_summary(part):
    payload = part.get_payload(decode=True)
    return {
        "content_type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "encoding": part.get("Content-Transfer-Encoding"),
        "payload_b64": base64.b64encode(payload or b"").decode(),
    }


def summarise(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    subject = str(email.header.make_header(email.header.decode_header(msg.get("Subject", ""))))
    structure = []
    for part in msg.walk():
        if part.is_multipart():
            structure.append({"content_type": part.get_content_type(), "children": len(part.get_payload())})
        else:
            structure.append(part_summary(part))
    return {
        "subject": subject,
        "subject_raw": msg.get("Subject"),
        "from": msg.get("From"),
        "to": msg.get("To"),
        "header_names": [k for k, _ in msg.items()],
        "structure": structure,
    }


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        ssl_object = server.transport.get_extra_info("ssl_object") if server.transport else None
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": ssl_object is not None,
            "authenticated": bool(session.authenticated),
            "auth_user": session.auth_data.decode() if isinstance(session.auth_data, bytes) else None,
            "raw_b64": base64.b64encode(envelope.original_content).decode(),
        }
        record.update(summarise(envelope.original_content))
        path = os.path.join(self.folder, "mail-%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword) and auth_data.login == self.user and auth_data.password == self.password:
            return AuthResult(success=True, auth_data=auth_data.login)
        return AuthResult(success=False, handled=False)


class RecordingSMTP(SMTP):
    folder = None

    def _record(self, verb):
        record_command(self.folder, verb)


def recording(verb):
    async def handler(self, arg):
        self._record(verb)
        return await getattr(SMTP, "smtp_" + verb)(self, arg)
    return handler


for _verb in ("EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"):
    setattr(RecordingSMTP, "smtp_" + _verb, recording(_verb))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--mode", choices=["plain", "starttls", "tls"], required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", default="agente")
    ap.add_argument("--password", default="secreto")
    args = ap.parse_args()

    RecordingSMTP.folder = args.dir
    context = None
    if args.mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    handler = Recorder(args.dir)

    def factory():
        return RecordingSMTP(
            handler,
            hostname="mail.test",
            tls_context=context if args.mode == "starttls" else None,
            require_starttls=args.mode == "starttls",
            authenticator=Authenticator(args.user, args.password),
            auth_require_tls=False,
        )

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", 0, ssl=context if args.mode == "tls" else None)
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(args.dir, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))

    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
