"""`kestrovane ctl` against the real helper: the computer's own user lists and removes phones,
answers pairing requests by their code, and moves monitors, over the local control socket that
no other user can open."""

import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from e2e_case import ALPHA, BETA, NOT_PAIRED, HelperCase
from helper_process import READ_SECONDS, HelperProcess, helper_binary

CTL_DEADLINE = 15


class CtlCase(HelperCase):
    def ctl(self, *args, expect=0, user=None, locale=None):
        """Runs `kestrovane ctl --data-dir DIR ARGS`; checks the exit status, returns (stdout, stderr)."""
        cmd = [self.helper.binary, "ctl", "--data-dir", self.helper.data_dir] + list(args)
        if user is not None:
            cmd = ["setpriv", "--reuid=%s" % user, "--regid=%s" % user, "--clear-groups"] + cmd
        env = None
        if locale is not None:
            env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
            env["LC_ALL"] = locale
        done = subprocess.run(cmd, capture_output=True, timeout=CTL_DEADLINE, env=env)
        out, err = done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
        self.assertEqual(done.returncode, expect, "ctl %s\nstdout: %s\nstderr: %s" % (" ".join(args), out, err))
        return out, err

    def ctl_json(self, *args, expect=0):
        out, _ = self.ctl("--json", *args, expect=expect)
        return json.loads(out)

    def value(self, display, code):
        state = self.ctl_json("monitors")["state"]
        return self.display(state, display)["values"][str(code)]


class Phones(CtlCase):
    def test_list_and_remove_a_phone_whose_next_request_is_then_refused(self):
        kept = self.paired_phone(device_name="Kept Phone")
        gone = self.paired_phone(device_name="Lost Phone")
        self.assertTrue(gone.call({"op": "state"})[1]["ok"])
        before = time.time()

        phones = {p["name"]: p for p in self.ctl_json("phones")["phones"]}
        self.assertEqual(phones["Lost Phone"]["id"], gone.device_id)
        self.assertLessEqual(phones["Lost Phone"]["pairedAt"], before + 1)
        self.assertGreater(phones["Lost Phone"]["pairedAt"], before - 120)
        # Seen: it sent a signed request. The other one has not since it paired.
        self.assertGreater(phones["Lost Phone"]["lastSeen"], before - 60)
        self.assertNotIn("lastSeen", phones["Kept Phone"])
        out, _ = self.ctl("phones")
        self.assertIn("Lost Phone", out)
        self.assertIn("not since the helper started", out)

        out, _ = self.ctl("phones", "remove", "lost phone")
        self.assertIn(gone.device_id, out)
        answer = gone.exchange(gone.build_request({"op": "state"}))
        self.assertEqual(answer.get("type"), "error", answer)
        self.assertEqual(answer.get("message"), NOT_PAIRED)
        # The other phone is untouched.
        self.assertTrue(kept.call({"op": "state"})[1]["ok"])
        names = [p["name"] for p in self.ctl_json("phones")["phones"]]
        self.assertIn("Kept Phone", names)
        self.assertNotIn("Lost Phone", names)

        _, err = self.ctl("phones", "remove", "Lost Phone", expect=1)
        self.assertIn("error: no paired phone", err)


class Pairing(CtlCase):
    def test_approve_by_the_code_the_phone_shows(self):
        phone = self.phone(device_name="Code Phone")
        self.assertEqual(phone.pair_request().get("type"), "pairChallenge")
        code = phone.expected_code()
        # Straight away: not yet before the person for a second, so nothing is decided; it is shown.
        out, err = self.ctl("approve", code, expect=1)
        self.assertIn("Code Phone", out)
        self.assertIn(code[:3] + " " + code[3:], out)
        self.assertIn("not shown to you for a second", err)

        pending = self.ctl_json("pending")["pending"]
        self.assertEqual(pending["name"], "Code Phone")
        self.assertEqual(pending["code"], code)
        time.sleep(READ_SECONDS)
        wrong = "%06d" % ((int(code) + 1) % 1000000)
        _, err = self.ctl("approve", wrong, expect=1)
        self.assertIn("another code", err)

        out, _ = self.ctl("approve", code[:3], code[3:])
        self.assertIn("approved", out)
        result = phone.recv()
        self.assertEqual(result.get("type"), "pairResult", result)
        self.assertIs(result.get("ok"), True, result)
        phone.accept_result(result)
        self.assertTrue(phone.call({"op": "state"})[1]["ok"])
        out, _ = self.ctl("pending")
        self.assertIn("no pairing request is waiting", out)

    def test_refuse_needs_no_wait(self):
        phone = self.phone(device_name="Unwanted")
        phone.pair_request()
        self.assertEqual(self.ctl_json("pending")["pending"]["name"], "Unwanted")
        out, _ = self.ctl("refuse")
        self.assertIn("refused", out)
        result = phone.recv()
        self.assertEqual(result.get("type"), "pairResult", result)
        self.assertIs(result.get("ok"), False, result)
        _, err = self.ctl("refuse", expect=1)
        self.assertIn("no pairing request is waiting", err)


class Monitors(CtlCase):
    def test_relative_steps_stay_within_the_range(self):
        self.ctl("set", "1", "brightness", "40")
        out, _ = self.ctl("set", "E2E Alpha", "brightness", "+10")
        self.assertIn("brightness 50", out)
        self.assertEqual(self.ctl("get", ALPHA, "brightness")[0], "50\n")
        self.ctl("set", "alpha", "brightness", "-100")
        self.assertEqual(self.value(ALPHA, 16), 0)
        self.ctl("set", "1", "0x10", "+1000")
        self.assertEqual(self.value(ALPHA, 16), 100)
        # A phone sees what the local user set.
        phone = self.shared_phone()
        self.assertEqual(self.display(phone.call({"op": "state"})[1]["state"], ALPHA)["values"]["16"], 100)

    def test_a_burst_of_steps_adds_up(self):
        self.ctl("set", "2", "contrast", "10")
        procs = [subprocess.Popen([self.helper.binary, "ctl", "--data-dir", self.helper.data_dir,
                                   "set", "2", "contrast", "+5"], stdout=subprocess.DEVNULL)
                 for _ in range(6)]
        for p in procs:
            self.assertEqual(p.wait(CTL_DEADLINE), 0)
        self.assertEqual(self.value(BETA, 18), 40)

    def test_all_brightness_and_labels_and_refusals(self):
        out, _ = self.ctl("all", "brightness", "30")
        self.assertIn("E2E Alpha: brightness 30", out)
        self.assertIn("E2E Beta: brightness 30", out)
        self.ctl("all", "brightness", "+5")
        self.assertEqual((self.value(ALPHA, 16), self.value(BETA, 16)), (35, 35))

        self.ctl("set", "1", "input", "hdmi-1")
        self.assertEqual(self.value(ALPHA, 96), 0x11)
        self.assertEqual(self.ctl("get", "1", "input")[0], "17 (HDMI 1)\n")

        for args, message in ((("set", "9", "brightness", "5"), "no monitor number 9"),
                              (("set", "1", "brightness", "101"), "このモニターはその値に対応していません"),
                              (("set", "1", "input", "VGA-2"), "not a value of this control"),
                              (("get", "2", "volume"), "has not reported")):
            _, err = self.ctl(*args, expect=1)
            self.assertIn(message, err)
        _, err = self.ctl("set", "1", "brightness", expect=2)
        self.assertIn("usage: kestrovane ctl set", err)

    def test_status_and_refresh(self):
        status = self.ctl_json("status")
        self.assertTrue(status["running"])
        self.assertEqual(status["port"], self.helper.port)
        self.assertEqual(status["version"], os.environ.get("KESTROVANE_VERSION", status["version"]))
        self.assertEqual([d["id"] for d in status["state"]["displays"]], [ALPHA, BETA])
        out, _ = self.ctl("refresh", "--full")
        self.assertIn("E2E Beta", out)


class Scenes(CtlCase):
    """Scenes saved by a phone or the panel, listed and applied from the command line."""

    GONE = "0000-0000-00000009"

    @classmethod
    def setUpClass(cls):
        cls.helper = HelperProcess()
        cls.helper.seed_scenes([
            {"name": "Work", "monitors": {ALPHA: {"16": 70}, BETA: {"18": 20}}},
            {"name": "映画の夜", "monitors": {ALPHA: {"16": 10}, cls.GONE: {"16": 5}}},
        ])
        try:
            cls.helper.start()
        except BaseException:
            cls.helper.cleanup()
            raise

    def test_list_and_apply_as_a_phone_would(self):
        out, _ = self.ctl("scene", "list")
        self.assertEqual(out, "Work\n映画の夜\n")
        self.assertEqual(self.ctl_json("scene", "list")["scenes"], ["Work", "映画の夜"])

        out, _ = self.ctl("scene", "apply", "Work")
        self.assertEqual(out, "applied 「Work」\n")
        self.assertEqual((self.value(ALPHA, 16), self.value(BETA, 18)), (70, 20))
        phone = self.shared_phone()
        self.assertEqual(self.display(phone.call({"op": "state"})[1]["state"], ALPHA)["values"]["16"], 70)

        # A monitor of the scene that is not connected is left out and named; the rest is applied.
        out, _ = self.ctl("scene", "apply", "映画の夜")
        self.assertIn("left out, not connected: " + self.GONE, out)
        self.assertEqual(self.value(ALPHA, 16), 10)

        _, err = self.ctl("scene", "apply", "Nothing", expect=1, locale="ja_JP.UTF-8")
        self.assertIn("error: その場面はありません\n", err)
        # Anyone else reads the helper's text with its English beside it.
        _, err = self.ctl("scene", "apply", "Nothing", expect=1, locale="C.UTF-8")
        self.assertRegex(err, r"error: その場面はありません \(\w[^)]*\)")
        self.assertEqual(self.value(ALPHA, 16), 10)
        _, err = self.ctl("scene", "apply", expect=2)
        self.assertIn("usage: kestrovane ctl scene", err)


class SocketFile(unittest.TestCase):
    """A helper that was killed leaves its socket file behind; the next one takes it over. A second
    helper while the first still runs stops and leaves the first's socket alone."""

    def ctl_status(self, data_dir):
        return subprocess.run([helper_binary(), "ctl", "--data-dir", data_dir, "--json", "status"],
                              capture_output=True, timeout=CTL_DEADLINE)

    def test_a_left_socket_is_taken_over_and_a_live_one_is_not(self):
        first = HelperProcess()
        first.start()
        self.addCleanup(first.cleanup)
        first.proc.kill()
        first.proc.wait(5)
        first.stop()
        self.assertTrue(os.path.exists(os.path.join(first.data_dir, "ctl.sock")))
        self.assertEqual(self.ctl_status(first.data_dir).returncode, 3)  # nobody answers

        first.start()
        done = self.ctl_status(first.data_dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["port"], first.port)

        # A second helper on the same settings stops at once, saying why, and leaves the first
        # one's socket in place.
        second = subprocess.run([helper_binary(), "--headless", "--port", "0", "--data-dir", first.data_dir,
                                 "--simulate", first.simulate], stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=CTL_DEADLINE)
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertIn("already running", second.stderr)
        done = self.ctl_status(first.data_dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["port"], first.port)


class TrayShell(unittest.TestCase):
    """The tray starts the same channel as the headless helper."""

    def test_ctl_reaches_the_tray(self):
        binary = helper_binary()
        module = os.path.join(os.path.dirname(binary), "kestrovane-tray.so")
        if not os.path.exists(module):
            self.skipTest("built without the tray")
        from helper_process import FIXTURE
        data = tempfile.mkdtemp(prefix="kv-ctl-tray-")
        self.addCleanup(shutil.rmtree, data, True)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(data, "xdg"),
                   # No session bus to look for a tray on, and none started behind the test's back.
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(data, "no-bus"))
        env.pop("WAYLAND_DISPLAY", None)
        proc = subprocess.Popen([binary, "--data-dir", data, "--simulate", FIXTURE, "--port", "0"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def stop():
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
            proc.stdout.close()
        self.addCleanup(stop)
        sock = os.path.join(data, "ctl.sock")
        end = time.monotonic() + CTL_DEADLINE
        while not os.path.exists(sock) and time.monotonic() < end and proc.poll() is None:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(sock), "the tray opened no control socket")

        def ctl(*args):
            done = subprocess.run([binary, "ctl", "--data-dir", data] + list(args), capture_output=True,
                                  timeout=CTL_DEADLINE)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout.decode("utf-8")
        # The monitors are read once the tray has started; wait for them.
        while time.monotonic() < end and "E2E Alpha" not in ctl("monitors"):
            time.sleep(0.2)
        ctl("set", "E2E Alpha", "brightness", "+7")
        self.assertEqual(ctl("get", "E2E Alpha", "brightness"), "47\n")


class OtherUsers(unittest.TestCase):
    """Only the user the helper runs as gets in: the folder and the socket are theirs alone, and the
    helper checks the peer's credentials on every connection."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to run processes as another user")
        # A copy every user can run: the build tree may lie in a folder other users cannot enter.
        self.tools = tempfile.mkdtemp(prefix="kv-ctl-bin-")
        os.chmod(self.tools, 0o755)
        self.binary = os.path.join(self.tools, "kestrovane")
        shutil.copy(helper_binary(), self.binary)
        os.chmod(self.binary, 0o755)
        self.addCleanup(shutil.rmtree, self.tools, True)

    def as_nobody(self, cmd):
        return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd,
                              capture_output=True, timeout=CTL_DEADLINE)

    def test_another_user_cannot_connect(self):
        with HelperProcess(binary=self.binary) as helper:
            sock = os.path.join(helper.data_dir, "ctl.sock")
            st = os.stat(sock)
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(helper.data_dir).st_mode), 0o700)
            # A raw connection as nobody is refused by the system.
            probe = ("import socket,sys\n"
                     "s=socket.socket(socket.AF_UNIX)\n"
                     "try:\n s.connect(sys.argv[1])\nexcept PermissionError:\n sys.exit(7)\n")
            self.assertEqual(self.as_nobody(["/usr/bin/python3", "-c", probe, sock]).returncode, 7)
            # The client as nobody does not use a folder that is not its own.
            done = self.as_nobody([self.binary, "ctl", "--data-dir", helper.data_dir, "phones"])
            self.assertNotEqual(done.returncode, 0)
            self.assertEqual(done.stdout, b"")
            self.assertIn(b"belongs to another user", done.stderr)

    def test_a_peer_of_another_user_gets_no_answer(self):
        # The helper runs as nobody; root passes the folder's mode but not the peer check.
        data = tempfile.mkdtemp(prefix="kv-ctl-nobody-")
        self.addCleanup(shutil.rmtree, data, True)
        os.chown(data, 65534, 65534)
        os.chmod(data, 0o700)
        wrapper = os.path.join(self.tools, "as-nobody")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup --clear-groups %s \"$@\"\n"
                    % self.binary)
        os.chmod(wrapper, 0o755)
        helper = HelperProcess(binary=wrapper, data_dir=data)
        helper.start()
        self.addCleanup(helper.stop)
        sock = os.path.join(data, "ctl.sock")
        mark = helper.mark()
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(sock)
            try:
                s.sendall(b'{"op":"status"}\n')
                answer = s.recv(4096)
            except (ConnectionResetError, BrokenPipeError):
                # The helper may close before the request is even written: no answer either way.
                answer = b""
        self.assertEqual(answer, b"")
        helper.wait_for(r"ctl: a process of another user", after=mark)
        # The client, for its part, does not talk to another user's helper.
        done = subprocess.run([self.binary, "ctl", "--data-dir", data, "status"], capture_output=True,
                              timeout=CTL_DEADLINE)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"another user", done.stderr)


if __name__ == "__main__":
    unittest.main()
