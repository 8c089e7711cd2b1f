#!/usr/bin/python3
"""Stand-ins for logind's Manager and the caller's Session, the desktop ScreenSaver service, GNOME's session manager, Mutter's
display configuration and KDE's global shortcuts, for tests on a private bus.

Every call is appended as one JSON line to the log file, and so is the release of a logind
inhibitor (seen as the hang-up of the descriptor handed out). Prints "ready" on stdout once the
names are owned. Ends on SIGTERM.

A test puts the computer to sleep and wakes it by calling org.kestrovane.FakeLogind.Sleep(b) on
/org/freedesktop/login1, which sends logind's PrepareForSleep(b) signal as logind does.
"""
import argparse
import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, **entry):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            f.flush()


class Login1(dbus.service.Object):
    def __init__(self, bus_name, log):
        super().__init__(bus_name, "/org/freedesktop/login1")
        self.log = log
        self.next = 1

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        number = self.next
        self.next += 1
        self.log.write(call="Inhibit", what=str(what), who=str(who), why=str(why), mode=str(mode), n=number)
        read_end, write_end = os.pipe()

        def hung_up(fd, condition):
            self.log.write(call="InhibitorReleased", n=number)
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, hung_up)
        handle = dbus.types.UnixFd(write_end)  # takes its own duplicate
        os.close(write_end)
        return handle

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method("org.kestrovane.FakeLogind", in_signature="b", out_signature="")
    def Sleep(self, start):
        self.log.write(call="PrepareForSleep", start=bool(start))
        self.PrepareForSleep(start)


class Login1Session(dbus.service.Object):
    """The session object logind gives its caller at session/auto. SetBrightness writes the value
    into the backlight's brightness file under --backlight-root, as logind does under /sys/class/backlight;
    with --refuse-brightness it fails as logind does for a caller outside any session."""

    def __init__(self, bus_name, log, backlight_root, refuse):
        super().__init__(bus_name, "/org/freedesktop/login1/session/auto")
        self.log = log
        self.backlight_root = backlight_root
        self.refuse = refuse

    @dbus.service.method("org.freedesktop.login1.Session", in_signature="ssu", out_signature="")
    def SetBrightness(self, subsystem, name, brightness):
        self.log.write(call="Session.SetBrightness", subsystem=str(subsystem), name=str(name),
                       brightness=int(brightness))
        if self.refuse:
            raise dbus.exceptions.DBusException("Caller does not belong to any known session",
                                                name="org.freedesktop.login1.NoSuchSession")
        if self.backlight_root:
            folder = os.path.join(self.backlight_root, str(name))
            with open(os.path.join(folder, "max_brightness")) as f:
                if int(brightness) > int(f.read().strip()):
                    raise dbus.exceptions.DBusException("Brightness out of range",
                                                        name="org.freedesktop.DBus.Error.InvalidArgs")
            with open(os.path.join(folder, "brightness"), "w") as f:
                f.write("%d\n" % int(brightness))
class ScreenSaver(dbus.service.Object):
    def __init__(self, bus_name, log):
        super().__init__(bus_name, "/org/freedesktop/ScreenSaver")
        self.log = log
        self.next = 100

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        cookie = self.next
        self.next += 1
        self.log.write(call="ScreenSaver.Inhibit", application=str(application), reason=str(reason), cookie=cookie)
        return dbus.UInt32(cookie)

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        self.log.write(call="ScreenSaver.UnInhibit", cookie=int(cookie))

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="", out_signature="")
    def SimulateUserActivity(self):
        self.log.write(call="ScreenSaver.SimulateUserActivity")


class SessionManager(dbus.service.Object):
    def __init__(self, bus_name, log):
        super().__init__(bus_name, "/org/gnome/SessionManager")
        self.log = log
        self.next = 500

    @dbus.service.method("org.gnome.SessionManager", in_signature="susu", out_signature="u")
    def Inhibit(self, app_id, toplevel_xid, reason, flags):
        cookie = self.next
        self.next += 1
        self.log.write(call="SessionManager.Inhibit", app_id=str(app_id), xid=int(toplevel_xid), reason=str(reason),
                       flags=int(flags), cookie=cookie)
        return dbus.UInt32(cookie)

    @dbus.service.method("org.gnome.SessionManager", in_signature="u", out_signature="")
    def Uninhibit(self, cookie):
        self.log.write(call="SessionManager.Uninhibit", cookie=int(cookie))


class MutterDisplayConfig(dbus.service.Object):
    def __init__(self, bus_name, log):
        super().__init__(bus_name, "/org/gnome/Mutter/DisplayConfig")
        self.log = log

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ssv", out_signature="")
    def Set(self, interface, prop, value):
        self.log.write(call="DisplayConfig.Set", interface=str(interface), property=str(prop), value=int(value),
                       type=type(value).__name__)


class KdePowerShortcuts(dbus.service.Object):
    def __init__(self, bus_name, log):
        super().__init__(bus_name, "/component/org_kde_powerdevil")
        self.log = log

    @dbus.service.method("org.kde.kglobalaccel.Component", in_signature="s", out_signature="")
    def invokeShortcut(self, name):
        self.log.write(call="kglobalaccel.invokeShortcut", name=str(name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--logind-bus", help="address of the bus to own org.freedesktop.login1 on")
    parser.add_argument("--screensaver-bus", help="address of the bus to own org.freedesktop.ScreenSaver on")
    parser.add_argument("--session-manager-bus", help="address of the bus to own org.gnome.SessionManager on")
    parser.add_argument("--mutter-bus", help="address of the bus to own org.gnome.Mutter.DisplayConfig on")
    parser.add_argument("--kglobalaccel-bus", help="address of the bus to own org.kde.kglobalaccel on")
    parser.add_argument("--backlight-root", help="the fixture's sys/class/backlight, written by SetBrightness")
    parser.add_argument("--refuse-brightness", action="store_true", help="SetBrightness fails")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    log = Log(args.log)
    keep = []
    if args.logind_bus:
        bus = dbus.bus.BusConnection(args.logind_bus)
        name = dbus.service.BusName("org.freedesktop.login1", bus, do_not_queue=True)
        keep += [bus, name, Login1(name, log),
                 Login1Session(name, log, args.backlight_root, args.refuse_brightness)]
    if args.screensaver_bus:
        bus = dbus.bus.BusConnection(args.screensaver_bus)
        name = dbus.service.BusName("org.freedesktop.ScreenSaver", bus, do_not_queue=True)
        keep += [bus, name, ScreenSaver(name, log)]
    if args.session_manager_bus:
        bus = dbus.bus.BusConnection(args.session_manager_bus)
        name = dbus.service.BusName("org.gnome.SessionManager", bus, do_not_queue=True)
        keep += [bus, name, SessionManager(name, log)]
    if args.mutter_bus:
        bus = dbus.bus.BusConnection(args.mutter_bus)
        name = dbus.service.BusName("org.gnome.Mutter.DisplayConfig", bus, do_not_queue=True)
        keep += [bus, name, MutterDisplayConfig(name, log)]
    if args.kglobalaccel_bus:
        bus = dbus.bus.BusConnection(args.kglobalaccel_bus)
        name = dbus.service.BusName("org.kde.kglobalaccel", bus, do_not_queue=True)
        keep += [bus, name, KdePowerShortcuts(name, log)]

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
