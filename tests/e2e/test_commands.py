"""Every command, answered with a signed reply that carries the full state."""

import os
import unittest

from e2e_case import (ALPHA, BETA, MISSING_VALUE, NO_MONITOR, NO_MUTE, NO_VOLUME, UNKNOWN_OP,
                      UNSUPPORTED, HelperCase, display_id)
from helper_process import HelperProcess

# What the simulated monitors in fixtures/monitors.json report at start.
ALPHA_FEATURES = [
    {"code": 16, "values": []},
    {"code": 18, "values": []},
    {"code": 20, "values": [5, 8, 11]},
    {"code": 96, "values": [15, 17, 18]},
    {"code": 98, "values": []},
    {"code": 141, "values": [1, 2]},
]
# Input source 0x0F11: only the low byte is kept.
ALPHA_VALUES = {"16": 40, "18": 70, "20": 5, "96": 17, "98": 20, "141": 2}
ALPHA_MAXES = {"16": 100, "18": 100, "20": 11, "96": 3, "98": 100, "141": 2}
# No capability string: the probe finds brightness and contrast only.
BETA_FEATURES = [{"code": 16, "values": []}, {"code": 18, "values": []}]
BETA_VALUES = {"16": 75, "18": 50}
BETA_MAXES = {"16": 100, "18": 100}

SLOW = 15.0

# With the test sound server running the output must follow; without it the reply explains why not.
HAVE_SOUND = os.environ.get("KESTROVANE_TEST_PULSE") == "1"  # capability strings are read again on a full refresh


class StateReportTest(HelperCase):
    """Read-only commands against a helper nobody has changed."""

    def setUp(self):
        self.p = self.shared_phone()

    def assertInitialDisplays(self, state):
        self.assertEqual([d["id"] for d in state["displays"]], [ALPHA, BETA])
        alpha, beta = state["displays"]
        self.assertEqual(alpha, {"id": ALPHA, "name": "E2E Alpha", "features": ALPHA_FEATURES,
                                 "values": ALPHA_VALUES, "maxes": ALPHA_MAXES, "macInput": 17,
                                 "keepSettings": True})
        self.assertEqual(beta, {"id": BETA, "name": "E2E Beta", "features": BETA_FEATURES,
                                "values": BETA_VALUES, "maxes": BETA_MAXES,
                                "keepSettings": True})

    def test_state(self):
        _, reply = self.p.call({"op": "state"})
        state = self.assertReply(reply)
        self.assertEqual(state["macId"], self.p.mac_id)
        self.assertEqual(state["macName"], self.p.challenge["macName"])
        self.assertEqual(state["appVersion"], os.environ["KESTROVANE_VERSION"])
        self.assertInitialDisplays(state)

    def test_refresh_keeps_what_the_monitors_report(self):
        for command in ({"op": "refresh"}, {"op": "refresh", "on": False}, {"op": "refresh", "on": True}):
            with self.subTest(command=command):
                self.p.timeout = SLOW
                try:
                    _, reply = self.p.call(command)
                finally:
                    self.p.timeout = 5.0
                self.assertInitialDisplays(self.assertReply(reply))

    def test_unknown_operations(self):
        for op in ("State", "bogus", "", "state "):
            with self.subTest(op=op):
                _, reply = self.p.call({"op": op})
                self.assertInitialDisplays(self.assertReply(reply, UNKNOWN_OP))

    def test_display_sleep_and_wake_answer_at_once(self):
        for op in ("displaySleep", "displayWake"):
            with self.subTest(op=op):
                _, reply = self.p.call({"op": op})
                # Without an X display (as here) nothing can put the screens to sleep, and the
                # answer says so rather than ok.
                message = "この画面は Mac から消せません" if op == "displaySleep" and not os.environ.get("DISPLAY") else None
                self.assertInitialDisplays(self.assertReply(reply, message))


class CommandTest(HelperCase):
    """Commands that change things; each test looks only at what it changed itself."""

    def setUp(self):
        self.p = self.shared_phone()

    def state(self):
        _, reply = self.p.call({"op": "state"})
        return self.assertReply(reply)

    def test_set_writes_and_reports_the_value(self):
        _, reply = self.p.call({"op": "set", "display": ALPHA, "code": 16, "value": 55})
        alpha = self.display(self.assertReply(reply), ALPHA)
        self.assertEqual(alpha["values"]["16"], 55)
        self.assertEqual(alpha["maxes"]["16"], 100)
        self.assertEqual(self.display(self.state(), ALPHA)["values"]["16"], 55)
        # A non-full refresh reads the value back from the monitor: the write really happened.
        _, reply = self.p.call({"op": "refresh"})
        self.assertEqual(self.display(self.assertReply(reply), ALPHA)["values"]["16"], 55)

    def test_set_with_a_field_missing(self):
        full = {"op": "set", "display": ALPHA, "code": 18, "value": 33}
        before = self.display(self.state(), ALPHA)["values"]["18"]
        for missing in ("display", "code", "value"):
            with self.subTest(missing=missing):
                command = {k: v for k, v in full.items() if k != missing}
                _, reply = self.p.call(command)
                self.assertEqual(self.display(self.assertReply(reply, MISSING_VALUE), ALPHA)["values"]["18"],
                                 before)

    def test_set_on_a_display_that_is_not_connected(self):
        _, reply = self.p.call({"op": "set", "display": "0000-0000-00000000", "code": 16, "value": 1})
        self.assertReply(reply, NO_MONITOR)

    def test_set_of_a_code_the_display_does_not_list(self):
        for display, code in ((ALPHA, 135), (BETA, 20), (BETA, 98)):
            with self.subTest(display=display, code=code):
                _, reply = self.p.call({"op": "set", "display": display, "code": code, "value": 1})
                state = self.assertReply(reply, UNSUPPORTED)
                self.assertNotIn(str(code), self.display(state, display)["values"])

    def test_set_of_a_value_the_monitor_cannot_take(self):
        # Brightness reports a maximum of 100; a VCP value is 16 bits (70000 would arrive as 4464).
        before = self.display(self.state(), ALPHA)["values"]["18"]
        for value in (101, -1, 65536, 70000):
            with self.subTest(value=value):
                _, reply = self.p.call({"op": "set", "display": ALPHA, "code": 18, "value": value})
                state = self.assertReply(reply, "このモニターはその値に対応していません")
                self.assertEqual(self.display(state, ALPHA)["values"]["18"], before)
        _, reply = self.p.call({"op": "refresh"})
        self.assertEqual(self.display(self.assertReply(reply), ALPHA)["values"]["18"], before)

    def test_input_source_is_written_even_when_not_listed(self):
        _, reply = self.p.call({"op": "set", "display": BETA, "code": 96, "value": 17})
        self.assertEqual(self.display(self.assertReply(reply), BETA)["values"]["96"], 17)

    def test_input_source_is_reported_as_written(self):
        _, reply = self.p.call({"op": "set", "display": ALPHA, "code": 96, "value": 0x0F12})
        self.assertEqual(self.display(self.assertReply(reply), ALPHA)["values"]["96"], 0x0F12)

    def test_mac_input_is_remembered(self):
        for value in (18, 15):
            _, reply = self.p.call({"op": "macInput", "display": BETA, "value": value})
            self.assertEqual(self.display(self.assertReply(reply), BETA)["macInput"], value)
        self.assertEqual(self.display(self.state(), BETA)["macInput"], 15)

    def test_mac_input_with_a_field_missing(self):
        for command in ({"op": "macInput", "display": BETA}, {"op": "macInput", "value": 3}):
            with self.subTest(command=command):
                _, reply = self.p.call(command)
                self.assertReply(reply, MISSING_VALUE)

    def test_mac_volume(self):
        for command, expected in (({"op": "macVolume", "value": 30}, 30), ({"op": "macVolume"}, 0)):
            with self.subTest(command=command):
                _, reply = self.p.call(command)
                if HAVE_SOUND:
                    self.assertEqual(self.assertReply(reply).get("volume"), expected)
                elif reply.get("ok"):
                    state = self.assertReply(reply)
                    if "volume" in state:
                        self.assertEqual(state["volume"], expected)
                else:
                    self.assertReply(reply, NO_VOLUME)

    def test_mac_mute(self):
        for command, expected in (({"op": "macMute", "on": True}, True), ({"op": "macMute", "on": False}, False),
                                  ({"op": "macMute"}, True)):
            with self.subTest(command=command):
                _, reply = self.p.call(command)
                if HAVE_SOUND:
                    self.assertIs(self.assertReply(reply).get("muted"), expected)
                elif reply.get("ok"):
                    state = self.assertReply(reply)
                    if "muted" in state:
                        self.assertIs(state["muted"], expected)
                else:
                    self.assertReply(reply, NO_MUTE)

    def test_keep_awake(self):
        _, reply = self.p.call({"op": "keepAwake", "on": True})
        # Held or not depends on a power service being there; the answer tells which.
        if reply.get("ok") is True:
            self.assertIs(self.assertReply(reply)["keepAwake"], True)
        else:
            self.assertIs(self.assertReply(reply, "画面を消さない設定にできませんでした")["keepAwake"], False)
        for command in ({"op": "keepAwake", "on": False}, {"op": "keepAwake"}):
            with self.subTest(command=command):
                _, reply = self.p.call(command)
                self.assertIs(self.assertReply(reply)["keepAwake"], False)

    def test_pipelined_requests_each_get_their_own_signed_answer(self):
        commands = [{"op": "state"}, {"op": "set", "display": ALPHA, "code": 18, "value": 60},
                    {"op": "displayWake"}, {"op": "nope"}, {"op": "keepAwake", "on": False},
                    {"op": "macInput", "display": ALPHA, "value": 17}, {"op": "state"}]
        sent = {}
        for command in commands:
            env = self.p.build_request(command)
            sent[env["id"]] = command
            self.p.send_json(env)
        answered = {}
        for _ in commands:
            answer = self.p.recv()
            self.assertEqual(answer.get("type"), "res", answer)
            self.assertTrue(self.p.verify_res(answer))
            self.assertNotIn(answer["id"], answered)
            answered[answer["id"]] = answer
        self.assertEqual(set(answered), set(sent))


if __name__ == "__main__":
    unittest.main()


# Two monitors of different brightness maxima (100 and 50) for scenes and the all-monitors slider.
SCENE_MONITORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "scene-monitors.json")
WIDE = display_id(4268, 41144, 11)
HALF = display_id(4268, 41144, 12)
NO_SCENE = "その場面はありません"
BAD_SCENE_NAME = "場面の名前は1〜40文字にしてください"
BAD_PERCENT = "0〜100 の値にしてください"


class ScenesTest(HelperCase):
    """Scenes, all monitors at once and keeping settings, through the same signed requests."""

    @classmethod
    def setUpClass(cls):
        cls.helper = HelperProcess(simulate=SCENE_MONITORS)
        try:
            cls.helper.start()
        except BaseException:
            cls.helper.cleanup()
            raise

    def brightness(self, state, display):
        return self.display(state, display)["values"]["16"]

    def test_save_change_apply_delete_and_the_list_survives_a_restart(self):
        p = self.paired_phone()
        _, reply = p.call({"op": "state"})
        self.assertEqual(self.assertReply(reply)["scenes"], [])
        _, reply = p.call({"op": "set", "display": WIDE, "code": 16, "value": 35})
        self.assertReply(reply)
        for name in (" Work ", "Night", "Keep"):
            _, reply = p.call({"op": "sceneSave", "name": name, "on": False})
            state = self.assertReply(reply)
        self.assertEqual(state["scenes"], ["Work", "Night", "Keep"])

        _, reply = p.call({"op": "set", "display": WIDE, "code": 16, "value": 90})
        self.assertEqual(self.brightness(self.assertReply(reply), WIDE), 90)
        _, reply = p.call({"op": "sceneApply", "name": "Work"})
        state = self.assertReply(reply)
        self.assertEqual(self.brightness(state, WIDE), 35)
        self.assertNotIn("skipped", reply)

        _, reply = p.call({"op": "sceneDelete", "name": "Work"})
        self.assertEqual(self.assertReply(reply)["scenes"], ["Night", "Keep"])
        _, reply = p.call({"op": "sceneApply", "name": "Work"})
        self.assertReply(reply, NO_SCENE)
        for command, message in (({"op": "sceneSave", "name": "  "}, BAD_SCENE_NAME),
                                 ({"op": "sceneSave", "name": "x" * 41}, BAD_SCENE_NAME),
                                 ({"op": "sceneDelete", "name": "Work"}, NO_SCENE),
                                 ({"op": "sceneApply"}, MISSING_VALUE)):
            with self.subTest(command=command):
                _, reply = p.call(command)
                self.assertEqual(self.assertReply(reply, message)["scenes"], ["Night", "Keep"])
        p.close()

        self.assertEqual(self.helper.stop(), 0, self.helper.output())
        self.helper.start()
        again = self.paired_phone()
        _, reply = again.call({"op": "state"})
        self.assertEqual(self.assertReply(reply)["scenes"], ["Night", "Keep"])
        again.call({"op": "sceneDelete", "name": "Night"})
        again.call({"op": "sceneDelete", "name": "Keep"})

    def test_set_all_gives_each_monitor_its_own_share(self):
        p = self.paired_phone()
        for percent, wide, half in ((40, 40, 20), (33, 33, 17), (100, 100, 50), (0, 0, 0)):
            with self.subTest(percent=percent):
                _, reply = p.call({"op": "setAll", "code": 16, "value": percent})
                state = self.assertReply(reply)
                self.assertEqual((self.brightness(state, WIDE), self.brightness(state, HALF)), (wide, half))
                self.assertEqual(self.display(state, HALF)["maxes"]["16"], 50)
        for command, message in (({"op": "setAll", "code": 16, "value": 101}, BAD_PERCENT),
                                 ({"op": "setAll", "code": 16, "value": -5}, BAD_PERCENT),
                                 ({"op": "setAll", "code": 98, "value": 50}, UNSUPPORTED),
                                 ({"op": "setAll", "code": 16}, MISSING_VALUE)):
            with self.subTest(command=command):
                _, reply = p.call(command)
                state = self.assertReply(reply, message)
                self.assertEqual((self.brightness(state, WIDE), self.brightness(state, HALF)), (0, 0))

    def test_keep_settings_is_in_every_display_and_follows_the_switch(self):
        p = self.paired_phone()
        _, reply = p.call({"op": "state"})
        state = self.assertReply(reply)
        self.assertEqual({d["id"]: d["keepSettings"] for d in state["displays"]}, {WIDE: True, HALF: True})
        _, reply = p.call({"op": "keepSettings", "display": HALF, "on": False})
        state = self.assertReply(reply)
        self.assertEqual({d["id"]: d["keepSettings"] for d in state["displays"]}, {WIDE: True, HALF: False})
        _, reply = p.call({"op": "keepSettings", "display": "0000-0000-00000000", "on": False})
        self.assertReply(reply, NO_MONITOR)
        _, reply = p.call({"op": "keepSettings", "display": HALF, "on": True})
        self.assertIs(self.display(self.assertReply(reply), HALF)["keepSettings"], True)
