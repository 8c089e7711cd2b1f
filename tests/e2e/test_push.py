"""Pushes of the state: a page that asked ("watch") is sent every change made elsewhere (another
phone, the computer's own user) without asking, signed with the key it signed with last; a phone
that did not ask sees nothing new; a watching phone that is removed is told to pair again and its
connection closes."""

import json
import subprocess
import time

from e2e_case import ALPHA, NOT_PAIRED, HelperCase
from phone import NoAnswer, verify

# Long enough for a loaded machine; the time a push takes is measured by bench/push.
PUSH_DEADLINE = 3.0


class PushCase(HelperCase):
    def watching_page(self, name):
        """A phone that does what the page does on each connection: roll the key, then watch."""
        page = self.paired_phone(device_name=name)
        page.roll()
        _, reply = page.call({"op": "watch"})
        self.assertReply(reply)
        return page

    def pushes_until(self, phone, wanted, deadline=PUSH_DEADLINE):
        """The pushes `phone` receives until one's reply satisfies `wanted`; fails on anything
        else than a push that verifies with the phone's key, or when none comes in time."""
        seen = []
        end = time.monotonic() + deadline
        while True:
            left = end - time.monotonic()
            if left <= 0:
                self.fail("no push with the change within %.1f s; pushes seen: %r" % (deadline, seen))
            env = phone.recv(timeout=left)
            self.assertEqual(env.get("type"), "push", env)
            self.assertEqual(set(env), {"type", "id", "body", "mac"}, env)
            self.assertTrue(verify(phone.key, ["push", env["id"], env["body"]], env["mac"]), env)
            reply = json.loads(env["body"])
            self.assertReply(reply)
            seen.append(int(env["id"]))
            if wanted(reply):
                # Ids count up on the connection.
                self.assertEqual(seen, sorted(set(seen)), seen)
                return reply

    def assertSilent(self, phone, seconds):
        with self.assertRaises(NoAnswer):
            got = phone.recv(timeout=seconds)
            self.fail("expected nothing, got %r" % got)

    @staticmethod
    def brightness(reply):
        for d in reply["state"]["displays"]:
            if d["id"] == ALPHA:
                return d["values"].get("16")
        return None


class Pushes(PushCase):
    def test_a_change_from_another_phone_or_the_local_user_reaches_a_watching_page(self):
        page = self.watching_page("Watching Page")
        other = self.paired_phone(device_name="Other Phone")
        quiet = self.paired_phone(device_name="Quiet App")
        self.assertReply(quiet.call({"op": "state"})[1])

        _, reply = other.call({"op": "set", "display": ALPHA, "code": 16, "value": 32})
        self.assertReply(reply)
        self.pushes_until(page, lambda r: self.brightness(r) == 32)

        # The computer's own user, through the control socket.
        cmd = [self.helper.binary, "ctl", "--data-dir", self.helper.data_dir, "set", "E2E Alpha", "brightness", "47"]
        done = subprocess.run(cmd, capture_output=True, timeout=15)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.pushes_until(page, lambda r: self.brightness(r) == 47)

        # Neither the phone that made the change nor one that never asked is sent anything.
        self.assertSilent(other, 1.0)
        self.assertSilent(quiet, 0.1)
        # A page that watches and then changes something itself gets its answer, then the push.
        env = page.build_request({"op": "set", "display": ALPHA, "code": 16, "value": 60})
        page.send_json(env)
        first = page.recv()
        while first.get("type") == "push":  # one already on its way may come before the answer
            first = page.recv()
        self.assertEqual((first.get("type"), first.get("id")), ("res", env["id"]), first)
        self.pushes_until(page, lambda r: self.brightness(r) == 60)

    def test_a_removed_watching_phone_is_told_to_pair_again_and_its_connection_closes(self):
        page = self.watching_page("Removed Page")
        # The push of the first look, if any, is read out of the way.
        try:
            while page.recv(timeout=0.6).get("type") == "push":
                pass
            self.fail("only pushes expected")
        except NoAnswer:
            pass
        cmd = [self.helper.binary, "ctl", "--data-dir", self.helper.data_dir, "phones", "remove", "Removed Page"]
        done = subprocess.run(cmd, capture_output=True, timeout=15)
        self.assertEqual(done.returncode, 0, done.stderr)
        notice = page.recv(timeout=PUSH_DEADLINE)
        self.assertError(notice, NOT_PAIRED)
        end = time.monotonic() + PUSH_DEADLINE
        while page.is_open and time.monotonic() < end:
            try:
                page.recv(timeout=0.2)
            except NoAnswer:
                pass
            except Exception:
                break
        self.assertFalse(page.is_open)


if __name__ == "__main__":
    import unittest

    unittest.main()
