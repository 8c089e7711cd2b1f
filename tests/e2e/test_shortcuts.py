"""Shortcuts through the desktop portal (a fake one on a private session bus): the helper binds
them; a brightness press moves every monitor by a tenth of its maximum and a notification shows the
new levels, replacing the one before; "next scene" goes round the saved scenes and names each."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from e2e_case import ALPHA, BETA
from helper_process import REPO, HelperProcess, end_process

FAKE = os.path.join(REPO, "tests", "fakes", "fake_portal.py")
DEADLINE = 10.0


@unittest.skipUnless(shutil.which("dbus-daemon"), "dbus-daemon is not installed")
class Shortcuts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kv-portal-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, bus)
        self.address = bus.stdout.readline().decode().strip()
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.log = os.path.join(self.dir, "calls.jsonl")
        fake = subprocess.Popen(["/usr/bin/python3", FAKE, "--log", self.log], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, fake)
        self.assertEqual(fake.stdout.readline().strip(), b"ready")


    def calls(self, name):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [c for c in map(json.loads, f) if c["call"] == name]

    def wait_calls(self, name, count):
        end = time.monotonic() + DEADLINE
        while len(self.calls(name)) < count and time.monotonic() < end:
            time.sleep(0.05)
        self.assertGreaterEqual(len(self.calls(name)), count, "%s was not called %d times" % (name, count))
        return self.calls(name)

    def press(self, shortcut):
        subprocess.run(["dbus-send", "--session", "--dest=org.freedesktop.portal.Desktop", "--type=method_call",
                        "--print-reply", "/org/freedesktop/portal/desktop", "org.kestrovane.FakePortal.Press",
                        "string:" + shortcut], env=self.env, check=True, capture_output=True, timeout=DEADLINE)

    def brightness(self, helper, display):
        out = subprocess.run([helper.binary, "ctl", "--data-dir", helper.data_dir, "get", display, "brightness"],
                             capture_output=True, timeout=DEADLINE, check=True).stdout
        return int(out.split()[0])

    def start_helper(self, scenes=None):
        helper = HelperProcess()
        if scenes is not None:
            helper.seed_scenes(scenes)
        old = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.address
        try:
            helper.start()
        finally:
            if old is None:
                os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
            else:
                os.environ["DBUS_SESSION_BUS_ADDRESS"] = old
        self.addCleanup(helper.cleanup)
        helper.wait_for(r"shortcuts: bound through the desktop portal", timeout=DEADLINE)
        return helper

    def test_a_pressed_shortcut_moves_every_monitor_and_says_so(self):
        helper = self.start_helper()
        bound = self.wait_calls("BindShortcuts", 1)[0]
        self.assertEqual([s["id"] for s in bound["shortcuts"]], ["brightness-up", "brightness-down", "scene-next"])
        self.assertTrue(all(s["description"] for s in bound["shortcuts"]))

        before = (self.brightness(helper, ALPHA), self.brightness(helper, BETA))
        self.press("brightness-up")
        first = self.wait_calls("Notify", 1)[0]
        self.assertEqual((self.brightness(helper, ALPHA), self.brightness(helper, BETA)),
                         (before[0] + 10, before[1] + 10))
        self.assertEqual(first["summary"], "Brightness")
        self.assertIn("E2E Alpha %d %%" % (before[0] + 10), first["body"])
        self.press("brightness-down")
        self.press("brightness-down")
        notes = self.wait_calls("Notify", 3)
        self.assertEqual(self.brightness(helper, ALPHA), before[0] - 10)
        # One notification, replaced each time.
        self.assertEqual({n["id"] for n in notes}, {first["id"]})
        self.assertEqual(notes[-1]["replaces"], first["id"])

    def test_next_scene_goes_round_in_saved_order_and_names_each(self):
        helper = self.start_helper([{"name": "Work", "monitors": {ALPHA: {"16": 70}}},
                                    {"name": "Night", "monitors": {ALPHA: {"16": 15}, BETA: {"16": 5}}}])
        self.wait_calls("BindShortcuts", 1)
        expected = [("Work", 70), ("Night", 15), ("Work", 70)]
        for count, (name, level) in enumerate(expected, start=1):
            self.press("scene-next")
            note = self.wait_calls("Notify", count)[-1]
            self.assertEqual((note["summary"], note["body"]), ("Scene", name))
            self.assertEqual(self.brightness(helper, ALPHA), level)
        self.assertEqual(self.brightness(helper, BETA), 5)

    def test_next_scene_without_scenes_says_so(self):
        helper = self.start_helper()
        self.wait_calls("BindShortcuts", 1)
        before = self.brightness(helper, ALPHA)
        self.press("scene-next")
        note = self.wait_calls("Notify", 1)[0]
        self.assertEqual((note["summary"], note["body"]), ("Scene", "No scene is saved"))
        self.assertEqual(self.brightness(helper, ALPHA), before)


if __name__ == "__main__":
    unittest.main()
