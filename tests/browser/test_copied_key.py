"""A copy of the phone page's stored key, in a real browser: the page is paired, its profile (and
so its local storage) is copied into a second profile, the copy is used, then the real page is
opened again. The helper finds two holders of one pairing, refuses both, says so, and the real page
goes back to pairing."""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from helper_process import FIXTURE, HelperProcess  # noqa: E402
from test_phone_page import CHROMIUM, DRIVER, HOST, NOT_PAIRED, WAIT, free_port, phone_browser_options  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover - reported as a skip below
    webdriver = None

DEVICE_NAME = "Android の Chrome"
# What the terminal says of a pairing whose key two holders used.
USED_ELSEWHERE = "pair: the pairing of 「%s」 was used from elsewhere"


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "needs chromium, chromium-driver and python3-selenium")
class CopiedKey(unittest.TestCase):
    def setUp(self):
        self.data_dir = tempfile.mkdtemp(prefix="kestrovane-browser-")
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        # A fixed port: both profiles must open the same origin, whose storage holds the key.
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
        self.url = "http://%s:%d/" % (HOST, self.port)
        self.profiles = tempfile.mkdtemp(prefix="kestrovane-profiles-")
        self.addCleanup(shutil.rmtree, self.profiles, True)

    def open_browser(self, profile):
        browser = webdriver.Chrome(service=Service(DRIVER), options=phone_browser_options(profile))
        self.addCleanup(browser.quit)
        return browser

    def until(self, browser, condition, what, timeout=WAIT):
        return WebDriverWait(browser, timeout, poll_frequency=0.1).until(
            lambda d: condition(d), message="%s; helper output:\n%s" % (what, self.helper.output()))

    def stored_pairing(self, browser):
        return browser.execute_script(
            "for (let i = 0; i < localStorage.length; i++) {"
            "  const k = localStorage.key(i);"
            "  if (k.startsWith('kestrovane.pair.')) return localStorage.getItem(k);"
            "} return null;")

    def controls_shown(self, browser):
        return self.until(browser, lambda d: d.find_element(By.ID, "controls").is_displayed()
                          and d.find_elements(By.XPATH, "//section[h2='E2E Alpha']"), "controls not shown")

    def refresh_status(self, browser):
        """Reads the monitors again from the page: one signed request with the key it holds now."""
        browser.execute_script("document.getElementById('status').textContent = ''")
        browser.find_element(By.XPATH, "//button[.='モニターを読み直す']").click()

    def test_a_copied_profile_and_the_real_page_cannot_both_keep_the_pairing(self):
        real_profile = os.path.join(self.profiles, "real")
        real = self.open_browser(real_profile)
        real.get(self.url)
        code = self.until(real, lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text)
                          and d.find_element(By.ID, "code").text, "no code on the page")
        _, terminal_code = self.helper.wait_for_pairing(0, DEVICE_NAME)
        self.assertEqual(code.replace(" ", ""), terminal_code)
        time.sleep(1.5)  # the helper takes an answer only once its prompt has stood a moment
        self.helper.approve()
        self.controls_shown(real)
        paired = self.stored_pairing(real)
        self.assertIsNotNone(paired)
        real.quit()  # the profile's storage is on disk once the browser has closed

        # Someone copies the profile, storage and all, and opens the page with it.
        copy_profile = os.path.join(self.profiles, "copy")
        shutil.copytree(real_profile, copy_profile, symlinks=True,
                        ignore=shutil.ignore_patterns("Singleton*", "*.lock", "LOCK"))
        before_copy = self.helper.mark()
        copy = self.open_browser(copy_profile)
        copy.get(self.url)
        self.controls_shown(copy)
        self.assertNotRegex("\n".join(self.helper.output().split("\n")[before_copy:]), "pair:",
                            "the copy asked to pair")
        # The copy moved to a key of its own and used it.
        self.until(copy, lambda d: self.stored_pairing(d) not in (None, paired), "the copy did not move to a new key")
        self.refresh_status(copy)
        self.until(copy, lambda d: d.find_element(By.ID, "status").text == "完了", "the copy's request failed")

        # The real page comes back with the key it kept: the helper sees the pairing used twice.
        mark = self.helper.mark()
        real = self.open_browser(real_profile)
        real.get(self.url)
        self.until(real, lambda d: d.find_element(By.ID, "pairing").is_displayed(),
                   "the real page was not sent back to pairing")
        self.assertIn(NOT_PAIRED, real.find_element(By.ID, "pair-notice").text)
        self.helper.wait_for(re.escape(USED_ELSEWHERE % DEVICE_NAME), after=mark)

        # The copy, open all along, is told at once (it watches the state) and goes back to pairing
        # as well, without a request of its own.
        self.until(copy, lambda d: d.find_element(By.ID, "pairing").is_displayed(),
                   "the copy kept its pairing")
        self.assertIsNone(self.stored_pairing(copy))


if __name__ == "__main__":
    unittest.main()
