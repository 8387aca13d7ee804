"""A TCP relay that adds a fixed delay in each direction, standing in for a long network path (tc netem is not
available on these machines). Every byte is forwarded `delay` seconds after it arrived, in order. On loopback
the kernel completes the TCP handshake at once, so a new connection's first bytes wait one round trip more:
the time the handshake takes on a real path. Counts the connections it accepted."""

import asyncio
import threading


class LatencyRelay:
    def __init__(self, upstream_host, upstream_port, delay):
        self.upstream = (upstream_host, upstream_port)
        self.delay = delay
        self.accepted = 0
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self._client, "127.0.0.1", 0), self.loop).result()
        self.port = self.server.sockets[0].getsockname()[1]

    def close(self):
        async def stop():
            self.server.close()
            # Connections still open (kept by the program) end here, not as pending tasks at exit.
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()

    async def _client(self, reader, writer):
        self.accepted += 1
        try:
            up_reader, up_writer = await asyncio.open_connection(*self.upstream)
        except OSError:
            writer.close()
            return
        handshake = 2 * self.delay
        await asyncio.gather(self._pipe(reader, up_writer, handshake), self._pipe(up_reader, writer, 0))

    async def _pipe(self, reader, writer, first_extra):
        """Forwards one direction: each piece is written `delay` after it was read, never before the piece
        ahead of it."""
        queue = asyncio.Queue()
        loop = asyncio.get_running_loop()

        async def deliver():
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    try:
                        writer.write_eof()
                    except OSError:
                        pass
                    return
                writer.write(data)
                try:
                    await writer.drain()
                except OSError:
                    return

        sender = asyncio.ensure_future(deliver())
        last_due = 0.0
        extra = first_extra
        try:
            while True:
                data = await reader.read(65536)
                due = max(loop.time() + self.delay + extra, last_due)
                extra = 0
                last_due = due
                queue.put_nowait((due, data or None))
                if not data:
                    break
        except OSError:
            queue.put_nowait((last_due, None))
        await sender
        writer.close()
