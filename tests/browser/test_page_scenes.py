"""The page's scenes, all-monitors sliders and keep-settings switches in a real browser, against a
small stand-in for the helper that answers the scene and all-monitors commands (signed as the
helper signs) and records every command the page sends."""

import asyncio
import base64
import hashlib
import hmac
import http
import json
import os
import secrets
import shutil
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_phone_page import CHROMIUM, DRIVER, HOST, WAIT, phone_browser_options, webdriver  # noqa: E402

try:
    import websockets
    import websockets.server
except ImportError:  # pragma: no cover - reported as a skip below
    websockets = None

if webdriver:
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

DIST = os.path.join(os.path.dirname(os.path.dirname(HERE)), "web", "dist")
MAC_ID = "FAKE-MAC"
CODES = {"16": "brightness", "18": "contrast", "96": "input", "141": "mute"}
TYPES = {".js": "text/javascript", ".css": "text/css", ".html": "text/html; charset=utf-8",
         ".svg": "image/svg+xml", ".png": "image/png", ".webmanifest": "application/manifest+json"}


def continuous(code):
    return {"code": code, "values": []}


class StandIn:
    """Serves web/dist and answers signed requests on one port, in a thread of its own."""

    def __init__(self):
        self.key = secrets.token_bytes(32)
        self.device_id = "0F0F0F0F-1111-4222-8333-444444444444"
        self.commands = []
        self.refuse = {"keepSettings"}
        self.state = {
            "macId": MAC_ID, "macName": "Stand-in", "keepAwake": False, "appVersion": "0",
            "scenes": ["Work", "Movie"], "nextSchedule": {"at": 4102444800, "scene": "Movie"},
            "schedules": [{"days": 62, "scene": "Work", "when": "08:30"}],
            "displays": [
                {"id": "A", "name": "Wide", "features": [continuous(16), continuous(18)],
                 "maxes": {"16": 100, "18": 100}, "values": {"16": 40, "18": 50}, "keepSettings": True},
                {"id": "B", "name": "Narrow", "features": [continuous(16), continuous(18)],
                 "maxes": {"16": 50, "18": 50}, "values": {"16": 30, "18": 25}, "keepSettings": True},
            ],
        }
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            websockets.server.serve(self._socket, "127.0.0.1", 0, process_request=self._http))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    async def _http(self, path, headers):
        if headers.get("Upgrade", "").lower() == "websocket":
            return None
        path = path.split("?")[0]
        if path == "/vcp.json":
            return http.HTTPStatus.OK, [("Content-Type", "application/json")], json.dumps({"codes": CODES}).encode()
        name = "index.html" if path == "/" else path.lstrip("/")
        full = os.path.join(DIST, name)
        if "/" in name or not os.path.isfile(full):
            return http.HTTPStatus.NOT_FOUND, [], b""
        with open(full, "rb") as f:
            body = f.read()
        if name == "index.html":
            body = body.replace(b"{{", b"/").replace(b"}}", b"")
        return http.HTTPStatus.OK, [("Content-Type", TYPES.get(os.path.splitext(name)[1], "application/octet-stream"))], body

    def _answer(self, command):
        op = command.get("op")
        self.commands.append(command)
        if op in self.refuse:
            return {"ok": False, "message": "モニターが見つかりません", "state": self.state}
        if op == "state":
            return {"ok": True, "state": self.state}
        if op == "sceneApply":
            for d in self.state["displays"]:
                d["values"]["16"] = d["maxes"]["16"] // 5
            return {"ok": True, "state": self.state}
        if op == "sceneSave":
            self.state["scenes"] = self.state["scenes"] + [command["name"]]
            return {"ok": True, "state": self.state}
        if op == "sceneDelete":
            self.state["scenes"] = [n for n in self.state["scenes"] if n != command["name"]]
            return {"ok": True, "state": self.state}
        if op == "sceneRename":
            old, new = command["name"], command["to"]
            self.state["scenes"] = [new if n == old else n for n in self.state["scenes"]]
            for rule in self.state["schedules"]:
                if rule["scene"] == old:
                    rule["scene"] = new
            return {"ok": True, "state": self.state}
        if op == "scheduleAdd":
            self.state["schedules"] = self.state["schedules"] + [
                {"days": command["days"], "scene": command["name"], "when": command["when"]}]
            return {"ok": True, "state": self.state}
        if op == "scheduleDelete":
            self.state["schedules"] = [r for i, r in enumerate(self.state["schedules"]) if i != command["value"]]
            return {"ok": True, "state": self.state}
        if op == "setAll":
            for d in self.state["displays"]:
                d["values"][str(command["code"])] = round(command["value"] * d["maxes"][str(command["code"])] / 100)
            return {"ok": True, "state": self.state}
        return {"ok": False, "message": "知らない命令です"}

    async def _socket(self, ws, path=None):
        await ws.send(json.dumps({"type": "hello", "macId": MAC_ID, "macName": "Stand-in"}))
        async for text in ws:
            envelope = json.loads(text)
            if envelope.get("type") != "req":
                continue
            body = json.dumps(self._answer(json.loads(envelope["body"])), ensure_ascii=False)
            mac = hmac.new(self.key, ("res|%s|%s" % (envelope["id"], body)).encode(), hashlib.sha256).digest()
            await ws.send(json.dumps({"type": "res", "id": envelope["id"], "body": body,
                                      "mac": base64.b64encode(mac).decode()}))


@unittest.skipUnless(webdriver and websockets and CHROMIUM and DRIVER,
                     "needs chromium, chromium-driver, python3-selenium and python3-websockets")
class PageScenes(unittest.TestCase):
    def setUp(self):
        self.stand_in = StandIn()
        self.addCleanup(self.stand_in.stop)
        profile = tempfile.mkdtemp(prefix="kestrovane-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        self.browser = webdriver.Chrome(service=Service(DRIVER), options=phone_browser_options(profile))
        self.addCleanup(self.browser.quit)
        url = "http://%s:%d/" % (HOST, self.stand_in.port)
        # Already paired: the pairing as the page stores it, then a fresh load.
        self.browser.get(url)
        self.browser.execute_script(
            "localStorage.setItem(arguments[0], arguments[1])", "kestrovane.pair." + MAC_ID,
            json.dumps({"deviceId": self.stand_in.device_id, "key": base64.b64encode(self.stand_in.key).decode()}))
        self.browser.get(url)
        self.until(lambda d: d.find_elements(By.XPATH, "//section[h2='Wide']"), "controls not shown")

    def until(self, condition, what):
        # An answer that redraws a list between finding its buttons and reading them: look again.
        return WebDriverWait(self.browser, WAIT, poll_frequency=0.1,
                             ignored_exceptions=[StaleElementReferenceException]).until(
                                 lambda d: condition(d), message=what)

    def ops(self, op):
        return [c for c in self.stand_in.commands if c.get("op") == op]

    def scene_buttons(self):
        return [b.text for b in self.browser.find_elements(By.XPATH, "//section[h2='場面']//div[contains(@class,'scenes')]/button")]

    def test_scenes_all_monitors_and_keep_settings(self):
        b = self.browser
        self.assertEqual(self.scene_buttons(), ["Work", "Movie"])
        self.assertIn("Movie", b.find_element(By.XPATH, "//section[h2='場面']/p[contains(., '次の予定')]").text)

        # All monitors: 40 % and 60 % stand at 50, said to be an average.
        row = "//section[h2='すべてのモニター']//div[label[starts-with(., '明るさ')]]"
        self.assertEqual(b.find_element(By.XPATH, row + "/output").text, "50")
        self.assertEqual(b.find_element(By.XPATH, row + "/label").text, "明るさ (平均)")

        # A scene applies with one tap.
        b.find_element(By.XPATH, "//section[h2='場面']//button[.='Movie']").click()
        self.until(lambda d: self.ops("sceneApply") == [{"op": "sceneApply", "name": "Movie"}], "scene not applied")
        self.until(lambda d: d.find_element(By.XPATH, row + "/output").text == "20", "the scene's values not shown")
        self.assertEqual(b.find_element(By.XPATH, row + "/label").text, "明るさ")

        # Dragging the slider to its end: the last value sent is 100, each monitor at its own maximum.
        slider = b.find_element(By.XPATH, row + "/input")
        ActionChains(b).click_and_hold(slider).move_by_offset(slider.size["width"] // 2, 0).release().perform()
        self.until(lambda d: self.ops("setAll") and self.ops("setAll")[-1] == {"op": "setAll", "code": 16, "value": 100},
                   "setAll did not end at 100: %r" % self.ops("setAll"))
        self.until(lambda d: d.find_element(By.XPATH, "//section[h2='Narrow']//div[label='明るさ']/output").text == "50",
                   "the narrow monitor did not reach its maximum")

        # Save the current values as a scene, inputs included.
        b.find_element(By.XPATH, "//button[.='今の値を場面として保存…']").click()
        name = b.find_element(By.XPATH, "//form[contains(@class,'save-scene')]//input[@type='text']")
        name.send_keys("  Night  ")
        b.find_element(By.XPATH, "//form[contains(@class,'save-scene')]//input[@type='checkbox']").click()
        b.find_element(By.XPATH, "//form[contains(@class,'save-scene')]//button[@type='submit']").click()
        self.until(lambda d: self.scene_buttons() == ["Work", "Movie", "Night"], "saved scene not shown")
        self.assertEqual(self.ops("sceneSave"), [{"op": "sceneSave", "name": "Night", "on": True}])

        # Delete in the edit mode.
        b.find_element(By.XPATH, "//section[h2='場面']//button[.='編集']").click()
        b.find_element(By.XPATH, "//section[h2='場面']//button[.='「Work」を削除']").click()
        self.until(lambda d: self.ops("sceneDelete") == [{"op": "sceneDelete", "name": "Work"}], "scene not deleted")
        b.find_element(By.XPATH, "//section[h2='場面']//button[.='編集を終える']").click()
        self.until(lambda d: self.scene_buttons() == ["Movie", "Night"], "deleted scene still shown")

        # A refused keep-settings switch goes back to the real state and says why beside itself.
        keep = b.find_element(By.XPATH, "//section[h2='Wide']//div[label='スリープや接続のあとに設定を戻す']/input")
        self.assertTrue(keep.is_selected())
        keep.click()
        reason = b.find_element(By.XPATH, "//section[h2='Wide']//div[label='スリープや接続のあとに設定を戻す']/p")
        self.until(lambda d: reason.is_displayed() and keep.is_enabled(), "no reason beside the switch")
        self.assertEqual(reason.text, "モニターが見つかりません")
        self.assertTrue(keep.is_selected(), "the switch stayed off after the refusal")
        self.assertEqual(self.ops("keepSettings"), [{"op": "keepSettings", "display": "A", "on": False}])

    def rule_lines(self):
        # Read in one step, so a list redrawn meanwhile is never half read.
        return self.browser.execute_script(
            "return [...document.querySelectorAll('section.schedules-card ul.rules li span')].map((s) => s.textContent)")

    def test_rename_a_scene_and_edit_the_schedule(self):
        b = self.browser
        self.assertEqual(self.rule_lines(), ["月火水木金 08:30 →「Work」"])

        # Renaming, in the edit mode: the name field starts with the old name.
        b.find_element(By.XPATH, "//section[h2='場面']//button[.='編集']").click()
        b.find_element(By.XPATH, "//section[h2='場面']//button[.='「Work」の名前を変える']").click()
        field = b.find_element(By.XPATH, "//form[contains(@class,'rename-scene')]//input[@type='text']")
        self.assertEqual(field.get_attribute("value"), "Work")
        field.clear()
        field.send_keys(" Office ")
        b.find_element(By.XPATH, "//form[contains(@class,'rename-scene')]//button[@type='submit']").click()
        self.until(lambda d: self.ops("sceneRename") == [{"op": "sceneRename", "name": "Work", "to": "Office"}],
                   "no rename sent: %r" % self.ops("sceneRename"))
        b.find_element(By.XPATH, "//section[h2='場面']//button[.='編集を終える']").click()
        self.until(lambda d: self.scene_buttons() == ["Office", "Movie"], "renamed scene not shown")
        self.until(lambda d: self.rule_lines() == ["月火水木金 08:30 →「Office」"], "the rule did not follow the rename")

        # A rule at sunset less 30 minutes on weekdays.
        b.find_element(By.XPATH, "//section[h2='予定']//button[.='予定を追加…']").click()
        form = "//form[contains(@class,'add-rule')]"
        Select(b.find_element(By.XPATH, form + "//div[label='場面']/select")).select_by_visible_text("Movie")
        Select(b.find_element(By.XPATH, form + "//div[label='いつ']/select")).select_by_value("sunset")
        self.assertFalse(b.find_element(By.XPATH, form + "//input[@type='time']").is_displayed())
        shift = b.find_element(By.XPATH, form + "//input[@type='number']")
        shift.clear()
        shift.send_keys("-30")
        for day in ("日", "土"):
            b.find_element(By.XPATH, form + "//label[.='%s']/input" % day).click()
        b.find_element(By.XPATH, form + "//button[@type='submit']").click()
        self.until(lambda d: self.ops("scheduleAdd") == [
            {"op": "scheduleAdd", "name": "Movie", "when": "sunset-30", "days": 62}],
            "no rule sent: %r" % self.ops("scheduleAdd"))
        self.until(lambda d: self.rule_lines() == ["月火水木金 08:30 →「Office」", "月火水木金 日の入りの30分前 →「Movie」"],
                   "the new rule not listed")

        # Deleting the first rule names it by its place.
        b.find_element(By.XPATH, "//section[h2='予定']//button[@aria-label='予定「月火水木金 08:30 →「Office」」を削除']").click()
        self.until(lambda d: self.ops("scheduleDelete") == [{"op": "scheduleDelete", "value": 0}], "no delete sent")
        self.until(lambda d: self.rule_lines() == ["月火水木金 日の入りの30分前 →「Movie」"], "deleted rule still listed")


if __name__ == "__main__":
    unittest.main()
