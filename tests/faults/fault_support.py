"""Shared pieces of the fault tests: the end-to-end helper driver and phone, the data files the
helper keeps, and pairing through the helper's terminal.

The fault tests reuse the end-to-end driver (tests/e2e) unchanged, so both suites talk to the helper
in exactly the same way.
"""

import base64
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from helper_process import HelperError, HelperProcess  # noqa: E402
from phone import NoAnswer, Phone  # noqa: E402

DEFAULTS = "defaults.json"
SECRETS = "secrets.json"


def display_id(vendor, product, serial):
    return "%04x-%04x-%08x" % (vendor, product, serial)


# The two monitors of tests/e2e/fixtures/monitors.json.
ALPHA = display_id(4268, 41144, 305441741)
BETA = display_id(1129, 1, 0)


def read_json(path):
    """The parsed file, or None when it does not exist. Raises when it is not JSON."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def kept_aside(data_dir):
    """Files the helper moved aside as unreadable."""
    return sorted(n for n in os.listdir(data_dir) if ".unreadable-" in n)


def paired_ids(defaults_doc):
    """The phone ids listed under "pairedDevices" in a parsed defaults file."""
    if defaults_doc is None:
        return []
    entry = defaults_doc.get("values", {}).get("pairedDevices")
    if entry is None:
        return []
    devices = json.loads(base64.b64decode(entry["data"], validate=True).decode("utf-8"))
    return [d["id"] for d in devices]


def pair(helper, phone, timeout=10.0):
    """Pairs `phone` through the helper's terminal. Returns True once the phone holds a verified key."""
    mark = helper.mark()
    challenge = phone.pair_request()
    if challenge.get("type") != "pairChallenge":
        raise AssertionError("expected pairChallenge, got %r" % challenge)
    _, code = helper.wait_for_pairing(mark, phone.device_name, timeout=timeout)
    if code != phone.expected_code():
        raise AssertionError("terminal shows code %s, phone computed %s" % (code, phone.expected_code()))
    helper.approve()
    result = phone.recv()
    if result.get("type") != "pairResult" or result.get("ok") is not True:
        raise AssertionError("pairing not approved: %r" % result)
    phone.accept_result(result)
    return True


def kill_hard(helper):
    """SIGKILL, then reap the process and its output readers."""
    proc = helper.proc
    if proc is None:
        return
    try:
        os.kill(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(10)
    helper.stop()


def run_service(name, action, timeout=30):
    """Runs scripts/services/NAME ACTION; returns (status, stdout, stderr)."""
    script = os.path.join(REPO, "scripts", "services", name)
    done = subprocess.run([script, action], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def wait_until(predicate, timeout, interval=0.1):
    """Polls predicate until it returns something true or the time is up; returns the last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


def pid_from(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def process_alive(pid):
    """True while pid names a live process (a zombie counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


__all__ = ["ALPHA", "BETA", "DEFAULTS", "SECRETS", "HelperError", "HelperProcess", "NoAnswer", "Phone",
           "kept_aside", "kill_hard", "pair", "paired_ids", "pid_from", "process_alive", "read_json",
           "run_service", "wait_until"]
