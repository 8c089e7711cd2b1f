#!/usr/bin/python3
"""Push benchmark: WATCHERS phones watch the state (as the page does: rollKey, then watch) while
another phone makes CHANGES brightness changes spread over one second. Measures, per burst, the
time from the last change's answer to the moment every watcher holds a push showing it, the pushes
each watcher got for the burst, and the helper's CPU while the watchers sit idle between bursts.
Loopback only; every wait is bounded.

    /usr/bin/python3 bench/push/push_bench.py [--helper build/ci/src/app/kestrovane]
                                              [--watchers 10] [--changes 50] [--bursts 3] [--idle 5]
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from helper_process import HelperProcess  # noqa: E402
from phone import NoAnswer, Phone, verify  # noqa: E402

SIMULATE = os.path.join(REPO, "tests", "fixtures", "simulate", "two-monitors.json")
DEADLINE = 10.0


def pair(helper, name):
    phone = Phone(helper.port, device_name=name).connect()
    mark = helper.mark()
    challenge = phone.pair_request()
    assert challenge.get("type") == "pairChallenge", challenge
    helper.wait_for_pairing(mark, name)
    helper.approve()
    result = phone.recv()
    assert result.get("ok") is True, result
    phone.accept_result(result)
    return phone


MONITOR = None  # the first monitor of the state, whose brightness the bench moves


def brightness(body):
    for d in json.loads(body)["state"]["displays"]:
        if d["id"] == MONITOR:
            return d["values"].get("16")
    return None


def wait_for(phone, value, out, index):
    """Receives pushes until one shows `value`; stores (arrival, pushes seen) or None."""
    seen = 0
    end = time.monotonic() + DEADLINE
    try:
        while time.monotonic() < end:
            env = phone.recv(timeout=max(0.01, end - time.monotonic()))
            if env.get("type") != "push" or not verify(phone.key, ["push", env["id"], env["body"]], env["mac"]):
                raise AssertionError("unexpected %r" % env)
            seen += 1
            if brightness(env["body"]) == value:
                out[index] = (time.monotonic(), seen)
                return
    except NoAnswer:
        pass
    out[index] = None


def drain(phone, seconds):
    try:
        while True:
            phone.recv(timeout=seconds)
    except NoAnswer:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", default=None)
    ap.add_argument("--watchers", type=int, default=10)
    ap.add_argument("--changes", type=int, default=50)
    ap.add_argument("--bursts", type=int, default=3)
    ap.add_argument("--idle", type=float, default=5.0)
    args = ap.parse_args()
    global MONITOR

    helper = HelperProcess(simulate=SIMULATE, binary=args.helper)
    helper.start()
    phones = []
    try:
        driver = pair(helper, "Bench Driver")
        phones.append(driver)
        MONITOR = driver.call({"op": "state"})[1]["state"]["displays"][0]["id"]
        watchers = []
        for i in range(args.watchers):
            w = pair(helper, "Bench Page %d" % i)
            phones.append(w)
            w.roll()
            _, reply = w.call({"op": "watch"})
            assert reply.get("ok") is True, reply
            watchers.append(w)
        for w in watchers:
            drain(w, 0.5)

        cpu_before = helper.cpu_seconds()
        idle_started = time.monotonic()
        time.sleep(args.idle)
        idle_cpu = (helper.cpu_seconds() - cpu_before) / (time.monotonic() - idle_started) * 100

        latencies = []
        for burst in range(args.bursts):
            base = 1 + (burst % 2) * 50
            final = base + args.changes - 1
            results = [None] * len(watchers)
            threads = [threading.Thread(target=wait_for, args=(w, final, results, i)) for i, w in enumerate(watchers)]
            for t in threads:
                t.start()
            spacing = 1.0 / args.changes
            started = time.monotonic()
            for n in range(args.changes):
                _, reply = driver.call({"op": "set", "display": MONITOR, "code": 16, "value": base + n})
                assert reply.get("ok") is True, reply
                pause = started + (n + 1) * spacing - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            last_change = time.monotonic()
            for t in threads:
                t.join(DEADLINE + 1)
            missing = sum(1 for r in results if r is None)
            if missing:
                print("burst %d: %d of %d watchers never saw the last change" % (burst, missing, len(watchers)))
                continue
            worst = max(r[0] for r in results) - last_change
            pushes = [r[1] for r in results]
            latencies.append(worst)
            print("burst %d: %d changes in %.2f s; last change to every page %.0f ms; pushes per page %d-%d"
                  % (burst, args.changes, last_change - started, worst * 1000, min(pushes), max(pushes)))
            for w in watchers:
                drain(w, 0.3)
        print("idle with %d watching: helper CPU %.1f %% of a core" % (len(watchers), idle_cpu))
        if latencies:
            print("last change to every page: median %.0f ms, worst %.0f ms"
                  % (statistics.median(latencies) * 1000, max(latencies) * 1000))
    finally:
        for p in phones:
            p.close()
        helper.cleanup()


if __name__ == "__main__":
    main()
