"""Pairing over the wire, decided on the helper's terminal."""

import unittest

from e2e_case import NOT_PAIRED, PAIR_INCOMPLETE, PAIR_REFUSED, HelperCase
from phone import b64


class PairingTest(HelperCase):
    def test_approved_pairing_gives_a_key_both_sides_agree_on(self):
        p = self.phone(device_name="Approved Phone")
        greeting = p.hello()
        self.assertIs(greeting["ok"], False)
        challenge, result = self.pair(p)  # checks the code on the terminal and the result's mac
        self.assertEqual(challenge["macId"], greeting["macId"])
        self.assertEqual(challenge["macName"], greeting["macName"])
        self.assertEqual(len(p.key), 32)
        # Same connection, then a new one: the phone is known now.
        self.assertIs(p.hello()["ok"], True)
        self.assertIs(self.phone(device_id=p.device_id).hello()["ok"], True)
        # Another phone is still a stranger.
        self.assertIs(self.phone().hello()["ok"], False)
        _, reply = p.call({"op": "state"})
        self.assertIs(reply["ok"], True)

    def test_refused_pairing_stores_nothing(self):
        p = self.phone(device_name="Refused Phone")
        _, result = self.pair(p, approve=False)
        self.assertEqual(result, {"type": "pairResult", "ok": False, "message": PAIR_REFUSED})
        self.assertIs(p.hello()["ok"], False)
        # A key the phone would have derived is worth nothing.
        p.key = p.derived_key()
        env = p.build_request({"op": "state"})
        self.assertError(p.exchange(env), NOT_PAIRED, env["id"])

    def test_incomplete_pair_requests_are_refused_without_a_challenge(self):
        p = self.phone(device_name="Bad Phone")
        good_pub = b64(bytes(range(1, 33)))
        cases = {
            "no deviceId": {"type": "pairRequest", "deviceName": "Bad Phone", "pub": good_pub},
            "no pub": {"type": "pairRequest", "deviceId": "bad-1", "deviceName": "Bad Phone"},
            "pub not base64": {"type": "pairRequest", "deviceId": "bad-1", "pub": "not*base64!"},
            "pub with a line break": {"type": "pairRequest", "deviceId": "bad-1",
                                      "pub": good_pub[:20] + "\n" + good_pub[20:]},
            "pub of 31 bytes": {"type": "pairRequest", "deviceId": "bad-1", "pub": b64(bytes(31))},
            "pub of 33 bytes": {"type": "pairRequest", "deviceId": "bad-1", "pub": b64(bytes(33))},
            "pub empty": {"type": "pairRequest", "deviceId": "bad-1", "pub": ""},
            "with a request id": {"type": "pairRequest", "id": "p-1", "deviceId": "bad-1"},
        }
        for name, env in cases.items():
            with self.subTest(name):
                self.assertError(p.exchange(env), PAIR_INCOMPLETE)
        # The connection still works, and a complete request on it is served normally.
        self.assertEqual(p.hello()["type"], "hello")
        mark = self.helper.mark()
        good = self.phone(device_name="Good Phone")
        self.pair(good)
        shown = self.helper.output().splitlines()
        self.assertFalse([line for line in shown if "Bad Phone" in line],
                         "a refused pair request reached the terminal")
        self.assertGreater(self.helper.mark(), mark)

    def test_phone_without_a_name_is_shown_as_iphone(self):
        p = self.phone()
        self.pair(p, device_name=None, shown_name="iPhone")
        self.assertIs(p.hello()["ok"], True)

    def test_second_request_on_a_connection_replaces_the_first(self):
        p = self.phone(device_name="Twice Phone")
        mark = self.helper.mark()
        first = p.pair_request()
        self.assertEqual(first["type"], "pairChallenge")
        first_code = self.helper.wait_for_pairing(mark, "Twice Phone")[1]
        self.assertEqual(first_code, p.expected_code())
        # The second request brings a new Mac key and its own code; approval uses the latest key.
        challenge, _ = self.pair(p)
        self.assertNotEqual(challenge["pub"], first["pub"])
        _, reply = p.call({"op": "state"})
        self.assertIs(reply["ok"], True)

    def test_only_the_latest_of_two_phones_gets_an_answer(self):
        early = self.phone(device_name="Early Phone")
        self.assertEqual(early.pair_request()["type"], "pairChallenge")
        late = self.phone(device_name="Late Phone")
        self.pair(late)
        # Anything sent to the early phone would have arrived before this answer.
        answer = early.hello()
        self.assertEqual(answer["type"], "hello", answer)
        self.assertIs(answer["ok"], False)
        self.assertIs(late.hello()["ok"], True)

    def test_pairing_again_replaces_the_key(self):
        old = self.phone(device_name="Repaired Phone")
        self.pair(old)
        new = self.phone(device_id=old.device_id, device_name="Repaired Phone")
        self.pair(new)
        self.assertNotEqual(old.key, new.key)
        env = old.build_request({"op": "state"})
        self.assertError(old.exchange(env), "署名が合いません", env["id"])
        _, reply = new.call({"op": "state"})
        self.assertIs(reply["ok"], True)

    def test_identifiers_and_names_outside_ascii(self):
        p = self.phone(device_id="電話-ü-1", device_name="山田の電話")
        self.pair(p)
        self.assertIs(p.hello()["ok"], True)
        _, reply = p.call({"op": "state"})
        self.assertIs(reply["ok"], True)

    def test_the_pair_key_never_reaches_the_terminal(self):
        p = self.phone(device_name="Secret Phone")
        self.pair(p)
        shown = self.helper.output()
        self.assertNotIn(b64(p.key), shown)
        self.assertNotIn(p.key.hex(), shown)


if __name__ == "__main__":
    unittest.main()
