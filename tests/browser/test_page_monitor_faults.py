"""Monitors that misbehave, seen on the phone page in a real browser against the real helper: a
control whose writes the monitor acknowledges and drops is refused beside its slider, which goes
back to the monitor's own value; a monitor that falls silent fails where it was moved, says so
under its name, and a refresh that still finds it silent is not reported as done."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import test_page_language  # noqa: E402  (a module, so that its cases are not run again here)
from test_phone_page import CHROMIUM, DRIVER, webdriver, xq  # noqa: E402

if webdriver:
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

# Takes brightness, acknowledges every write of contrast and keeps 60.
KAPPA = {
    "name": "Fault Kappa",
    "vendor": 4268,
    "product": 4670,
    "serial": 21,
    "capabilities": "(prot(monitor)type(lcd)model(FK1)vcp(10 12)mccs_ver(2.2))",
    "values": {"16": [40, 100], "18": [60, 100]},
    "ignoresWrites": [18],
}
# Answers the helper's start (its capability string in two fragments, then its brightness) and
# nothing after: the next write finds it silent.
LAMBDA = {
    "name": "Fault Lambda",
    "vendor": 4268,
    "product": 4671,
    "serial": 22,
    "capabilities": "(vcp(10))",
    "values": {"16": [30, 100]},
    "noReplyAfter": 3,
}

NOT_TAKEN = "モニターがこの値を受け付けませんでした"
STOPPED = "モニターが応答しなくなりました。更新すると再試行します"
STOPPED_EN = "The monitor stopped answering; it is asked again at the next refresh"
NO_ANSWER = "モニターから応答がありません"

# Every value a range takes under the pointer, so that a test can tell it moved and came back.
RECORD_VALUES = """
const input = arguments[0];
window.rangeValues = [];
input.addEventListener('input', () => window.rangeValues.push(Number(input.value)));
"""


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "needs chromium, chromium-driver and python3-selenium")
class PageMonitorFaults(unittest.TestCase):
    open_browser = test_page_language.PageLanguage.open_browser
    until = test_page_language.PageLanguage.until

    serve = test_page_language.PageLanguage.serve

    def setUp(self):
        self.serve([KAPPA, LAMBDA], "faults")

    def paired_page(self, lang):
        browser = self.open_browser(lang)
        browser.get(self.url)
        self.until(browser, lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text), "no code")
        self.helper.wait_for_pairing(0, browser.find_element(By.ID, "device-name").get_attribute("value"))
        self.helper.approve()
        self.until(browser, lambda d: d.find_elements(By.XPATH, "//section[h2='Fault Lambda']//input"),
                   "controls not shown after approval")
        return browser

    @staticmethod
    def row(browser, monitor, label):
        return browser.find_element(By.XPATH, "//section[h2=%s]//div[label=%s]" % (xq(monitor), xq(label)))

    def drag(self, browser, monitor, label):
        """Moves the range from its middle to three quarters with a real pointer; returns its row
        once the page has the helper's answer to the last value sent."""
        row = self.row(browser, monitor, label)
        slider = row.find_element(By.TAG_NAME, "input")
        browser.execute_script(RECORD_VALUES, slider)
        browser.execute_script("document.getElementById('status').textContent = ''")
        ActionChains(browser).click_and_hold(slider).move_by_offset(slider.size["width"] // 4, 0).release().perform()
        fail = row.find_element(By.XPATH, "p[@role='status']")
        self.until(browser, lambda d: fail.is_displayed(), "no refusal beside %s of %s" % (label, monitor))
        return row

    def assert_back_at(self, browser, row, value):
        """The range moved under the pointer and now shows the monitor's own value again."""
        moved = browser.execute_script("return window.rangeValues")
        self.assertTrue(moved and any(v != value for v in moved), "the range never moved: %r" % moved)
        slider = row.find_element(By.TAG_NAME, "input")
        self.until(browser, lambda d: slider.get_attribute("value") == str(value)
                   and row.find_element(By.TAG_NAME, "output").text == str(value),
                   "the range did not go back to %d (stands at %s)" % (value, slider.get_attribute("value")))

    def assert_told_beside(self, row, text):
        fail = row.find_element(By.XPATH, "p[@role='status']")
        self.assertEqual(fail.text, text)
        self.assertEqual(fail.get_attribute("aria-live"), "polite")

    def test_a_write_the_monitor_drops_is_refused_beside_its_slider(self):
        browser = self.paired_page("ja")
        contrast = self.row(browser, "Fault Kappa", "コントラスト")
        self.assertEqual(contrast.find_element(By.TAG_NAME, "output").text, "60")

        contrast = self.drag(browser, "Fault Kappa", "コントラスト")
        self.assert_told_beside(contrast, NOT_TAKEN)
        self.assert_back_at(browser, contrast, 60)
        # Told there only: not in the line at the top, which does not say "done" either, and not
        # beside the control next to it.
        self.assertEqual(browser.find_element(By.ID, "status").text, "")
        brightness_fail = self.row(browser, "Fault Kappa", "明るさ").find_element(By.XPATH, "p[@role='status']")
        self.assertFalse(brightness_fail.is_displayed())
        self.assertEqual(
            browser.find_elements(By.XPATH, "//section[h2='Fault Kappa']/p[@role='status' and text()]"), [])

    def test_a_monitor_that_falls_silent_says_so_under_its_name(self):
        browser = self.paired_page("en-US")
        reason = browser.find_element(By.XPATH, "//section[h2='Fault Lambda']/h2/following-sibling::p[1]")
        self.assertFalse(reason.is_displayed(), "a monitor that answered at start is said not to")
        brightness = self.row(browser, "Fault Lambda", "Brightness")
        self.assertEqual(brightness.find_element(By.TAG_NAME, "output").text, "30")

        # The next action on it fails where it was taken; the writes that went unanswered mark the
        # monitor as not answering, said under its name in both languages and read out.
        brightness = self.drag(browser, "Fault Lambda", "Brightness")
        self.assert_told_beside(brightness, "%s (The monitor does not answer)" % NO_ANSWER)
        self.assert_back_at(browser, brightness, 30)
        self.until(browser, lambda d: reason.is_displayed(), "no reason under the name")
        self.assertEqual(reason.text, "%s (%s)" % (STOPPED, STOPPED_EN))
        self.assertEqual(reason.get_attribute("role"), "status")
        self.assertEqual(reason.get_attribute("aria-live"), "polite")
        self.assertEqual(browser.find_element(By.ID, "status").text, "")
        # The other monitor still answers and is not said to have stopped.
        self.assertFalse(browser.find_element(
            By.XPATH, "//section[h2='Fault Kappa']/h2/following-sibling::p[1]").is_displayed())

        # Read the monitors again: it still does not answer, the reason stays, and the refresh is not
        # reported as done. (Every answer to a button rewrites the line at the top, so a mark put
        # there shows when the refresh's answer has come.)
        browser.execute_script("document.getElementById('status').textContent = 'waiting'")
        browser.find_element(By.XPATH, "//button[.='Read monitors again']").click()
        self.until(browser, lambda d: d.find_element(By.ID, "status").text != "waiting", "the refresh was not answered")
        reason = browser.find_element(By.XPATH, "//section[h2='Fault Lambda']/h2/following-sibling::p[1]")
        self.assertEqual(reason.text, "%s (%s)" % (STOPPED, STOPPED_EN))
        self.assertEqual(browser.find_element(By.ID, "status").text, "", "the refresh is said to be done")
        # Its control stays, with what was last read, so a write can still find it back.
        brightness = self.row(browser, "Fault Lambda", "Brightness")
        self.assertEqual(brightness.find_element(By.TAG_NAME, "output").text, "30")
        self.assertNotIn("Done", browser.find_element(By.ID, "controls").text.replace("Done editing", ""))
        self.assertFalse(browser.find_element(
            By.XPATH, "//section[h2='Fault Kappa']/h2/following-sibling::p[1]").is_displayed())


if __name__ == "__main__":
    unittest.main()
