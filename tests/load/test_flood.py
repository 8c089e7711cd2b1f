"""A connection flooding junk and invalid requests must not keep a paired phone from being served."""

import asyncio
import json
import os
import random
import threading
import time
import unittest

import websockets

from load_case import LoadCase
from phone import new_nonce, sign

FLOOD_ROUNDS = 300   # each round sends every kind of junk below once
PHONE_REQUESTS = 200
ANSWER_TIMEOUT = 60.0


def junk_round(rng, paired_id, other_id):
    """(message, expected error message or None for no answer) pairs, one of each kind."""
    now = int(time.time())

    def req(**fields):
        env = {"type": "req", "id": "flood-%d" % rng.getrandbits(48), "ts": now, "nonce": new_nonce(),
               "body": "{\"op\":\"state\"}"}
        env.update(fields)
        return json.dumps({k: v for k, v in env.items() if v is not None})

    forged = sign(os.urandom(32), [paired_id, "x", str(now), "n", "{}"])
    return [
        (os.urandom(rng.randint(1, 200)), None),                       # binary noise
        ("not json at all " + "x" * rng.randint(0, 100), None),         # text noise
        ("[1,2,3]", None),                                             # JSON, not an object
        (json.dumps({"id": "no-type"}), None),                         # no type
        (json.dumps({"type": 7}), None),                               # type of the wrong kind
        (json.dumps({"type": "res", "id": "x"}), "知らない種類です"),
        (json.dumps({"type": "bogus"}), "知らない種類です"),
        (req(deviceId=None), "組み合わせからやり直してください"),
        (req(deviceId=other_id, mac=forged), "組み合わせからやり直してください"),
        (req(deviceId=paired_id), "署名が合いません"),                   # unsigned
        (req(deviceId=paired_id, mac=forged), "署名が合いません"),       # signed with a wrong key
        (req(deviceId=paired_id, mac="not base64!"), "署名が合いません"),
        (req(deviceId=paired_id, nonce=None, mac=forged), "署名が合いません"),
        (json.dumps({"type": "pairRequest", "deviceId": "x", "pub": "AAAA"}), "組み合わせの情報が足りません"),
    ]


class Flooder:
    """Sends the junk as fast as the socket takes it while reading every answer, on its own thread."""

    def __init__(self, port, messages):
        self.url = "ws://127.0.0.1:%d/" % port
        self.messages = messages
        self.expected = [m for _, m in messages if m is not None]
        self.answers = []
        self.error = None
        self.thread = threading.Thread(target=self._main, daemon=True)

    def _main(self):
        try:
            asyncio.run(self._flood())
        except BaseException as e:  # reported by the test
            self.error = e

    async def _flood(self):
        async with websockets.connect(self.url, close_timeout=1, ping_interval=None,
                                      max_size=None) as ws:
            async def reader():
                while len(self.answers) < len(self.expected):
                    self.answers.append(json.loads(await ws.recv()))

            reading = asyncio.ensure_future(reader())
            for message, _ in self.messages:
                await ws.send(message)
            await asyncio.wait_for(reading, ANSWER_TIMEOUT)

    def start(self):
        self.thread.start()

    def join(self):
        self.thread.join(ANSWER_TIMEOUT + 30)


class FloodTest(LoadCase):
    def test_phone_is_served_correctly_through_a_flood_of_junk(self):
        phone = self.paired_phone()
        other = self.paired_phone("other phone")
        rng = random.Random(20240611)
        messages = []
        for _ in range(FLOOD_ROUNDS):
            messages += junk_round(rng, phone.device_id, other.device_id + "-unpaired")
        flooder = Flooder(self.helper.port, messages)

        flooder.start()
        served = 0
        for _ in range(PHONE_REQUESTS):
            self.checked_state(phone)
            served += 1
        flooder.join()

        self.assertFalse(flooder.thread.is_alive(), "the flood was not answered in time")
        self.assertIsNone(flooder.error)
        self.assertEqual(served, PHONE_REQUESTS)
        self.assertHelperUp()
        # Every decodable envelope got its own error, in order; the undecodable ones got nothing.
        self.assertEqual([a.get("type") for a in flooder.answers], ["error"] * len(flooder.expected))
        self.assertEqual([a.get("message") for a in flooder.answers], flooder.expected)
        # None of the junk spent the phone's standing: it is still paired and served.
        self.assertIs(phone.hello().get("ok"), True)
        self.checked_state(other)


if __name__ == "__main__":
    unittest.main()
