"""The phone page in WebKit, the engine of every iPhone browser: MiniBrowser driven by
WebKitWebDriver on a virtual screen, against the real helper. The page is opened by the computer's
.local name, which a private copy of /etc/hosts (bind-mounted in a mount namespace of this test's
own) maps to loopback, so that the page is not a secure context, as on a phone on the LAN.

Pairing with the code approved on the terminal, a range that moves the simulated monitor, a refusal
told beside its switch, a French browser's English page, a change shown live on another page, a
removed page that asks nothing when it reconnects, and a copied key that ends the pairing for both
of its holders."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from helper_process import FIXTURE, HelperProcess  # noqa: E402
# Modules, not their cases, so that the Chromium cases are not run again here.
import test_copied_key  # noqa: E402
import test_live_state  # noqa: E402
import test_page_language  # noqa: E402
from test_phone_page import HOST, NOT_PAIRED, WAIT, webdriver, xq  # noqa: E402

if webdriver:
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.webkitgtk.service import Service

DRIVER = "/usr/bin/WebKitWebDriver"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
XVFB = shutil.which("Xvfb")
IPHONE_UA = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
             "Version/17.5 Mobile/15E148 Safari/604.1")
# WebKitGTK takes the browser's languages from the locale (scripts/install-deps makes these).
LOCALES = {"ja": "ja_JP.UTF-8", "fr": "fr_FR.UTF-8"}
# The helper without a session or system bus: keeping the displays awake is refused, whatever
# desktop the tests run on.
NO_BUS = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus",
          "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"}

# What the page's next connections (after the helper closes this one) send and receive: the
# socket's constructor wrapped.
RECORD_SOCKETS = """
const Real = window.WebSocket;
window.seen = {opened: 0, sent: [], received: []};
window.WebSocket = class extends Real {
  constructor(...args) {
    super(...args);
    window.seen.opened++;
    this.addEventListener('message', (e) => {
      try { window.seen.received.push(JSON.parse(e.data).type); } catch (err) {}
    });
  }
  send(data) {
    try { window.seen.sent.push(JSON.parse(data).type); } catch (err) {}
    super.send(data);
  }
};
"""

# The page's stored pairings, as a copy of its storage would hold them.
STORED_PAIRINGS = """
const out = {};
for (let i = 0; i < localStorage.length; i++) {
  const k = localStorage.key(i);
  if (k.startsWith('kestrovane.pair.')) out[k] = localStorage.getItem(k);
}
return out;
"""

CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000

_display = None
_xvfb = None
_unavailable = None


def _private_hosts(folder):
    """This process (and so every browser it starts) sees a copy of /etc/hosts that maps HOST to
    loopback, in a mount namespace of its own: what `unshare -m` and a bind mount do."""
    hosts = os.path.join(folder, "hosts")
    with open("/etc/hosts", encoding="utf-8") as f:
        text = f.read()
    with open(hosts, "w", encoding="utf-8") as f:
        f.write(text.rstrip("\n") + "\n127.0.0.1 %s\n" % HOST)
    libc = ctypes.CDLL(None, use_errno=True)
    for call in (lambda: libc.unshare(CLONE_NEWNS),
                 lambda: libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None),
                 lambda: libc.mount(hosts.encode(), b"/etc/hosts", None, MS_BIND, None)):
        if call() != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))


def setUpModule():
    global _display, _xvfb, _unavailable
    if not (webdriver and XVFB and os.access(DRIVER, os.X_OK) and os.access(MINIBROWSER, os.X_OK)):
        _unavailable = "needs webkit2gtk-driver, xvfb and python3-selenium"
        return
    folder = tempfile.mkdtemp(prefix="kestrovane-webkit-")
    try:
        _private_hosts(folder)
    except OSError as e:
        shutil.rmtree(folder, True)
        _unavailable = "cannot map %s in a private /etc/hosts (needs root): %s" % (HOST, e)
        return
    shutil.rmtree(folder, True)
    read, write = os.pipe()
    _xvfb = subprocess.Popen([XVFB, "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                             pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        _xvfb.wait(5)
        raise RuntimeError("Xvfb did not start")
    _display = ":" + number


def tearDownModule():
    if _xvfb is not None:
        _xvfb.terminate()
        try:
            _xvfb.wait(5)
        except subprocess.TimeoutExpired:
            _xvfb.kill()
            _xvfb.wait(5)


class WebKitPage(unittest.TestCase):
    until = test_copied_key.CopiedKey.until
    controls_shown = test_copied_key.CopiedKey.controls_shown
    refresh_status = test_copied_key.CopiedKey.refresh_status
    stored_pairing = test_copied_key.CopiedKey.stored_pairing
    pair_page = test_live_state.LiveState.pair_page
    japanese_outside_names = test_page_language.PageLanguage.japanese_outside_names

    def setUp(self):
        if _unavailable:
            self.skipTest(_unavailable)
        self.data_dir = tempfile.mkdtemp(prefix="kestrovane-browser-")
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        self.helper = HelperProcess(simulate=FIXTURE, data_dir=self.data_dir, env=NO_BUS)
        self.helper.start()
        self.addCleanup(self.helper.stop)
        self.url = "http://%s:%d/" % (HOST, self.helper.port)

    def open_browser(self, lang="ja"):
        """MiniBrowser as an iPhone's Safari in `lang`, with a session of its own (nothing stored)."""
        service = Service(DRIVER, env=dict(os.environ, DISPLAY=_display, LC_ALL=LOCALES[lang]))
        service.start()
        self.addCleanup(service.stop)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = MINIBROWSER
        options.add_argument("--automation")
        options.add_argument("--user-agent=" + IPHONE_UA)
        # Selenium 4.8's defaults for this driver still carry two pre-W3C names, which it warns of.
        for name in ("platform", "version"):
            options.capabilities.pop(name, None)
        browser = webdriver.Remote(command_executor=service.service_url, options=options)
        self.addCleanup(browser.quit)
        browser.set_window_size(390, 844)
        return browser

    @staticmethod
    def control(browser, monitor, label, tag):
        return browser.find_element(By.XPATH, "//section[h2=%s]//div[label=%s]/%s" % (xq(monitor), xq(label), tag))

    def ctl(self, *args):
        done = subprocess.run([self.helper.binary, "ctl", "--data-dir", self.data_dir] + list(args),
                              capture_output=True, timeout=15)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        return done.stdout.decode("utf-8")

    def prompts_after(self, mark, name):
        return [line for line in self.helper.output().split("\n")[mark:] if "pair:" in line and name in line]

    def test_pair_control_refusal_language_push_and_removal(self):
        first = self.pair_page(self.open_browser("ja"))
        self.assertIs(first.execute_script("return window.isSecureContext"), False)
        self.assertIs(first.execute_script("return !!(window.crypto && crypto.subtle)"), False)
        self.assertEqual(first.find_element(By.ID, "device-name").get_attribute("value"), "iPhone の Safari")

        # A French browser: English throughout, names aside.
        second = self.pair_page(self.open_browser("fr"))
        self.assertEqual(second.execute_script("return [navigator.language, document.documentElement.lang]"),
                         ["fr-FR", "en"])
        second_name = second.find_element(By.ID, "device-name").get_attribute("value")
        self.assertEqual(second_name, "Safari on iPhone")
        computer = second.find_element(By.ID, "computer-name").text.split(": ", 1)[1]
        self.assertEqual(self.japanese_outside_names(second, [computer, "E2E Alpha", "E2E Beta"]), [])

        # Drag the first page's range to its right end with a real pointer: the first page shows
        # the helper's value, the second is told without doing anything.
        brightness = self.control(first, "E2E Alpha", "明るさ", "input")
        self.assertEqual(brightness.get_attribute("value"), "40")
        ActionChains(first).click_and_hold(brightness).move_by_offset(brightness.size["width"] // 2, 0).release().perform()
        self.until(first, lambda d: self.control(d, "E2E Alpha", "明るさ", "output").text == "100",
                   "the first page's brightness did not settle at 100")
        self.until(second, lambda d: self.control(d, "E2E Alpha", "Brightness", "input").get_attribute("value") == "100",
                   "the second page did not show the first page's change", timeout=5)
        # Read again from the simulated monitor itself: it took the value.
        self.refresh_status(first)
        self.until(first, lambda d: d.find_element(By.ID, "status").text == "完了", "reading the monitors failed")
        self.assertEqual(self.control(first, "E2E Alpha", "明るさ", "output").text, "100")

        # Keeping the displays awake is refused here: the reason shows beside the switch, for
        # screen readers too, and the switch goes back.
        awake = second.find_element(By.XPATH, "//div[label='Keep displays awake']/input")
        self.assertFalse(awake.is_selected())
        awake.click()
        reason = second.find_element(By.XPATH, "//div[label='Keep displays awake']/p[@role='status']")
        self.until(second, lambda d: awake.is_enabled() and reason.is_displayed(), "no refusal beside the switch")
        self.assertEqual(reason.text, "画面を消さない設定にできませんでした (The displays could not be kept awake)")
        self.assertEqual(reason.get_attribute("aria-live"), "polite")
        self.assertFalse(awake.is_selected(), "the switch stayed on after the helper said it could not")
        self.assertEqual(second.find_element(By.ID, "status").text, "")

        # The computer removes the second page's phone: the page is told within a second, goes to
        # the removal screen, and when it connects again (the helper closed its connection) it
        # asks the computer for nothing until its user says so.
        self.assertIsNotNone(self.stored_pairing(second))
        second.execute_script(RECORD_SOCKETS)
        mark = self.helper.mark()
        self.assertIn("removed", self.ctl("phones", "remove", second_name))
        self.until(second, lambda d: d.find_element(By.ID, "pairing").is_displayed()
                   and d.find_element(By.ID, "pair-retry").is_displayed(), "the removed page did not go back", timeout=5)
        self.assertEqual(second.find_element(By.ID, "pair-title").text, "This device was removed")
        self.assertIn(NOT_PAIRED, second.find_element(By.ID, "pair-notice").text)
        seen = self.until(second, lambda d: (lambda s: s if s["opened"] and "hello" in s["received"] else None)(
            d.execute_script("return window.seen")), "the removed page did not connect again")
        self.assertEqual(seen["sent"], ["hello"], "the removed page asked for more than hello on its new connection")
        self.assertEqual(self.prompts_after(mark, second_name), [])
        self.assertTrue(second.find_element(By.ID, "pair-retry").is_displayed())
        self.assertIsNone(self.stored_pairing(second))
        # Pair again asks, on the new connection.
        second.find_element(By.ID, "pair-retry").click()
        self.until(second, lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text), "no new code")
        self.helper.wait_for_pairing(mark, second_name)
        # The first page kept its pairing through all of it.
        self.assertTrue(first.find_element(By.ID, "controls").is_displayed())
        self.assertEqual(first.find_element(By.ID, "banner").text, "")

    def test_a_copied_key_and_the_real_page_cannot_both_keep_the_pairing(self):
        real = self.pair_page(self.open_browser("ja"))
        name = real.find_element(By.ID, "device-name").get_attribute("value")
        paired = self.stored_pairing(real)
        copied = real.execute_script(STORED_PAIRINGS)
        self.assertEqual(list(copied.values()), [paired])
        real.get("about:blank")  # the real page is closed; its storage stays with its browser

        # Someone copies the page's storage into a browser of their own, then opens the page.
        copy = self.open_browser("ja")
        copy.get(self.url + "vcp.json")  # of the page's origin, without the page pairing by itself
        copy.execute_script("for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);", copied)
        before_copy = self.helper.mark()
        copy.get(self.url)
        self.controls_shown(copy)
        self.assertEqual(self.prompts_after(before_copy, name), [], "the copy asked to pair")
        # The copy moved to a key of its own and used it.
        self.until(copy, lambda d: self.stored_pairing(d) not in (None, paired), "the copy did not move to a new key")
        self.refresh_status(copy)
        self.until(copy, lambda d: d.find_element(By.ID, "status").text == "完了", "the copy's request failed")

        # The real page comes back with the key it kept: the helper sees one pairing used twice,
        # refuses both and says so on the terminal; both pages go back to pairing.
        mark = self.helper.mark()
        real.get(self.url)
        self.until(real, lambda d: d.find_element(By.ID, "pairing").is_displayed(),
                   "the real page was not sent back to pairing")
        self.assertIn(NOT_PAIRED, real.find_element(By.ID, "pair-notice").text)
        self.helper.wait_for(re.escape(test_copied_key.USED_ELSEWHERE % name), after=mark)
        self.until(copy, lambda d: d.find_element(By.ID, "pairing").is_displayed(), "the copy kept its pairing")
        self.assertIsNone(self.stored_pairing(copy))


if __name__ == "__main__":
    unittest.main()
