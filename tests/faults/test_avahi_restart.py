"""avahi-daemon dies under the running helper and starts again: the helper keeps answering requests
meanwhile, and is advertised again within 5 seconds of the daemon's return.

Needs the test avahi-daemon (scripts/services/avahi, loopback only, KESTROVANE_TEST_AVAHI=1); it is
killed and started again here, so this test runs alone. Browsing uses that daemon, which only uses lo.
"""

import os
import shutil
import signal
import subprocess
import time
import unittest

from fault_support import REPO, HelperProcess, Phone, pair, pid_from, process_alive, run_service, wait_until

SERVICE = os.path.join(REPO, "scripts", "services", "avahi")
PIDFILE = os.path.join(os.environ.get("KESTROVANE_AVAHI_DIR", "/run/kestrovane-avahi"), "pid")
READVERTISED_WITHIN = 5.0


def advertised_ports():
    """Ports of the resolved _kestrovane._tcp services that avahi-daemon knows now."""
    try:
        done = subprocess.run(["avahi-browse", "-r", "-t", "-p", "_kestrovane._tcp"], capture_output=True,
                              text=True, timeout=4)
    except subprocess.TimeoutExpired:
        return set()
    ports = set()
    for line in done.stdout.splitlines():
        fields = line.split(";")
        # =;interface;protocol;name;type;domain;host;address;port;txt
        if fields[0] == "=" and len(fields) >= 9 and fields[8].isdigit():
            ports.add(int(fields[8]))
    return ports


@unittest.skipUnless(os.environ.get("KESTROVANE_TEST_AVAHI") == "1" and os.access(SERVICE, os.X_OK)
                     and shutil.which("avahi-browse"),
                     "needs the test avahi-daemon: KESTROVANE_TEST_AVAHI=1 from scripts/services/avahi start,"
                     " and avahi-browse")
class AvahiRestartTest(unittest.TestCase):
    def setUp(self):
        # Whatever happens here, the other tests get their daemon back.
        self.addCleanup(run_service, "avahi", "start")
        self.helper = HelperProcess()
        self.addCleanup(self.helper.cleanup)
        self.helper.start()
        self.phone = Phone(self.helper.port, device_name="Browsing Phone").connect()
        self.addCleanup(self.phone.close)
        pair(self.helper, self.phone)

    def served(self):
        _, reply = self.phone.call({"op": "state"})
        return reply.get("ok") is True

    def test_advertised_again_after_the_daemon_returns(self):
        port = self.helper.port
        self.assertTrue(wait_until(lambda: port in advertised_ports(), 10.0, interval=0.2),
                        "the helper was never advertised:\n" + self.helper.output())

        pid = pid_from(PIDFILE)
        self.assertIsNotNone(pid, "no pid in %s" % PIDFILE)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not process_alive(pid), 5.0), "avahi-daemon did not die")

        # Without the daemon the helper still answers, every time.
        for _ in range(5):
            self.assertTrue(self.served())
            time.sleep(0.1)

        status, _, err = run_service("avahi", "start")
        self.assertEqual(status, 0, "avahi-daemon did not start again: %s" % err)
        started = time.monotonic()
        back = wait_until(lambda: port in advertised_ports(), READVERTISED_WITHIN, interval=0.2)
        took = time.monotonic() - started
        self.assertTrue(back, "not advertised %.0f s after avahi-daemon returned:\n%s"
                        % (READVERTISED_WITHIN, self.helper.output()))
        print("\nadvertised again %.2f s after avahi-daemon started" % took)
        self.assertTrue(self.served())
        self.assertTrue(self.helper.running, self.helper.output())


if __name__ == "__main__":
    unittest.main()
