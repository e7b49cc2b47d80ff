#!/usr/bin/env python3
"""The stand-in account REST API plus a recorder of the client-file uploads, for the setup bed
test: each form post to get-ovpn-file-notify/ (and the other *-notify/ posts) is answered "OK"
and recorded with the requests, its fields under "form" and the uploaded file's text under
"file". Prints the port on its first line, like rest.py.
"""
import asyncio
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "standin_backend"))
import rest  # noqa: E402

FORM_PATHS = ("get-ovpn-file-notify/", "add-user-notify/", "remove-user-notify/", "on-function-notify/")


def add_form_posts(app, state):
    async def form_post(request):
        data = await request.post()
        fields, upload = {}, None
        for key, value in data.items():
            if isinstance(value, web.FileField):
                upload = {"field": key, "filename": value.filename, "text": value.file.read().decode("utf-8")}
            else:
                fields[key] = value
        state.rest.requests.append(
            {"method": request.method, "path": request.path, "query": dict(request.query),
             "headers": dict(request.headers.items()), "body": "", "json": None, "form": fields, "file": upload}
        )
        return web.Response(text="OK")

    for path in FORM_PATHS:
        app.router.add_post("/" + path, form_post)


if __name__ == "__main__":
    try:
        asyncio.run(rest.serve("127.0.0.1", 0, add_form_posts))
    except KeyboardInterrupt:
        pass
