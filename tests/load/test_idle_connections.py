"""A thousand idle WebSocket connections must not slow down a paired phone or bring the helper down."""

import asyncio
import json
import threading
import unittest

import websockets

from load_case import LoadCase, percentile

IDLE = 1000
SAMPLES = 300
OPEN_BATCH = 50
# Round trips on loopback are a millisecond or two; below this floor a doubling is noise.
FLOOR_SECONDS = 0.010
STEP_TIMEOUT = 60.0
ATTEMPTS = 3


class IdleCrowd:
    """Many greeted-then-silent connections, held open by an event loop on a thread of their own."""

    def __init__(self, port, count):
        self.url = "ws://127.0.0.1:%d/" % port
        self.count = count
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.connections = []

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def _call(self, coro, timeout=STEP_TIMEOUT):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    async def _open_one(self, i):
        # From many loopback addresses, as many hosts would: one host may hold only a few dozen.
        source = ("127.0.%d.%d" % (1 + i // 200, 2 + i % 200), 0)
        ws = await websockets.connect(self.url, open_timeout=20, close_timeout=1, ping_interval=None,
                                      local_addr=source)
        # An answered greeting proves the helper accepted the connection, not just the kernel.
        await ws.send(json.dumps({"type": "hello"}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if answer.get("type") != "hello":
            raise AssertionError("idle connection greeted with %r" % answer)
        return ws

    async def _open(self):
        for start in range(0, self.count, OPEN_BATCH):
            batch = min(OPEN_BATCH, self.count - start)
            self.connections += await asyncio.gather(*(self._open_one(start + i) for i in range(batch)))

    def open(self):
        self._call(self._open(), timeout=300)

    async def _greet_some(self, n):
        step = max(1, len(self.connections) // n)
        for ws in self.connections[::step][:n]:
            await ws.send(json.dumps({"type": "hello"}))
            answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if answer.get("type") != "hello":
                raise AssertionError("idle connection greeted with %r" % answer)

    def greet_some(self, n):
        self._call(self._greet_some(n))

    async def _close(self):
        for ws in self.connections:
            ws.transport.abort()
        self.connections = []
        # Let each connection's own tasks see the abort before the loop stops.
        await asyncio.sleep(0.5)

    def close(self):
        if self.thread.is_alive():
            try:
                self._call(self._close())
            finally:
                self.loop.call_soon_threadsafe(self.loop.stop)
                self.thread.join(10)
        if not self.loop.is_running() and not self.loop.is_closed():
            self.loop.close()


class IdleConnectionsTest(LoadCase):
    def measure(self, phone):
        """(p50, p99) alone, then (p50, p99) beside a fresh crowd of idle connections, in seconds."""
        alone = self.round_trips(phone, SAMPLES)
        with IdleCrowd(self.helper.port, IDLE) as crowd:
            crowd.open()
            self.assertHelperUp()
            self.assertEqual(len(crowd.connections), IDLE)
            beside = self.round_trips(phone, SAMPLES)
            self.assertHelperUp()
            # The crowd is still served too, not merely held open.
            crowd.greet_some(10)
        return ((percentile(alone, 50), percentile(alone, 99)),
                (percentile(beside, 50), percentile(beside, 99)))

    def test_a_thousand_idle_connections_leave_the_phone_served_as_before(self):
        phone = self.paired_phone()
        self.round_trips(phone, 20)  # warm-up: the start-up refresh of the monitors ends first
        # The machine is shared: a burst of someone else's work can spoil one comparison, but a
        # helper that really slows down with idle connections fails every attempt.
        for attempt in range(1, ATTEMPTS + 1):
            (alone50, alone99), (beside50, beside99) = self.measure(phone)
            limit = max(2 * alone99, FLOOR_SECONDS)
            print("attempt %d: round trip p50/p99 %.2f/%.2f ms alone, %.2f/%.2f ms beside %d idle "
                  "connections (p99 limit %.2f ms)" % (attempt, alone50 * 1e3, alone99 * 1e3,
                                                       beside50 * 1e3, beside99 * 1e3, IDLE, limit * 1e3))
            if beside99 <= limit:
                break
        self.assertLessEqual(beside99, limit)

        # The crowd has gone; the phone goes on.
        self.round_trips(phone, 10)
        self.assertHelperUp()


if __name__ == "__main__":
    unittest.main()
