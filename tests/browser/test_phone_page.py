"""The phone page in a real browser against the real helper: pairing with the code approved on the
helper's terminal, the controls, a range that really moves the simulated monitor, an input switch,
a reload that stays paired, and going back to pairing when the helper no longer knows the phone;
and a page of another site that cannot reach the helper's socket."""

import http.server
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from helper_process import FIXTURE, HelperProcess  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:  # pragma: no cover - reported as a skip below
    webdriver = None

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
# The page is opened by the computer's own .local name (one of the names the helper answers to),
# mapped to loopback so that the page is not a secure context, as on a phone on the LAN.
HOST = socket.gethostname().split(".")[0].lower() + ".local"
# Another site, also mapped to loopback: it serves a page of its own, and is a name the helper does
# not answer to (as a name pointed at the computer by DNS rebinding would be).
FOREIGN = "kestrovane.test"
NOT_PAIRED = "組み合わせからやり直してください"
ANDROID_UA = ("Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Mobile Safari/537.36")
WAIT = 20
SKEWED_CLOCK = """
(() => {
  const realNow = Date.now.bind(Date);
  Date.now = () => realNow() - 20 * 60 * 1000;
})();
"""


def xq(text):
    """An XPath string literal (the texts here hold no apostrophe)."""
    assert "'" not in text
    return "'%s'" % text


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A page of another site: it tries the helper's socket under every name it could use, and records
# what happens, as a site that wants to pair behind the user's back would.
FOREIGN_PAGE = """<!doctype html><meta charset="utf-8"><title>another site</title><script>
window.results = {};
for (const host of HOSTS) {
  const seen = window.results[host] = {opened: false, messages: [], closed: false};
  const ws = new WebSocket("ws://" + host + "/");
  ws.onopen = () => {
    seen.opened = true;
    ws.send(JSON.stringify({type: "hello"}));
    ws.send(JSON.stringify({type: "pairRequest", deviceId: "site", deviceName: "site", pub: "AAAA"}));
  };
  ws.onmessage = (e) => seen.messages.push(String(e.data));
  ws.onclose = () => { seen.closed = true; };
}
</script>"""


class ForeignSite:
    """Serves FOREIGN_PAGE on a loopback port of its own, in a thread, until stop()."""

    def __init__(self, helper_hosts):
        body = FOREIGN_PAGE.replace("HOSTS", json.dumps(helper_hosts)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "needs chromium, chromium-driver and python3-selenium")
def phone_browser_options(profile, lang="ja"):
    """Headless Chromium as an Android phone's browser in `lang` (Japanese unless told), with the
    page's host name mapped to loopback so that the page is not a secure context, as on a phone on
    the LAN."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--lang=" + lang, "--user-data-dir=" + profile,
                "--host-resolver-rules=MAP %s 127.0.0.1, MAP %s 127.0.0.1" % (HOST, FOREIGN)):
        options.add_argument(arg)
    options.add_experimental_option("mobileEmulation", {
        "deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2, "touch": True}, "userAgent": ANDROID_UA})
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    return options


class PhonePage(unittest.TestCase):
    def setUp(self):
        self.data_dir = tempfile.mkdtemp(prefix="kestrovane-browser-")
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        # A fixed port, so the page keeps its origin (and its storage) across a restart of the helper.
        # Another process may take the port between choosing it and the helper binding it; the
        # helper then moves to a port of the system's choice, so choose again.
        for _ in range(5):
            self.port = free_port()
            self.helper = HelperProcess(simulate=FIXTURE, data_dir=self.data_dir,
                                        extra_args=["--port", str(self.port)])
            self.helper.start()
            if self.helper.port == self.port:
                break
            self.helper.stop()
        self.addCleanup(self.helper.stop)
        self.assertEqual(self.helper.port, self.port)

        profile = tempfile.mkdtemp(prefix="kestrovane-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        options = phone_browser_options(profile)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        self.addCleanup(self.browser.quit)
        # The phone's clock is 20 minutes slow, far outside the helper's 5-minute window: the page
        # must sign with the computer's time, which it learns from the Date of the helper's answers.
        self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": SKEWED_CLOCK})
        self.url = "http://%s:%d/" % (HOST, self.port)

    # helpers

    def until(self, condition, what, timeout=WAIT):
        return WebDriverWait(self.browser, timeout, poll_frequency=0.1).until(
            lambda d: condition(d), message="%s; helper output:\n%s" % (what, self.helper.output()))

    def visible(self, element_id):
        return self.browser.find_element(By.ID, element_id).is_displayed()

    def control(self, monitor, label, tag):
        return self.browser.find_element(
            By.XPATH, "//section[h2=%s]//div[label=%s]/%s" % (xq(monitor), xq(label), tag))

    def status_after(self, action):
        """Runs action and waits for the status line to report the helper's next answer."""
        self.browser.execute_script("document.getElementById('status').textContent = ''")
        action()
        return self.until(lambda d: d.find_element(By.ID, "status").text, "no answer reported")

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e.get("level") == "SEVERE"]

    def pair(self, again=False):
        code = self.until(lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text)
                          and d.find_element(By.ID, "code").text, "no code on the page")
        name = self.browser.find_element(By.ID, "device-name").get_attribute("value")
        self.assertEqual(name, "Android の Chrome")
        if again:
            self.assertEqual(self.browser.find_element(By.ID, "pair-notice").text, "")
        _, terminal_code = self.helper.wait_for_pairing(0, name)
        self.assertEqual(code.replace(" ", ""), terminal_code, "the page and the helper show different codes")
        # The helper takes an answer only once its prompt has been up for a moment.
        time.sleep(1.5)
        self.helper.approve()
        self.until(lambda d: d.find_element(By.ID, "controls").is_displayed(), "controls not shown after approval")
        self.until(lambda d: d.find_elements(By.XPATH, "//section[h2='E2E Alpha']"), "no monitor shown")
        # Loading the controls did nothing the user asked for: nothing says "done".
        self.assertEqual(self.browser.find_element(By.ID, "status").text, "")

    # the case

    def test_pair_control_reload_and_pair_again(self):
        self.mark = 0
        self.browser.get(self.url)
        # As on a phone on the LAN: no secure context, so no WebCrypto subtle API.
        self.assertIs(self.browser.execute_script("return window.isSecureContext"), False)
        self.assertIs(self.browser.execute_script("return !!(window.crypto && crypto.subtle)"), False)
        skew = self.browser.execute_script("return Date.now() - new Date().getTime()")
        self.assertLess(skew, -19 * 60 * 1000, "the page's clock is not skewed")
        self.pair()

        self.until(lambda d: d.find_elements(By.XPATH, "//section[h2='E2E Beta']"), "second monitor missing")
        brightness = self.control("E2E Alpha", "明るさ", "input")
        self.assertEqual(brightness.get_attribute("value"), "40")
        self.assertEqual(brightness.get_attribute("max"), "100")

        # Drag the range to its right end with a real pointer; the page then shows the helper's value.
        width = brightness.size["width"]
        ActionChains(self.browser).click_and_hold(brightness).move_by_offset(width // 2, 0).release().perform()
        output = self.control("E2E Alpha", "明るさ", "output")
        self.until(lambda d: output.text == "100" and brightness.get_attribute("value") == "100",
                   "brightness did not settle at 100 (shows %r)" % output.text)

        # Read the monitors again: the values now come from the simulated monitor itself.
        refresh = self.browser.find_element(By.XPATH, "//button[.='モニターを読み直す']")
        self.assertEqual(self.status_after(refresh.click), "完了")
        self.assertEqual(self.control("E2E Alpha", "明るさ", "output").text, "100")

        # Input source by its label, as the helper names it.
        source = Select(self.control("E2E Alpha", "入力", "select"))
        labels = [o.text for o in source.options]
        self.assertIn("HDMI 2", labels)
        self.assertIn("DisplayPort 1", labels)
        self.assertEqual(self.status_after(lambda: source.select_by_visible_text("HDMI 2")), "完了")
        self.assertEqual(self.status_after(refresh.click), "完了")
        self.assertEqual(Select(self.control("E2E Alpha", "入力", "select")).first_selected_option.text, "HDMI 2")

        # Remember it as this computer's input: the switch-back button is offered only once the
        # monitor is on another input, and takes it back.
        remember = self.browser.find_element(
            By.XPATH, "//section[h2='E2E Alpha']//button[.='今の入力をこのコンピューターの入力として覚える']")
        self.assertEqual(self.status_after(remember.click), "完了")
        back = self.browser.find_element(By.XPATH, "//section[h2='E2E Alpha']//button[.='このコンピューターに切り替える']")
        self.assertFalse(back.is_displayed(), "switch-back offered while the monitor is on this computer's input")
        source = Select(self.control("E2E Alpha", "入力", "select"))
        self.assertEqual(self.status_after(lambda: source.select_by_visible_text("DisplayPort 1")), "完了")
        self.assertTrue(back.is_displayed())
        self.assertEqual(self.status_after(back.click), "完了")
        self.assertEqual(Select(self.control("E2E Alpha", "入力", "select")).first_selected_option.text, "HDMI 2")
        self.assertFalse(back.is_displayed())

        # Keep displays awake: the switch ends as the helper's answer says, and a refusal is told
        # beside it, not in the line at the top.
        awake = self.browser.find_element(By.XPATH, "//div[label='画面を自動で消さない']/input")
        self.assertFalse(awake.is_selected())
        awake.click()
        self.until(lambda d: awake.is_enabled(), "keep-awake stayed busy")
        reason = self.browser.find_element(By.XPATH, "//div[label='画面を自動で消さない']/p[@role='status']")
        if reason.is_displayed():
            self.assertEqual(reason.text, "画面を消さない設定にできませんでした")
            self.assertEqual(reason.get_attribute("aria-live"), "polite")
            self.assertFalse(awake.is_selected(), "the switch stays on after the helper said it could not")
            self.assertNotIn("画面を消さない", self.browser.find_element(By.ID, "status").text)
        else:
            self.assertTrue(awake.is_selected())
            awake.click()
            self.until(lambda d: awake.is_enabled() and not awake.is_selected(), "keep-awake did not turn off")

        # A reload goes straight to the controls.
        mark = self.helper.mark()
        self.browser.get(self.url)
        self.until(lambda d: d.find_elements(By.XPATH, "//section[h2='E2E Alpha']"), "controls not shown after reload")
        self.assertFalse(self.visible("pairing"))
        self.assertNotRegex("\n".join(self.helper.output().split("\n")[mark:]), "pair:",
                            "a reload asked to pair again")
        self.assertEqual(self.console_errors(), [])

        # The helper restarts without this phone's key: the page goes back to pairing and says why.
        self.helper.stop()
        secrets_path = os.path.join(self.data_dir, "secrets.json")
        with open(secrets_path, encoding="utf-8") as f:
            secrets = json.load(f)
        self.assertEqual(len(secrets["secrets"]), 1)
        secrets["secrets"] = {}
        with open(secrets_path, "w", encoding="utf-8") as f:
            json.dump(secrets, f)
        self.until(lambda d: d.find_element(By.ID, "banner").is_displayed(), "no banner while the helper is away")
        self.helper.start()
        self.mark = 0
        self.until(lambda d: d.find_element(By.ID, "pairing").is_displayed(), "page did not go back to pairing",
                   timeout=40)
        # A removal screen: why, and a way to pair again; no code, and nothing asked of the computer.
        self.assertIn(NOT_PAIRED, self.browser.find_element(By.ID, "pair-notice").text)
        self.assertFalse(self.visible("code"))
        self.assertNotIn("Android の Chrome", self.helper.output(), "the removed page asked to pair by itself")
        self.browser.find_element(By.ID, "pair-retry").click()
        self.pair(again=True)
        self.until(lambda d: d.find_elements(By.XPATH, "//section[h2='E2E Alpha']"), "controls not shown")
        # While the helper was away the browser reports the refused connections; nothing else.
        unexpected = [e for e in self.console_errors()
                      if not re.search(r"WebSocket connection to 'ws://%s:%d/' failed" % (HOST, self.port),
                                       e.get("message", ""))]
        self.assertEqual(unexpected, [])


    def test_another_sites_page_cannot_reach_the_socket_while_the_own_page_pairs(self):
        # The helper's own name, its address, and the other site's own name pointed at this
        # computer (DNS rebinding): the browser sends the other site's origin with each.
        targets = {"%s:%d" % (HOST, self.port): 403, "127.0.0.1:%d" % self.port: 403,
                   "%s:%d" % (FOREIGN, self.port): 421}
        site = ForeignSite(list(targets))
        self.addCleanup(site.stop)
        self.browser.get("http://%s:%d/" % (FOREIGN, site.port))
        # Each socket has either ended or, worse, been let in.
        results = self.until(
            lambda d: (lambda r: r if r and all(v["closed"] or v["opened"] for v in r.values()) else None)(
                d.execute_script("return window.results")), "the other site's sockets are still opening")
        for target in targets:
            self.assertEqual(results[target], {"opened": False, "messages": [], "closed": True}, target)
        # Refused by the helper itself, not by the browser: each handshake got the helper's status.
        log = "\n".join(e.get("message", "") for e in self.browser.get_log("browser"))
        for target, status in targets.items():
            self.assertRegex(log, r"ws://%s/' failed: Error during WebSocket handshake: Unexpected response code: %d"
                             % (re.escape(target), status))
        self.assertNotIn("pair:", self.helper.output(), "the other site's page got as far as pairing")

        # The helper's own page, in the same browser, still pairs.
        self.browser.get(self.url)
        self.pair()
        self.until(lambda d: d.find_elements(By.XPATH, "//section[h2='E2E Alpha']"), "controls not shown")


if __name__ == "__main__":
    unittest.main()
