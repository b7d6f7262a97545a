#!/usr/bin/env python3
"""A client of the client API written with the python websockets package.

usage: server_ws_client.py URL [--origin ORIGIN] [--max-size N] OP...
OPs: send:HEX (a binary message), text:HEX (a text message), recv, opened (prints "open":
the connection is up).
Prints one line per reply ("reply HEX"), then "closed CODE REASON" when the server closes,
"status CODE" when the handshake is refused, or "error TEXT".
"""
import asyncio
import sys

import websockets


async def main(argv):
    url = argv[0]
    args = argv[1:]
    kwargs = {"ping_interval": None, "max_size": None, "open_timeout": 10, "close_timeout": 1}
    ops = []
    i = 0
    while i < len(args):
        if args[i] == "--origin":
            kwargs["origin"] = args[i + 1]
            i += 2
            continue
        ops.append(args[i])
        i += 1
    try:
        async with websockets.connect(url, **kwargs) as ws:
            for op in ops:
                kind, _, value = op.partition(":")
                if kind == "send":
                    await ws.send(bytes.fromhex(value))
                elif kind == "text":
                    await ws.send(bytes.fromhex(value).decode())
                elif kind == "opened":
                    print("open", flush=True)
                elif kind == "recv":
                    reply = await ws.recv()
                    if isinstance(reply, str):
                        print("text", reply.encode().hex(), flush=True)
                    else:
                        print("reply", reply.hex(), flush=True)
            await ws.close()
    except websockets.exceptions.ConnectionClosed as e:
        print("closed", e.code, e.reason, flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print("status", e.status_code, flush=True)
    except Exception as e:  # anything else the test should see
        print("error", type(e).__name__, e, flush=True)


asyncio.run(main(sys.argv[1:]))
