"""The helper killed with SIGKILL at random moments while phones change its settings.

A paired phone streams writes ("macInput" with changing values, "keepAwake" on and off) and now and
then a new phone pairs; a timer kills the helper at a random moment. After every kill the helper
starts again on the same data directory, and then:
  - defaults.json and secrets.json are JSON, and the helper keeps nothing aside;
  - every write acknowledged before the kill (a verified res with ok true) is there: the state's
    macInput of each display is the last acknowledged value, or one sent later without an answer;
  - every phone whose pairing was acknowledged still signs requests and is listed as paired.
The random choices come from a fixed seed; the kill moments also depend on the machine's speed.
"""

import os
import random
import shutil
import tempfile
import threading
import time
import unittest

from fault_support import (ALPHA, BETA, DEFAULTS, SECRETS, HelperProcess, Phone, kept_aside, kill_hard,
                           pair, paired_ids, read_json, wait_until)

SEED = 20240611
WRITES = 200
TIME_LIMIT = 150.0  # seconds for the whole run
REPLY_TIMEOUT = 3.0
DISPLAYS = (ALPHA, BETA)


UNKNOWN = object()


class Expected:
    """What may be stored for one setting: the last value known to be on disk (None: absent), plus
    values sent after it whose answers never came (the helper may or may not have written them)."""

    def __init__(self, known=None):
        self.known = known
        self.unanswered = []

    def sent(self, value):
        self.unanswered.append(value)

    def written(self, value):
        self.known = value
        self.unanswered = []

    def unknown(self):
        self.known = UNKNOWN
        self.unanswered = []

    def allowed(self):
        """The values the store may hold now, or None when nothing can be said."""
        return None if self.known is UNKNOWN else [self.known] + self.unanswered


class KillDuringWritesTest(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(SEED)
        self.data_dir = tempfile.mkdtemp(prefix="kestrovane-faults-kill-")
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        self.helper = HelperProcess(data_dir=self.data_dir)
        self.addCleanup(self.helper.stop)
        # The first refresh may store a display's current input before any phone writes one.
        self.mac_input = {d: Expected(UNKNOWN) for d in DISPLAYS}
        self.keep_flag = Expected()
        self.held = False  # keepAwake as the last answer showed it
        self.phones = []  # (device_id, key, mac_id) of phones whose pairing was acknowledged
        self.unconfirmed = 0
        self.kills = 0

    # one session: writes until the kill

    def _session(self, budget):
        pid = self.helper.proc.pid
        lock = threading.Lock()
        state = {"fired": False, "cancelled": False}

        def fire():
            with lock:
                if state["cancelled"]:
                    return
                state["fired"] = True
                os.kill(pid, 9)

        delay = self.rng.uniform(0.0, 0.03) if self.rng.random() < 0.4 else self.rng.uniform(0.03, 0.3)
        writes = self.rng.randint(1, min(budget, 25))
        pair_first = self.rng.random() < 0.25
        plan = [self._pick_write() for _ in range(writes)]

        steady_id, steady_key, mac_id = self.phones[0]
        timer = threading.Timer(delay, fire)
        sent = 0
        phones = []
        try:
            timer.start()
            if pair_first:
                newcomer = Phone(self.helper.port, device_name="Phone %d" % len(self.phones),
                                 timeout=REPLY_TIMEOUT)
                phones.append(newcomer)
                try:
                    newcomer.connect()
                    pair(self.helper, newcomer, timeout=REPLY_TIMEOUT)
                    self.phones.append((newcomer.device_id, newcomer.key, newcomer.mac_id))
                except Exception:
                    self.unconfirmed += 1
                    return sent
            phone = Phone(self.helper.port, device_id=steady_id, key=steady_key, mac_id=mac_id,
                          timeout=REPLY_TIMEOUT)
            phones.append(phone)
            try:
                phone.connect()
            except Exception:
                return sent  # killed while connecting
            for op, target, value in plan:
                command = ({"op": "macInput", "display": target, "value": value} if op == "macInput"
                           else {"op": "keepAwake", "on": value})
                setting = self.mac_input[target] if op == "macInput" else self.keep_flag
                setting.sent(value)
                sent += 1
                try:
                    _, reply = phone.call(command)
                except Exception:
                    return sent  # killed: this write stays unanswered
                if op == "keepAwake" and reply.get("ok") is False:
                    # No power service here: an "on" is refused, and says so, when nothing was held.
                    self.assertEqual(reply.get("message"), "画面を消さない設定にできませんでした", reply)
                    self.assertIs(reply["state"]["keepAwake"], False, reply)
                else:
                    self.assertIs(reply.get("ok"), True, reply)
                self._answered(op, setting, value, reply)
        finally:
            with lock:
                state["cancelled"] = True
            timer.cancel()
            timer.join()
            if not state["fired"]:
                os.kill(pid, 9)  # a kill between writes is a moment too
            self.kills += 1
            kill_hard(self.helper)
            for p in phones:
                p.close()
        return sent

    def _pick_write(self):
        if self.rng.random() < 0.75:
            target = self.rng.choice(DISPLAYS)
            last = (self.mac_input[target].unanswered or [self.mac_input[target].known])[-1]  # never repeat
            value = self.rng.choice([v for v in range(1, 256) if v != last])
            return ("macInput", target, value)
        return ("keepAwake", None, self.rng.random() < 0.5)

    def _answered(self, op, setting, value, reply):
        held = reply["state"]["keepAwake"]
        if op == "macInput":
            setting.written(value)
        elif held == value and held != self.held:
            setting.written(value)  # the assertion changed, so the flag was written
        elif held != value:
            setting.unknown()  # the assertion could not be taken: the flag may say on while it is off
        elif not value:
            setting.written(False)  # "off" is stored even when nothing was held, so the store says off
        else:
            setting.unanswered = []  # nothing changed, nothing written
        self.held = held

    # after each kill

    def _check_files(self):
        for name in (DEFAULTS, SECRETS):
            try:
                read_json(os.path.join(self.data_dir, name))
            except ValueError as e:
                self.fail("%s is not JSON after kill %d: %s" % (name, self.kills, e))

    def _restart_and_check(self):
        self._check_files()
        self.helper.start()
        self.assertEqual(kept_aside(self.data_dir), [], self.helper.output())
        self.assertNotIn("cannot be read", self.helper.output())
        self._check_files()

        defaults = read_json(os.path.join(self.data_dir, DEFAULTS))
        listed = paired_ids(defaults)
        for device_id, key, mac_id in self.phones:
            self.assertIn(device_id, listed, "acknowledged pairing not listed after kill %d" % self.kills)
            with Phone(self.helper.port, device_id=device_id, key=key, mac_id=mac_id,
                       timeout=REPLY_TIMEOUT) as p:
                _, reply = p.call({"op": "state"})
                self.assertIs(reply.get("ok"), True, reply)

        steady_id, steady_key, mac_id = self.phones[0]
        with Phone(self.helper.port, device_id=steady_id, key=steady_key, mac_id=mac_id,
                   timeout=REPLY_TIMEOUT) as p:
            def both_displays():
                _, reply = p.call({"op": "state"})
                found = {d["id"]: d for d in reply["state"]["displays"]}
                return reply if all(d in found for d in DISPLAYS) else None

            reply = wait_until(both_displays, timeout=10.0, interval=0.2)
            self.assertIsNotNone(reply, "the simulated monitors did not come back")
        state = reply["state"]
        for display in state["displays"]:
            if display["id"] not in self.mac_input:
                continue
            expected = self.mac_input[display["id"]]
            allowed = expected.allowed()
            stored = display.get("macInput")
            if allowed is not None:
                self.assertIn(stored, allowed, "macInput of %s after kill %d" % (display["id"], self.kills))
            expected.written(stored)

        # An absent flag and false mean the same: keep-awake is not restored at start.
        flag = defaults.get("values", {}).get("keepAwake") or False
        allowed = self.keep_flag.allowed()
        if allowed is not None:
            self.assertIn(flag, [a or False for a in allowed], "stored keepAwake after kill %d" % self.kills)
        self.keep_flag.written(flag)
        self.held = state["keepAwake"]

    def test_acknowledged_writes_survive_sigkill(self):
        start = time.monotonic()
        self.helper.start()
        with Phone(self.helper.port, device_name="Steady Phone", timeout=REPLY_TIMEOUT) as first:
            pair(self.helper, first)
            self.phones.append((first.device_id, first.key, first.mac_id))

        total = 0
        while total < WRITES:
            self.assertLess(time.monotonic() - start, TIME_LIMIT,
                            "only %d of %d writes within the time limit" % (total, WRITES))
            total += self._session(WRITES - total)
            self._restart_and_check()

        leftovers = [n for n in os.listdir(self.data_dir) if n.startswith(".")]
        print("\n%d writes, %d kills, %d phones paired, %d pairings cut short, %.1f s; temporary files left: %s"
              % (total, self.kills, len(self.phones), self.unconfirmed, time.monotonic() - start,
                 " ".join(sorted(leftovers)) or "none"))


if __name__ == "__main__":
    unittest.main()
