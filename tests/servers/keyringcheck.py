#!/usr/bin/python3
"""Stores, finds, reads back and deletes one secret through the Secret Service
on the session bus; checks that the default collection is the unlocked
"login" keyring. Exits 0 on success."""

import os
import sys

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(path, iface, method, args, reply):
        return bus.call_sync(BUS_NAME, path, iface, method, args, GLib.VariantType(reply),
                             Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def prop(path, iface, name):
        return call(path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (iface, name)), "(v)")[0]

    _, session = call(SERVICE_PATH, SERVICE, "OpenSession",
                      GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")
    (collection,) = call(SERVICE_PATH, SERVICE, "ReadAlias", GLib.Variant("(s)", ("default",)), "(o)")
    if collection != "/org/freedesktop/secrets/collection/login":
        sys.exit(f"default collection is {collection!r}, expected the login keyring")
    if prop(collection, "org.freedesktop.Secret.Collection", "Locked"):
        sys.exit("the login keyring is locked")

    value = os.urandom(12).hex().encode()
    attributes = {"service": "velmora-selfcheck", "nonce": value.decode()[:8]}
    properties = {
        "org.freedesktop.Secret.Item.Label": GLib.Variant("s", "velmora self-check"),
        "org.freedesktop.Secret.Item.Attributes": GLib.Variant("a{ss}", attributes),
    }
    item, prompt = call(collection, "org.freedesktop.Secret.Collection", "CreateItem",
                        GLib.Variant("(a{sv}(oayays)b)",
                                     (properties, (session, b"", value, "text/plain"), True)),
                        "(oo)")
    if prompt != "/" or item == "/":
        sys.exit(f"storing asked for a prompt ({prompt}); the keyring is not unlocked")

    unlocked, locked = call(SERVICE_PATH, SERVICE, "SearchItems",
                            GLib.Variant("(a{ss})", (attributes,)), "(aoao)")
    if unlocked != [item] or locked:
        sys.exit(f"search found unlocked={unlocked} locked={locked}, expected [{item}]")
    (secrets,) = call(SERVICE_PATH, SERVICE, "GetSecrets", GLib.Variant("(aoo)", ([item], session)),
                      "(a{o(oayays)})")
    got = bytes(secrets[item][2])
    if got != value:
        sys.exit("the secret read back differs from the one stored")

    call(item, "org.freedesktop.Secret.Item", "Delete", None, "(o)")
    unlocked, _ = call(SERVICE_PATH, SERVICE, "SearchItems", GLib.Variant("(a{ss})", (attributes,)), "(aoao)")
    if unlocked:
        sys.exit("the item is still there after Delete")
    call(session, "org.freedesktop.Secret.Session", "Close", None, "()")
    print(f"secret round trip ok in {collection}")


if __name__ == "__main__":
    main()
