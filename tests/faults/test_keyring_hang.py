"""The keyring stops answering while the helper stores a pair key: asked to stop, the helper ends
after a bounded wait instead of waiting for the keyring's own time-out, and says so.

Needs the test keyring (scripts/services/with-keyring, KESTROVANE_TEST_KEYRING=1). Its daemon is
frozen for a few seconds here and thawed afterwards, so this test runs alone.
"""

import os
import re
import signal
import subprocess
import time
import unittest

from fault_support import HelperProcess, NoAnswer, Phone

EXIT_WITHIN = 60.0  # far above the helper's own wait, far below a D-Bus call that never returns


def keyring_daemon_pid():
    """The process that owns the Secret Service name on this session bus."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=10)
    m = re.search(r"uint32 (\d+)", out.stdout)
    return int(m.group(1)) if m else None


@unittest.skipUnless(os.environ.get("KESTROVANE_TEST_KEYRING") == "1",
                     "needs the test keyring: run under scripts/services/with-keyring")
class KeyringHangTest(unittest.TestCase):
    def test_a_keyring_that_stops_answering_does_not_hold_up_the_stop(self):
        daemon = keyring_daemon_pid()
        self.assertIsNotNone(daemon, "nobody owns org.freedesktop.secrets on the session bus")
        helper = HelperProcess(keyring=True)
        self.addCleanup(helper.cleanup)
        helper.start()
        helper.wait_for(r"^keys: Secret Service")
        phone = Phone(helper.port, device_name="Frozen Keyring Phone").connect()
        self.addCleanup(phone.close)
        mark = helper.mark()
        phone.pair_request()
        helper.wait_for_pairing(mark, "Frozen Keyring Phone")

        # Whatever happens here, the keyring runs again for the other tests.
        os.kill(daemon, signal.SIGSTOP)
        self.addCleanup(os.kill, daemon, signal.SIGCONT)
        helper.approve()  # the key now waits on the frozen keyring
        with self.assertRaises(NoAnswer, msg="a pairing result came before the key was stored"):
            phone.recv(timeout=1.0)

        proc = helper.proc
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(EXIT_WITHIN)
        except subprocess.TimeoutExpired:
            proc.kill()
            self.fail("the helper was still waiting for the keyring %.0f s after SIGTERM" % EXIT_WITHIN)
        time.sleep(0.2)  # the output readers catch up with what the helper wrote last
        self.assertEqual(status, 0, helper.output())
        self.assertIn("the keyring has not answered", helper.output())


if __name__ == "__main__":
    unittest.main()
