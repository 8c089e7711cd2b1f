"""kestrovane-remote end to end: the real helper (headless, simulated monitors, loopback port) and the real
command-line phone. Pairing is approved on the helper's terminal; each command is checked in its printed
text, its --json form and its exit status. Every wait is bounded and every process is stopped.

Exit statuses of kestrovane-remote: 0 done, 1 the helper refused (error envelope, reply with ok false,
refused pairing), 2 usage, 3 network, 4 an answer that fails verification, 5 not paired / data directory.
"""

import asyncio
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from helper_process import HelperProcess  # noqa: E402

FIXTURES = os.environ.get("KESTROVANE_FIXTURES", os.path.join(os.path.dirname(HERE), "fixtures"))
TWO_MONITORS = os.path.join(FIXTURES, "simulate", "two-monitors.json")
RUN_DEADLINE = 30.0
NO_MONITOR = "モニターが見つかりません"
NOT_PAIRED = "組み合わせからやり直してください"
PAIR_REFUSED = "Mac で許可されませんでした"
CODE_LINE = re.compile(r"^code (\d{3} \d{3})$")


def remote_binary():
    binary = os.environ.get("KESTROVANE_REMOTE_BIN")
    if not binary:
        raise RuntimeError("set KESTROVANE_REMOTE_BIN to the kestrovane-remote executable")
    return binary


def run_remote(*args, timeout=RUN_DEADLINE, env=None, locale="C.UTF-8"):
    """Runs kestrovane-remote to its end, under `locale`: (exit status, stdout, stderr)."""
    env = dict(os.environ if env is None else env, LC_ALL=locale)
    proc = subprocess.run([remote_binary(), *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, env=env)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def free_port():
    """A loopback port that nothing listens on (bound and released, so it is closed when used)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LinesOf:
    """The lines a running process writes to one stream, collected by a thread, readable with a deadline."""

    def __init__(self, stream):
        self.seen = []
        self._cond = threading.Condition()
        self._ended = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.seen.append(raw.decode("utf-8").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def wait_for(self, regex, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.seen:
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    raise AssertionError("nothing matching %r; saw %r" % (regex.pattern, self.seen))
                self._cond.wait(min(left, 0.2))

    def text(self, timeout=5):
        self._thread.join(timeout)
        with self._cond:
            return "\n".join(self.seen)


def pair(helper, data_dir, name, approve=True):
    """Runs `pair` while answering the helper's prompt: (status, stdout, stderr, (remote code, helper code))."""
    mark = helper.mark()
    proc = subprocess.Popen([remote_binary(), "pair", "ws://127.0.0.1:%d/" % helper.port, "--name", name,
                             "--data-dir", data_dir, "--timeout", "20"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, LC_ALL="C.UTF-8"))
    try:
        out, err = LinesOf(proc.stdout), LinesOf(proc.stderr)
        remote_code = out.wait_for(CODE_LINE, timeout=15).group(1)
        _, helper_code = helper.wait_for_pairing(mark, "「%s」" % name, timeout=15)
        helper.answer("y" if approve else "n")
        status = proc.wait(timeout=25)
        return status, out.text(), err.text(), (remote_code.replace(" ", ""), helper_code)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        for stream in (proc.stdout, proc.stderr):
            stream.close()


class RemoteAgainstHelper(unittest.TestCase):
    helper = None
    tmp = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestrovane-remote-")
        cls.helper = HelperProcess(simulate=TWO_MONITORS, data_dir=os.path.join(cls.tmp, "helper"))
        try:
            cls.helper.start()
            cls.data_dir = os.path.join(cls.tmp, "phone")
            cls.pair_result = pair(cls.helper, cls.data_dir, "remote e2e")
            state = json.loads(cls.remote_ok("state", "--json"))
            ids = {d["name"]: d["id"] for d in state["state"]["displays"]}
            cls.alpha, cls.beta = ids["DELL U2415"], ids["LEN T24i-10"]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.helper is not None:
            cls.helper.stop()
        if cls.tmp is not None:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def remote_ok(cls, *args):
        status, out, err = run_remote(*args, "--data-dir", cls.data_dir)
        if status != 0:
            raise AssertionError("kestrovane-remote %s: status %d\n%s%s" % (" ".join(args), status, out, err))
        return out

    def display_block(self, text, display_id):
        """The lines printed for one display, up to the next display or the computer-wide lines."""
        lines = text.splitlines()
        start = next(i for i, l in enumerate(lines) if l.startswith("display: ") and l.endswith("(%s)" % display_id))
        block = []
        for line in lines[start + 1:]:
            if not line.startswith("  "):
                break
            block.append(line.strip())
        return block

    # pairing

    def test_pairing_showed_the_helpers_code_and_stored_a_private_key(self):
        status, out, err, (remote_code, helper_code) = self.pair_result
        self.assertEqual(status, 0, out + err)
        self.assertEqual(remote_code, helper_code)
        self.assertRegex(out, r"(?m)^paired with .+ \([0-9A-F-]{36}\)$")
        identity = os.path.join(self.data_dir, "identity.json")
        self.assertEqual(os.stat(self.data_dir).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(identity).st_mode & 0o777, 0o600)
        with open(identity, encoding="utf-8") as f:
            stored = json.load(f)
        self.assertEqual(stored["url"], "ws://127.0.0.1:%d/" % self.helper.port)
        self.assertEqual(stored["deviceName"], "remote e2e")

    def test_refused_pairing_stores_nothing(self):
        data_dir = os.path.join(self.tmp, "refused")
        status, _, stderr, _ = pair(self.helper, data_dir, "refused phone", approve=False)
        self.assertEqual(status, 1, stderr)
        self.assertIn(PAIR_REFUSED, stderr)
        self.assertFalse(os.path.exists(os.path.join(data_dir, "identity.json")))

    # commands

    def test_state_names_values_and_labels(self):
        out = self.remote_ok("state")
        self.assertEqual(out.splitlines()[0], "ok")
        self.assertRegex(out, r"(?m)^computer: .+ \([0-9A-F-]{36}\)$")
        alpha = self.display_block(out, self.alpha)
        self.assertIn("input: 15 (DisplayPort 1) (max 18)", alpha)
        self.assertIn("colorPreset: 5 (6500K) (max 12)", alpha)
        self.assertTrue(any(l.startswith("pictureMode: 0 (Standard)") for l in self.display_block(out, self.beta)))
        self.assertRegex(out, r"(?m)^keep-awake: (on|off)$")
        self.assertRegex(out, r"(?m)^version: \S+$")

    def test_set_shows_the_written_value_in_text_and_json(self):
        out = self.remote_ok("set", self.alpha, "16", "40")
        self.assertEqual(out.splitlines()[0], "ok")
        self.assertIn("brightness: 40 (max 100)", self.display_block(out, self.alpha))
        reply = json.loads(self.remote_ok("--json", "set", self.alpha, "brightness", "41"))
        self.assertIs(reply["ok"], True)
        alpha = next(d for d in reply["state"]["displays"] if d["id"] == self.alpha)
        self.assertEqual(alpha["values"]["16"], 41)
        state = json.loads(self.remote_ok("state", "--json"))
        self.assertEqual(next(d for d in state["state"]["displays"] if d["id"] == self.alpha)["values"]["16"], 41)

    def test_input_is_remembered(self):
        out = self.remote_ok("input", self.beta, "0x11")
        self.assertIn("macInput: 17 (HDMI 1)", self.display_block(out, self.beta))

    def test_keep_awake_and_refresh(self):
        status, out, err = run_remote("keep-awake", "on", "--data-dir", self.data_dir)
        # Held or not depends on a power service being there; the answer and the status tell which.
        if status == 0:
            self.assertEqual(out.splitlines()[0], "ok")
            self.assertIn("keep-awake: on", out.splitlines())
        else:
            self.assertEqual(status, 1, out + err)
            self.assertEqual(err.splitlines(),
                             ["error: 画面を消さない設定にできませんでした (The displays could not be kept awake)"])
            self.assertIn("keep-awake: off", out.splitlines())
        self.assertIn("keep-awake: off", self.remote_ok("keep-awake", "off").splitlines())
        self.assertEqual(self.remote_ok("refresh", "--full").splitlines()[0], "ok")

    def test_scenes_and_all_monitors(self):
        self.remote_ok("set", self.alpha, "16", "30")
        self.assertEqual(self.remote_ok("scene", "save", " Evening ", "--inputs").splitlines()[0], "ok")
        self.assertEqual(self.remote_ok("scene", "list"), "Evening\n")
        self.assertIn('scenes: "Evening"', self.remote_ok("state").splitlines())
        out = self.remote_ok("all", "brightness", "80")
        self.assertIn("brightness: 80 (max 100)", self.display_block(out, self.alpha))
        self.assertIn("brightness: 80 (max 100)", self.display_block(out, self.beta))
        out = self.remote_ok("scene", "apply", "Evening")
        self.assertIn("brightness: 30 (max 100)", self.display_block(out, self.alpha))
        status, out, err = run_remote("scene", "apply", "Morning", "--data-dir", self.data_dir)
        self.assertEqual(status, 1, out + err)
        self.assertEqual(err.splitlines(), ["error: その場面はありません (There is no such scene)"])
        self.assertEqual(self.remote_ok("scene", "delete", "Evening").splitlines()[0], "ok")
        self.assertEqual(self.remote_ok("scene", "list"), "")
        self.assertEqual(json.loads(self.remote_ok("--json", "scene", "list"))["state"]["scenes"], [])
        for args in (["scene"], ["scene", "apply"], ["scene", "rename", "a"], ["scene", "list", "x"],
                     ["scene", "apply", "a", "--inputs"], ["scene", "save", "  "], ["all", "volume", "5"],
                     ["all", "brightness", "101"]):
            with self.subTest(args=args):
                status, out, err = run_remote(*args, "--data-dir", self.data_dir)
                self.assertEqual(status, 2, out + err)
                self.assertIn("usage: kestrovane-remote", err)

    def test_failed_command_prints_the_helpers_message_and_exits_1(self):
        status, out, err = run_remote("set", "0000-0000-00000000", "16", "1", "--data-dir", self.data_dir)
        self.assertEqual(status, 1, out + err)
        # Errors go to standard error: the helper's text as it came, its English beside it.
        self.assertEqual(err.splitlines(), ["error: " + NO_MONITOR + " (Monitor not found)"])
        self.assertNotIn(NO_MONITOR, out)
        self.assertIn("display: ", out)  # the state still comes along
        status, out, err = run_remote("--json", "set", "0000-0000-00000000", "16", "1", "--data-dir", self.data_dir)
        self.assertEqual(status, 1)
        self.assertEqual(json.loads(out)["message"], NO_MONITOR)
        # Under a Japanese locale: the helper's text alone, exactly, and the labels in Japanese.
        status, out, err = run_remote("set", "0000-0000-00000000", "16", "1", "--data-dir", self.data_dir,
                                      locale="ja_JP.UTF-8")
        self.assertEqual(status, 1, out + err)
        self.assertEqual(err.splitlines(), ["error: " + NO_MONITOR])
        self.assertTrue(any(l.startswith("pictureMode: 0 (標準)") for l in self.display_block(out, self.beta)), out)

    def test_a_phone_the_helper_does_not_know_is_told_to_pair_again_and_exits_5(self):
        # A phone the helper does not know: the same key file under another device id.
        data_dir = os.path.join(self.tmp, "stranger")
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(self.data_dir, "identity.json"), encoding="utf-8") as f:
            identity = json.load(f)
        identity["deviceId"] = "00000000-0000-4000-8000-000000000000"
        with open(os.path.join(data_dir, "identity.json"), "w", encoding="utf-8") as f:
            json.dump(identity, f)
        status, out, err = run_remote("state", "--data-dir", data_dir)
        self.assertEqual(status, 5, out + err)
        self.assertIn(NOT_PAIRED, err)
        self.assertIn("pair ws://", err)
        self.assertEqual(out, "")

    def test_version(self):
        status, out, err = run_remote("--version")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "kestrovane-remote %s\n" % os.environ["KESTROVANE_VERSION"])

    # failures on this side

    def test_not_paired_tells_to_pair_first(self):
        status, out, err = run_remote("state", "--data-dir", os.path.join(self.tmp, "empty"))
        self.assertEqual(status, 5)
        self.assertIn("pair", err)
        self.assertIn("first", err)
        # The program's own words follow the locale too.
        status, out, err = run_remote("state", "--data-dir", os.path.join(self.tmp, "empty"), locale="ja_JP.UTF-8")
        self.assertEqual(status, 5)
        self.assertIn("まだ組み合わせていません", err)
        self.assertIn("kestrovane-remote pair ws://HOST:PORT/", err)
        self.assertNotIn("first", err)

    def test_network_failure_names_the_url(self):
        url = "ws://127.0.0.1:%d/" % free_port()
        status, out, err = run_remote("state", "--url", url, "--timeout", "5", "--data-dir", self.data_dir)
        self.assertEqual(status, 3, err)
        self.assertIn(url, err)

    def test_usage_errors(self):
        for args in (["set", "only-one"], ["volume", "loud"], ["frobnicate"], []):
            with self.subTest(args=args):
                status, out, err = run_remote(*args)
                self.assertEqual(status, 2)
                self.assertIn("usage: kestrovane-remote", err)


class RemoteAgainstForgedAnswers(unittest.TestCase):
    """A server on loopback that answers with a wrongly signed res: the remote must not print it."""

    def test_bad_signature_is_refused(self):
        import websockets  # Debian's python3-websockets

        tmp = tempfile.mkdtemp(prefix="kestrovane-remote-forged-")
        self.addCleanup(shutil.rmtree, tmp, True)
        identity = {"deviceId": "D", "deviceName": "n", "macId": "M", "macName": "m",
                    "url": "ws://127.0.0.1:1/", "key": "A" * 43 + "="}
        with open(os.path.join(tmp, "identity.json"), "w", encoding="utf-8") as f:
            json.dump(identity, f)

        ready = threading.Event()
        port = []
        loop = asyncio.new_event_loop()

        async def answer(ws, *_):
            req = json.loads(await ws.recv())
            body = json.dumps({"ok": True, "message": "forged"})
            await ws.send(json.dumps({"type": "res", "id": req["id"], "body": body, "mac": "A" * 43 + "="}))
            await asyncio.sleep(2)

        async def serve():
            async with websockets.serve(answer, "127.0.0.1", 0) as server:
                port.append(server.sockets[0].getsockname()[1])
                ready.set()
                await asyncio.sleep(20)

        thread = threading.Thread(target=lambda: loop.run_until_complete(serve()), daemon=True)
        thread.start()
        self.assertTrue(ready.wait(10))
        status, out, err = run_remote("state", "--url", "ws://127.0.0.1:%d/" % port[0], "--timeout", "5",
                                      "--data-dir", tmp)
        self.assertEqual(status, 4, out + err)
        self.assertEqual(out, "")
        self.assertIn("signature", err)


@unittest.skipUnless(os.environ.get("KESTROVANE_TEST_AVAHI") == "1",
                     "needs avahi-daemon on loopback (scripts/services/avahi start sets KESTROVANE_TEST_AVAHI=1)")
class RemoteDiscovery(unittest.TestCase):
    def test_discover_lists_the_helper_with_its_port(self):
        tmp = tempfile.mkdtemp(prefix="kestrovane-remote-discover-")
        self.addCleanup(shutil.rmtree, tmp, True)
        helper = HelperProcess(simulate=TWO_MONITORS, data_dir=tmp)
        helper.start()
        self.addCleanup(helper.stop)
        # The registration reaches the daemon shortly after the listener is ready: look a few times.
        for _ in range(5):
            status, out, err = run_remote("discover", "--timeout", "3")
            self.assertEqual(status, 0, err)
            if ":%d/\t" % helper.port in out:
                break
        self.assertRegex(out, r"(?m)^.+\tws://[^\t]+:%d/\t[^\t]*\tid=[0-9A-F-]{36}\tv=1$" % helper.port)


if __name__ == "__main__":
    unittest.main()
