"""Makes the README's pictures of the phone page: the real page in headless Chromium at a phone's
size (390x844), against a helper with the README's simulated monitors, in Japanese and in
English, light and dark; the pairing screen with its code, then the controls (two scenes saved,
the first monitor on another input than this computer's, so that "switch back" shows).

    /usr/bin/python3 tests/browser/page_screenshots.py [FOLDER]     (docs/ unless told)

Needs a build (build/ci or build/dev, or KESTROVANE_BIN) and what the browser tests need."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from helper_process import HelperProcess  # noqa: E402
from test_phone_page import CHROMIUM, DRIVER, HOST, phone_browser_options, webdriver  # noqa: E402

if webdriver:
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

MONITORS = os.path.join(REPO, "tests", "fixtures", "simulate", "two-monitors.json")
WIDTH, HEIGHT = 390, 844
WAIT = 20
# The page's own words for what the script taps, and the scenes it saves, in each language.
LANGUAGES = {
    "ja": {"save": "今の値を場面として保存…", "input": "入力", "remember": "今の入力をこのコンピューターの入力として覚える",
           "back": "このコンピューターに切り替える", "scenes": ["作業", "映画"]},
    "en": {"save": "Save current as…", "input": "Input", "remember": "Remember the current input as this computer’s",
           "back": "Switch back to this computer", "scenes": ["Work", "Movie"]},
}


def until(browser, helper, condition, what):
    return WebDriverWait(browser, WAIT, poll_frequency=0.1).until(
        lambda d: condition(d), message="%s; helper output:\n%s" % (what, helper.output()))


# Scrolled from the top only as far as needed for the element to show whole, a little above the bottom.
SHOW_WHOLE = """
const bottom = arguments[0] ? arguments[0].getBoundingClientRect().bottom + window.scrollY : 0;
window.scrollTo(0, Math.max(0, bottom + 12 - window.innerHeight));
if (document.activeElement) document.activeElement.blur();
"""


def shoot(browser, folder, name, whole=None):
    """The page at the phone's size, light and dark (NAME-light.png, NAME-dark.png), from the top
    down to the element `whole` when given."""
    for scheme in ("light", "dark"):
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        browser.execute_script(SHOW_WHOLE, whole)
        time.sleep(0.3)  # the repaint in the new scheme
        path = os.path.join(folder, "%s-%s.png" % (name, scheme))
        browser.save_screenshot(path)
        # Fewer colours and no metadata: a picture a few tens of KiB, that reads the same.
        if shutil.which("convert"):
            subprocess.run(["convert", path, "-strip", "+dither", "-colors", "128", "PNG8:" + path], check=True)
        print(path, os.path.getsize(path), "bytes")


def page(lang, folder):
    words = LANGUAGES[lang]
    work = tempfile.mkdtemp(prefix="kestrovane-shots-")
    helper = HelperProcess(simulate=MONITORS, data_dir=os.path.join(work, "data"))
    browser = None
    try:
        helper.start()
        options = phone_browser_options(os.path.join(work, "profile"), lang)
        options.experimental_options["mobileEmulation"]["deviceMetrics"]["pixelRatio"] = 1
        browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        browser.get("http://%s:%d/" % (HOST, helper.port))
        until(browser, helper, lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text), "no code")
        helper.wait_for_pairing(0, browser.find_element(By.ID, "device-name").get_attribute("value"))
        shoot(browser, folder, "phone-pairing-" + lang)
        helper.approve()
        first = "//section[h2='DELL U2415']"
        until(browser, helper, lambda d: d.find_elements(By.XPATH, first + "//select"), "no controls")

        for name in words["scenes"]:
            browser.find_element(By.XPATH, "//button[.=%r]" % words["save"]).click()
            browser.find_element(By.XPATH, "//form[contains(@class,'save-scene')]//input[@type='text']").send_keys(name)
            browser.find_element(By.XPATH, "//form[contains(@class,'save-scene')]//button[@type='submit']").click()
            until(browser, helper, lambda d: d.find_elements(By.XPATH, "//div[contains(@class,'scenes')]/button[.=%r]" % name),
                  "scene %s not saved" % name)
        browser.find_element(By.XPATH, first + "//button[.=%r]" % words["remember"]).click()
        until(browser, helper, lambda d: d.find_elements(By.XPATH, first + "//p[contains(@class,'note')][normalize-space()]"),
              "the input was not remembered")
        back = browser.find_element(By.XPATH, first + "//button[.=%r]" % words["back"])
        source = Select(browser.find_element(By.XPATH, first + "//div[label=%r]/select" % words["input"]))
        source.select_by_visible_text("HDMI 1")
        until(browser, helper, lambda d: back.is_displayed(), "switch-back not offered")
        browser.execute_script("document.getElementById('status').textContent = ''")
        remember = browser.find_element(By.XPATH, first + "//button[.=%r]" % words["remember"])
        shoot(browser, folder, "phone-controls-" + lang, whole=remember)
    finally:
        if browser is not None:
            browser.quit()
        helper.stop()
        shutil.rmtree(work, True)


def main():
    if not (webdriver and CHROMIUM and DRIVER):
        sys.exit("needs chromium, chromium-driver and python3-selenium")
    folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "docs"))
    os.makedirs(folder, exist_ok=True)
    for lang in LANGUAGES:
        page(lang, folder)


if __name__ == "__main__":
    main()
