#!/usr/bin/python3
"""A backend's form-post endpoints on loopback, for the order handlers' tests.

Every POST is appended to <dir>/posts.jsonl as {path, content_type, fields: [[name, value]...]
in arrival order, files: [{field, filename, content_type, content_b64}]}. The answer for a path
comes from <dir>/answers.json ({"<path>": {"status": 200, "body": "OK"}}), read on every
request so a test can change it; without an entry the answer is 200 "OK". With --cert/--key
it serves HTTPS. The port goes to <dir>/port once listening.
"""
import argparse
import asyncio
import base64
import json
import os
import signal
import ssl
import urllib.parse

from aiohttp import web


def answer_for(folder, path):
    try:
        with open(os.path.join(folder, "answers.json")) as f:
            answers = json.load(f)
    except (OSError, ValueError):
        answers = {}
    return answers.get(path, {"status": 200, "body": "OK"})


async def read_form(request):
    fields, files = [], []
    ctype = request.content_type
    if ctype == "multipart/form-data":
        reader = await request.multipart()
        async for part in reader:
            data = await part.read()
            if part.filename is not None:
                files.append({
                    "field": part.name,
                    "filename": part.filename,
                    "content_type": part.headers.get("Content-Type"),
                    "content_b64": base64.b64encode(data).decode(),
                })
            else:
                fields.append([part.name, data.decode()])
    else:
        body = (await request.read()).decode()
        fields = [list(p) for p in urllib.parse.parse_qsl(body, keep_blank_values=True)]
    return ctype, fields, files


def make_app(folder):
    async def handle(request):
        ctype, fields, files = await read_form(request)
        path = request.path.lstrip("/")
        with open(os.path.join(folder, "posts.jsonl"), "a") as f:
            f.write(json.dumps({"path": path, "content_type": ctype, "fields": fields, "files": files}) + "\n")
        answer = answer_for(folder, path)
        if answer.get("hang"):
            await asyncio.sleep(answer["hang"])
        return web.Response(status=answer.get("status", 200), text=answer.get("body", "OK"))

    app = web.Application(client_max_size=16 * 1024 * 1024)
    app.router.add_post("/{tail:.*}", handle)
    return app


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    runner = web.AppRunner(make_app(args.dir), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    with open(os.path.join(args.dir, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
