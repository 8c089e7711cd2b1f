"""Monitors at their own pace, seen from a phone: a monitor that stops answering carries a status
and a reason; a monitor that needs more than the nominal pause still gets the right values; a
write the monitor does not take is refused with the monitor's own value in the state; and
--ddc-pace=fixed is taken. (The pauses themselves are checked in tests/unit/sim/pace_test.cpp on a
clock that moves only when the helper pauses.)"""

import json
import os
import shutil
import tempfile
import unittest

from e2e_case import HelperCase, display_id
from helper_process import HelperProcess

NO_REPLY = "モニターから応答がありません"
STOPPED = "モニターが応答しなくなりました。更新すると再試行します"
KEPT = "モニターがこの値を受け付けませんでした"

QUITTING = display_id(1, 2, 3)
SLOW = display_id(1, 2, 4)
STUBBORN = display_id(1, 2, 5)

# The quitting monitor takes the first refresh (one capability piece, the end of the string, two
# values) and two writes, then stops answering.
MONITORS = [
    {"name": "Quitting", "vendor": 1, "product": 2, "serial": 3, "capabilities": "(vcp(10 12))",
     "values": {"16": [40, 100], "18": [60, 100]}, "noReplyAfter": 6},
    {"name": "Slow", "vendor": 1, "product": 2, "serial": 4, "capabilities": "(vcp(10 12))",
     "values": {"16": [40, 100], "18": [60, 100]}, "faults": {"minPauseMs": 80}},
    {"name": "Stubborn", "vendor": 1, "product": 2, "serial": 5, "capabilities": "(vcp(10 12))",
     "values": {"16": [40, 100], "18": [60, 100]}, "ignoresWrites": [18]},
]


class PacedHelperCase(HelperCase):
    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrovane-pace-")
        path = os.path.join(cls.folder, "monitors.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(MONITORS, f)
        cls.helper = HelperProcess(simulate=path, extra_args=cls.extra_args)
        try:
            cls.helper.start()
        except BaseException:
            cls.helper.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def set(self, p, did, code, value, message=None):
        p.timeout = 10.0
        _, reply = p.call({"op": "set", "display": did, "code": code, "value": value})
        return self.assertReply(reply, message)


class MonitorPaceTest(PacedHelperCase):
    def test_a_monitor_that_stops_answering_is_marked_with_a_reason(self):
        p = self.shared_phone()
        self.assertNotIn("status", self.display(self.set(p, QUITTING, 16, 41), QUITTING))
        self.assertNotIn("status", self.display(self.set(p, QUITTING, 16, 42), QUITTING))
        # One failed write is answered as such but is not yet the mark.
        self.assertNotIn("status", self.display(self.set(p, QUITTING, 16, 43, NO_REPLY), QUITTING))
        state = self.set(p, QUITTING, 16, 44, NO_REPLY)
        quitting = self.display(state, QUITTING)
        self.assertEqual(quitting["status"], "noReply")
        self.assertEqual(quitting["reason"], STOPPED)
        self.assertEqual(quitting["values"]["16"], 42)
        self.assertNotIn("status", self.display(state, SLOW))
        # Asked again at a refresh; still silent, so still marked.
        p.timeout = 30.0
        _, reply = p.call({"op": "refresh"})
        self.assertEqual(self.display(self.assertReply(reply), QUITTING)["status"], "noReply")
        # Reading the monitors again in full keeps its controls and what was read of them.
        _, reply = p.call({"op": "refresh", "on": True})
        quitting = self.display(self.assertReply(reply), QUITTING)
        self.assertEqual(quitting["status"], "noReply")
        self.assertEqual([f["code"] for f in quitting["features"]], [16, 18])
        self.assertEqual(quitting["values"], {"16": 42, "18": 60})

    def test_a_slow_monitor_gets_the_values_written(self):
        p = self.shared_phone()
        for value in (10, 90, 33, 67, 50):
            self.assertEqual(self.display(self.set(p, SLOW, 16, value), SLOW)["values"]["16"], value)
        p.timeout = 30.0
        _, reply = p.call({"op": "refresh"})
        slow = self.display(self.assertReply(reply), SLOW)
        self.assertEqual(slow["values"]["16"], 50)
        self.assertEqual(slow["values"]["18"], 60)
        self.assertNotIn("status", slow)

    def test_a_write_the_monitor_keeps_its_value_against_is_refused(self):
        p = self.shared_phone()
        for value in (20, 21):  # the first teaches the helper; the second is known and still says so
            stubborn = self.display(self.set(p, STUBBORN, 18, value, KEPT), STUBBORN)
            self.assertEqual(stubborn["values"]["18"], 60)
        self.assertEqual(self.display(self.set(p, STUBBORN, 16, 70), STUBBORN)["values"]["16"], 70)
        p.timeout = 30.0
        _, reply = p.call({"op": "refresh"})
        self.assertEqual(self.display(self.assertReply(reply), STUBBORN)["values"], {"16": 70, "18": 60})


class FixedPaceTest(PacedHelperCase):
    extra_args = ("--ddc-pace=fixed",)

    def test_the_fixed_pace_is_taken_and_works(self):
        p = self.shared_phone()
        self.assertEqual(self.display(self.set(p, QUITTING, 18, 61), QUITTING)["values"]["18"], 61)


if __name__ == "__main__":
    unittest.main()
