#!/usr/bin/env python3
"""A TCP server on loopback that waits DELAY_MS before it serves each
connection, the way a far-away forge costs a round trip or two per
connection. Each connection is then served inetd-style by a new COMMAND
process on its standard input and output (`git daemon --inetd ...`), so that
no listener behind it has a short queue: git daemon's own listens with a
backlog of 5, and a burst of parallel connects lost SYNs there, each costing
the client a one-second retransmission. Writes the port it listens on to
PORT_FILE.

    delay_proxy.py PORT_FILE DELAY_MS COMMAND...
"""

import asyncio
import os
import sys


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def main(port_file, delay, command):
    async def handle(client_reader, client_writer):
        await asyncio.sleep(delay)
        try:
            server = await asyncio.create_subprocess_exec(*command, stdin=asyncio.subprocess.PIPE,
                                                          stdout=asyncio.subprocess.PIPE,
                                                          stderr=asyncio.subprocess.DEVNULL)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server.stdin), pipe(server.stdout, client_writer))
        await server.wait()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=256)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{port}\n")
    os.rename(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]) / 1000, sys.argv[3:]))
