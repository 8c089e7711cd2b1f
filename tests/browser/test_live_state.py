"""Two phones' pages open at once in real browsers: a change made on one, and one made by a test
phone's signed request, shows on the other without it doing anything (the helper pushes the state
to pages that asked for it)."""

import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from e2e_case import ALPHA  # noqa: E402
from helper_process import FIXTURE, HelperProcess  # noqa: E402
from phone import Phone  # noqa: E402
import test_copied_key  # noqa: E402  (a module, so that its case is not run again here)
from test_phone_page import CHROMIUM, DRIVER, HOST, free_port  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
except ImportError:  # pragma: no cover - reported as a skip below
    webdriver = None

# A page's own brightness, set as a finger would leave it: the range's value, then its events.
SET_RANGE = """
const input = arguments[0];
input.value = arguments[1];
input.dispatchEvent(new Event('input', {bubbles: true}));
input.dispatchEvent(new Event('change', {bubbles: true}));
"""


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "needs chromium, chromium-driver and python3-selenium")
class LiveState(unittest.TestCase):
    open_browser = test_copied_key.CopiedKey.open_browser
    until = test_copied_key.CopiedKey.until

    def setUp(self):
        self.data_dir = tempfile.mkdtemp(prefix="kestrovane-browser-")
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        self.port = free_port()
        self.helper = HelperProcess(simulate=FIXTURE, data_dir=self.data_dir, extra_args=["--port", str(self.port)])
        self.helper.start()
        self.addCleanup(self.helper.stop)
        self.url = "http://%s:%d/" % (HOST, self.helper.port)
        self.profiles = tempfile.mkdtemp(prefix="kestrovane-profiles-")
        self.addCleanup(shutil.rmtree, self.profiles, True)

    def paired_page(self, name):
        return self.pair_page(self.open_browser(os.path.join(self.profiles, name)))

    def pair_page(self, browser):
        """Opens the page in `browser` and pairs it, approved on the helper's terminal; returns the
        browser once the controls show."""
        mark = self.helper.mark()
        browser.get(self.url)
        code = self.until(browser, lambda d: d.find_element(By.ID, "code").text.replace(" ", "").isdigit()
                          and d.find_element(By.ID, "code").text.replace(" ", ""), "no code")
        name = browser.find_element(By.ID, "device-name").get_attribute("value")
        _, terminal_code = self.helper.wait_for_pairing(mark, name)
        self.assertEqual(code, terminal_code, "the page and the helper show different codes")
        time.sleep(1.5)  # the helper takes an answer only once its prompt has stood a moment
        self.helper.approve()
        self.until(browser, lambda d: d.find_elements(By.XPATH, "//section[h2='E2E Alpha']"), "controls not shown")
        return browser

    @staticmethod
    def brightness(browser):
        return browser.find_element(By.XPATH, "//section[h2='E2E Alpha']//div[label='明るさ']/input")

    def shows(self, browser, value, what):
        self.until(browser, lambda d: self.brightness(d).get_attribute("value") == str(value), what, timeout=5)

    def test_a_change_on_one_page_or_from_a_phone_shows_on_the_other(self):
        first = self.paired_page("first")
        second = self.paired_page("second")

        first.execute_script(SET_RANGE, self.brightness(first), 23)
        self.shows(second, 23, "the other page did not show the first page's change")

        phone = Phone(self.helper.port, device_name="Test Phone").connect()
        self.addCleanup(phone.close)
        mark = self.helper.mark()
        phone.pair_request()
        self.helper.wait_for_pairing(mark, "Test Phone")
        time.sleep(1.5)
        self.helper.approve()
        phone.accept_result(phone.recv())
        _, reply = phone.call({"op": "set", "display": ALPHA, "code": 16, "value": 71})
        self.assertIs(reply["ok"], True, reply)
        self.shows(first, 71, "the first page did not show the phone's change")
        self.shows(second, 71, "the second page did not show the phone's change")
        # Nothing on either page went wrong.
        for browser in (first, second):
            self.assertEqual(browser.find_element(By.ID, "banner").text, "")


if __name__ == "__main__":
    unittest.main()
