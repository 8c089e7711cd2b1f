#!/usr/bin/python3
"""A stand-in for logind on a private bus that only sends the sleep signal.

Owns org.freedesktop.login1 on the given bus and prints "ready". Each SIGUSR1 sends
PrepareForSleep(true) and then PrepareForSleep(false), as a suspend and resume do. Ends on SIGTERM.
"""
import argparse
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Manager(dbus.service.Object):
    def __init__(self, bus_name):
        super().__init__(bus_name, "/org/freedesktop/login1")

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bus", required=True, help="address of the bus to own org.freedesktop.login1 on")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.bus)
    name = dbus.service.BusName("org.freedesktop.login1", bus, do_not_queue=True)
    manager = Manager(name)

    def sleep_and_wake():
        manager.PrepareForSleep(True)
        manager.PrepareForSleep(False)
        return True

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR1, sleep_and_wake)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
