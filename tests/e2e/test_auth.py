"""Authentication of signed requests, step by step, and the signature of every answer."""

import json
import time
import unittest

from e2e_case import BAD_SIGNATURE, CLOCK_OFF, NOT_PAIRED, REPLAYED, UNREADABLE, HelperCase
from phone import b64, new_nonce, sign


class AuthTest(HelperCase):
    def setUp(self):
        self.p = self.shared_phone()

    def assertAccepted(self, env):
        answer = self.p.exchange(env)
        self.assertEqual(answer.get("type"), "res", answer)
        self.assertEqual(set(answer), {"type", "id", "body", "mac"}, answer)
        self.assertEqual(answer["id"], env["id"])
        self.assertTrue(self.p.verify_res(answer), "res signature does not verify: %r" % answer)
        return json.loads(answer["body"])

    def assertRefused(self, env, message):
        self.assertError(self.p.exchange(env), message, env.get("id"))

    # step 1: a paired phone

    def test_unpaired_phone_is_sent_back_to_pairing(self):
        stranger = self.phone()
        stranger.key = bytes(32)
        cases = {
            "unknown deviceId": stranger.build_request({"op": "state"}),
            "no deviceId": stranger.build_request({"op": "state"}, device_id=None, omit=["deviceId"]),
            "no deviceId and no id": stranger.build_request({"op": "state"}, omit=["deviceId", "id"]),
            # The phone is checked before the request's completeness.
            "nothing else either": {"type": "req", "deviceId": "nobody", "id": "only-id"},
        }
        for name, env in cases.items():
            with self.subTest(name):
                self.assertError(stranger.exchange(env), NOT_PAIRED, env.get("id"))

    def test_a_paired_phones_key_does_not_work_for_another_device_id(self):
        env = self.p.build_request({"op": "state"}, device_id="someone-else")
        self.assertRefused(env, NOT_PAIRED)

    # step 2: a complete request

    def test_incomplete_requests(self):
        for missing in ("id", "ts", "nonce", "body"):
            with self.subTest(missing=missing):
                self.assertRefused(self.p.build_request({"op": "state"}, omit=[missing]), BAD_SIGNATURE)

    # step 3: the signature

    def test_bad_signatures(self):
        ts = int(time.time())
        cases = {
            "no mac": dict(mac=None),
            "mac not base64": dict(mac="this is not base64!!"),
            "mac of 3 bytes": dict(mac="AAAA"),
            "mac of 33 bytes": dict(mac=b64(bytes(33))),
            "mac of zeros": dict(mac=b64(bytes(32))),
            "signed another ts": dict(ts=ts, sign_ts=ts + 1),
            "signed another body": dict(sign_body='{"op":"refresh"}'),
            "signed a re-serialised body": dict(sign_body='{"op": "state"}'),
        }
        for name, kw in cases.items():
            with self.subTest(name):
                self.assertRefused(self.p.build_request({"op": "state"}, **kw), BAD_SIGNATURE)

    def test_signature_with_a_line_break_inside_is_malformed(self):
        env = self.p.build_request({"op": "state"})
        env["mac"] = env["mac"][:22] + "\n" + env["mac"][22:]
        self.assertRefused(env, BAD_SIGNATURE)

    def test_signature_over_parts_in_another_order(self):
        env = self.p.build_request({"op": "state"})
        env["mac"] = sign(self.p.key, [env["id"], env["deviceId"], str(env["ts"]), env["nonce"], env["body"]])
        self.assertRefused(env, BAD_SIGNATURE)

    def test_signature_with_another_key(self):
        other = self.phone()
        other.key = bytes(range(32))
        env = other.build_request({"op": "state"}, device_id=self.p.device_id)
        self.assertRefused(env, BAD_SIGNATURE)

    # step 4: the clock

    def test_clock_far_off_is_refused(self):
        now = int(time.time())
        for ts in (now - 1000, now + 1000, 0, -5, -(2 ** 62), 2 ** 62):
            with self.subTest(ts=ts):
                # A correct signature over a negative ts proves its decimal text was "-5".
                self.assertRefused(self.p.build_request({"op": "state"}, ts=ts), CLOCK_OFF)

    def test_clock_a_little_off_is_accepted(self):
        now = int(time.time())
        for ts in (now - 10, now + 10):
            with self.subTest(ts=ts):
                self.assertIs(self.assertAccepted(self.p.build_request({"op": "state"}, ts=ts))["ok"], True)

    # steps 5 to 7: the nonce

    def test_replay_is_refused_with_the_id(self):
        env = self.p.build_request({"op": "state"})
        self.assertIs(self.assertAccepted(env)["ok"], True)
        self.assertRefused(env, REPLAYED)
        # The same nonce under a new id and a fresh signature is a replay too.
        again = self.p.build_request({"op": "state"}, nonce=env["nonce"])
        self.assertRefused(again, REPLAYED)

    def test_nonce_of_a_request_refused_before_the_clock_check_stays_usable(self):
        now = int(time.time())
        stranger = self.phone()
        stranger.key = bytes(32)
        refusals = {
            "unpaired": (lambda n: stranger.build_request({"op": "state"}, nonce=n), NOT_PAIRED),
            "incomplete": (lambda n: self.p.build_request({"op": "state"}, nonce=n, omit=["body"]),
                           BAD_SIGNATURE),
            "bad signature": (lambda n: self.p.build_request({"op": "state"}, nonce=n, mac=b64(bytes(32))),
                              BAD_SIGNATURE),
            "clock off": (lambda n: self.p.build_request({"op": "state"}, nonce=n, ts=now - 1000), CLOCK_OFF),
        }
        for name, (make, message) in refusals.items():
            with self.subTest(name):
                nonce = new_nonce()
                self.assertRefused(make(nonce), message)
                reply = self.assertAccepted(self.p.build_request({"op": "state"}, nonce=nonce))
                self.assertIs(reply["ok"], True)

    # step 8: the command

    def test_undecodable_body_uses_its_nonce(self):
        bodies = ["not json", "", "[]", "{}", '{"op":5}', '{"op":"set","code":"16"}',
                  '{"op":"set","value":1.5}', '{"op":"refresh","on":"yes"}', '{"op":"state"']
        for body in bodies:
            with self.subTest(body=body):
                env = self.p.build_request(body)
                self.assertRefused(env, UNREADABLE)
                self.assertRefused(env, REPLAYED)
                fresh = self.p.build_request({"op": "state"}, nonce=env["nonce"])
                self.assertRefused(fresh, REPLAYED)

    # what is signed is the body as carried

    def test_body_is_signed_as_carried_after_unescaping(self):
        body = '{"op":"state","display":"é/ü\\u00e9","x":"\\/"}'
        env = self.p.build_request(body)
        # Escape every non-ASCII character and every "/" on the wire; the signed text stays the same.
        wire = json.dumps(env, ensure_ascii=True).replace("/", "\\/")
        self.p.send_text(wire)
        answer = self.p.recv()
        self.assertEqual(answer.get("type"), "res", answer)
        self.assertTrue(self.p.verify_res(answer))
        self.assertIs(json.loads(answer["body"])["ok"], True)

    def test_unknown_keys_in_request_and_command_are_ignored(self):
        env = self.p.build_request({"op": "state", "future": [1, {"a": None}]})
        env["future"] = {"x": 1}
        env["macName"] = "ignored"
        self.assertIs(self.assertAccepted(env)["ok"], True)

    def test_errors_leave_the_connection_usable(self):
        for _ in range(3):
            self.assertRefused(self.p.build_request({"op": "state"}, mac=None), BAD_SIGNATURE)
        self.assertIs(self.assertAccepted(self.p.build_request({"op": "state"}))["ok"], True)


if __name__ == "__main__":
    unittest.main()
