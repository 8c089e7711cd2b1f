"""Monitors that keep their settings across a sleep and a hot-plug, end to end on the Linux path.
Sleep: the helper gets logind's PrepareForSleep(true) and (false) from a fake logind on a private
system bus, the monitor behind the stand-in's bus loses a value while the computer sleeps (as
monitors do in standby), and the helper, which sends no DDC/CI while asleep (not even for a
schedule rule that falls due then), writes the kept value back once after the wake, in the
refresh the wake brings."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from e2e_case import HelperCase  # noqa: E402
from helper_process import REPO, end_process  # noqa: E402
from test_i2c_standin import DELL, Machine, monitors_line, start_helper  # noqa: E402

FAKE_LOGIND = os.path.join(REPO, "tests", "fakes", "fake_power_services.py")
BUS = "i2c-3"
# The wake's refresh comes 3 s after the wake; its write-back is to follow within 3 s of it.
WAKE_DELAY = 3.0
WRITE_BACK_WITHIN = 3.0
DEADLINE = 20.0




@unittest.skipUnless(shutil.which("dbus-daemon") and shutil.which("dbus-send"), "needs dbus-daemon and dbus-send")
class KeptValuesAfterAWake(HelperCase):
    @classmethod
    def setUpClass(cls):
        cls.helper = None
        cls.dir = tempfile.mkdtemp(prefix="kv-wake-")
        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cls.address = cls.bus.stdout.readline().decode().strip()
        cls.logind = subprocess.Popen(["/usr/bin/python3", FAKE_LOGIND, "--logind-bus", cls.address,
                                       "--log", os.path.join(cls.dir, "logind.jsonl")],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = cls.logind.stdout.readline().strip()
        m = cls.machine = Machine()
        m.connector("card0-DP-1", "dell-u2415.bin", BUS)
        m.adapter(BUS, "i915 gmbus dpc", "dell-u2415.bin", 0)
        try:
            if ready != b"ready":
                raise RuntimeError("the fake logind did not start")
            # The helper finds logind on the system bus; here that is the private one.
            cls.helper = start_helper(m, {"DBUS_SYSTEM_BUS_ADDRESS": cls.address})
        except BaseException:
            cls.tearDownServices()
            raise

    @classmethod
    def tearDownServices(cls):
        if cls.helper is not None:
            cls.helper.cleanup()
            cls.helper = None
        end_process(cls.logind)
        end_process(cls.bus)
        cls.machine.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.helper = None
        cls.tearDownServices()

    def sleep_signal(self, start):
        subprocess.run(["dbus-send", "--bus=" + self.address, "--dest=org.freedesktop.login1", "--type=method_call",
                        "--print-reply", "/org/freedesktop/login1", "org.kestrovane.FakeLogind.Sleep",
                        "boolean:" + ("true" if start else "false")],
                       check=True, capture_output=True, timeout=DEADLINE)

    def traffic(self, since=0):
        """The stand-in's log lines from index `since`: (kind, words) with kind open, ddc or vcp."""
        return [(line.split()[0], line.split()[1:]) for line in self.machine.log_lines()[since:]]

    def ctl_get(self, control):
        out = subprocess.run([self.helper.binary, "ctl", "--data-dir", self.helper.data_dir, "get", DELL, control],
                             capture_output=True, timeout=DEADLINE, check=True).stdout
        return int(out.split()[0])

    def test_the_kept_value_comes_back_once_after_the_wake_and_nothing_is_sent_while_asleep(self):
        self.assertEqual(monitors_line(self.helper), "1 monitor: DELL U2415")
        p = self.shared_phone()
        # Kept: the brightness last set through the helper.
        self.assertReply(p.call({"op": "set", "display": DELL, "code": 16, "value": 70})[1])
        # A scene that differs from the monitor in contrast only (its brightness is the kept 70),
        # and a rule for it at the next whole minute, which falls while the computer sleeps: its
        # write must wait for the wake.
        self.assertReply(p.call({"op": "set", "display": DELL, "code": 18, "value": 20})[1])
        self.assertReply(p.call({"op": "sceneSave", "name": "Evening"})[1])
        state = self.assertReply(p.call({"op": "set", "display": DELL, "code": 18, "value": 60})[1])
        self.assertEqual(self.display(state, DELL)["values"]["18"], 60)
        due = (int(time.time()) // 60 + 1) * 60
        if due - time.time() < 4:  # too close to fall asleep before it
            due += 60
        when = time.strftime("%H:%M", time.localtime(due))
        self.assertReply(p.call({"op": "scheduleAdd", "name": "Evening", "when": when})[1])

        asleep_at = self.helper.mark()
        self.sleep_signal(True)
        self.helper.wait_for("monitors: the computer is going to sleep", after=asleep_at, timeout=DEADLINE)
        quiet_from = len(self.machine.log_lines())
        # The monitor resets itself in standby.
        with open(os.path.join(self.machine.dev, "panel-" + BUS), "w") as f:
            f.write("16 30\n")
        # Past the rule's moment, plus a tick of its timer.
        while time.time() < due + 2:
            time.sleep(0.2)
        self.assertEqual(self.traffic(quiet_from), [], "DDC/CI or a bus opened while the computer slept")

        self.sleep_signal(False)
        woke = time.monotonic()
        end_by = woke + WAKE_DELAY + DEADLINE
        while time.monotonic() < end_by and not [w for k, w in self.traffic(quiet_from) if k == "vcp" and w[1] == "16"]:
            time.sleep(0.1)
        after = self.traffic(quiet_from)
        first_contact = next((float(w[-1]) for k, w in after if k == "ddc"), None)
        self.assertIsNotNone(first_contact, "the helper never read the monitor after the wake")
        self.assertGreaterEqual(first_contact - woke, WAKE_DELAY - 0.5, "the monitor was touched before the wake's refresh")
        brightness = [w for k, w in after if k == "vcp" and w[1] == "16"]
        self.assertEqual([w[2] for w in brightness], ["70"], "the kept brightness, written back once: %r" % after)
        self.assertLessEqual(float(brightness[0][-1]) - first_contact, WRITE_BACK_WITHIN)

        # The rule that fell due in the sleep is carried out after the wake, once; catch-up finds
        # its scene already in force and writes nothing more.
        end_by = time.monotonic() + DEADLINE
        while time.monotonic() < end_by and not [w for k, w in self.traffic(quiet_from) if k == "vcp" and w[1] == "18"]:
            time.sleep(0.1)
        time.sleep(1.0)  # room for a second write, which must not come
        contrast = [w for k, w in self.traffic(quiet_from) if k == "vcp" and w[1] == "18"]
        self.assertEqual([w[2] for w in contrast], ["20"], "the held rule's scene, written once")
        self.assertEqual(self.ctl_get("brightness"), 70)
        self.assertEqual(self.ctl_get("contrast"), 20)


class KeptValuesAfterAHotPlug(HelperCase):
    """The monitor unplugged, reset while away, and plugged back: the refresh that finds it again
    writes the kept value back, once. Here a phone's refresh stands in for the one udev's event
    brings 2 s after a screen change (the stand-in has no udev)."""

    @classmethod
    def setUpClass(cls):
        m = cls.machine = Machine()
        m.connector("card0-DP-1", "dell-u2415.bin", BUS)
        m.adapter(BUS, "i915 gmbus dpc", "dell-u2415.bin", 0)
        try:
            cls.helper = start_helper(m)
        except BaseException:
            m.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.machine.cleanup()

    def plugged(self, on):
        with open(os.path.join(self.machine.drm, "card0-DP-1", "status"), "w") as f:
            f.write("connected\n" if on else "disconnected\n")

    def test_the_kept_value_comes_back_once_when_the_monitor_is_plugged_in_again(self):
        p = self.shared_phone()
        self.assertReply(p.call({"op": "set", "display": DELL, "code": 16, "value": 55})[1])
        self.plugged(False)
        self.assertEqual(self.assertReply(p.call({"op": "refresh"})[1])["displays"], [])
        with open(os.path.join(self.machine.dev, "panel-" + BUS), "w") as f:
            f.write("16 10\n")
        mark = len(self.machine.log_lines())
        self.plugged(True)
        state = self.assertReply(p.call({"op": "refresh"})[1])
        # The answer comes after the refresh, and the write-back is part of it.
        self.assertEqual(self.display(state, DELL)["values"]["16"], 55)
        writes = [line.split()[2:4] for line in self.machine.log_lines()[mark:] if line.startswith("vcp ")]
        self.assertEqual(writes, [["16", "55"]], "the kept brightness, written back once")
        self.assertEqual(self.display(self.assertReply(p.call({"op": "refresh"})[1]), DELL)["values"]["16"], 55)
        writes = [line.split()[2:4] for line in self.machine.log_lines()[mark:] if line.startswith("vcp ")]
        self.assertEqual(len(writes), 1, "a monitor already seen is not written again")


if __name__ == "__main__":
    unittest.main()
