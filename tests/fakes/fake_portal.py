#!/usr/bin/python3
"""A stand-in for the desktop portal's GlobalShortcuts interface and for the notification service,
on a private session bus, for tests.

CreateSession and BindShortcuts answer as the portal does: with a request object path at once and
the result later in that request's Response signal. The test presses a shortcut with
org.kestrovane.FakePortal.Press(id), which emits Activated for the session. Every call is appended
as one JSON line to the log file. Prints "ready" on stdout once the names are owned; ends on
SIGTERM.
"""
import argparse
import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, **entry):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, name, log):
        super().__init__(name, PATH)
        self.bus = bus
        self.log = log
        self.session = None
        self.requests = []

    def _request(self, sender, token, results):
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path)
        self.requests.append(request)
        # After the method's return, as the real portal answers.
        GLib.timeout_add(20, lambda: request.Response(dbus.UInt32(0), results) and False)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == SHORTCUTS and name == "version":
            return dbus.UInt32(1, variant_level=1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        self.log.write(call="CreateSession", options={str(k): str(v) for k, v in options.items()})
        return self._request(sender, str(options["handle_token"]), {"session_handle": dbus.String(self.session)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        listed = [{"id": str(i), **{str(k): str(v) for k, v in props.items()}} for i, props in shortcuts]
        self.log.write(call="BindShortcuts", session=str(session), shortcuts=listed)
        return self._request(sender, str(options["handle_token"]), {})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.method("org.kestrovane.FakePortal", in_signature="s", out_signature="")
    def Press(self, shortcut):
        self.Activated(dbus.ObjectPath(self.session), shortcut, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))


class Notifications(dbus.service.Object):
    def __init__(self, name, log):
        super().__init__(name, "/org/freedesktop/Notifications")
        self.log = log
        self.next = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        number = int(replaces) or self.next
        self.next += 0 if replaces else 1
        self.log.write(call="Notify", app=str(app), replaces=int(replaces), summary=str(summary), body=str(body),
                       id=number)
        return dbus.UInt32(number)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    log = Log(args.log)
    portal = Portal(bus, dbus.service.BusName("org.freedesktop.portal.Desktop", bus), log)
    notifications = Notifications(dbus.service.BusName("org.freedesktop.Notifications", bus), log)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()
    del portal, notifications


if __name__ == "__main__":
    sys.exit(main())
