"""A laptop's own screen end to end: a fixture tree with a backlight under sys/class/backlight
beside an eDP panel connector and an external monitor, the fake logind on a private system bus
(it writes what it is asked into the fixture's brightness file, as logind does in sysfs), and the
real helper: a phone sees the panel with brightness only, moves it, and logind receives the call;
the panel's bus is never opened and no DDC/CI goes to it."""

import json
import os
import subprocess
import sys
import tempfile
import shutil
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, HERE)

from e2e_case import HelperCase  # noqa: E402
from test_i2c_standin import DELL, Machine, monitors_line, start_helper  # noqa: E402

FAKES = os.path.join(os.path.dirname(HERE), "fakes", "fake_power_services.py")
PANEL = "backlight-intel_backlight"
PANEL_NAME = "内蔵ディスプレイ"


def start_private_bus(folder):
    config = os.path.join(folder, "bus.conf")
    with open(config, "w") as f:
        f.write("<busconfig><type>system</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n" % folder)
    bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + config,
                            "--print-address=1"], stdout=subprocess.PIPE, text=True)
    return bus, bus.stdout.readline().strip()


@unittest.skipUnless(shutil.which("dbus-daemon"), "dbus-daemon is not installed")
class TheBuiltInPanel(HelperCase):

    @classmethod
    def setUpClass(cls):
        m = cls.machine = Machine()
        m.connector("card0-eDP-1", "eizo-ev2450.bin", "i2c-1")  # the panel's own connector and bus
        m.adapter("i2c-1", "i915 gmbus dpa", "eizo-ev2450.bin", 0)
        m.connector("card0-DP-1", "dell-u2415.bin", "i2c-3")
        m.adapter("i2c-3", "AUX B/DDI B/PHY B", "dell-u2415.bin", 0)
        cls.backlights = os.path.join(m.root, "sys", "class", "backlight")
        panel = os.path.join(cls.backlights, "intel_backlight")
        os.makedirs(panel)
        for name, text in (("type", "raw"), ("max_brightness", "19393"), ("brightness", "9000"),
                           ("actual_brightness", "9000")):
            with open(os.path.join(panel, name), "w") as f:
                f.write(text + "\n")

        cls.bus_dir = tempfile.mkdtemp(prefix="kestrovane-bus-")
        cls.calls = os.path.join(cls.bus_dir, "calls.jsonl")
        cls.bus, address = start_private_bus(cls.bus_dir)
        cls.fake = subprocess.Popen(["/usr/bin/python3", FAKES, "--log", cls.calls, "--logind-bus", address,
                                     "--backlight-root", cls.backlights], stdout=subprocess.PIPE, text=True)
        assert cls.fake.stdout.readline().strip() == "ready"

        try:
            cls.helper = start_helper(m, {"DBUS_SYSTEM_BUS_ADDRESS": address})
        except BaseException:
            cls.tearDownServices()
            raise

    @classmethod
    def tearDownServices(cls):
        for p in (cls.fake, cls.bus):
            p.terminate()
            p.wait(timeout=10)
        shutil.rmtree(cls.bus_dir, ignore_errors=True)
        cls.machine.cleanup()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tearDownServices()

    def logind_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [c for c in map(json.loads, f) if c["call"] == "Session.SetBrightness"]

    def brightness_file(self):
        with open(os.path.join(self.backlights, "intel_backlight", "brightness")) as f:
            return int(f.read())

    def test_the_panel_is_listed_after_the_monitor_with_brightness_only(self):
        self.assertEqual(monitors_line(self.helper), "2 monitors: DELL U2415, " + PANEL_NAME)
        _, reply = self.shared_phone().call({"op": "state"})
        state = self.assertFullState(reply)
        self.assertEqual([d["id"] for d in state["displays"]], [DELL, PANEL])
        panel = self.display(state, PANEL)
        self.assertEqual(panel["name"], PANEL_NAME)
        self.assertEqual(panel["features"], [{"code": 16, "values": []}])
        self.assertEqual(panel["maxes"], {"16": 19393})
        self.assertNotIn("status", panel)

    def test_a_phone_moves_it_through_logind_and_sees_it_move(self):
        p = self.shared_phone()
        before = len(self.logind_calls())
        _, reply = p.call({"op": "set", "display": PANEL, "code": 16, "value": 4321})
        self.assertEqual(self.display(self.assertReply(reply), PANEL)["values"]["16"], 4321)
        calls = self.logind_calls()[before:]
        self.assertEqual(calls, [{"call": "Session.SetBrightness", "subsystem": "backlight",
                                  "name": "intel_backlight", "brightness": 4321}])
        self.assertEqual(self.brightness_file(), 4321)

        # Read back from sysfs at the next refresh, not from the cache.
        with open(os.path.join(self.backlights, "intel_backlight", "brightness"), "w") as f:
            f.write("777\n")  # the laptop's own keys changed it meanwhile
        _, reply = p.call({"op": "refresh"})
        self.assertEqual(self.display(self.assertReply(reply), PANEL)["values"]["16"], 777)

        # Above its maximum: refused before logind is asked.
        before = len(self.logind_calls())
        _, reply = p.call({"op": "set", "display": PANEL, "code": 16, "value": 19394})
        self.assertFalse(reply["ok"], reply)
        self.assertEqual(reply["message"], "このモニターはその値に対応していません")
        self.assertEqual(len(self.logind_calls()), before)

    def test_no_ddc_ci_goes_to_the_panel(self):
        monitors_line(self.helper)
        self.shared_phone().call({"op": "refresh"})
        log = self.machine.log_lines()
        self.assertTrue(any(line.endswith("/i2c-3") for line in log), log)
        self.assertFalse([line for line in log if line.endswith("/i2c-1")], "the panel's bus was opened")


if __name__ == "__main__":
    unittest.main()
