#!/usr/bin/python3
"""A page's side of the WebSocket contract, for the host's black-box tests.

ws_client.py URL REQUESTS_FILE OUT_FILE

REQUESTS_FILE holds a JSON array of client scripts; each script is an array
of requests. Every script runs on its own connection, all at once. Each
request is sent and the reply carrying its "id" awaited (events in between
are skipped). OUT_FILE receives an array, per script, of
{"reply": ..., "at": seconds since start}. Every wait is bounded.
"""
import asyncio
import json
import sys
import time

import websockets

REPLY_TIMEOUT = 120


async def run_script(url, requests, t0):
    out = []
    async with websockets.connect(url, max_size=None, open_timeout=20) as ws:
        for req in requests:
            await ws.send(json.dumps(req))
            while True:
                raw = await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT)
                msg = json.loads(raw)
                if msg.get("id") == req.get("id"):
                    out.append({"reply": msg, "at": time.monotonic() - t0})
                    break
    return out


async def main():
    url, requests_file, out_file = sys.argv[1:4]
    with open(requests_file) as f:
        scripts = json.load(f)
    t0 = time.monotonic()
    results = await asyncio.gather(*(run_script(url, s, t0) for s in scripts))
    with open(out_file, "w") as f:
        json.dump(results, f)


asyncio.run(main())
