"""The approval window of the real tray program on a private Xvfb display, driven by real key events.

Qt's own synthetic events (tests/gui/pair_window_test.cpp) cannot show what the X server does: a key
it thinks is still down, its auto-repeat, a window that gets the focus while a key is held. So here
the helper runs as its users run it (the tray, not --headless), on simulated monitors, inside a
private session bus; phones from tests/e2e ask to pair from loopback addresses of their own, and
xdotool types into the window through the XTEST extension, as a keyboard would, or sends to the
window directly (`key --window`), as in the fault this guards against: after one approval by
Return, every later request was approved about a second after it appeared, with no input.

Skipped when Xvfb is not installed. Every wait is bounded; Xvfb, the bus and the helper are
stopped whatever happens.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from helper_process import HelperProcess  # noqa: E402
from phone import NoAnswer, Phone  # noqa: E402

SIMULATE = os.path.join(REPO, "tests", "fixtures", "simulate", "two-monitors.json")
# The window's title in the English the helper is started in (LC_ALL=C.UTF-8): the exact Japanese,
# then its English.
TITLE = "iPhone の追加 · Add a phone"
# How long a request must stand before an approval counts, and a margin past it for a slow
# (sanitizer) build: a press this long after the window appeared is a fresh one.
READ = 1.0
PAST_READ = READ + 0.4
# How long an unasked approval would take to show up: the old fault approved 1.1 s after the window
# appeared.
QUIET = READ + 1.5


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


class PairWindowUnderX(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("Xvfb") is None:
            raise unittest.SkipTest("Xvfb is not installed (Debian: xvfb)")
        for tool in ("xdotool", "dbus-daemon"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is needed beside Xvfb (scripts/install-deps --test)" % tool)
        cls.work = tempfile.mkdtemp(prefix="kestrovane-x11-")
        cls.xvfb = cls.bus = cls.helper = None
        try:
            cls._start()
        except BaseException:
            cls._stop()
            raise

    @classmethod
    def _start(cls):
        # Xvfb picks a free display and writes its number to the pipe once it accepts clients.
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"], pass_fds=(write_end,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            raise AssertionError("Xvfb did not start (status %s)" % cls.xvfb.poll())
        cls.display = ":" + number.strip().decode()
        # A session bus of the test's own: the tray finds no desktop's services and reaches none.
        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = cls.bus.stdout.readline().decode().strip()
        if not address:
            raise AssertionError("dbus-daemon gave no address")
        cls.x_env = {"DISPLAY": cls.display, "LC_ALL": "C.UTF-8"}
        cls.helper = HelperProcess(simulate=SIMULATE, headless=False,
                                   data_dir=os.path.join(cls.work, "data"),
                                   env=dict(cls.x_env, QT_QPA_PLATFORM="xcb",
                                            DBUS_SESSION_BUS_ADDRESS=address))
        cls.helper.start()
        # A held key repeats, as on a desktop (Xvfb's default, said here so the cases rely on it).
        if shutil.which("xset"):
            cls.xdo("xset", "r", "on", tool=False)

    @classmethod
    def _stop(cls):
        if cls.helper is not None:
            cls.helper.stop()
        stop(cls.bus)
        stop(cls.xvfb)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls._stop()

    def setUp(self):
        self.phones = []

    def tearDown(self):
        # Nothing stays down or pending for the next case: a key left down would be the next
        # case's "held across the arrival".
        self.xdo("keyup", "Return")
        for phone in self.phones:
            phone.close()
        self.wait_until(lambda: self.window() is None, 5, "the window did not close once its phone left")

    # the X side

    @classmethod
    def xdo(cls, *args, tool=True):
        command = (["xdotool"] if tool else []) + list(args)
        env = dict(os.environ, **cls.x_env)
        result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=5)
        if result.returncode != 0 and args[0] not in ("search",):
            raise AssertionError("%s failed: %s" % (" ".join(command), result.stderr.decode(errors="replace")))
        return result.stdout.decode().split()

    def window(self):
        """The approval window's X id while it is shown, else None."""
        found = self.xdo("search", "--onlyvisible", "--name", "^%s$" % re.escape(TITLE))
        return found[0] if found else None

    def wait_until(self, condition, seconds, message):
        deadline = time.monotonic() + seconds
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(message + "\n" + self.helper.output()[-3000:])
            time.sleep(0.05)

    # the phone side

    def request(self, address, name):
        """A phone from `address` asks to pair; returns it and the time its window was shown and had
        the keyboard."""
        phone = Phone(self.helper.port, device_name=name, local_host=address).connect()
        self.phones.append(phone)
        phone.hello()
        self.assertEqual(phone.pair_request().get("type"), "pairChallenge")
        window = self.wait_until(self.window, 10, "no approval window for %s" % name)
        shown = time.monotonic()
        # Raised and activated for a request that finds it hidden: the keyboard's events go to it.
        self.wait_until(lambda: self.xdo("getwindowfocus") == [window], 5, "the window did not take the focus")
        return phone, window, shown

    def assertUndecided(self, phone, seconds, why):
        try:
            answer = phone.recv(timeout=seconds)
        except NoAnswer:
            return
        self.fail("%s, but the phone was answered: %r" % (why, answer))

    def assertApproved(self, phone):
        answer = phone.recv(timeout=5)
        self.assertEqual(answer.get("type"), "pairResult", answer)
        self.assertIs(answer.get("ok"), True, answer)
        phone.accept_result(answer)

    @staticmethod
    def sleep_until(moment):
        rest = moment - time.monotonic()
        if rest > 0:
            time.sleep(rest)

    # cases

    def test_a_return_held_across_the_arrival_never_approves_and_a_fresh_press_then_does(self):
        # Down before the request exists: the window sees only the X server's repeats of it.
        self.xdo("keydown", "Return")
        phone, _, shown = self.request("127.0.0.2", "held phone")
        self.sleep_until(shown + QUIET)
        self.assertUndecided(phone, 0.1, "Return was held since before the request")
        self.xdo("keyup", "Return")
        self.assertUndecided(phone, 0.8, "Return, down since before the request, was let go")
        # The person now presses it, well after the first second.
        self.xdo("key", "Return")
        self.assertApproved(phone)

    def test_auto_repeat_and_repeated_presses_do_nothing(self):
        phone, _, shown = self.request("127.0.0.3", "repeat phone")
        # Pressed within the request's first second, then held past it: the X server repeats it,
        # and more presses of the key already down come without a release between.
        self.xdo("keydown", "Return")
        self.sleep_until(shown + PAST_READ)
        for _ in range(5):
            self.xdo("keydown", "Return")
            time.sleep(0.05)
        self.assertUndecided(phone, 0.5, "Return, pressed in the first second, was held and repeated")
        self.xdo("keyup", "Return")
        self.assertUndecided(phone, 0.8, "Return, pressed in the first second, was let go after it")

        # Pressed after the first second: its repeats still decide nothing; its release approves.
        self.xdo("keydown", "Return")
        for _ in range(5):
            self.xdo("keydown", "Return")
            time.sleep(0.05)
        self.assertUndecided(phone, 0.8, "a fresh Return is held and repeating, not let go")
        self.xdo("keyup", "Return")
        self.assertApproved(phone)

    def test_after_an_approval_by_return_later_requests_wait_for_the_person(self):
        # The approvals the fault followed: Return sent to the window itself, and typed.
        for how, address in (("sent to the window", "127.0.0.4"), ("typed", "127.0.0.7")):
            with self.subTest(approval=how):
                phone, window, shown = self.request(address, "approved phone")
                self.sleep_until(shown + PAST_READ)
                if how == "typed":
                    self.xdo("key", "Return")
                else:
                    self.xdo("key", "--window", window, "Return")
                self.assertApproved(phone)
                self.wait_until(lambda: self.window() is None, 5, "the window stayed after the approval")
                base = int(address.rsplit(".", 1)[1])
                for n in (1, 2):
                    later, _, shown = self.request("127.0.0.%d" % (base + n), "later phone %d" % n)
                    self.sleep_until(shown + QUIET)
                    self.assertUndecided(later, 0.1, "no key was touched after the approval (%s)" % how)
                    later.close()
                    self.wait_until(lambda: self.window() is None, 5, "the window stayed after its phone left")


if __name__ == "__main__":
    unittest.main()
