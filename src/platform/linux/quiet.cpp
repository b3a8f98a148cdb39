/*
 * Tells whether the user should not be disturbed, from three separate checks joined by user_busy:
 * the notification server's Inhibited property, the screen saver's GetActive, and whether the
 * active X11 window is fullscreen. Each D-Bus check opens its own session-bus connection, closes
 * it afterwards, and waits at most call_limit_. The X check opens a display of its own. Any
 * failure in a check counts as not busy.
 */
#include "platform/linux/quiet.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <memory>

namespace velmora::platform::linux_desktop {

namespace {

// Lets unique_ptr release a GVariant reply.
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

// One synchronous call on a private connection to the session bus; services
// are never started by it. Null when anything fails.
VariantPtr call_session(const char* name, const char* path, const char* interface,
                        const char* method, GVariant* args, const char* reply_type, int limit_ms) {
  // `args` is a floating reference that the D-Bus call consumes; on the early returns it is sunk
  // and dropped here instead.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  // This is a private connection rather than the process-wide shared one, so closing it below
  // affects nothing else.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  // NO_AUTO_START: a service that is not running gives an error instead of being launched. A reply
  // that does not match `reply_type`, or any other error, gives a null reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, path, interface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, nullptr, &error);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return VariantPtr(reply);
}

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool DesktopQuiet::notifications_inhibited() {
  auto reply = call_session("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                            "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.freedesktop.Notifications", "Inhibited"),
                            "(v)", static_cast<int>(call_limit_.count()));
  if (!reply) return false;
  GVariant* boxed = nullptr;
  // The property arrives boxed in a variant; the inner value is a new reference, released by
  // VariantPtr.
  g_variant_get(reply.get(), "(v)", &boxed);
  VariantPtr value(boxed);
  // Anything but a boolean true, including an empty box, counts as not inhibited.
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(value.get());
}

bool DesktopQuiet::screen_saver_active() {
  auto reply = call_session("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                            "org.freedesktop.ScreenSaver", "GetActive", nullptr, "(b)",
                            static_cast<int>(call_limit_.count()));
  // No screen-saver service, or no answer in time, counts as inactive.
  if (!reply) return false;
  gboolean active = FALSE;
  g_variant_get(reply.get(), "(b)", &active);
  return active;
}

bool DesktopQuiet::fullscreen_window_active() {
  // A display of its own: Xlib connections are not shared between threads here.
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return false;
  Display* d = display.get();
  // The error handler is process-wide until it is restored below.
  auto previous = XSetErrorHandler(ignore_x_errors);  // a window may vanish meanwhile
  bool fullscreen = false;
  // With only_if_exists set to True, an atom the server has never seen comes back as None, and the
  // check then gives up with false.
  const Atom active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
  const Atom state_atom = XInternAtom(d, "_NET_WM_STATE", True);
  const Atom fullscreen_atom = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", True);
  if (active_atom != None && state_atom != None && fullscreen_atom != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    // _NET_ACTIVE_WINDOW on the root window holds one window id in format 32, which Xlib returns
    // as an unsigned long.
    if (XGetWindowProperty(d, DefaultRootWindow(d), active_atom, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
      if (type == XA_WINDOW && format == 32 && count == 1)
        active = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
      XFree(data);
      data = nullptr;
    }
    if (active != None &&
        XGetWindowProperty(d, active, state_atom, 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      if (type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i)
          fullscreen = fullscreen || atoms[i] == fullscreen_atom;
      }
      XFree(data);
    }
  }
  // XSync makes any pending X errors reach the ignoring handler before the previous handler comes
  // back.
  XSync(d, False);
  XSetErrorHandler(previous);
  return fullscreen;
}

// Short-circuits: the X check runs only when both D-Bus checks answer false.
bool DesktopQuiet::user_busy() {
  return notifications_inhibited() || screen_saver_active() || fullscreen_window_active();
}

}  // namespace velmora::platform::linux_desktop
