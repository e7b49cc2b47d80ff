#!/usr/bin/python3
"""Stand-in for the Zelto backend: both WebSocket channels, the four form posts, and a control
API on a second (always plain, loopback) port through which a test scripts and inspects it.

Run: server.py --ports-file F [--port P] [--shared-key K] [--cert C --key K]
It writes {"port": P, "control_port": Q} to F once both ports listen.
A module rest.py beside this file, when present, adds the REST endpoints: see README.md.
"""
import argparse
import asyncio
import base64
import json
import os
import ssl
import sys
import time
from urllib.parse import parse_qsl

from aiohttp import WSMsgType, web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tokens  # noqa: E402

CHANNELS = {"ws/zelto-notify/": "status", "ws/add-client/": "commands"}
POST_PATHS = ("add-user-notify/", "remove-user-notify/", "on-function-notify/", "get-ovpn-file-notify/")


class State:
    """Everything the fake remembers and everything a test can script. Shared with rest.py."""

    def __init__(self, shared_key=None):
        self.shared_key = shared_key
        self.connections = []   # one record per WebSocket attempt, in order
        self.posts = []         # one record per form post, in order
        self.sni = []           # server names asked for in TLS handshakes
        self.answer_pings = True
        # Per channel, plans for the next connections, taken one per connection:
        # {"refuse": status} | {"close": code, "after_frames": n, "reason": text}
        # | {"answer_pings": bool}
        self.plans = {"status": [], "commands": []}
        self.post_answers = {}  # path -> {"status": 200, "body": "OK", "hang": false}
        self.pending = []       # command frames waiting for the next command connection
        self.open = {"status": set(), "commands": set()}
        self.close_requests = {}  # open socket -> queue of (code, reason) for its handler
        self.rest = None        # rest.py's own scenario and record (it creates it)

    def reset(self):
        keep_key, open_sockets, rest, requests = self.shared_key, self.open, self.rest, self.close_requests
        self.__init__(keep_key)
        self.open, self.rest, self.close_requests = open_sockets, rest, requests

    def decrypt_token(self, token):
        if not self.shared_key or not token:
            return None, None
        try:
            return tokens.decrypt(token, self.shared_key), None
        except Exception as exc:  # noqa: BLE001 - recorded for the test
            return None, str(exc)

    def snapshot(self):
        return {"connections": self.connections, "posts": self.posts, "sni": self.sni,
                "pending": len(self.pending), "open": {k: len(v) for k, v in self.open.items()}}


async def channel_handler(request: web.Request) -> web.StreamResponse:
    state: State = request.app["state"]
    channel = CHANNELS[request.match_info["path"]]
    # The query exactly as the client wrote it (request.query_string is normalised by yarl).
    raw_query = request.raw_path.partition("?")[2]
    query = [[k, v] for k, v in parse_qsl(raw_query, keep_blank_values=True)]
    token = dict(query).get("token")
    plain, token_error = state.decrypt_token(token)
    record = {"channel": channel, "time": time.time(), "raw_query": raw_query, "query": query,
              "plain_token": plain, "token_error": token_error, "frames": [], "open": False,
              "refused": None, "closed_with": None, "pings": 0}
    state.connections.append(record)
    plan = state.plans[channel].pop(0) if state.plans[channel] else {}
    if plan.get("refuse"):
        record["refused"] = plan["refuse"]
        return web.Response(status=int(plan["refuse"]), text="refused")

    ws = web.WebSocketResponse(autoping=False, max_msg_size=8 * 1024 * 1024)
    await ws.prepare(request)
    record["open"] = True
    state.open[channel].add(ws)
    answer_pings = plan.get("answer_pings", state.answer_pings)
    close_code = plan.get("close")
    after = int(plan.get("after_frames", 0))
    try:
        if close_code is not None and after == 0:
            record["closed_with"] = close_code
            await ws.close(code=int(close_code), message=plan.get("reason", "").encode())
            return ws
        if channel == "commands":
            while state.pending:
                await ws.send_str(state.pending.pop(0))
        # Reads and control requests (a close with a chosen code) are served by this one task,
        # so the close frame that goes out carries the code the test asked for.
        requests = asyncio.Queue()
        state.close_requests[ws] = requests
        receiving = asyncio.ensure_future(ws.receive())
        while True:
            asked = asyncio.ensure_future(requests.get())
            done, _ = await asyncio.wait({receiving, asked}, return_when=asyncio.FIRST_COMPLETED)
            if asked in done:
                code, reason = asked.result()
                receiving.cancel()
                record["closed_with"] = code
                await ws.close(code=code, message=reason.encode())
                break
            asked.cancel()
            msg = receiving.result()
            if msg.type == WSMsgType.TEXT:
                record["frames"].append(msg.data)
                if close_code is not None and len(record["frames"]) >= after:
                    record["closed_with"] = close_code
                    await ws.close(code=int(close_code), message=plan.get("reason", "").encode())
                    break
            elif msg.type == WSMsgType.PING:
                record["pings"] += 1
                if answer_pings:
                    await ws.pong(msg.data)
            elif msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                break
            receiving = asyncio.ensure_future(ws.receive())
    finally:
        record["open"] = False
        state.open[channel].discard(ws)
        state.close_requests.pop(ws, None)
    return ws


async def post_handler(request: web.Request) -> web.StreamResponse:
    state: State = request.app["state"]
    path = request.match_info["path"]
    entry = {"path": path, "time": time.time(), "content_type": request.content_type, "fields": [], "files": [],
             "parts": []}
    if request.content_type.startswith("multipart/"):
        reader = await request.multipart()
        while True:
            part = await reader.next()
            if part is None:
                break
            data = await part.read(decode=False)
            entry["parts"].append(part.name)
            if part.filename is not None:
                entry["files"].append({"field": part.name, "filename": part.filename,
                                       "content_type": part.headers.get("Content-Type"),
                                       "content_b64": base64.b64encode(bytes(data)).decode("ascii")})
            else:
                entry["fields"].append([part.name, bytes(data).decode("utf-8", "replace")])
    else:
        body = await request.text()
        entry["fields"] = [[k, v] for k, v in parse_qsl(body, keep_blank_values=True)]
        entry["parts"] = [k for k, _ in entry["fields"]]
    state.posts.append(entry)
    answer = state.post_answers.get(path, {})
    if answer.get("hang"):
        await asyncio.sleep(3600)
    return web.Response(status=int(answer.get("status", 200)), text=answer.get("body", "OK"))


# ---- control API (loopback, plain HTTP, JSON) ----

async def control_state(request):
    return web.json_response(request.app["state"].snapshot())


async def control_configure(request):
    """{"answer_pings": bool, "plans": {channel: [plan...]}, "post_answers": {path: {...}}}; merged."""
    state: State = request.app["state"]
    body = await request.json()
    if "answer_pings" in body:
        state.answer_pings = bool(body["answer_pings"])
    for channel, plans in body.get("plans", {}).items():
        state.plans[channel].extend(plans)
    state.post_answers.update(body.get("post_answers", {}))
    return web.json_response({"ok": True})


async def control_send(request):
    """{"channel": "commands", "frame": text} or {"message": order} or {"size": n} (a frame of n bytes).
    Sent on every open connection of the channel; command frames with none open wait for the next."""
    state: State = request.app["state"]
    body = await request.json()
    channel = body.get("channel", "commands")
    if "message" in body:
        frame = json.dumps({"message": body["message"]})
    elif "size" in body:
        frame = "x" * int(body["size"])
    else:
        frame = body["frame"]
    sent = 0
    for ws in [ws for ws in state.open[channel] if not ws.closed]:
        try:
            await ws.send_str(frame)
            sent += 1
        except (ConnectionError, RuntimeError):
            pass  # closing under our feet: as if it were not open
    if not sent and channel == "commands":
        state.pending.append(frame)
    return web.json_response({"sent": sent})


async def control_close(request):
    """{"channel": c, "code": n, "reason": text}: closes every open connection of the channel."""
    state: State = request.app["state"]
    body = await request.json()
    channel = body["channel"]
    closed = 0
    for ws in list(state.open[channel]):
        requests = state.close_requests.get(ws)
        if requests is not None:
            requests.put_nowait((int(body["code"]), body.get("reason", "")))
            closed += 1
    return web.json_response({"closed": closed})


async def control_reset(request):
    request.app["state"].reset()
    return web.json_response({"ok": True})


async def control_encrypt(request):
    """{"plain": text} -> {"token": ...}: a ready-made ws_token under the shared key."""
    state: State = request.app["state"]
    body = await request.json()
    return web.json_response({"token": tokens.encrypt(body["plain"], state.shared_key)})


def build_apps(state: State):
    app = web.Application(client_max_size=16 * 1024 * 1024)
    app["state"] = state
    try:
        import rest  # noqa: WPS433 - optional module, see README.md
    except ImportError:
        rest = None
    if rest is not None:
        rest.register(app, state)
    app.router.add_get("/{path:ws/(zelto-notify|add-client)/}", channel_handler)
    for path in POST_PATHS:
        app.router.add_post("/{path:" + path + "}", post_handler)

    control = web.Application()
    control["state"] = state
    control.router.add_get("/state", control_state)
    control.router.add_post("/configure", control_configure)
    control.router.add_post("/send", control_send)
    control.router.add_post("/close", control_close)
    control.router.add_post("/reset", control_reset)
    control.router.add_post("/encrypt", control_encrypt)
    return app, control


async def serve(args):
    state = State(args.shared_key)
    app, control = build_apps(state)
    ssl_context = None
    if args.cert:
        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(args.cert, args.key)

        def remember_sni(sock, name, ctx):
            if name is not None:
                state.sni.append(name)
        ssl_context.sni_callback = remember_sni
    runners = []
    ports = {}
    for name, application, port, context in (("port", app, args.port, ssl_context),
                                              ("control_port", control, 0, None)):
        runner = web.AppRunner(application, handle_signals=False, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, args.host, port, ssl_context=context, reuse_address=True,
                           shutdown_timeout=0.5)
        await site.start()
        ports[name] = site._server.sockets[0].getsockname()[1]
        runners.append(runner)
    tmp = args.ports_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, args.ports_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    import signal
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for runner in runners:
        await runner.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ports-file", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--shared-key")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
