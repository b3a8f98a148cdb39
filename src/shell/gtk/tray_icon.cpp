/*
 * Builds the notification-area icon from a PNG and picks its kind by what the session bus offers.
 * create decodes the PNG once and asks the bus whether the StatusNotifierWatcher name has an
 * owner. If it has, create exports a NotifierItem object on the bus; with no bus, no watcher, or a
 * failed export, it falls back to a deprecated GtkStatusIcon. NotifierItem answers the host's
 * property reads and method calls and registers its bus name with the watcher each time the
 * watcher appears. StatusIcon turns GTK button events into TrayEvents, with positions scaled to
 * physical pixels.
 */
#include "shell/gtk/tray_icon.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>
#include <utility>
#include <vector>

namespace velmora::shell::gtk {

namespace {

using platform::Rect;
using platform::TrayEvent;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Introspection data for the exported interface; start registers its first interface, and the
// vtable callbacks answer these properties and methods.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Returns a new reference that the caller must unref, or null with *error set when error is given.
GdkPixbuf* decode_png(const std::string& png, std::string* error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  const bool written = loader &&
                       gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), &err) &&
                       gdk_pixbuf_loader_close(loader, &err);
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it returns, so a reference is taken before the loader is released
  // below.
  if (pixbuf) g_object_ref(pixbuf);
  if (!pixbuf && error) *error = err ? err->message : "the tray icon picture cannot be read";
  if (err) g_error_free(err);
  if (loader) g_object_unref(loader);
  return pixbuf;
}

// Scale factor of the primary monitor, else of the first monitor, never below 1, and 1 with no
// display; it turns GTK's logical coordinates into physical pixels.
int screen_scale() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

// ---- StatusNotifierItem ----

class NotifierItem final : public TrayIcon {
 public:
  // Takes over the caller's reference to bus, released in the destructor; size and pixels are
  // copied out of pixbuf, so the caller may drop it afterwards.
  NotifierItem(GDBusConnection* bus, const platform::TrayIconOptions& options, GdkPixbuf* pixbuf)
      : bus_(bus),
        options_(options),
        width_(gdk_pixbuf_get_width(pixbuf)),
        height_(gdk_pixbuf_get_height(pixbuf)),
        pixmap_(argb_pixmap(pixbuf)) {}

  // Each id is zero when its step never ran, so a partly started item is torn down as well.
  ~NotifierItem() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
  }

  // False when the introspection data cannot be parsed or the object cannot be registered; the bus
  // name and the watcher watch are set up only after registration succeeds.
  bool start() {
    GError* err = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &err);
    if (!node) {
      if (err) g_error_free(err);
      return false;
    }
    // Static because GDBus keeps the vtable pointer beyond this call; the set-property slot is
    // null since every property is read-only.
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                nullptr, &err);
    g_dbus_node_info_unref(node);
    if (!object_) {
      if (err) g_error_free(err);
      return false;
    }
    // Built from the process id, so pid 4242 gives org.kde.StatusNotifierItem-4242-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
    // Registers with the watcher there is now, and again with one that
    // restarts later.
    watch_ =
        g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
    return true;
  }

  // Needs both a successful registration reply and a watcher that reports a host; the host check
  // is a blocking bus call of up to one second.
  bool shown() override { return registered_ && host_registered(); }
  // The item protocol gives no geometry, so no rectangle is reported.
  std::optional<Rect> rect() override { return std::nullopt; }

  // The text is stored for the next ToolTip property read; NewToolTip tells the host to read it
  // again.
  void set_tooltip(const std::string& text) override {
    options_.tooltip = text;
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                  nullptr);
  }

 private:
  // ARGB32 in network byte order, as the item's pixmaps are.
  static std::vector<guchar> argb_pixmap(GdkPixbuf* pixbuf) {
    // Each pixel becomes four bytes A, R, G, B, and an opaque pixbuf gets alpha 255, so a 2×1
    // picture gives eight bytes.
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<guchar> out;
    out.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows are stepped by rowstride, which can exceed width times channels, so any row padding
        // is skipped.
        const guchar* p = pixels + y * stride + x * channels;
        out.push_back(alpha ? p[3] : 255);
        out.push_back(p[0]);
        out.push_back(p[1]);
        out.push_back(p[2]);
      }
    }
    return out;
  }

  // Builds a one-entry a(iiay) array from the stored pixels; each call makes a new floating value
  // for the reply or enclosing tuple to take.
  GVariant* pixmap_variant() const {
    GVariantBuilder icons;
    g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.data(), pixmap_.size(),
                                                sizeof(guchar));
    g_variant_builder_add(&icons, "(ii@ay)", width_, height_, bytes);
    return g_variant_builder_end(&icons);
  }

  // Asynchronous, with a five-second timeout; on_registered records the outcome.
  void register_with_watcher() {
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_registered, this);
  }

  bool host_registered() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply) return true;  // a watcher that does not say is taken at its word
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Any answer that is not a boolean also counts as yes; only an explicit false says no host
    // shows items.
    const bool yes =
        !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return yes;
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    // An error reply, including a timeout, leaves registered_ false until a later registration
    // succeeds.
    static_cast<NotifierItem*>(data)->registered_ = reply != nullptr;
    if (reply) g_variant_unref(reply);
  }

  // Called at once when the watcher is already running, and again each time it reappears, so the
  // item registers again after a watcher restart.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<NotifierItem*>(data)->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<NotifierItem*>(data)->registered_ = false;
  }

  // Every call gets an empty reply. Only ContextMenu (right button) and Activate (left button)
  // become events, carrying the host's x and y as given.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotifierItem*>(data);
    TrayEvent event;
    bool deliver = false;
    if (g_strcmp0(method, "ContextMenu") == 0 || g_strcmp0(method, "Activate") == 0) {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      event.button = g_strcmp0(method, "ContextMenu") == 0 ? TrayEvent::Button::right
                                                           : TrayEvent::Button::left;
      event.x = x;
      event.y = y;
      deliver = true;
    }
    // The middle button (SecondaryActivate) and the wheel mean nothing here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The reply has already gone out, so a slow handler does not hold up the host's call.
    if (deliver && self->options_.on_event) self->options_.on_event(event);
  }

  // Each read builds a fresh value. Status is always Active and IconName is empty, so hosts draw
  // IconPixmap.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<NotifierItem*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("Communications");
    if (name == "Id") return g_variant_new_string(self->options_.id.c_str());
    if (name == "Title") return g_variant_new_string("Velmora");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return self->pixmap_variant();
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "ToolTip") {
      // ToolTip is (icon name, pixmaps, title, text); the floating pixmap value is taken by the
      // @a(iiay) slot.
      return g_variant_new("(s@a(iiay)ss)", "", self->pixmap_variant(), "Velmora",
                           self->options_.tooltip.c_str());
    }
    // An unknown name answers with UnknownProperty and no value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  GDBusConnection* bus_;
  platform::TrayIconOptions options_;
  int width_;
  int height_;
  std::vector<guchar> pixmap_;
  std::string name_;
  guint object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  // Set only by on_registered and on_watcher_vanished.
  bool registered_ = false;
};

// ---- GtkStatusIcon in an XEmbed tray ----

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon final : public TrayIcon {
 public:
  // GtkStatusIcon takes its own reference to the pixbuf. Both presses and releases go to
  // on_button.
  StatusIcon(const platform::TrayIconOptions& options, GdkPixbuf* pixbuf)
      : options_(options), icon_(gtk_status_icon_new_from_pixbuf(pixbuf)) {
    gtk_status_icon_set_title(icon_, "Velmora");
    gtk_status_icon_set_name(icon_, options_.id.c_str());
    gtk_status_icon_set_tooltip_text(icon_, options_.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
  }
  ~StatusIcon() override {
    // Handlers are removed before the icon is unreffed, so no later signal reaches this destroyed
    // object.
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }

  bool shown() override { return gtk_status_icon_is_embedded(icon_); }

  std::optional<Rect> rect() override {
    // An icon no tray holds has no place on the screen, whatever GTK answers.
    if (!gtk_status_icon_is_embedded(icon_)) return std::nullopt;
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr)) return std::nullopt;
    // An empty area counts as unknown as well.
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    const int scale = screen_scale();
    // GTK's geometry is logical: x 100 at scale 2 reports 200.
    return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
  }

  void set_tooltip(const std::string& text) override {
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  }

 private:
  // A press becomes a down event and a release keeps TrayEvent's default kind and state. A double
  // press is a double_click down, and any other type, such as a triple press, is kind other.
  // Button 3 maps to right, 2 to middle, any other to left.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* button, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    TrayEvent event;
    switch (button->type) {
      case GDK_BUTTON_PRESS:
        event.state = TrayEvent::ButtonState::down;
        break;
      case GDK_BUTTON_RELEASE:
        break;
      case GDK_2BUTTON_PRESS:
        event.kind = TrayEvent::Kind::double_click;
        event.state = TrayEvent::ButtonState::down;
        break;
      default:
        event.kind = TrayEvent::Kind::other;
        break;
    }
    event.button = button->button == 3   ? TrayEvent::Button::right
                   : button->button == 2 ? TrayEvent::Button::middle
                                         : TrayEvent::Button::left;
    const int scale = screen_scale();
    // Root coordinates are logical; multiplying by the scale gives physical pixels, the same units
    // as rect().
    event.x = button->x_root * scale;
    event.y = button->y_root * scale;
    event.rect = self->rect();
    if (self->options_.on_event) self->options_.on_event(event);
    // TRUE stops GTK's own handling of the button event.
    return TRUE;
  }

  platform::TrayIconOptions options_;
  GtkStatusIcon* icon_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

bool watcher_present(GDBusConnection* bus) {
  // Asks the bus daemon whether the watcher name has an owner; no reply within two seconds counts
  // as no watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::unique_ptr<TrayIcon> TrayIcon::create(const platform::TrayIconOptions& options,
                                           std::string* error) {
  GdkPixbuf* pixbuf = decode_png(options.png, error);
  if (!pixbuf) return nullptr;
  std::unique_ptr<TrayIcon> out;
  // The item takes over this bus reference; without a watcher it is released here, and a failed
  // start releases it through the item's destructor.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (watcher_present(bus)) {
      auto item = std::make_unique<NotifierItem>(bus, options, pixbuf);
      if (item->start()) out = std::move(item);
    } else {
      g_object_unref(bus);
    }
  }
  // The fallback covers every case where no item was started.
  if (!out) out = std::make_unique<StatusIcon>(options, pixbuf);
  // Both icon kinds have copied or referenced the pixels by now, so decode_png's reference is
  // dropped.
  g_object_unref(pixbuf);
  return out;
}

}  // namespace velmora::shell::gtk
