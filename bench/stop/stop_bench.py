#!/usr/bin/python3
"""Stop benchmark: how long the helper takes from SIGTERM to its exit with COUNT WebSocket
connections open (each one greeted, so every connection is past its handshake and in its receive
loop), and its exit status. Loopback only; every wait is bounded.

    /usr/bin/python3 bench/stop/stop_bench.py [--helper build/ci/src/app/kestrovane]
                                              [--count 100] [--runs 5] [--settle 3]

Prints each run's time from the signal to the reaped exit, and the median.
"""

import argparse
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from helper_process import HelperProcess  # noqa: E402
from raw_socket import masked_frame as frame, raw_handshake  # noqa: E402

SIMULATE = os.path.join(REPO, "tests", "fixtures", "simulate", "two-monitors.json")


def open_greeted(port, source):
    s = raw_handshake(port, source)
    s.sendall(frame('{"type":"hello"}'))
    answer = s.recv(4096)
    if b"hello" not in answer:
        raise OSError("no greeting back")
    return s


def one_run(binary, count, settle):
    helper = HelperProcess(simulate=SIMULATE, binary=binary)
    helper.start()
    sockets = []
    try:
        # The first look for monitors runs at start; a stop waits for the DDC work in hand.
        time.sleep(settle)
        # Several loopback addresses, so the per-address cap is not what is measured.
        for i in range(count):
            sockets.append(open_greeted(helper.port, "127.0.%d.%d" % (1 + i // 50, 2 + i % 50)))
        proc = helper.proc
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(10)
        elapsed = time.monotonic() - started
        return elapsed, status
    finally:
        for s in sockets:
            s.close()
        helper.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", default=None)
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between start and the connections (0: stop during the first refresh)")
    args = parser.parse_args()
    times = []
    for run in range(args.runs):
        elapsed, status = one_run(args.helper, args.count, args.settle)
        times.append(elapsed)
        print("run %d: %d connections open, stop took %.1f ms, exit status %d"
              % (run + 1, args.count, elapsed * 1000, status))
    print("median %.1f ms, max %.1f ms over %d runs" % (statistics.median(times) * 1000, max(times) * 1000, args.runs))


if __name__ == "__main__":
    main()
