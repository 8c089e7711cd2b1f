"""Shared set-up for the load cases: a helper with room for many connections, a paired phone, and
round-trip timing of signed requests."""

import os
import resource
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from helper_process import HelperProcess  # noqa: E402
from phone import Phone  # noqa: E402

SIMULATE = os.path.join(os.path.dirname(HERE), "fixtures", "simulate", "two-monitors.json")
OPEN_FILES = 4096


def raise_open_files(wanted=OPEN_FILES):
    """Raises our soft limit of open files; the helper, started afterwards, inherits it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def percentile(samples, p):
    ordered = sorted(samples)
    rank = max(1, min(len(ordered), int(-(-p * len(ordered) // 100))))
    return ordered[rank - 1]


class LoadCase(unittest.TestCase):
    helper = None

    @classmethod
    def setUpClass(cls):
        raise_open_files()
        cls.helper = HelperProcess(simulate=SIMULATE)
        try:
            cls.helper.start()
        except BaseException:
            cls.helper.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.helper is not None:
            cls.helper.cleanup()

    def assertHelperUp(self):
        if not self.helper.running:
            self.fail("helper exited with status %s; output:\n%s"
                      % (self.helper.proc and self.helper.proc.returncode, self.helper.output()))

    def paired_phone(self, name="load phone"):
        phone = Phone(self.helper.port, device_name=name).connect()
        self.addCleanup(phone.close)
        mark = self.helper.mark()
        challenge = phone.pair_request()
        self.assertEqual(challenge.get("type"), "pairChallenge", challenge)
        _, code = self.helper.wait_for_pairing(mark, name)
        self.assertEqual(code, phone.expected_code())
        self.helper.approve()
        result = phone.recv()
        self.assertEqual(result.get("type"), "pairResult", result)
        self.assertIs(result.get("ok"), True, result)
        phone.accept_result(result)
        return phone

    def checked_state(self, phone):
        """One signed state request; its round trip in seconds. Fails unless the answer is right."""
        started = time.perf_counter()
        _, reply = phone.call({"op": "state"})
        elapsed = time.perf_counter() - started
        self.assertIs(reply.get("ok"), True, reply)
        self.assertEqual(len(reply["state"]["displays"]), 2, reply)
        return elapsed

    def round_trips(self, phone, count):
        return [self.checked_state(phone) for _ in range(count)]
