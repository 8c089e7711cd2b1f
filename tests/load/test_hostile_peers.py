"""Peers that try to exhaust the helper: one that never reads what it asks for, and more connections
than the helper has descriptors for. A paired phone must keep being served, and the helper must stay
small and idle."""

import json
import time
import unittest

from load_case import SIMULATE, LoadCase, raise_open_files  # also puts tests/e2e on the path

from helper_process import HelperProcess  # noqa: E402
from raw_socket import masked_frame as frame, raw_handshake as handshake  # noqa: E402
from phone import Phone  # noqa: E402

STEP_TIMEOUT = 120.0
# As long as a stranger's message may be (16 KiB): every error it gets back is as long.
LONG_ID = "i" * 16_000
STRANGER_MESSAGE_BYTES = 16 * 1024
# Loose bounds: without the send cap the never-reading peer grows the helper by gigabytes. Measured
# as growth over the helper's own peak before the peer came, so an instrumented build (whose
# baseline alone is larger) is held to the same bound.
GROWTH_LIMIT_KB = 64 * 1024
HELD = 1100
DESCRIPTORS = 1024


class NeverReadingPeerTest(LoadCase):
    def test_a_peer_that_never_reads_cannot_grow_the_helper(self):
        phone = self.paired_phone()
        self.round_trips(phone, 5)
        before = self.helper.status("VmHWM")
        mark = self.helper.mark()
        # Requests whose long id comes back in the error, as fast as the helper takes them.
        message = frame(json.dumps({"type": "req", "id": LONG_ID}))
        greedy = handshake(self.helper.port)
        greedy.setblocking(False)
        sent = 0
        pending = b""
        deadline = time.monotonic() + 20
        stalled_since = None
        while time.monotonic() < deadline:
            if not pending:
                pending = message
            try:
                n = greedy.send(pending)
                pending = pending[n:]
                if not pending:
                    sent += 1
                stalled_since = None
            except BlockingIOError:
                # The helper has stopped reading us; a second of that is enough.
                stalled_since = stalled_since or time.monotonic()
                if time.monotonic() - stalled_since > 1.0:
                    break
                time.sleep(0.01)
            except OSError:
                break  # closed by the helper
        peak = self.helper.status("VmHWM")
        print("never-reading peer: %d requests of %d kB taken; helper peak %d kB (%d kB before)"
              % (sent, len(message) // 1024, peak, before))
        self.assertLess(peak - before, GROWTH_LIMIT_KB)
        # The phone is served meanwhile, and the peer is closed once it has stayed behind a while.
        self.round_trips(phone, 20)
        try:
            self.helper.wait_for(r"closed \d+ whose peer stopped reading", after=mark, timeout=40)
        finally:
            greedy.close()
        self.assertHelperUp()
        self.round_trips(phone, 5)


class MessageSizeTest(LoadCase):
    def test_a_stranger_may_send_far_less_than_a_phone(self):
        phone = self.paired_phone()
        self.round_trips(phone, 1)
        stranger = handshake(self.helper.port)
        try:
            # Part way through a message larger than a stranger may send, the stranger is closed.
            stranger.sendall(frame(json.dumps({"type": "hello", "pad": "p" * STRANGER_MESSAGE_BYTES}))[:4096])
            stranger.settimeout(STEP_TIMEOUT)
            closed = b""
            while True:
                chunk = stranger.recv(4096)
                if not chunk:
                    break
                closed += chunk
            # Beast says why in a close frame (1009: message too big) before it goes.
            self.assertEqual(closed[:2], b"\x88\x02", closed[:16])
            self.assertEqual(int.from_bytes(closed[2:4], "big"), 1009)
        finally:
            stranger.close()
        # A phone that has proved itself may send more: its long id comes back in its answer.
        long_id = "r" * (4 * STRANGER_MESSAGE_BYTES)
        res, reply = phone.call({"op": "state"}, req_id=long_id)
        self.assertEqual(res["id"], long_id)
        self.assertIs(reply["ok"], True)
        self.assertHelperUp()


class HeldConnectionsTest(unittest.TestCase):
    """Started under a limit of 1,024 descriptors, as a service manager's default would give it."""

    def setUp(self):
        raise_open_files(HELD + 400)
        self.helper = HelperProcess(simulate=SIMULATE, open_files=DESCRIPTORS)
        self.helper.start()
        self.addCleanup(self.helper.cleanup)

    def test_more_connections_than_descriptors_leave_a_phone_served_and_the_helper_idle(self):
        phone = Phone(self.helper.port, device_name="held phone").connect()
        self.addCleanup(phone.close)
        mark = self.helper.mark()
        phone.pair_request()
        self.helper.wait_for_pairing(mark, "held phone")
        self.helper.approve()
        result = phone.recv()
        self.assertIs(result.get("ok"), True, result)
        phone.accept_result(result)
        _, reply = phone.call({"op": "state"})
        self.assertIs(reply["ok"], True)

        crowd = []
        opened = 0
        try:
            # From many loopback addresses, so the cap in total is what they meet.
            for i in range(HELD):
                try:
                    crowd.append(handshake(self.helper.port, "127.0.%d.%d" % (1 + i // 200, 2 + i % 200)))
                    opened += 1
                except (OSError, AssertionError):
                    pass
            self.assertGreater(opened, 900)
            self.assertTrue(self.helper.running, self.helper.output())
            self.assertIn("most allowed in total", self.helper.output())
            held = self.helper.open_descriptors()
            self.assertLessEqual(held, DESCRIPTORS)
            # The paired phone, on a connection older than all of them, is still answered.
            _, reply = phone.call({"op": "state"})
            self.assertIs(reply["ok"], True)
            # And a phone that comes now gets in.
            late = Phone(self.helper.port, device_id=phone.device_id, key=phone.key,
                         mac_id=phone.mac_id).connect()
            self.addCleanup(late.close)
            _, reply = late.call({"op": "state"})
            self.assertIs(reply["ok"], True)
            # Idle: no accept loop spinning on a full descriptor table.
            cpu = self.helper.cpu_seconds()
            time.sleep(3.0)
            used = self.helper.cpu_seconds() - cpu
            print("held %d connections (helper has %d descriptors open); CPU over 3 s idle: %.2f s"
                  % (opened, held, used))
            self.assertLess(used, 0.5)
        finally:
            for s in crowd:
                s.close()


if __name__ == "__main__":
    unittest.main()
