/*
 * Keeps the four desktop switches both in RuntimeState and in a JSON file, and reads them from
 * JSON given as an object or as a positional array. Each command that changes them takes the
 * settings lock, consults or drives the start-with-the-system service, and writes the whole record
 * to the file before it replaces the stored record. The delivery thread and the windows hear of
 * the change after the lock is released. Readers copy the record under the lock and then take
 * autoStart from the service's current answer.
 */
#include "desktop_runtime/settings.hpp"

#include <array>
#include <system_error>

#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/runtime.hpp"
#include "mail_engine/engine_gate.hpp"
#include "support/atomic_file.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::desktop_runtime {

namespace {

using ui_language::text;

// Position matters here. Index i names the switch that field() returns for i and the
// DesktopSettingKey whose value is i, and the array form of the settings fills switches in this
// order.
constexpr std::array<std::string_view, 4> kKeys = {"autoStart", "closeToTray", "sound",
                                                   "notifications"};

// Maps a position in kKeys to the matching member; 3 and any larger index land on notifications.
bool& field(DesktopSettings& settings, std::size_t index) {
  switch (index) {
    case 0:
      return settings.autoStart;
    case 1:
      return settings.closeToTray;
    case 2:
      return settings.sound;
    default:
      return settings.notifications;
  }
}

std::size_t key_index(DesktopSettingKey key) { return static_cast<std::size_t>(key); }

std::string expected_fields() {
  return "expected one of `autoStart`, `closeToTray`, `sound`, `notifications`";
}

// The start-with-the-system service's answer, or none when it failed.
std::optional<bool> autostart_enabled(core::App& app) {
  platform::Autostart* service = app.services().autostart;
  // A missing service and an error text from the service both give no answer, and callers turn
  // that into the cannot-check message.
  if (!service) return std::nullopt;
  std::string error;
  const bool enabled = service->is_enabled(&error);
  if (!error.empty()) return std::nullopt;
  return enabled;
}

bool autostart_apply(core::App& app, bool enabled) {
  platform::Autostart* service = app.services().autostart;
  if (!service) return false;
  std::string error;
  return enabled ? service->enable(&error) : service->disable(&error);
}

// What every stored change is followed by: the delivery thread learns of the
// new switches (queued mail goes when both announcements are off) and the
// windows and the open quick menu re-read the settings.
void after_change(core::App& app, RuntimeState& state, const DesktopSettings& stored) {
  if (stored.sound || stored.notifications) {
    wake_delivery_thread(state);
  } else {
    clear_pending_new_mail(state);
  }
  app.host().emit_all(std::string(kSettingsChangedEvent), nullptr);
  emit_tray_status_changed(app);
}

}  // namespace

// Keys are inserted in the same fixed order as kKeys, so the file and the command answers list
// them alike.
OrderedJson desktop_settings_to_json(const DesktopSettings& settings) {
  OrderedJson out = OrderedJson::object();
  out["autoStart"] = settings.autoStart;
  out["closeToTray"] = settings.closeToTray;
  out["sound"] = settings.sound;
  out["notifications"] = settings.notifications;
  return out;
}

std::string serialize_desktop_settings(const DesktopSettings& settings) {
  return json::write_ordered(desktop_settings_to_json(settings));
}

// An object may name any subset of the keys, and each switch it leaves unnamed keeps its default
// of true. An array fills switches by position: [false, true] gives autoStart false and
// closeToTray true, and leaves sound and notifications true. The first bad key or element ends the
// read with its description.
std::variant<DesktopSettings, std::string> desktop_settings_from_json(const Json& value) {
  DesktopSettings out;
  if (value.is_object()) {
    for (const auto& [name, item] : value.items()) {
      std::size_t index = 0;
      while (index < kKeys.size() && kKeys[index] != name) ++index;
      if (index == kKeys.size()) return "unknown field `" + name + "`, " + expected_fields();
      if (!item.is_boolean())
        return json::invalid_type_reason(item, "a boolean") + " for `" + name + "`";
      field(out, index) = item.get<bool>();
    }
    return out;
  }
  if (value.is_array()) {
    // Five or more elements are refused; an array with fewer than four leaves the remaining
    // switches at true.
    if (value.size() > kKeys.size()) {
      return "invalid length " + std::to_string(value.size()) + ", expected at most 4 elements";
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) return json::invalid_type_reason(value[i], "a boolean");
      field(out, i) = value[i].get<bool>();
    }
    return out;
  }
  return json::invalid_type_reason(value, "struct DesktopSettings");
}

// Compares exact, case-sensitive names and casts the matching position to the enum, so "sound"
// gives DesktopSettingKey::sound.
std::variant<DesktopSettingKey, std::string> desktop_setting_key_from_json(const Json& value) {
  if (!value.is_string()) return json::invalid_type_reason(value, "a desktop setting key");
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == name) return static_cast<DesktopSettingKey>(i);
  }
  return "unknown variant `" + name + "`, " + expected_fields();
}

Result<DesktopSettings> parse_desktop_settings(std::string_view text) {
  // The strict reader refuses a key given twice and nesting deeper than 128;
  // after the value only space, tab, line feed and carriage return may follow.
  auto parsed = json::parse_strict(text);
  if (auto* error = std::get_if<json::ParseError>(&parsed)) return fail(error->message);
  auto settings = desktop_settings_from_json(std::get<Json>(parsed));
  if (auto* why = std::get_if<std::string>(&settings)) return fail(*why);
  return std::get<DesktopSettings>(settings);
}

Result<std::filesystem::path> desktop_settings_path(core::App& app) {
  if (!app.services().folders) return fail(text(texts::kCannotReadAppSettings));
  auto dir = app.app_data_dir();
  if (!dir.ok()) return fail(text(texts::kCannotReadAppSettings));
  return *dir / std::string(kSettingsFileName);
}

// The data directory is created first so that the write does not meet a missing folder. A failure
// in either step gives the same save text.
Status write_desktop_settings(core::App& app, const DesktopSettings& settings) {
  auto path = desktop_settings_path(app);
  if (!path.ok()) return path.failure();
  const auto dir = path->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(text(texts::kCannotSaveAppSettings));
  const std::string body = serialize_desktop_settings(settings);
  if (write_file_atomic(*path, body, dir / std::string(kSettingsTempName))) {
    return fail(text(texts::kCannotSaveAppSettings));
  }
  return {};
}

Status set_autostart(core::App& app, bool enabled) {
  if (!autostart_apply(app, enabled)) return fail(text(texts::kAutostartRefused));
  return {};
}

// The lock is released before the service is asked. Example: stored autoStart true and a service
// that reports false give an answer with autoStart false.
Result<OrderedJson> read_desktop_settings(core::App& app) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return fail(text(texts::kCannotReadSettings));
  DesktopSettings copy;
  {
    auto settings = state->settings.lock();
    if (settings.poisoned()) return fail(text(texts::kCannotReadSettings));
    copy = *settings;
  }
  auto enabled = autostart_enabled(app);
  if (!enabled) return fail(text(texts::kCannotCheckAutostart));
  copy.autoStart = *enabled;
  return desktop_settings_to_json(copy);
}

// The service is changed only when its current state differs from wanted.autoStart. If the file
// write then fails, the previous state is applied again with its result ignored, and the stored
// record stays as it was.
Result<OrderedJson> save_desktop_settings(core::App& app, DesktopSettings wanted) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return fail(text(texts::kCannotSaveSettings));
  {
    auto settings = state->settings.lock();
    if (settings.poisoned()) return fail(text(texts::kCannotSaveSettings));
    auto previous = autostart_enabled(app);
    if (!previous) return fail(text(texts::kCannotCheckAutostart));
    if (*previous != wanted.autoStart && !autostart_apply(app, wanted.autoStart)) {
      return fail(text(texts::kAutostartRefused));
    }
    if (auto written = write_desktop_settings(app, wanted); !written.ok()) {
      // Back to what the service said before, whether or not it was changed.
      (void)autostart_apply(app, *previous);
      return written.failure();
    }
    *settings = wanted;
  }
  after_change(app, *state, wanted);
  return desktop_settings_to_json(wanted);
}

// Starts from the stored record but with autoStart taken from the service, so the file written for
// any key records the service's real state. Example: stored autoStart true, the service says
// false, and sound is patched to false; the file then gets autoStart false and sound false.
Result<OrderedJson> patch_desktop_setting(core::App& app, DesktopSettingKey key, bool value) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return fail(text(texts::kCannotSaveSettings));
  DesktopSettings updated;
  {
    auto settings = state->settings.lock();
    if (settings.poisoned()) return fail(text(texts::kCannotSaveSettings));
    auto enabled = autostart_enabled(app);
    if (!enabled) return fail(text(texts::kCannotCheckAutostart));
    updated = *settings;
    updated.autoStart = *enabled;
    field(updated, key_index(key)) = value;
    const bool service_changed = key == DesktopSettingKey::autoStart && value != *enabled;
    if (service_changed) {
      if (auto changed = set_autostart(app, value); !changed.ok()) return changed.failure();
    }
    if (auto written = write_desktop_settings(app, updated); !written.ok()) {
      std::string message = written.error();
      // When a service change cannot be undone, a note asking the user to check autostart is
      // appended to the save error.
      if (service_changed && !set_autostart(app, *enabled).ok()) {
        message += " " + text(texts::kAutostartNotRestored);
      }
      return fail(std::move(message));
    }
    *settings = updated;
  }
  after_change(app, *state, updated);
  return desktop_settings_to_json(updated);
}

// Never asks or changes the start-with-the-system service, so the stored autoStart is written
// exactly as it stands.
Status set_sound_setting(core::App& app, bool value) {
  if (desktop_runtime::is_app_exiting(app)) return fail(text(texts::kClosing));
  auto* state = app.try_state<RuntimeState>();
  if (!state) return fail(text(texts::kCannotReadSettings));
  DesktopSettings updated;
  {
    auto settings = state->settings.lock();
    if (settings.poisoned()) return fail(text(texts::kCannotReadSettings));
    updated = *settings;
    updated.sound = value;
    // A failed write returns before the stored record changes and before anyone is notified.
    if (auto written = write_desktop_settings(app, updated); !written.ok()) return written;
    *settings = updated;
  }
  after_change(app, *state, updated);
  return {};
}

// The two locks are taken one after the other, never together, so one answer can pair settings and
// a check status from slightly different moments.
Result<TrayRuntimeStatus> read_tray_runtime_status(core::App& app) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return fail(text(texts::kCannotReadSettings));
  TrayRuntimeStatus out;
  {
    auto settings = state->settings.lock();
    if (settings.poisoned()) return fail(text(texts::kCannotReadSettings));
    out.sound = settings->sound;
    out.notifications = settings->notifications;
  }
  {
    auto status = state->check_status.lock();
    if (status.poisoned()) return fail(text(texts::kCannotReadCheckStatus));
    out.last_checked_at = status->last_checked_at;
    out.has_sync_error = status->has_sync_error;
    // A check that was requested but has not started yet already counts as checking.
    out.checking = status->checking || status->requested;
  }
  // Only tried, never waited for: a mail task holding it means mail is being
  // checked, and the quick menu hears when it ends.
  if (auto* gate = app.try_state<mail_engine::EngineGate>(); gate && gate->busy()) {
    out.checking = true;
    if (const auto& start = neighbours(app).start_tray_admission) start(app);
  }
  return out;
}

}  // namespace velmora::desktop_runtime
