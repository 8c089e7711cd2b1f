"""What the helper keeps in its data directory across a restart."""

import os
import stat
import subprocess
import unittest

from e2e_case import BETA, NOT_PAIRED, HelperCase
from phone import Phone, b64


class RestartTest(HelperCase):
    def test_pairing_and_settings_survive_a_restart(self):
        p = self.phone(device_name="Lasting Phone")
        self.pair(p)
        mac_id = p.mac_id
        _, reply = p.call({"op": "macInput", "display": BETA, "value": 18})
        self.assertIs(reply["ok"], True)
        p.close()

        # SIGTERM ends the helper cleanly; then it starts again on the same data directory.
        self.assertEqual(self.helper.stop(), 0, self.helper.output())
        self.helper.start()

        again = Phone(self.helper.port, device_id=p.device_id, key=p.key, mac_id=mac_id).connect()
        self.addCleanup(again.close)
        greeting = again.hello()
        self.assertIs(greeting["ok"], True)
        self.assertEqual(greeting["macId"], mac_id)
        _, reply = again.call({"op": "state"})
        state = self.assertReply(reply)
        self.assertEqual(state["macId"], mac_id)
        self.assertEqual(self.display(state, BETA)["macInput"], 18)
        # A stranger is still a stranger.
        stranger = self.phone()
        stranger.key = p.key
        env = stranger.build_request({"op": "state"})
        self.assertError(stranger.exchange(env), NOT_PAIRED, env["id"])

    def test_a_second_copy_on_the_same_settings_says_so_and_the_first_keeps_running(self):
        second = subprocess.run([self.helper.binary, "--headless", "--port", "0", "--data-dir", self.helper.data_dir,
                                 "--simulate", self.helper.simulate], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertIn("already running with the settings in", second.stderr)
        self.assertNotIn("listener: ready", second.stdout)
        p = self.phone(device_name="Still Served")
        self.pair(p)
        _, reply = p.call({"op": "state"})
        self.assertReply(reply)
        p.close()
        # Once the first has ended, a new start is not refused by the lock it left behind.
        self.assertEqual(self.helper.stop(), 0, self.helper.output())
        self.helper.start()

    def test_a_phone_stays_paired_when_the_settings_file_is_deleted(self):
        p = self.phone(device_name="Outliving Phone")
        self.pair(p)
        p.close()
        self.assertEqual(self.helper.stop(), 0, self.helper.output())
        # The list of paired phones goes with the settings; the key stays in the secret store.
        os.remove(os.path.join(self.helper.data_dir, "defaults.json"))
        self.helper.start()

        again = Phone(self.helper.port, device_id=p.device_id, key=p.key, mac_id=p.mac_id).connect()
        self.addCleanup(again.close)
        _, reply = again.call({"op": "state"})
        self.assertReply(reply)

    def test_a_stop_with_connections_open_exits_cleanly_and_keeps_every_file(self):
        p = self.phone(device_name="Open At Stop")
        self.pair(p)
        mac_id = p.mac_id
        _, reply = p.call({"op": "macInput", "display": BETA, "value": 17})
        self.assertIs(reply["ok"], True)
        # Greeted idle phones, one with a pairing waiting for the person, one whose request is on its
        # way: all open when the signal comes.
        crowd = [self.phone() for _ in range(12)]
        for c in crowd:
            self.assertEqual(c.hello().get("type"), "hello")
        waiting = self.phone(device_name="Never Decided")
        self.assertEqual(waiting.pair_request("Never Decided").get("type"), "pairChallenge")
        _, reply = p.call({"op": "refresh", "on": True})
        self.assertIs(reply["ok"], True)
        before = self.files()
        p.send_json(p.build_request({"op": "state"}))

        self.assertEqual(self.helper.stop(), 0, self.helper.output())
        self.assertEqual(self.files(), before)

        # The same data directory serves the paired phone again, and the undecided one is not paired.
        self.helper.start()
        again = Phone(self.helper.port, device_id=p.device_id, key=p.key, mac_id=mac_id).connect()
        self.addCleanup(again.close)
        self.assertIs(again.hello()["ok"], True)
        _, reply = again.call({"op": "state"})
        self.assertEqual(self.display(self.assertReply(reply), BETA)["macInput"], 17)
        stranger = Phone(self.helper.port, device_id=waiting.device_id).connect()
        self.addCleanup(stranger.close)
        self.assertIs(stranger.hello()["ok"], False)

    def files(self):
        """Every regular file of the data directory with its contents (not the control socket,
        which lives as long as the helper)."""
        found = {}
        for root, _, names in os.walk(self.helper.data_dir):
            for name in names:
                path = os.path.join(root, name)
                if not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.helper.data_dir)] = f.read()
        return found

    def test_data_files_are_private_and_hold_no_readable_key(self):
        p = self.phone(device_name="Private Phone")
        self.pair(p)
        secrets = (b64(p.key).encode(), p.key.hex().encode())
        found = []
        for root, dirs, files in os.walk(self.helper.data_dir):
            for name in dirs + files:
                path = os.path.join(root, name)
                try:
                    mode = stat.S_IMODE(os.lstat(path).st_mode)
                except FileNotFoundError:
                    continue  # the temporary of an atomic replace, renamed away meanwhile
                if mode & 0o077:
                    found.append("%s has mode %o" % (path, mode))
            for name in files:
                path = os.path.join(root, name)
                try:
                    if not stat.S_ISREG(os.lstat(path).st_mode):
                        continue  # the control socket
                    with open(path, "rb") as f:
                        data = f.read()
                except FileNotFoundError:
                    continue
                # The key belongs in the secret store, never in the settings beside the device list.
                if any(s in data for s in secrets) and b"pairedDevices" in data:
                    found.append("%s holds the pair key beside the device list" % path)
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
