"""Screenshots of the page with scenes, the all-monitors sliders and the schedule, for README: the
page as built in web/dist, in headless Chromium as a 390 x 844 phone, against the signing stand-in
of test_page_scenes.py (so the picture shows a chosen state, not this machine's monitors).

    /usr/bin/python3 tests/browser/shoot_page_scenes.py docs

writes docs/page-scenes-en.png and docs/page-scenes-ja.png (the top of the page), and
docs/page-schedule-en.png and docs/page-schedule-ja.png (the schedule card, a rule being added)."""

import base64
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_page_scenes import MAC_ID, StandIn, continuous  # noqa: E402
from test_phone_page import DRIVER, HOST, WAIT, phone_browser_options, webdriver  # noqa: E402

from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def listed(code, values):
    return {"code": code, "values": values}


def state():
    return {
        "macId": MAC_ID, "macName": "Study", "keepAwake": False, "appVersion": "1.0.0",
        "volume": 35, "muted": False,
        "scenes": ["Work", "Movie", "Night"],
        # 21:30 UTC on 2030-01-01; shown in the browser's own time.
        "nextSchedule": {"at": 1893533400, "scene": "Night"},
        "schedules": [{"days": 62, "scene": "Work", "when": "08:30"},
                      {"days": 127, "scene": "Night", "when": "sunset-30"}],
        "displays": [
            {"id": "10ac-a0b8-31304153", "name": "DELL U2415",
             "features": [continuous(16), continuous(18), listed(96, [15, 17])],
             "maxes": {"16": 100, "18": 100}, "values": {"16": 70, "18": 50, "96": 15}, "macInput": 15,
             "keepSettings": True},
            {"id": "1e6d-5b77-00012345", "name": "LG 27UL850",
             "features": [continuous(16), continuous(18)],
             "maxes": {"16": 50, "18": 100}, "values": {"16": 25, "18": 70}, "keepSettings": True},
        ],
    }


def shoot(folder, lang):
    stand_in = StandIn()
    stand_in.state = state()
    profile = tempfile.mkdtemp(prefix="kestrovane-chromium-")
    browser = webdriver.Chrome(service=Service(DRIVER), options=phone_browser_options(profile, lang))
    try:
        url = "http://%s:%d/" % (HOST, stand_in.port)
        browser.get(url)
        browser.execute_script(
            "localStorage.setItem(arguments[0], arguments[1])", "kestrovane.pair." + MAC_ID,
            json.dumps({"deviceId": stand_in.device_id, "key": base64.b64encode(stand_in.key).decode()}))
        browser.get(url)
        WebDriverWait(browser, WAIT).until(lambda d: d.find_elements(By.XPATH, "//section[h2='DELL U2415']"))
        browser.execute_script("window.scrollTo(0, 0)")
        path = os.path.join(folder, "page-scenes-%s.png" % lang)
        browser.save_screenshot(path)
        print(path)
        # The schedule card with its add form open, at the top of the screen.
        card = browser.find_element(By.CSS_SELECTOR, "section.schedules-card")
        card.find_element(By.CSS_SELECTOR, ".row.buttons button").click()
        browser.execute_script("arguments[0].scrollIntoView(true); window.scrollBy(0, -12)", card)
        path = os.path.join(folder, "page-schedule-%s.png" % lang)
        browser.save_screenshot(path)
        print(path)
    finally:
        browser.quit()
        stand_in.stop()
        shutil.rmtree(profile, True)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    for language in ("en", "ja"):
        shoot(out, language)
