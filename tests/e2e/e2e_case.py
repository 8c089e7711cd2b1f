"""Shared set-up for the end-to-end cases: one helper per test class, phones that close themselves,
pairing through the helper's terminal, and checks of the exact shape of the helper's answers."""

import json
import unittest

from helper_process import HelperProcess
from phone import Phone

NOT_PAIRED = "組み合わせからやり直してください"
BAD_SIGNATURE = "署名が合いません"
CLOCK_OFF = "時計が大きくずれています"
REPLAYED = "同じ命令が二度届きました"
UNREADABLE = "命令が読めません"
UNKNOWN_TYPE = "知らない種類です"
PAIR_INCOMPLETE = "組み合わせの情報が足りません"
PAIR_REFUSED = "Mac で許可されませんでした"
MISSING_VALUE = "値が足りません"
UNKNOWN_OP = "知らない命令です"
NO_MONITOR = "モニターが見つかりません"
UNSUPPORTED = "このモニターはその設定に対応していません"
NO_VOLUME = "この出力先は Mac から音量を変えられません"
NO_MUTE = "この出力先は消音に対応していません"


def display_id(vendor, product, serial):
    return "%04x-%04x-%08x" % (vendor, product, serial)


ALPHA = display_id(4268, 41144, 305441741)
BETA = display_id(1129, 1, 0)


class HelperCase(unittest.TestCase):
    """Starts one helper for the class; tests share it and must not depend on each other's order."""

    helper = None
    _shared_phone = None

    @classmethod
    def setUpClass(cls):
        cls.helper = HelperProcess()
        try:
            cls.helper.start()
        except BaseException:
            cls.helper.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls._shared_phone is not None:
            cls._shared_phone.close()
            cls._shared_phone = None
        if cls.helper is not None:
            cls.helper.cleanup()

    def tearDown(self):
        # A helper that died takes its output with it; show it with the failure.
        if self.helper.proc is not None and self.helper.proc.poll() is not None:
            self.fail("helper exited with status %s; output:\n%s"
                      % (self.helper.proc.returncode, self.helper.output()))

    def phone(self, **kw):
        p = Phone(self.helper.port, **kw).connect()
        self.addCleanup(p.close)
        return p

    def pair(self, phone, approve=True, device_name=..., shown_name=None):
        """Runs the handshake, decides on the helper's terminal, and returns (challenge, result).

        Checks the challenge, that the terminal shows the phone's own code, and on approval the
        result's signature with the key the phone derived itself.
        """
        mark = self.helper.mark()
        challenge = phone.pair_request(device_name)
        self.assertEqual(challenge.get("type"), "pairChallenge", challenge)
        self.assertEqual(set(challenge), {"type", "macId", "macName", "pub"}, challenge)
        self.assertEqual(len(challenge["pub"]), 44)
        name = shown_name or (phone.device_name if device_name is ... else device_name)
        _, code = self.helper.wait_for_pairing(mark, name)
        self.assertEqual(code, phone.expected_code(), "code on the terminal differs from the phone's")
        if approve:
            self.helper.approve()
        else:
            self.helper.refuse()
        result = phone.recv()
        self.assertEqual(result.get("type"), "pairResult", result)
        if approve:
            self.assertEqual(set(result), {"type", "ok", "macId", "macName", "mac"}, result)
            self.assertIs(result["ok"], True)
            self.assertEqual(result["macId"], challenge["macId"])
            self.assertEqual(result["macName"], challenge["macName"])
            phone.accept_result(result)
        return challenge, result

    def paired_phone(self, **kw):
        p = self.phone(**kw)
        self.pair(p)
        return p

    def shared_phone(self):
        """One phone paired once for the whole class, kept open across its tests."""
        cls = type(self)
        if cls._shared_phone is None:
            p = Phone(self.helper.port, device_name="Shared Phone").connect()
            try:
                self.pair(p)
            except BaseException:
                p.close()
                raise
            cls._shared_phone = p
        return cls._shared_phone

    # answer shapes

    def assertError(self, answer, message, req_id=None):
        """An unsigned error envelope with this message, echoing `req_id` (or carrying no id)."""
        self.assertEqual(answer.get("type"), "error", answer)
        self.assertEqual(answer.get("message"), message, answer)
        expected_keys = {"type", "message"} | ({"id"} if req_id is not None else set())
        self.assertEqual(set(answer), expected_keys, answer)
        if req_id is not None:
            self.assertEqual(answer["id"], req_id)

    def assertFullState(self, reply, mac_id=None):
        state = reply.get("state")
        self.assertIsInstance(state, dict, reply)
        for key, kind in (("macId", str), ("macName", str), ("displays", list), ("keepAwake", bool),
                          ("appVersion", str)):
            self.assertIsInstance(state.get(key), kind, "%s in %r" % (key, state))
        if "volume" in state:
            self.assertIsInstance(state["volume"], int)
            self.assertNotIsInstance(state["volume"], bool)
        if "muted" in state:
            self.assertIsInstance(state["muted"], bool)
        if mac_id is not None:
            self.assertEqual(state["macId"], mac_id)
        for d in state["displays"]:
            for key, kind in (("id", str), ("name", str), ("features", list), ("values", dict),
                              ("maxes", dict)):
                self.assertIsInstance(d.get(key), kind, "%s in %r" % (key, d))
            for f in d["features"]:
                self.assertEqual(set(f), {"code", "values"}, f)
            self.assertNotIn(None, d.values())
        self.assertNotIn(None, state.values())
        return state

    def assertReply(self, reply, message=None):
        """ok is true exactly when there is no message, and a full state comes along either way."""
        if message is None:
            self.assertIs(reply.get("ok"), True, reply)
            self.assertNotIn("message", reply)
        else:
            self.assertIs(reply.get("ok"), False, reply)
            self.assertEqual(reply.get("message"), message, reply)
        return self.assertFullState(reply)

    @staticmethod
    def display(state, did):
        for d in state["displays"]:
            if d["id"] == did:
                return d
        raise AssertionError("display %s not in %s" % (did, json.dumps(state, ensure_ascii=False)))
