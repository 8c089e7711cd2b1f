"""The helper's Linux monitor path end to end: a sysfs fixture tree with real EDIDs, device nodes
served by the system-call stand-in (LD_PRELOAD), and the real helper reading EDIDs at 0x50 and
speaking DDC/CI at 0x37 through open, ioctl(I2C_SLAVE), read and write.

Each case lays out its own machine under a temporary root: root/sys/class/drm (connectors),
root/sys/bus/i2c/devices (adapters with their names), root/dev (the nodes, whose content tells
the stand-in what answers on the bus)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from e2e_case import HelperCase  # noqa: E402
from helper_process import HelperProcess, helper_binary  # noqa: E402

EDIDS = os.path.join(os.path.dirname(HERE), "fixtures", "edid")
LINE = re.compile(r"^monitors: (.*)$")
NOBODY = 65534

# The simulated monitors behind the buses (DDC/CI only: their identity comes from the EDIDs).
MONITORS = [
    {"name": "DELL U2415", "capabilities": "(prot(monitor)vcp(10 12 60(0F 11)))",
     "values": {"16": [40, 100], "18": [60, 100], "96": [15, 17]}},
    {"name": "S24F350", "capabilities": "(prot(monitor)vcp(10 62))",
     "values": {"16": [55, 100], "98": [20, 100]}},
    {"name": "BenQ GW2480", "capabilities": "(prot(monitor)vcp(10 12))",
     "values": {"16": [70, 100], "18": [50, 100]}},
]
DELL = "10ac-a0b8-31304153"
SAMSUNG = "4c2d-0d20-5a5a5055"
BENQ = "09d1-78e7-01010101"


def standin_library():
    lib = os.environ.get("KV_I2C_STANDIN_LIB")
    if not lib or not os.path.exists(lib):
        raise unittest.SkipTest("KV_I2C_STANDIN_LIB does not name the stand-in library")
    return lib


def preload_for(binary, lib):
    """A sanitizer runtime must come first in LD_PRELOAD, before the stand-in."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=False).stdout
    first = [m.group(1) for m in re.finditer(r"=> (\S*lib[at]san\.so\S*)", out)]
    return ":".join(first + [lib])


class Machine:
    """A fixture root: connectors, adapters and the stand-in's nodes."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kestrovane-i2c-")
        os.chmod(self.root, 0o755)
        self.drm = os.path.join(self.root, "sys", "class", "drm")
        self.i2c = os.path.join(self.root, "sys", "bus", "i2c", "devices")
        self.dev = os.path.join(self.root, "dev")
        for d in (self.drm, self.i2c, self.dev):
            os.makedirs(d)
        self.sim = os.path.join(self.root, "monitors.json")
        with open(self.sim, "w") as f:
            json.dump(MONITORS, f)
        self.log = os.path.join(self.root, "standin.log")
        os.makedirs(os.path.join(self.drm, "card0"))
        for dirpath, dirnames, _ in os.walk(self.root):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)

    def connector(self, name, edid, bus=None):
        folder = os.path.join(self.drm, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "status"), "w") as f:
            f.write("connected\n")
        shutil.copy(os.path.join(EDIDS, edid), os.path.join(folder, "edid"))
        if bus:
            os.symlink("../../../devices/pci0000:00/0000:00:02.0/" + bus, os.path.join(folder, "ddc"))

    def adapter(self, bus, name, edid=None, monitor=None, node=True):
        folder = os.path.join(self.i2c, bus)
        os.makedirs(folder)
        with open(os.path.join(folder, "name"), "w") as f:
            f.write(name + "\n")
        if node:
            with open(os.path.join(self.dev, bus), "w") as f:
                if edid:
                    f.write("edid %s\n" % os.path.join(EDIDS, edid))
                if monitor is not None:
                    f.write("sim %s %d\n" % (self.sim, monitor))

    def environment(self, binary):
        return {"LD_PRELOAD": preload_for(binary, standin_library()),
                "KV_I2C_STANDIN_DEV": self.dev,
                "KV_I2C_STANDIN_LOG": self.log,
                "KESTROVANE_TEST_ROOT": self.root}

    def log_lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Environment:
    """Sets variables for the helper started inside the block (HelperProcess copies os.environ)."""

    def __init__(self, values):
        self.values = values
        self.saved = {}

    def __enter__(self):
        for k, v in self.values.items():
            self.saved[k] = os.environ.get(k)
            os.environ[k] = v

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def start_helper(machine, extra_env=None):
    """The real helper on the machine's fixture root, started (and cleaned up again if it cannot
    start); `extra_env` adds variables for the helper only."""
    binary = helper_binary()
    with Environment(dict(machine.environment(binary), **(extra_env or {}))):
        helper = HelperProcess(simulate=None, binary=binary)
        try:
            helper.start()
        except BaseException:
            helper.cleanup()
            raise
    return helper


def monitors_line(helper):
    match = helper.wait_for(LINE, timeout=30)
    return match.group(1)


class ThreeMonitorsOnEveryPath(HelperCase):
    """Two DRM-linked monitors, one on an NVIDIA adapter without a connector link, the first one
    seen a second time on an unlinked adapter of its port, and an SMBus that must stay untouched."""

    @classmethod
    def setUpClass(cls):
        m = cls.machine = Machine()
        m.connector("card0-DP-1", "dell-u2415.bin", "i2c-3")
        m.connector("card0-DP-2", "samsung-s24f350.bin", "i2c-4")
        m.connector("card0-HDMI-A-1", "benq-gw2480.bin")  # the proprietary driver: no ddc link
        m.adapter("i2c-3", "AUX B/DDI B/PHY B", "dell-u2415.bin", 0)
        m.adapter("i2c-4", "i915 gmbus dpc", "samsung-s24f350.bin", 1)
        m.adapter("i2c-5", "NVIDIA i2c adapter 5 at 1:00.0", "benq-gw2480.bin", 2)
        m.adapter("i2c-6", "i915 gmbus dpb", "dell-u2415.bin", 0)  # the DELL again, on its other bus
        m.adapter("i2c-7", "NVIDIA i2c adapter 7 at 1:00.0")  # nothing connected
        m.adapter("i2c-8", "SMBus I801 adapter at efa0", "eizo-ev2450.bin", 0)
        try:
            cls.helper = start_helper(m)
        except BaseException:
            m.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.machine.cleanup()

    def test_the_line_names_each_monitor_once(self):
        self.assertEqual(monitors_line(self.helper), "3 monitors: DELL U2415, S24F350, BenQ GW2480")

    def test_the_phone_sees_them_with_their_values_and_can_set_them(self):
        p = self.shared_phone()
        _, reply = p.call({"op": "state"})
        state = self.assertFullState(reply)
        self.assertEqual([d["id"] for d in state["displays"]], [DELL, SAMSUNG, BENQ])
        self.assertEqual(self.display(state, DELL)["values"], {"16": 40, "18": 60, "96": 15})
        self.assertEqual(self.display(state, SAMSUNG)["values"], {"16": 55, "98": 20})
        self.assertEqual(self.display(state, BENQ)["name"], "BenQ GW2480")

        _, reply = p.call({"op": "set", "display": BENQ, "code": 16, "value": 33})
        self.assertReply(reply)
        _, reply = p.call({"op": "refresh"})
        self.assertEqual(self.display(self.assertReply(reply), BENQ)["values"]["16"], 33,
                         "the value was written to the monitor on the NVIDIA bus and read back")

    def test_nothing_but_edid_offsets_and_ddc_messages_was_written_and_no_smbus_opened(self):
        monitors_line(self.helper)
        log = self.machine.log_lines()
        self.assertTrue(any(l.endswith("/i2c-5") for l in log), log)
        self.assertFalse([l for l in log if l.startswith("refused")], log)
        self.assertFalse([l for l in log if l.endswith("/i2c-8")], "the SMBus was opened")


class WhyNoMonitor(unittest.TestCase):
    """Each machine without a usable monitor says why, in one line."""

    def run_helper(self, machine, *, as_nobody=False):
        binary = helper_binary()
        data = tempfile.mkdtemp(prefix="kestrovane-i2c-data-")
        self.addCleanup(shutil.rmtree, data, True)
        command = binary
        if as_nobody:
            os.chown(data, NOBODY, NOBODY)
            wrapper = os.path.join(machine.root, "as-nobody")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec setpriv --reuid=%d --regid=%d --clear-groups %s \"$@\"\n"
                        % (NOBODY, NOBODY, binary))
            os.chmod(wrapper, 0o755)
            command = wrapper
        with Environment(machine.environment(binary)):
            helper = HelperProcess(simulate=None, binary=command, data_dir=data)
            helper.start()
        self.addCleanup(helper.cleanup)
        return helper

    def machine(self):
        m = Machine()
        self.addCleanup(m.cleanup)
        return m

    def test_a_monitor_that_answers_its_edid_but_no_ddc(self):
        m = self.machine()
        m.connector("card0-DP-1", "eizo-ev2450.bin", "i2c-3")
        m.adapter("i2c-3", "AMDGPU DM aux hw bus 1", "eizo-ev2450.bin", None)  # DDC/CI off
        line = monitors_line(self.run_helper(m))
        self.assertEqual(line, "none answers DDC/CI (EV2450 answered only its EDID): "
                               "turn DDC/CI on in the monitor's own menu")

    def test_no_device_nodes(self):
        m = self.machine()
        m.connector("card0-DP-1", "dell-u2415.bin", "i2c-3")
        m.adapter("i2c-3", "i915 gmbus dpc", node=False)
        m.adapter("i2c-4", "NVIDIA i2c adapter 4 at 1:00.0", node=False)
        line = monitors_line(self.run_helper(m))
        self.assertRegex(line, r"^none found: %s/i2c-[34] does not exist: load the i2c-dev module" % re.escape(m.dev))

    def test_no_permission_as_a_user_outside_the_group(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to drop to another user")
        m = self.machine()
        m.connector("card0-DP-1", "dell-u2415.bin", "i2c-3")
        m.adapter("i2c-3", "i915 gmbus dpc", "dell-u2415.bin", 0)
        m.adapter("i2c-5", "NVIDIA i2c adapter 5 at 1:00.0", "benq-gw2480.bin", 2)
        for bus in ("i2c-3", "i2c-5"):
            os.chmod(os.path.join(m.dev, bus), 0o600)  # root's, like nodes without the udev rule
        line = monitors_line(self.run_helper(m, as_nobody=True))
        self.assertRegex(line, r"^none found: no permission to open %s/i2c-[35]: add the user to the i2c group, "
                               r"or install the package's udev rule" % re.escape(m.dev))

    def test_no_display_connectors_at_all(self):
        m = self.machine()
        m.adapter("i2c-0", "SMBus PIIX4 adapter port 0 at 0b00", "dell-u2415.bin", 0)
        line = monitors_line(self.run_helper(m))
        self.assertEqual(line, "none found: no display connectors (no graphics driver shows any output)")
        self.assertEqual(m.log_lines(), [], "nothing may be opened on a machine without display buses")


class SignalsOnTheWayThrough(unittest.TestCase):
    """A signal handler that writes (Asio's does, at SIGTERM) may run on a thread that is inside the
    stand-in: every read, write and close of the helper comes through it. The stand-in must then
    neither wait for its own lock nor touch its maps for a descriptor that is none of its nodes."""

    def test_a_handler_that_writes_never_waits_for_the_stand_in(self):
        program = os.environ.get("KV_STANDIN_SIGNALS")
        if not program or not os.path.exists(program):
            self.skipTest("KV_STANDIN_SIGNALS does not name the signalling program")
        m = Machine()
        self.addCleanup(m.cleanup)
        m.adapter("i2c-3", "i915 gmbus dpc", "dell-u2415.bin", 0)
        env = dict(os.environ, **m.environment(program))
        # Without the fix the program hangs within the first few hundred signals; the bound only
        # keeps a hang from holding up the suite.
        done = subprocess.run([program, os.path.join(m.dev, "i2c-3"), "2000"], env=env, capture_output=True,
                              text=True, timeout=120, check=False)
        self.assertEqual((done.returncode, done.stdout), (0, "signalled 2000\n"), done.stderr)
        self.assertTrue(any(l.startswith("open ") for l in m.log_lines()), "the node was never opened")


if __name__ == "__main__":
    unittest.main()
