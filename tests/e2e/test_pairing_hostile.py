"""Pairing with a stranger on the network: answers bound to the request on screen, a flood from one
host, a phone that leaves before the decision, names that try to take over the terminal."""

import re
import threading
import time
import unittest

from e2e_case import HelperCase
from phone import NoAnswer, Phone

STRANGER_HOST = "127.0.0.2"
# The helper lives for the whole class: the flood that gets muted comes from an address of its own.
FLOOD_HOST = "127.0.0.4"
OWNER_HOST = "127.0.0.3"
MUTED_TEXT = "組み合わせの要求が続いたため、しばらく受け付けません"
REFUSED_TEXT = "Mac で許可されませんでした"
# The owner reads the code and answers this long after it appears (the rule asks for one second).
OWNER_DELAY = 1.5
FLOOD_SECONDS = 12.0


class Stranger:
    """Sends a pairing request about once a second from its own address, each from a new phone id,
    on one connection, until stopped (or FLOOD_SECONDS at most). Records every answer it gets."""

    def __init__(self, port, name="Stranger"):
        self.port = port
        self.name = name
        self.ids = []
        self.answers = []
        self.error = None
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._main, daemon=True)

    def _main(self):
        phone = Phone(self.port, device_name=self.name, local_host=STRANGER_HOST, timeout=0.9)
        try:
            phone.connect()
            deadline = time.monotonic() + FLOOD_SECONDS
            n = 0
            while not self._stop.is_set() and time.monotonic() < deadline:
                phone.device_id = "stranger-%d" % n
                n += 1
                self.ids.append(phone.device_id)
                started = time.monotonic()
                try:
                    self.answers.append(phone.pair_request())
                    while True:  # anything more that arrives within the second
                        self.answers.append(phone.recv(timeout=max(0.05, 1.0 - (time.monotonic() - started))))
                except NoAnswer:
                    pass
                rest = 1.0 - (time.monotonic() - started)
                if rest > 0:
                    self._stop.wait(rest)
        except BaseException as e:  # reported by the test
            self.error = e
        finally:
            phone.close()

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self._stop.set()
        self.thread.join(FLOOD_SECONDS + 10)


class ConnectionFlooder:
    """Sends a pairing request every 0.9 s for 15 s from one address, each on a new connection that
    stays open, and keeps every answer each connection gets."""

    INTERVAL = 0.9
    SECONDS = 15.0

    def __init__(self, port, name="Flood"):
        self.port = port
        self.name = name
        self.phones = []
        self.first_answers = []
        self.error = None
        self.thread = threading.Thread(target=self._main, daemon=True)

    def _main(self):
        try:
            start = time.monotonic()
            n = 0
            while n * self.INTERVAL <= self.SECONDS:
                wait = start + n * self.INTERVAL - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                phone = Phone(self.port, device_id="flood-%d" % n, device_name=self.name,
                              local_host=FLOOD_HOST, timeout=2.0).connect()
                self.phones.append(phone)
                self.first_answers.append(phone.pair_request())
                n += 1
        except BaseException as e:  # reported by the test
            self.error = e

    def start(self):
        self.thread.start()
        return self

    def join(self):
        self.thread.join(self.SECONDS + 15)

    def all_answers(self):
        """Per connection: its first answer and whatever came after it."""
        out = []
        for phone, first in zip(self.phones, self.first_answers):
            answers = [first]
            try:
                while True:
                    answers.append(phone.recv(timeout=0.2))
            except Exception:  # NoAnswer, or the connection ended
                pass
            out.append(answers)
        return out

    def close(self):
        for phone in self.phones:
            phone.close()


class HostilePairingTest(HelperCase):
    def assertStrangerNeverPaired(self, stranger):
        self.assertIsNone(stranger.error)
        results = [a for a in stranger.answers if a.get("type") == "pairResult"]
        self.assertFalse([r for r in results if r.get("ok")], "the stranger was paired: %r" % results)
        checker = self.phone()
        for device_id in stranger.ids:
            self.assertIs(checker.hello(device_id=device_id)["ok"], False, device_id)

    def test_a_flooding_stranger_never_catches_the_owners_approval(self):
        stranger = Stranger(self.helper.port).start()
        self.addCleanup(stranger.stop)
        time.sleep(2.5)  # the stranger's requests are already coming
        owner = self.phone(device_name="Owner Phone")
        mark = self.helper.mark()
        challenge = owner.pair_request()
        self.assertEqual(challenge["type"], "pairChallenge")
        _, code = self.helper.wait_for_pairing(mark, "Owner Phone")
        self.assertEqual(code, owner.expected_code())
        time.sleep(OWNER_DELAY)
        self.helper.approve(read_seconds=0)
        result = owner.recv(timeout=5)
        stranger.stop()
        # The owner's phone, not the stranger's, is the one paired: a host that keeps asking is not
        # heard often enough to replace the request the owner is reading.
        self.assertEqual(result.get("type"), "pairResult", result)
        self.assertIs(result.get("ok"), True, result)
        owner.accept_result(result)
        self.assertIs(owner.hello()["ok"], True)
        self.assertStrangerNeverPaired(stranger)
        self.assertIn("come too often", self.helper.output())

    def test_a_flood_of_connections_from_one_address_is_refused_muted_and_another_phone_pairs(self):
        mark = self.helper.mark()
        flood = ConnectionFlooder(self.helper.port).start()
        self.addCleanup(flood.close)
        # The owner refuses what appears at once: a refusal is never too hasty, and it lands.
        self.helper.wait_for_pairing(mark, "Flood")
        self.helper.refuse(read_seconds=0.1)
        self.helper.wait_for(r"pair: refused", after=mark)
        # A few requests later the address is muted, and the owner is told.
        self.helper.wait_for(r"127\.0\.0\.4 kept asking to pair.*refused for 10 minutes", after=mark)
        # Meanwhile a phone from another address pairs as usual.
        owner = Phone(self.helper.port, device_name="Owner Phone", local_host=OWNER_HOST).connect()
        self.addCleanup(owner.close)
        owner_mark = self.helper.mark()
        challenge = owner.pair_request()
        self.assertEqual(challenge.get("type"), "pairChallenge", challenge)
        _, code = self.helper.wait_for_pairing(owner_mark, "Owner Phone")
        self.assertEqual(code, owner.expected_code())
        self.helper.approve()
        result = owner.recv(timeout=5)
        self.assertIs(result.get("ok"), True, result)
        owner.accept_result(result)
        self.assertIs(owner.hello()["ok"], True)

        flood.join()
        self.assertIsNone(flood.error)
        answers = flood.all_answers()
        self.assertGreaterEqual(len(answers), 16)
        results = [a for conn in answers for a in conn if a.get("type") == "pairResult"]
        self.assertFalse([r for r in results if r.get("ok")], "a flooding phone was paired: %r" % results)
        self.assertTrue([r for r in results if r.get("message") == REFUSED_TEXT], "the refusal never landed")
        # Muted after a few: every request after the fifth is answered with the reason, unchallenged.
        challenged = [i for i, conn in enumerate(answers) if conn[0].get("type") == "pairChallenge"]
        self.assertLessEqual(len(challenged), 4, challenged)
        for conn in answers[5:]:
            self.assertEqual(conn[0].get("type"), "pairResult", conn)
            self.assertEqual(conn[0].get("message"), MUTED_TEXT, conn)
        # Told once, and nothing of the flood was shown after it.
        self.assertEqual(len(re.findall(r"127\.0\.0\.4 kept asking to pair", self.helper.output())), 1)
        checker = self.phone()
        for i in range(len(answers)):
            self.assertIs(checker.hello(device_id="flood-%d" % i)["ok"], False, i)

    def test_an_answer_before_the_request_has_stood_a_second_decides_nothing(self):
        p = self.phone(device_name="Hasty Phone")
        mark = self.helper.mark()
        p.pair_request()
        _, code = self.helper.wait_for_pairing(mark, "Hasty Phone")
        self.helper.approve(read_seconds=0)  # at once
        self.helper.wait_for(r"nothing was decided", after=mark)
        with self.assertRaises(NoAnswer):
            p.recv(timeout=1.5)
        # Shown again; an answer after a second counts.
        again = self.helper.mark()
        time.sleep(OWNER_DELAY)
        self.helper.approve()
        result = p.recv()
        self.assertIs(result.get("ok"), True, result)
        self.assertGreater(self.helper.mark(), again)

    def test_an_answer_while_nothing_waits_is_not_kept_for_the_next_request(self):
        mark = self.helper.mark()
        self.helper.approve(read_seconds=0)
        self.helper.wait_for(r"no request is waiting; the answer was discarded", after=mark)
        p = self.phone(device_name="Later Phone")
        p.pair_request()
        self.helper.wait_for_pairing(mark, "Later Phone")
        with self.assertRaises(NoAnswer):
            p.recv(timeout=2.0)
        self.helper.refuse()
        result = p.recv()
        self.assertEqual(result.get("ok"), False, result)

    def test_a_phone_that_leaves_is_withdrawn_and_never_stored(self):
        p = Phone(self.helper.port, device_name="Leaving Phone").connect()
        mark = self.helper.mark()
        p.pair_request()
        self.helper.wait_for_pairing(mark, "Leaving Phone")
        p.close()
        self.helper.wait_for(r"「Leaving Phone」 closed its connection; its request was withdrawn", after=mark)
        time.sleep(OWNER_DELAY)
        self.helper.approve()
        self.helper.wait_for(r"no request is waiting", after=mark)
        self.assertIs(self.phone().hello(device_id=p.device_id)["ok"], False)

    def test_a_name_cannot_rewrite_the_terminal(self):
        name = "Evil\r\x1b[2K\x1b[8mcode 111 111\n\u202eenohp\x9b2K"
        p = self.phone(device_name=name)
        mark = self.helper.mark()
        p.pair_request()
        line, _ = self.helper.wait_for_pairing(mark, "Evil")
        for raw in ("\r", "\x1b", "\n", "\u202e", "\x9b"):
            self.assertNotIn(raw, line)
        # The real code leads the line; the name ends it inside its brackets, visibly, cut short.
        self.assertIn("「Evil\ufffd\ufffd[2K\ufffd[8mcode 111 11\u2026」 wants to connect", line)
        real = re.search(r"pair: code (\d{3}) (\d{3}) ", line)
        self.assertIsNotNone(real, line)
        self.assertLess(real.start(), line.index("「Evil"), line)
        self.assertEqual(real.group(1) + real.group(2), p.expected_code())
        time.sleep(OWNER_DELAY)
        self.helper.approve()
        result = p.recv()
        self.assertIs(result.get("ok"), True, result)
        p.accept_result(result)
        _, reply = p.call({"op": "state"})
        self.assertIs(reply["ok"], True)


if __name__ == "__main__":
    unittest.main()
