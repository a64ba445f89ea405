#!/usr/bin/python3
"""A TCP delay proxy for the lab (the lab kernel has no netem).

Usage: delay_proxy.py LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS [MAX_SECONDS]

Accepts connections on LISTEN_IP:LISTEN_PORT and opens one to the target for
each. Every chunk read in either direction is written out DELAY_MS
milliseconds after it was read, so the round trip through the proxy grows by
twice DELAY_MS. At most 16 MiB per direction wait in the proxy; beyond that
it stops reading (the sender's TCP window then closes, as on a real link).
Quits by itself after MAX_SECONDS (default 3600).
"""
import asyncio
import sys
import time

CHUNK = 256 * 1024
MAX_QUEUED = 16 * 1024 * 1024


async def pipe(reader, writer, delay):
    queue = asyncio.Queue()
    room = asyncio.Semaphore(MAX_QUEUED // CHUNK)

    async def pump_in():
        try:
            while True:
                await room.acquire()
                data = await reader.read(CHUNK)
                await queue.put((time.monotonic() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic() + delay, b""))

    async def pump_out():
        try:
            while True:
                due, data = await queue.get()
                room.release()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            return

    await asyncio.gather(pump_in(), pump_out())


async def handle(client_reader, client_writer, target, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    try:
        await asyncio.gather(pipe(client_reader, server_writer, delay),
                             pipe(server_reader, client_writer, delay))
    finally:
        for w in (client_writer, server_writer):
            w.close()


async def main():
    listen_ip, listen_port, target_ip, target_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    delay = float(sys.argv[5]) / 1000.0
    max_seconds = float(sys.argv[6]) if len(sys.argv) > 6 else 3600.0
    server = await asyncio.start_server(
        lambda r, w: handle(r, w, (target_ip, target_port), delay), listen_ip, listen_port)
    async with server:
        await asyncio.sleep(max_seconds)


if __name__ == "__main__":
    asyncio.run(main())
