"""The listener, the receive loop and dispatch of envelopes that are not requests."""

import json
import unittest

import phone as phonelib
from e2e_case import UNKNOWN_TYPE, HelperCase


class PhoneCryptoTest(unittest.TestCase):
    def test_primitives_match_published_vectors(self):
        phonelib.self_test()


class TransportTest(HelperCase):
    def assertHelloAnswer(self, answer, ok):
        self.assertEqual(answer.get("type"), "hello", answer)
        self.assertEqual(set(answer), {"type", "macId", "macName", "ok"}, answer)
        self.assertIs(answer["ok"], ok)
        self.assertTrue(answer["macId"])
        self.assertTrue(answer["macName"])

    def test_port_comes_from_the_ready_line(self):
        self.assertGreater(self.helper.port, 0)
        with self.phone() as p:
            self.assertTrue(p.is_open)

    def test_hello_without_device_id_is_not_paired(self):
        p = self.phone()
        self.assertHelloAnswer(p.hello(with_device_id=False), False)

    def test_hello_from_unknown_phone_is_not_paired_and_id_is_not_echoed(self):
        p = self.phone()
        answer = p.hello(id="greeting-1", nonce="ignored", extra="ignored")
        self.assertHelloAnswer(answer, False)

    def test_mac_id_is_stable_across_connections(self):
        first = self.phone().hello()
        second = self.phone().hello()
        self.assertEqual(first["macId"], second["macId"])
        self.assertEqual(first["macName"], second["macName"])

    def test_types_the_helper_does_not_take_are_unknown_without_id(self):
        p = self.phone()
        for env in ({"type": "res", "id": "r1", "body": "{}", "mac": "x"},
                    {"type": "error", "id": "e1", "message": "x"},
                    {"type": "bogus", "id": "b1"},
                    {"type": "pairChallenge", "pub": "x"},
                    {"type": "pairResult", "ok": True},
                    {"type": "Hello"},
                    {"type": ""}):
            with self.subTest(type=env["type"]):
                answer = p.exchange(env)
                self.assertError(answer, UNKNOWN_TYPE)

    def test_undecodable_messages_get_no_answer_and_keep_the_connection(self):
        p = self.phone()
        junk = [
            "not json",
            "",
            "[]",
            "42",
            '"hello"',
            "{}",
            '{"type": 5}',
            '{"type": null}',
            '{"deviceId": "x"}',
            '{"type": "hello"',
            # A whole-seconds field with a fraction is not an integer: the envelope fails as a whole.
            '{"type": "bogus", "ts": 1.5}',
            '{"type": "bogus", "ok": "yes"}',
            '{"type": "bogus", "id": 7}',
        ]
        for text in junk:
            p.send_text(text)
        p.send_bytes(b"\x00\xff\xfe binary junk")
        # The next decodable envelope is answered first: nothing was answered before it.
        answer = p.hello(with_device_id=False)
        self.assertEqual(answer.get("type"), "hello", answer)
        self.assertTrue(p.is_open)

    def test_binary_message_with_an_envelope_is_handled_like_text(self):
        p = self.phone()
        p.send_bytes(json.dumps({"type": "hello"}).encode("utf-8"))
        self.assertHelloAnswer(p.recv(), False)
        p.send_bytes(json.dumps({"type": "bogus"}).encode("utf-8"))
        self.assertError(p.recv(), UNKNOWN_TYPE)

    def test_unknown_keys_and_null_fields_are_ignored(self):
        p = self.phone()
        answer = p.exchange({"type": "hello", "deviceId": None, "future": {"a": [1, 2]}})
        self.assertHelloAnswer(answer, False)

    def test_ping_is_answered(self):
        p = self.phone()
        p.ping()
        self.assertEqual(p.hello().get("type"), "hello")

    def test_many_connections_at_once_are_each_answered(self):
        phones = [self.phone() for _ in range(8)]
        for p in phones:
            p.send_json({"type": "hello"})
        for p in phones:
            self.assertEqual(p.recv().get("type"), "hello")

    def test_a_closed_connection_does_not_disturb_others(self):
        gone = self.phone()
        gone.send_json({"type": "hello"})
        gone.close()
        p = self.phone()
        self.assertEqual(p.hello().get("type"), "hello")

    def test_a_strangers_message_up_to_its_cap_is_read(self):
        # 16 KiB until a phone has proved itself (a phone's larger cap: tests/load/test_hostile_peers.py).
        p = self.phone()
        answer = p.exchange({"type": "bogus", "padding": "x" * 16_000})
        self.assertError(answer, UNKNOWN_TYPE)


if __name__ == "__main__":
    unittest.main()
