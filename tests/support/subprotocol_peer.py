#!/usr/bin/python3
"""A segment server on Debian's python3-websockets, as a real peer that requires a subprotocol.

It speaks the subprotocol media.v2 only and refuses a client that offers none with a 400 that says
so, as newer releases of the library do; a client offering others is answered without one. It
serves one item of four bytes once, then ends (after 20 s at most). It listens on an ephemeral
port of 127.0.0.1 and writes the port into the file named by its argument.

usage: subprotocol_peer.py PORT_FILE
"""

import asyncio
import http
import os
import sys

import websockets

MEDIA = b"abcd"


async def refuse_without_subprotocol(path, request_headers):
    if "Sec-WebSocket-Protocol" not in request_headers:
        return (
            http.HTTPStatus.BAD_REQUEST,
            [("Content-Type", "text/plain")],
            b"this server requires a subprotocol: media.v2\n",
        )
    return None


async def serve_item(websocket, served):
    await websocket.recv()  # the opening message
    await websocket.send("0_4_4")
    await websocket.recv()  # the offset request, 0
    await websocket.send(b"7_segment_" + MEDIA)
    await websocket.send(b"")  # the end marker
    await websocket.wait_closed()
    served.set()


async def main(port_file):
    served = asyncio.Event()
    async with websockets.serve(
        lambda websocket: serve_item(websocket, served),
        "127.0.0.1",
        0,
        subprotocols=["media.v2"],
        process_request=refuse_without_subprotocol,
    ) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".new", "w", encoding="ascii") as written:
            written.write(str(port))
        os.rename(port_file + ".new", port_file)
        await asyncio.wait_for(served.wait(), 20)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
