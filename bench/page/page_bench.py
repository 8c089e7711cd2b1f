#!/usr/bin/python3
"""The phone page on loopback: its weight (as sent and gzip-compressed), the time from opening the
page on a paired browser to the controls on screen, and how many `set` requests a 2-second drag
of a range at 60 events per second sends.

Starts the real helper (headless, simulated monitors, a port chosen here) and Debian's chromium
headless, opened through a name mapped to 127.0.0.1. Run after building preset ci:

    /usr/bin/python3 bench/page/page_bench.py [--runs 20]
"""

import argparse
import gzip
import os
import re
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "browser"))

from helper_process import FIXTURE, HelperProcess  # noqa: E402
from test_phone_page import DRIVER, HOST, free_port, phone_browser_options  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def fetch(port, path, gzip_ok=False):
    # Loopback only.
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                     headers={"Accept-Encoding": "gzip"} if gzip_ok else {})
    with urllib.request.urlopen(request, timeout=10) as r:
        return r.read()


def weight(port):
    page = fetch(port, "/").decode("utf-8")
    paths = ["/"] + re.findall(r'(?:src|href)="(/[^"]+)"', page) + ["/vcp.json"]
    rows = []
    for path in paths:
        body = fetch(port, path)
        rows.append((path, len(body), len(fetch(port, path, gzip_ok=True)), len(gzip.compress(body, 9))))
    return rows


def browser(profile):
    return webdriver.Chrome(service=Service(DRIVER), options=phone_browser_options(profile))


COUNT_SENDS = """
window.__sets = 0;
const send = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) {
  try { const e = JSON.parse(data); if (e.type === 'req' && JSON.parse(e.body).op === 'set') window.__sets++; } catch (_) {}
  return send.call(this, data);
};
"""

# 120 input events, one every 1000/60 ms, from 1 to 100 and back towards the last value.
DRAG = """
const done = arguments[arguments.length - 1];
const input = [...document.querySelectorAll('section')].find(s => s.querySelector('h2')?.textContent === 'E2E Alpha')
  .querySelector('input[type=range]');
let i = 0;
const values = Array.from({length: 120}, (_, k) => Math.round(1 + 99 * Math.abs(Math.sin(k / 40))));
const started = performance.now();
const step = () => {
  input.value = values[i];
  input.dispatchEvent(new Event('input', {bubbles: true}));
  i++;
  if (i < values.length) setTimeout(step, started + i * 1000 / 60 - performance.now());
  else { input.dispatchEvent(new Event('change', {bubbles: true})); done([values[values.length - 1], performance.now() - started]); }
};
step();
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()

    data_dir = tempfile.mkdtemp(prefix="kestrovane-bench-page-")
    profile = tempfile.mkdtemp(prefix="kestrovane-bench-chromium-")
    port = free_port()
    helper = HelperProcess(simulate=FIXTURE, data_dir=data_dir, extra_args=["--port", str(port)])
    helper.start()
    driver = None
    try:
        rows = weight(port)
        print("page weight in bytes: body, as sent to a browser that takes gzip, gzip -9 of the body")
        for path, raw, sent, packed in rows:
            print("  %-40s %7d %7d %7d" % (path, raw, sent, packed))
        print("  %-40s %7d %7d %7d" % ("total", sum(r[1] for r in rows), sum(r[2] for r in rows),
                                        sum(r[3] for r in rows)))
        first = sum(r[2] for r in rows if not r[0].endswith((".png", ".svg", ".webmanifest")))
        print("  %-40s %15d" % ("sent before the controls can show", first))

        driver = browser(profile)
        wait = WebDriverWait(driver, 30, poll_frequency=0.05)
        url = "http://%s:%d/" % (HOST, port)
        driver.get(url)
        wait.until(lambda d: re.fullmatch(r"\d{3} \d{3}", d.find_element(By.ID, "code").text))
        time.sleep(1.5)
        helper.approve()
        wait.until(lambda d: d.find_element(By.ID, "controls").is_displayed())

        times = []
        for _ in range(args.runs):
            driver.get(url)
            wait.until(lambda d: d.execute_script("return performance.getEntriesByName('kestrovane-controls').length"))
            times.append(driver.execute_script("return performance.getEntriesByName('kestrovane-controls')[0].startTime"))
        print("open to controls shown (paired, %d loads): median %.0f ms, min %.0f ms, max %.0f ms"
              % (len(times), statistics.median(times), min(times), max(times)))

        driver.execute_script(COUNT_SENDS)
        driver.set_script_timeout(30)
        last, took = driver.execute_async_script(DRAG)
        output = "//section[h2='E2E Alpha']//div[label='明るさ']/output"
        wait.until(lambda d: d.find_element(By.XPATH, output).text == str(last))
        sets = driver.execute_script("return window.__sets")
        # The monitor itself: read it again and look.
        driver.execute_script("document.getElementById('status').textContent = ''")
        driver.find_element(By.XPATH, "//button[.='モニターを読み直す']").click()
        wait.until(lambda d: d.find_element(By.ID, "status").text == "完了")
        print("2-second drag, 120 input events over %.0f ms: %d set requests sent, monitor at %d after a re-read (last value %d)"
              % (took, sets, int(driver.find_element(By.XPATH, output).text), last))
    finally:
        if driver is not None:
            driver.quit()
        helper.cleanup()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
