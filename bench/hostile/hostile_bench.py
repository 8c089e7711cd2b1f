#!/usr/bin/python3
"""Hostile crowd benchmark: a paired phone's signed "state" round trips with and without a crowd of
hostile connections beside it, and the helper's memory.

The crowd (in a process of its own, so it does not share the phone's interpreter) holds COUNT
WebSocket connections from as many loopback addresses: a third stay idle, a third send greetings
as fast as the helper takes them and never read a byte, a third send pairing requests twice a
second (reading nothing either). Loopback only; every phase has a bounded length.

    /usr/bin/python3 bench/hostile/hostile_bench.py [--helper build/ci/src/app/kestrovane]
                                                    [--count 1000] [--samples 1000]

Prints p50/p99 alone and beside the crowd, their ratio, and the helper's resident and peak memory.

The crowd stands for other hosts on the network, so by default it runs on a core of its own (the
last one) and the helper and the phone on the others: the crowd's own sending would otherwise be
timed as the helper's. --share-cores lets the three share every core, as on a machine under load.
"""

import argparse
import json
import multiprocessing
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from helper_process import HelperProcess  # noqa: E402
from phone import Phone, b64  # noqa: E402
from raw_socket import masked_frame as frame, raw_handshake  # noqa: E402

# Which third does what (0 idle, 1 never reading, 2 pairing); KV_CROWD=0,0,2 makes two thirds idle.
KINDS = [int(k) for k in os.environ.get("KV_CROWD", "0,1,2").split(",")]
SIMULATE = os.path.join(REPO, "tests", "fixtures", "simulate", "two-monitors.json")


def source_address(i):
    return "127.0.%d.%d" % (1 + i // 200, 2 + i % 200)


def handshake(port, source):
    s = raw_handshake(port, source)
    s.setblocking(False)
    return s


def crowd(port, count, seconds, ready, cores):
    """Runs in its own process: opens the crowd, signals `ready`, keeps it busy for `seconds`."""
    if cores:
        os.sched_setaffinity(0, cores)
    idle, greedy, pairing = [], [], []
    for i in range(count):
        try:
            s = handshake(port, source_address(i))
        except OSError:
            continue
        (idle, greedy, pairing)[KINDS[i % 3]].append(s)
    ready.send(len(idle) + len(greedy) + len(pairing))
    hello = frame(json.dumps({"type": "hello"}))
    blocked = [0.0] * len(greedy)
    deadline = time.monotonic() + seconds
    next_pair = 0.0
    n = 0
    while time.monotonic() < deadline:
        now = time.monotonic()
        for i, s in enumerate(greedy):
            # As fast as the helper takes them; once it stops reading, try again a second later.
            if blocked[i] > now:
                continue
            try:
                s.send(hello * 8)
            except OSError:
                blocked[i] = now + 1.0
        if time.monotonic() >= next_pair:
            next_pair = time.monotonic() + 0.5
            for s in pairing:
                n += 1
                request = {"type": "pairRequest", "deviceId": "crowd-%d" % n, "deviceName": "crowd",
                           "pub": b64(os.urandom(32))}
                try:
                    s.send(frame(json.dumps(request)))
                except OSError:
                    pass
        time.sleep(0.02)
    for s in idle + greedy + pairing:
        s.close()


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[max(0, min(len(ordered) - 1, int(-(-p * len(ordered) // 100)) - 1))]


SLOW = []


def round_trips(phone, count):
    out = []
    for _ in range(count):
        started = time.perf_counter()
        _, reply = phone.call({"op": "state"})
        out.append(time.perf_counter() - started)
        if out[-1] > 0.1:
            SLOW.append((time.monotonic(), out[-1]))
        if reply.get("ok") is not True:
            raise AssertionError(reply)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", default=None)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--share-cores", action="store_true")
    args = parser.parse_args()

    cores = sorted(os.sched_getaffinity(0))
    crowd_cores, own_cores = set(), set()
    if not args.share_cores and len(cores) >= 2:
        crowd_cores, own_cores = {cores[-1]}, set(cores[:-1])
        os.sched_setaffinity(0, own_cores)  # the helper started below inherits it

    helper = HelperProcess(simulate=SIMULATE, binary=args.helper)
    helper.start()
    try:
        phone = Phone(helper.port, device_name="bench phone").connect()
        mark = helper.mark()
        phone.pair_request()
        helper.wait_for_pairing(mark, "bench phone")
        helper.approve()
        result = phone.recv()
        assert result.get("ok") is True, result
        phone.accept_result(result)
        round_trips(phone, 50)  # warm-up

        cpu = helper.cpu_seconds()
        started = time.monotonic()
        alone = round_trips(phone, args.samples)
        cpu_alone = (helper.cpu_seconds() - cpu) / (time.monotonic() - started)
        rss_alone = helper.status("VmRSS")

        parent, child = multiprocessing.Pipe()
        seconds = 60 + args.samples * 0.01
        worker = multiprocessing.Process(target=crowd, args=(helper.port, args.count, seconds, child, crowd_cores))
        worker.start()
        if not parent.poll(120):
            raise AssertionError("the crowd did not open")
        opened = parent.recv()
        crowd_opened = time.monotonic()
        time.sleep(3)  # let the queues of the greedy ones fill
        cpu = helper.cpu_seconds()
        started = time.monotonic()
        beside = round_trips(phone, args.samples)
        cpu_beside = (helper.cpu_seconds() - cpu) / (time.monotonic() - started)
        rss_beside = helper.status("VmRSS")
        peak = helper.status("VmHWM")
        worker.terminate()
        worker.join(10)
        crowd_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)

        a50, a99 = percentile(alone, 50), percentile(alone, 99)
        b50, b99 = percentile(beside, 50), percentile(beside, 99)
        print("hostile crowd: %d connections held open (%d asked), a third idle, a third never reading, "
              "a third asking to pair twice a second" % (opened, args.count))
        print("cores: %s" % ("crowd on %s, helper and phone on %s" % (sorted(crowd_cores), sorted(own_cores))
                             if crowd_cores else "all shared"))
        print("signed state, %d round trips each: alone p50 %.2f ms p99 %.2f ms; beside the crowd "
              "p50 %.2f ms p99 %.2f ms; p99 ratio %.2f" % (args.samples, a50 * 1e3, a99 * 1e3, b50 * 1e3,
                                                            b99 * 1e3, b99 / a99))
        print("helper CPU while measuring: %.0f %% of a core alone, %.0f %% beside the crowd"
              % (cpu_alone * 100, cpu_beside * 100))
        if os.environ.get("KV_BENCH_VERBOSE"):
            print("slow round trips (monotonic time, seconds):", SLOW, "crowd opened at", crowd_opened)
        print("the crowd's own process used %.1f s of CPU" % (crowd_cpu.ru_utime + crowd_cpu.ru_stime))
        print("helper memory: resident %.1f MiB alone, %.1f MiB beside the crowd, peak %.1f MiB"
              % (rss_alone / 1024, rss_beside / 1024, peak / 1024))
        phone.close()
    finally:
        helper.cleanup()


if __name__ == "__main__":
    main()
