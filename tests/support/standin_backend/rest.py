"""The account REST side of the stand-in backend: login, provisioning, register, unregister and
relay enable/disable, with a scenario that tests set and a record of every request.

Two ways to run it:
- through the stand-in backend's hook: `register(app, state)` adds the routes to its aiohttp
  application; the REST scenario and record live in `state.rest` (created when missing);
- alone, for tests of the account API client and of setup:
  `python3 rest.py [--port N]` listens on 127.0.0.1 and prints the port on its first line.

Control routes for tests (never part of the real backend):
- PUT /_control/scenario: the JSON object replaces the scenario (defaults for what it lacks)
  and clears the record and the registration unless it says "keep": true;
- GET /_control/requests: every request so far, in order: method, path, query, headers,
  body (text) and json (parsed body or null);
- GET /_control/state: who is registered, with what key and port, relay requests.

Scenario keys (see DEFAULTS): email/password are the good credentials; login_fail_status is
the status for wrong ones (400, 401 or 403); login_status/login_answer force the login answer;
registered_device_id is the device that serves the account now (null: state "new"); state
forces the provisioning's state text; clients (absent: not sent), upnp_config, vpn_name,
vpn_port, device, clients_count, mode, relay, plan go into the record; device_token and ws_token
are the credentials handed out; record_extra is merged last into every record (for answers of
the wrong type); reject maps a path ("api/zelto/provisioning/") to {"status": n, "body": object
or text} answered instead; relay_answer is the relay info record of relay/enable/.
"""
import argparse
import asyncio
import copy
import json
import sys

from aiohttp import web

DEFAULTS = {
    "email": "ana@example.com",
    "password": "secreto",
    "login_fail_status": 401,
    "login_status": None,
    "login_answer": None,
    "token": "tok-bearer-1",
    "registered_device_id": None,
    "state": None,
    "vpn_name": "Casa",
    "vpn_port": 51820,
    "device": {"label": "Portatil de Ana", "device_name": "portatil", "last_connection": "2025-01-30 21:14"},
    "clients_count": None,
    "upnp_config": [
        {
            "Name": "VPN",
            "Protocol": "UDP",
            "ExternalPort": 51820,
            "InternalPort": 51820,
            "Active": True,
            "Description": "Vpn server",
            "NewLeaseDuration": 130,
        }
    ],
    "device_token": "devtok-1",
    "ws_token": "wstok-1",
    "reject": {},
    "record_extra": {},
    "relay_answer": {
        "endpoint": "198.51.100.1:51820",
        "public_key": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
        "tunnel_ip": "10.99.0.2",
        "client_endpoint": "198.51.100.1:40001",
        "host": "198.51.100.1",
        "name": "relay-1",
    },
}

PREFIX = "api/"


class RestState:
    def __init__(self):
        self.scenario = copy.deepcopy(DEFAULTS)
        self.requests = []
        self.registered = None
        self.public_key = None
        self.listen_port = None
        self.relay_keys = []
        self.relay_disabled = 0
        self.on_registered = None  # optional hook: called with the record handed out

    def set_scenario(self, given):
        keep = bool(given.pop("keep", False))
        self.scenario = copy.deepcopy(DEFAULTS)
        self.scenario.update(given)
        if not keep:
            self.requests = []
            self.relay_keys = []
            self.relay_disabled = 0
            self.public_key = None
            self.listen_port = None
        self.registered = self.scenario["registered_device_id"]

    def record(self, device_id):
        s = self.scenario
        if s["state"] is not None:
            state = s["state"]
        elif self.registered is None:
            state = "new"
        elif self.registered == device_id:
            state = "ready"
        else:
            state = "other_device"
        clients = s.get("clients")
        rec = {"state": state, "vpn_name": s["vpn_name"], "vpn_port": s["vpn_port"], "device_id": self.registered}
        rec["clients_count"] = s["clients_count"] if s["clients_count"] is not None else len(clients or [])
        if state == "other_device":
            rec["device"] = s["device"]
        if state == "ready":
            rec.update(device_token=s["device_token"], email=s["email"], ws_token=s["ws_token"])
            if s["upnp_config"] is not None:
                rec["upnp_config"] = s["upnp_config"]
            if clients is not None:
                rec["clients"] = clients
        for key in ("mode", "relay", "plan"):
            if key in s:
                rec[key] = s[key]
        rec.update(s["record_extra"])
        return rec


def _json(status, body):
    if isinstance(body, str):
        return web.Response(status=status, text=body, content_type="text/plain")
    return web.json_response(body, status=status)


async def _note(rest, request):
    raw = await request.text()
    try:
        parsed = json.loads(raw) if raw else None
    except ValueError:
        parsed = None
    rest.requests.append(
        {
            "method": request.method,
            "path": request.path,
            "query": dict(request.query),
            "headers": {k: v for k, v in request.headers.items()},
            "body": raw,
            "json": parsed,
        }
    )
    return parsed


def _forced(rest, request):
    rule = rest.scenario["reject"].get(request.path.lstrip("/"))
    if rule is None:
        return None
    return _json(rule.get("status", 409), rule.get("body", ""))


def _authorized(rest, request):
    return request.headers.get("Authorization") == "Bearer " + rest.scenario["token"]


def _unauthorized():
    return _json(401, {"detail": "Las credenciales de autenticacion no se proveyeron."})


def register(app, state):
    """Adds the REST routes to `app`; the scenario and record live in state.rest."""
    rest = getattr(state, "rest", None)
    if rest is None:
        rest = RestState()
        setattr(state, "rest", rest)
    app["rest"] = rest

    async def login(request):
        body = await _note(rest, request)
        forced = _forced(rest, request)
        if forced is not None:
            return forced
        s = rest.scenario
        if s["login_status"] is not None:
            return _json(s["login_status"], s["login_answer"] if s["login_answer"] is not None else {})
        good = isinstance(body, dict) and body.get("username") == s["email"] and body.get("password") == s["password"]
        if not good:
            return _json(s["login_fail_status"], {"detail": "No active account found with the given credentials"})
        answer = s["login_answer"]
        if answer is None:
            answer = {"token": s["token"], "user": {"email": s["email"], "id": 7}}
        return _json(200, answer)

    async def provisioning(request):
        await _note(rest, request)
        forced = _forced(rest, request)
        if forced is not None:
            return forced
        if not _authorized(rest, request):
            return _unauthorized()
        return _json(200, rest.record(request.headers.get("X-Device-Id")))

    async def register_device(request):
        body = await _note(rest, request)
        forced = _forced(rest, request)
        if forced is not None:
            return forced
        if not _authorized(rest, request):
            return _unauthorized()
        if not isinstance(body, dict) or not isinstance(body.get("device_id"), str):
            return _json(400, {"code": "bad_request", "detail": "Falta device_id."})
        device_id = body["device_id"]
        if rest.registered not in (None, device_id) and body.get("replace") is not True:
            return _json(409, {"code": "other_device", "detail": "El servidor esta instalado en otro equipo."})
        rest.registered = device_id
        rest.public_key = body.get("server_public_key")
        rest.listen_port = body.get("listen_port")
        rec = rest.record(device_id)
        if rest.on_registered is not None:
            rest.on_registered(rec)
        return _json(200, rec)

    async def unregister(request):
        body = await _note(rest, request)
        forced = _forced(rest, request)
        if forced is not None:
            return forced
        if not _authorized(rest, request):
            return _unauthorized()
        if isinstance(body, dict) and body.get("device_id") == rest.registered:
            rest.registered = None
        return _json(200, {"ok": True})

    async def relay_enable(request):
        body = await _note(rest, request)
        forced = _forced(rest, request)
        if forced is not None:
            return forced
        if not _authorized(rest, request):
            return _unauthorized()
        key = body.get("public_key") if isinstance(body, dict) else None
        if not isinstance(key, str) or not key:
            return _json(400, {"code": "bad_request", "detail": "Falta public_key."})
        rest.relay_keys.append(key)
        return _json(200, rest.scenario["relay_answer"])

    async def relay_disable(request):
        await _note(rest, request)
        forced = _forced(rest, request)
        if forced is not None:
            return forced
        if not _authorized(rest, request):
            return _unauthorized()
        rest.relay_disabled += 1
        return _json(200, {"ok": True})

    async def control_scenario(request):
        given = await request.json()
        rest.set_scenario(given if isinstance(given, dict) else {})
        return _json(200, {"ok": True})

    async def control_requests(request):
        return _json(200, rest.requests)

    async def control_state(request):
        return _json(
            200,
            {
                "registered_device_id": rest.registered,
                "public_key": rest.public_key,
                "listen_port": rest.listen_port,
                "relay_keys": rest.relay_keys,
                "relay_disabled": rest.relay_disabled,
            },
        )

    app.router.add_post("/api/login/", login)
    app.router.add_get("/api/zelto/provisioning/", provisioning)
    app.router.add_post("/api/zelto/device/register/", register_device)
    app.router.add_post("/api/zelto/device/unregister/", unregister)
    app.router.add_post("/api/zelto/relay/enable/", relay_enable)
    app.router.add_post("/api/zelto/relay/disable/", relay_disable)
    app.router.add_put("/_control/scenario", control_scenario)
    app.router.add_get("/_control/requests", control_requests)
    app.router.add_get("/_control/state", control_state)


class _Alone:
    """The shared state when rest.py runs without the rest of the stand-in backend."""


async def serve(host, port, extra=None):
    """Runs the REST routes (and whatever `extra(app, state)` adds) until cancelled; prints the
    bound port on the first line of standard output."""
    app = web.Application()
    state = _Alone()
    register(app, state)
    if extra is not None:
        extra(app, state)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]
    print(bound, flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser(description="Stand-in account REST API")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.host, args.port))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
