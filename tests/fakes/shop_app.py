"""An app's web API as the app itself serves it: a Starlette app under
uvicorn on a loopback port of its own, in a thread of the test process.

    GET  /apps/shop/api/openapi.json   its OpenAPI document
    POST /apps/shop/api/orders         the route, without a trailing slash: a
                                       POST to .../orders/ gets Starlette's own
                                       307 to it
    POST /apps/shop/api/moved-<code>/  <code> (301, 302, 307, 308) to /elsewhere
    POST /apps/shop/api/placed/        places the order, then 303 See Other to
                                       /elsewhere (recorded in `placed`)
    POST /elsewhere                    where a redirect followed would land

Every request that reaches the server is recorded in `requests` as
(method, path, Authorization header or None).
"""
import threading
import time

import uvicorn
from starlette.applications import Starlette
from starlette.responses import JSONResponse, RedirectResponse
from starlette.routing import Route

API = "/apps/shop/api/"
REDIRECTS = (301, 302, 307, 308)


def openapi() -> dict:
    post = {"post": {"summary": "Place Order", "requestBody": {"content": {"application/json": {"schema": {
        "type": "object", "properties": {"item": {"type": "string"}}}}}}}}
    return {"openapi": "3.1.0", "info": {"title": "Shop", "version": "1"},
            "paths": {"/orders/": post, "/placed/": post, **{f"/moved-{code}/": post for code in REDIRECTS}}}


class AppServer:
    def __init__(self):
        self.requests = []
        self.placed = []
        self.port = None

        async def document(request):
            return JSONResponse(openapi())

        async def orders(request):
            return JSONResponse({"placed": await request.json()})

        def moved(code):
            async def reply(request):
                return RedirectResponse(f"{self.url}/elsewhere", status_code=code)
            return reply

        async def placed(request):
            self.placed.append(await request.json())
            return RedirectResponse(f"{self.url}/elsewhere", status_code=303)

        async def elsewhere(request):
            return JSONResponse({"reached": "elsewhere"})

        routes = [Route(API + "openapi.json", document), Route(API + "orders", orders, methods=["POST"]),
                  Route(API + "placed/", placed, methods=["POST"]), Route("/elsewhere", elsewhere, methods=["POST"])]
        routes += [Route(f"{API}moved-{code}/", moved(code), methods=["POST"]) for code in REDIRECTS]
        app = Starlette(routes=routes)

        async def recorded(scope, receive, send):
            if scope["type"] == "http":
                auth = dict(scope["headers"]).get(b"authorization")
                self.requests.append((scope["method"], scope["path"], auth.decode() if auth else None))
            await app(scope, receive, send)

        self._server = uvicorn.Server(uvicorn.Config(recorded, host="127.0.0.1", port=0, log_level="warning",
                                                     lifespan="off"))
        self._thread = threading.Thread(target=self._server.run, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def api(self) -> str:
        return self.url + API

    def to(self, path):
        """The requests recorded for `path`."""
        return [r for r in self.requests if r[1] == path]

    def __enter__(self):
        self._thread.start()
        deadline = time.monotonic() + 30
        while not self._server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the app server did not start")
            time.sleep(0.02)
        self.port = self._server.servers[0].sockets[0].getsockname()[1]
        return self

    def __exit__(self, *exc):
        self._server.should_exit = True
        self._thread.join(30)
