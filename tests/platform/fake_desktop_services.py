#!/usr/bin/python3
"""Fake desktop services on the session bus for the quiet-state test.

usage: fake_desktop_services.py INHIBITED SCREENSAVER
Each argument is "true", "false" or "absent". Owns org.freedesktop.Notifications
(with its "Inhibited" property) and org.freedesktop.ScreenSaver (GetActive) as
asked, prints "ready" once the names are owned, and runs until killed.
"""
import sys

from gi.repository import Gio, GLib

NOTIFICATIONS = """<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<property name="Inhibited" type="b" access="read"/></interface></node>"""
SCREENSAVER = """<node><interface name="org.freedesktop.ScreenSaver">
<method name="GetActive"><arg type="b" direction="out"/></method></interface></node>"""

inhibited, screensaver = sys.argv[1], sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
pending = []


def serve(xml, path, name, on_call, on_get):
    info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    bus.register_object(path, info, on_call, on_get, None)
    pending.append(name)
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)


def acquired(_bus, name):
    pending.remove(name)
    if not pending:
        print("ready", flush=True)


def notifications_call(_c, _s, _p, _i, method, _args, invocation):
    invocation.return_value(GLib.Variant("(as)", ([],)))


def notifications_get(_c, _s, _p, _i, prop):
    return GLib.Variant("b", inhibited == "true")


def screensaver_call(_c, _s, _p, _i, method, _args, invocation):
    invocation.return_value(GLib.Variant("(b)", (screensaver == "true",)))


if inhibited != "absent":
    serve(NOTIFICATIONS, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
          notifications_call, notifications_get)
if screensaver != "absent":
    serve(SCREENSAVER, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          screensaver_call, None)
if not pending:
    print("ready", flush=True)
GLib.MainLoop().run()
