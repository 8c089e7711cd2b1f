"""The sound server dies under the running helper and comes back: meanwhile the state carries no
volume and no mute (rather than stale values or a crash), and afterwards both return.

Needs the test PulseAudio server (scripts/services/pulse, KESTROVANE_TEST_PULSE=1); it is killed and
started again here, so this test runs alone.
"""

import os
import signal
import time
import unittest

from fault_support import REPO, HelperProcess, Phone, pair, pid_from, process_alive, run_service, wait_until

SERVICE = os.path.join(REPO, "scripts", "services", "pulse")
PIDFILE = "/tmp/kestrovane-pulse/daemon.pid"  # where scripts/services/pulse keeps the server's pid
GONE_WITHIN = 10.0
BACK_WITHIN = 15.0


@unittest.skipUnless(os.environ.get("KESTROVANE_TEST_PULSE") == "1" and os.access(SERVICE, os.X_OK),
                     "needs the test sound server: KESTROVANE_TEST_PULSE=1 from scripts/services/pulse start")
class SoundServerRestartTest(unittest.TestCase):
    def setUp(self):
        # Whatever happens here, the other tests get their sound server back.
        self.addCleanup(run_service, "pulse", "start")
        self.helper = HelperProcess()
        self.addCleanup(self.helper.cleanup)
        self.helper.start()
        self.phone = Phone(self.helper.port, device_name="Sound Phone").connect()
        self.addCleanup(self.phone.close)
        pair(self.helper, self.phone)

    def state(self):
        _, reply = self.phone.call({"op": "state"})
        self.assertIs(reply.get("ok"), True, reply)
        return reply["state"]

    def audio_reported(self, expected):
        """The state when it does (expected True) or does not (False) carry volume and mute."""
        s = self.state()
        has = "volume" in s and "muted" in s
        has_none = "volume" not in s and "muted" not in s
        return s if (has if expected else has_none) else None

    def test_volume_and_mute_leave_with_the_server_and_come_back(self):
        before = wait_until(lambda: self.audio_reported(True), 5.0)
        self.assertIsNotNone(before, "no volume or mute in the state while the sound server runs")

        pid = pid_from(PIDFILE)
        self.assertIsNotNone(pid, "no pid in %s" % PIDFILE)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not process_alive(pid), 5.0), "the sound server did not die")

        gone = wait_until(lambda: self.audio_reported(False), GONE_WITHIN, interval=0.25)
        self.assertIsNotNone(gone, "volume or mute still reported %.0f s after the sound server died: %r"
                             % (GONE_WITHIN, self.state()))
        self.assertTrue(self.helper.running, self.helper.output())

        status, _, err = run_service("pulse", "start")
        self.assertEqual(status, 0, "the sound server did not start again: %s" % err)
        started = time.monotonic()
        back = wait_until(lambda: self.audio_reported(True), BACK_WITHIN, interval=0.25)
        self.assertIsNotNone(back, "volume and mute not back %.0f s after the sound server started"
                             % BACK_WITHIN)
        print("\nvolume and mute back %.2f s after the sound server started" % (time.monotonic() - started))
        # The new server's sink is fresh, so the values need not match the old ones; their types do.
        self.assertIsInstance(back["volume"], int)
        self.assertIsInstance(back["muted"], bool)
        self.assertTrue(self.helper.running, self.helper.output())


if __name__ == "__main__":
    unittest.main()
