"""The phone page in a browser of a language that is neither Japanese nor English (French): the page
is English throughout, the lists' labels included, from pairing to the controls; only names (the
monitor's, the computer's) may be anything. And the same page in a Japanese browser keeps the
helper's Japanese labels exactly."""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from helper_process import HelperProcess  # noqa: E402
from test_phone_page import CHROMIUM, DRIVER, HOST, WAIT, phone_browser_options, webdriver  # noqa: E402

if webdriver:
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

# Kana, kanji and full-width forms.
JAPANESE = re.compile(r"[\u3000-\u30ff\u3400-\u9fff\uff00-\uffef]")

# One monitor whose lists hold values with Japanese labels in the helper's table: an input without a
# name of its own (0x0C), the standard and user colour presets, and picture modes.
MONITOR = {
    "name": "Lang Gamma",
    "vendor": 4268,
    "product": 4660,
    "serial": 7,
    "capabilities": "(prot(monitor)type(lcd)model(LG1)vcp(10 14(02 05 0B) 60(0C 0F 11) DC(00 02 04))mccs_ver(2.2))",
    "values": {"16": [40, 100], "20": [11, 13], "96": [12, 17], "220": [4, 6]},
}
# A second monitor, of half the brightness steps, that declares picture modes two of which share a
# label, and never reports which one it is on.
SECOND = {
    "name": "Lang Delta",
    "vendor": 4268,
    "product": 4661,
    "serial": 8,
    "capabilities": "(prot(monitor)type(lcd)model(LD1)vcp(10 DC(00 02 03))mccs_ver(2.2))",
    "values": {"16": [30, 50]},
}

# Every text the page shows or says: what is rendered, each list's options (rendered or not), and
# what is given to screen readers and the browser's own UI.
PAGE_TEXTS = """
const texts = [document.title, document.body.innerText];
for (const o of document.querySelectorAll('option')) texts.push(o.textContent);
for (const e of document.querySelectorAll('[aria-label],[title],[placeholder]')) {
  for (const a of ['aria-label', 'title', 'placeholder']) if (e.getAttribute(a)) texts.push(e.getAttribute(a));
}
return texts;
"""


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "needs chromium, chromium-driver and python3-selenium")
class PageLanguage(unittest.TestCase):
    def setUp(self):
        self.serve([MONITOR, SECOND], "lang")

    def serve(self, monitors, name):
        """Starts the helper on these simulated monitors, in a folder of the test's own."""
        self.tmp = tempfile.mkdtemp(prefix="kestrovane-browser-%s-" % name)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        fixture = os.path.join(self.tmp, "monitors.json")
        with open(fixture, "w", encoding="utf-8") as f:
            json.dump(monitors, f)
        self.helper = HelperProcess(simulate=fixture, data_dir=os.path.join(self.tmp, "data"))
        self.helper.start()
        self.addCleanup(self.helper.stop)
        self.url = "http://%s:%d/" % (HOST, self.helper.port)

    def open_browser(self, lang):
        profile = tempfile.mkdtemp(prefix="kestrovane-chromium-", dir=self.tmp)
        browser = webdriver.Chrome(service=Service(DRIVER), options=phone_browser_options(profile, lang))
        self.addCleanup(browser.quit)
        return browser

    def until(self, browser, condition, what):
        return WebDriverWait(browser, WAIT, poll_frequency=0.1).until(
            lambda d: condition(d), message="%s; helper output:\n%s" % (what, self.helper.output()))

    def pair(self, browser):
        code = self.until(browser, lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text)
                          and d.find_element(By.ID, "code").text, "no code on the page")
        name = browser.find_element(By.ID, "device-name").get_attribute("value")
        _, terminal_code = self.helper.wait_for_pairing(0, name)
        self.assertEqual(code.replace(" ", ""), terminal_code)
        time.sleep(1.5)  # the helper takes an answer only once its prompt has stood a moment
        self.helper.approve()
        self.until(browser, lambda d: d.find_elements(By.XPATH, "//section[h2='Lang Gamma']//select"),
                   "controls not shown after approval")
        return name

    def options(self, browser, label, monitor="Lang Gamma"):
        """The values a list offers (not the stand-in shown while the value is unknown)."""
        return [o.text for o in browser.find_elements(
            By.XPATH, "//section[h2='%s']//div[label='%s']/select/option[@value!='']" % (monitor, label))]

    def selected(self, browser, label, monitor):
        return [o.text for o in browser.find_elements(
            By.XPATH, "//section[h2='%s']//div[label='%s']/select/option" % (monitor, label)) if o.is_selected()]

    def japanese_outside_names(self, browser, names):
        found = []
        for text in browser.execute_script(PAGE_TEXTS):
            for name in names:
                text = text.replace(name, "")
            found += [line for line in text.splitlines() if JAPANESE.search(line)]
        return found

    def test_a_french_browser_gets_the_english_page(self):
        browser = self.open_browser("fr-FR")
        browser.get(self.url)
        self.until(browser, lambda d: d.find_element(By.ID, "pairing").is_displayed(), "no pairing screen")
        self.assertEqual(browser.execute_script("return document.documentElement.lang"), "en")
        computer = browser.find_element(By.ID, "pair-mac").text
        self.assertEqual(self.japanese_outside_names(browser, [computer]), [])

        self.assertEqual(self.pair(browser), "Chrome on Android")
        self.until(browser, lambda d: "Standard" in self.options(d, "Picture mode"), "picture modes not labelled")
        self.assertEqual(self.options(browser, "Input"), ["Input 0C", "DisplayPort 1", "HDMI 1"])
        self.assertEqual(self.options(browser, "Colour preset"), ["Standard", "6500K", "User 1"])
        self.assertEqual(self.options(browser, "Picture mode"), ["Standard", "Movie", "Sports"])
        self.assertEqual(self.selected(browser, "Picture mode", "Lang Delta"), ["unknown"])
        self.assertEqual(self.japanese_outside_names(browser, [computer, "Lang Gamma", "Lang Delta"]), [])

    def test_a_japanese_browser_keeps_the_helpers_japanese_labels(self):
        browser = self.open_browser("ja")
        browser.get(self.url)
        self.assertEqual(self.pair(browser), "Android の Chrome")
        self.until(browser, lambda d: "標準" in self.options(d, "画質モード"), "picture modes not labelled")
        self.assertEqual(self.options(browser, "入力"), ["入力 0C", "DisplayPort 1", "HDMI 1"])
        self.assertEqual(self.options(browser, "色の設定"), ["標準", "6500K", "ユーザー1"])
        self.assertEqual(self.options(browser, "画質モード"), ["標準", "映画", "スポーツ"])
        self.assertEqual(self.selected(browser, "画質モード", "Lang Gamma"), ["スポーツ"])

        # Two values of one label are told apart; a value the monitor never gave is chosen nowhere.
        self.assertEqual(self.options(browser, "画質モード", "Lang Delta"), ["標準", "映画 (2)", "映画 (3)"])
        self.assertEqual(self.selected(browser, "画質モード", "Lang Delta"), ["不明"])

        # All monitors: 40 of 100 and 30 of 50 stand at 50 % on average, and say it is an average.
        all_brightness = "//section[h2='すべてのモニター']//div[label[starts-with(., '明るさ')]]"
        self.assertEqual(browser.find_element(By.XPATH, all_brightness + "/output").text, "50")
        self.assertEqual(browser.find_element(By.XPATH, all_brightness + "/label").text, "明るさ (平均)")
        # Contrast only where every monitor has it: neither has it here.
        self.assertEqual(browser.find_elements(By.XPATH, "//section[h2='すべてのモニター']//label[.='コントラスト']"), [])

    def test_a_refused_pairing_leaves_no_code_behind(self):
        browser = self.open_browser("ja")
        browser.get(self.url)
        code = self.until(browser, lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text),
                          "no code on the page")
        self.assertTrue(code)
        self.helper.wait_for_pairing(0, browser.find_element(By.ID, "device-name").get_attribute("value"))
        time.sleep(1.5)
        self.helper.refuse()
        self.until(browser, lambda d: d.find_element(By.ID, "pair-retry").is_displayed(), "no way to try again")
        self.assertIn("組み合わせは許可されませんでした", browser.find_element(By.ID, "pair-notice").text)
        self.assertFalse(browser.find_element(By.ID, "code").is_displayed())
        self.assertEqual(browser.find_element(By.ID, "code").text, "")
        # Trying again gets a fresh code and a screen without the old refusal.
        mark = self.helper.mark()
        browser.find_element(By.ID, "pair-retry").click()
        self.until(browser, lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text),
                   "no new code after trying again")
        self.assertEqual(browser.find_element(By.ID, "pair-notice").text, "")
        self.helper.wait_for_pairing(mark, browser.find_element(By.ID, "device-name").get_attribute("value"))


if __name__ == "__main__":
    unittest.main()
