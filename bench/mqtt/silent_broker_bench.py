#!/usr/bin/python3
"""A broker that never answers must not slow a phone: a paired phone's signed "set" round trips
against two helpers in the same run, one without home automation and one whose broker accepted
the TCP connection and then never sent a byte (so the helper waits for its CONNACK for ever).
Blocks of requests alternate between the two helpers, so drift of the machine's load falls on
both alike. Loopback only; every phase has a bounded length.

    /usr/bin/python3 bench/mqtt/silent_broker_bench.py [--helper build/ci/src/app/kestrovane]
                                                       [--samples 1000] [--block 50] [--op set|state]

Prints p50/p99 of each and their ratio (silent broker / no broker).
"""

import argparse
import os
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from helper_process import HelperProcess  # noqa: E402
from phone import Phone  # noqa: E402

ALPHA = "%04x-%04x-%08x" % (4268, 41144, 305441741)


class SilentBroker:
    """Accepts connections, reads what comes, answers nothing."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.conns = []
        self.stopping = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            self.conns.append(conn)
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    @staticmethod
    def _drain(conn):
        conn.settimeout(1.0)
        while True:
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.stopping = True
        self.listener.close()
        for c in self.conns:
            c.close()


def paired(helper, name):
    phone = Phone(helper.port, device_name=name).connect()
    mark = helper.mark()
    phone.pair_request()
    helper.wait_for_pairing(mark, name)
    helper.approve()
    phone.accept_result(phone.recv())
    return phone


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", default=None)
    ap.add_argument("--samples", type=int, default=1000)
    ap.add_argument("--block", type=int, default=50)
    ap.add_argument("--op", choices=("set", "state"), default="set",
                    help="set: a monitor write (with the monitor's 50 ms pause); state: no monitor traffic")
    args = ap.parse_args()
    if args.helper:
        os.environ["KESTROVANE_BIN"] = args.helper

    broker = SilentBroker()
    plain = HelperProcess().start()
    silent = HelperProcess(extra_args=["--mqtt", "mqtt://127.0.0.1:%d" % broker.port]).start()
    try:
        silent.wait_for(r"mqtt: connecting")
        phones = {"no broker": paired(plain, "Bench A"), "silent broker": paired(silent, "Bench B")}
        deadline = time.monotonic() + 5
        while broker.accepted == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        times = {k: [] for k in phones}
        value = 0
        while min(len(t) for t in times.values()) < args.samples:
            for name, phone in phones.items():
                for _ in range(args.block):
                    value = (value + 1) % 100
                    start = time.perf_counter()
                    command = ({"op": "set", "display": ALPHA, "code": 16, "value": value} if args.op == "set"
                               else {"op": "state"})
                    _, reply = phone.call(command)
                    times[name].append(time.perf_counter() - start)
                    if not reply.get("ok"):
                        raise SystemExit("set failed: %r" % reply)
        for p in phones.values():
            p.close()
        print("%d %s requests per helper; broker connections accepted (and never answered): %d"
              % (args.samples, args.op, broker.accepted))
        print("%-14s %8s %8s" % ("", "p50", "p99"))
        for name, t in times.items():
            print("%-14s %6.2f ms %6.2f ms" % (name, 1000 * statistics.median(t), 1000 * percentile(t, 99)))
        a, b = times["no broker"], times["silent broker"]
        print("ratio silent/none: p50 %.2f, p99 %.2f" % (statistics.median(b) / statistics.median(a),
                                                        percentile(b, 99) / percentile(a, 99)))
    finally:
        plain.cleanup()
        silent.cleanup()
        broker.close()


if __name__ == "__main__":
    main()
