#!/usr/bin/python3
"""Pages driving a tablet over the host's WebSocket, for the black-box tests.

device_client.py URL SCRIPTS_FILE OUT_FILE

SCRIPTS_FILE holds a JSON array of scripts, each run on its own connection
at the same time. A script is an array of steps:
  {"send": {...}}                       send and wait for the reply with its id
  {"wait": "penData", "count": N}       wait until N such events have come
  {"clients": N}                        wait until the host counts N pages
  {"sleep": seconds}
  {"listen": seconds}                   keep reading for that long
OUT_FILE receives, per script, every message received, in order. Every wait
is bounded (20 s).
"""
import asyncio
import json
import sys
import time

import websockets

LIMIT = 20


async def run_script(url, steps):
    got = []

    async def recv_until(done):
        deadline = time.monotonic() + LIMIT
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("step timed out: %r" % (steps,))
            got.append(json.loads(await asyncio.wait_for(ws.recv(), left)))

    async with websockets.connect(url, max_size=None, open_timeout=LIMIT) as ws:
        await recv_until(lambda: any(m.get("type") == "connected" for m in got))
        for step in steps:
            if "send" in step:
                req = step["send"]
                await ws.send(json.dumps(req))
                await recv_until(lambda: any(m.get("id") == req["id"] for m in got))
            elif "wait" in step:
                kind, count = step["wait"], step.get("count", 1)
                await recv_until(lambda: sum(1 for m in got if m.get("type") == kind) >= count)
            elif "clients" in step:
                want = step["clients"]
                await recv_until(lambda: any(m.get("type") == "clientsCount" and
                                             m.get("data", {}).get("count", 0) >= want for m in got))
            elif "sleep" in step:
                await asyncio.sleep(step["sleep"])
            elif "listen" in step:
                end = time.monotonic() + step["listen"]
                while time.monotonic() < end:
                    try:
                        got.append(json.loads(await asyncio.wait_for(ws.recv(), end - time.monotonic())))
                    except asyncio.TimeoutError:
                        break
    return got


async def main():
    url, scripts_file, out_file = sys.argv[1:4]
    with open(scripts_file) as f:
        scripts = json.load(f)
    results = await asyncio.gather(*(run_script(url, s) for s in scripts), return_exceptions=True)
    with open(out_file, "w") as f:
        json.dump([r if not isinstance(r, Exception) else {"error": str(r)} for r in results], f)


asyncio.run(main())
