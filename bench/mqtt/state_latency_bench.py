#!/usr/bin/python3
"""How long a phone's change takes to reach the broker's state topic: a paired phone sets a
monitor's contrast, and a subscriber on the state topic (mosquitto_sub against Debian's mosquitto on
loopback) notes when the new value arrives. Goal: within 1 s. Loopback only; bounded.

    /usr/bin/python3 bench/mqtt/state_latency_bench.py [--helper build/ci/src/app/kestrovane] [--samples 50]
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, HERE)

import broker as mqtt  # noqa: E402
from helper_process import HelperProcess  # noqa: E402
from silent_broker_bench import ALPHA, paired, percentile  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", default=None)
    ap.add_argument("--samples", type=int, default=50)
    args = ap.parse_args()
    if args.helper:
        os.environ["KESTROVANE_BIN"] = args.helper
    broker = mqtt.Broker().start()
    helper = HelperProcess(extra_args=["--mqtt", "mqtt://127.0.0.1:%d" % broker.port]).start()
    try:
        helper.wait_for(r"mqtt: connected")
        phone = paired(helper, "Latency Phone")
        mac = phone.mac_id.lower()
        topic = "kestrovane/%s/%s/contrast/state" % (mac, ALPHA)
        sub = broker.subscribe(topic)
        sub.wait_for(lambda t, p: True, 10)
        delays = []
        for i in range(args.samples):
            value = str(10 + i % 80)
            mark = sub.mark()
            start = time.perf_counter()
            phone.call({"op": "set", "display": ALPHA, "code": 18, "value": int(value)})
            sub.wait_for(lambda t, p: p == value, 10, after=mark)
            delays.append(time.perf_counter() - start)
            time.sleep(0.05)
        sub.close()
        phone.close()
        print("%d changes: from the phone's request to the state topic p50 %.0f ms, p99 %.0f ms, max %.0f ms"
              % (len(delays), 1000 * statistics.median(delays), 1000 * percentile(delays, 99),
                 1000 * max(delays)))
    finally:
        helper.cleanup()
        broker.cleanup()


if __name__ == "__main__":
    main()
