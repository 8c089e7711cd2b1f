"""A phone that moves to a new key on each connection ("rollKey"), as the phone page does: the
next key only its holder can derive, the old key accepted only until the new one is used, a copy
of the key found out and the pairing ended for both holders, the state kept across a restart, and
a phone that never rolls (every native app) left exactly as it was."""

import base64
import json
import os

from e2e_case import NOT_PAIRED, HelperCase
from phone import Phone, next_key, unb64

USED_ELSEWHERE = r"pair: the pairing of 「%s」 was used from elsewhere"


class KeyRollTest(HelperCase):
    def copy_of(self, phone, key):
        """A second holder of `phone`'s pairing, on its own connection, with `key`."""
        return self.phone(device_id=phone.device_id, key=key, mac_id=phone.mac_id)

    def stored_secrets(self):
        with open(os.path.join(self.helper.data_dir, "secrets.json"), encoding="utf-8") as f:
            return {account: base64.b64decode(value) for account, value in json.load(f)["secrets"].items()}

    def test_a_copied_key_ends_the_pairing_for_both_holders_once_the_phone_has_moved_on(self):
        real = self.paired_phone(device_name="Rolling Page")
        copied_key = real.key

        res, reply = real.roll()
        # The answer is the usual reply, with the seed beside it, and signed with the key asked with.
        self.assertEqual(set(reply), {"ok", "state", "keySeed"}, reply)
        self.assertReply({k: v for k, v in reply.items() if k != "keySeed"})
        self.assertEqual(len(unb64(reply["keySeed"])), 32)
        self.assertEqual(real.key, next_key(copied_key, unb64(reply["keySeed"])))
        self.assertNotEqual(real.key, copied_key)

        # Until the new key is used the old one still works: the phone may not have got the answer.
        copy = self.copy_of(real, copied_key)
        _, reply = copy.call({"op": "state"})
        self.assertReply(reply)

        mark = self.helper.mark()
        _, reply = real.call({"op": "state"})
        self.assertReply(reply)
        # The new key has been used: the old one now means a second holder. Both are refused.
        env = copy.build_request({"op": "state"})
        self.assertError(copy.exchange(env), NOT_PAIRED, env["id"])
        env = real.build_request({"op": "state"})
        self.assertError(real.exchange(env), NOT_PAIRED, env["id"])
        self.assertIs(real.hello()["ok"], False)
        self.helper.wait_for(USED_ELSEWHERE % "Rolling Page", after=mark)

        # The phone pairs again, and that pairing works with a key that never rolled.
        self.pair(real)
        _, reply = real.call({"op": "state"})
        self.assertReply(reply)

    def test_a_copy_that_rolls_first_is_found_out_when_the_phone_comes_back(self):
        real = self.paired_phone(device_name="Page Left Closed")
        copy = self.copy_of(real, real.key)
        copy.roll()
        _, reply = copy.call({"op": "state"})
        self.assertReply(reply)

        mark = self.helper.mark()
        # The real page connects again and rolls with the key it kept.
        env = real.build_request({"op": "rollKey"})
        self.assertError(real.exchange(env), NOT_PAIRED, env["id"])
        env = copy.build_request({"op": "state"})
        self.assertError(copy.exchange(env), NOT_PAIRED, env["id"])
        self.helper.wait_for(USED_ELSEWHERE % "Page Left Closed", after=mark)

    def test_a_lost_answer_to_a_roll_is_made_good_by_rolling_again_from_the_old_key(self):
        p = self.paired_phone(device_name="Unlucky Page")
        old = p.key
        # The answer arrives but the phone never keeps it (closed tab, lost connection).
        _, first = p.call({"op": "rollKey"})
        self.assertEqual(p.key, old)
        _, second = p.roll()
        self.assertEqual(second["keySeed"], first["keySeed"], "the same seed, so the same key")
        _, reply = p.call({"op": "state"})
        self.assertReply(reply)

    def test_the_key_state_survives_a_restart_and_a_static_key_keeps_its_stored_form(self):
        native = self.paired_phone(device_name="Native App")
        page = self.paired_phone(device_name="Page Across Restart")
        paired_key = page.key
        page.roll()
        _, reply = page.call({"op": "state"})
        self.assertReply(reply)
        for _ in range(3):
            _, reply = native.call({"op": "state"})
            self.assertReply(reply)
        native.close()
        page.close()
        self.assertEqual(self.helper.stop(), 0, self.helper.output())

        stored = self.stored_secrets()
        # The native app's key is stored as pairing stored it: its 32 bytes, nothing more.
        self.assertEqual(stored[native.device_id], native.key)
        self.assertEqual(len(stored[page.device_id]), 98)

        self.helper.start()
        again = Phone(self.helper.port, device_id=native.device_id, key=native.key, mac_id=native.mac_id).connect()
        self.addCleanup(again.close)
        _, reply = again.call({"op": "state"})
        self.assertReply(reply)

        # The page's new key opens; its old key, confirmed before the restart, is a copy's.
        back = self.phone(device_id=page.device_id, key=page.key, mac_id=page.mac_id)
        _, reply = back.call({"op": "state"})
        self.assertReply(reply)
        copy = self.copy_of(page, paired_key)
        env = copy.build_request({"op": "state"})
        self.assertError(copy.exchange(env), NOT_PAIRED, env["id"])
        _, reply = again.call({"op": "state"})
        self.assertReply(reply)
