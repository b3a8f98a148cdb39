#pragma once
// The desktop settings: four switches (start with the system, keep running in
// the notification area when the main window closes, the new-mail sound, the
// new-mail popup), their file "desktop-settings.json" and their commands.
//
// The settings live in RuntimeState (desktop_runtime/runtime.hpp) and in the
// file; every writer holds the settings lock across the start-with-the-system
// calls and the file write, so two changes never interleave and the file always
// holds the last stored record. Commands that answer `autoStart` take it from
// the start-with-the-system service, not from the stored value. The readers of
// the two command arguments are in desktop_runtime/commands.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::desktop_runtime {

using json::Json;
using json::OrderedJson;

struct DesktopSettings {
  bool autoStart = true;
  bool closeToTray = true;
  bool sound = true;
  bool notifications = true;
  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

enum class DesktopSettingKey { autoStart, closeToTray, sound, notifications };

inline constexpr std::string_view kSettingsFileName = "desktop-settings.json";
inline constexpr std::string_view kSettingsTempName = "desktop-settings.tmp";

// {"autoStart":true,"closeToTray":false,"sound":true,"notifications":true}
std::string serialize_desktop_settings(const DesktopSettings& settings);
OrderedJson desktop_settings_to_json(const DesktopSettings& settings);

// An object with any of the four keys (each once, each a boolean; a missing key
// is true), or an array of at most four booleans in the order above. The error
// is the reader's English description.
std::variant<DesktopSettings, std::string> desktop_settings_from_json(const Json& value);
// One of the four key names; the error is the reader's English description.
std::variant<DesktopSettingKey, std::string> desktop_setting_key_from_json(const Json& value);
// The file's text: one such value, then only white space.
Result<DesktopSettings> parse_desktop_settings(std::string_view text);

// "<application data>/desktop-settings.json", or "Cannot read app settings.".
Result<std::filesystem::path> desktop_settings_path(core::App& app);
// Writes the file through "desktop-settings.tmp" (flushed, then renamed over).
Status write_desktop_settings(core::App& app, const DesktopSettings& settings);
// The service's enable or disable; its own text gives way to ours.
Status set_autostart(core::App& app, bool enabled);

// Commands.
Result<OrderedJson> read_desktop_settings(core::App& app);
Result<OrderedJson> save_desktop_settings(core::App& app, DesktopSettings settings);
Result<OrderedJson> patch_desktop_setting(core::App& app, DesktopSettingKey key, bool value);

// The quick menu's sound switch: refused during an exit; the service is not
// consulted.
Status set_sound_setting(core::App& app, bool value);

// What the quick menu shows of the background check and the settings.
struct TrayRuntimeStatus {
  std::optional<std::int64_t> last_checked_at;  // UTC milliseconds
  bool checking = false;
  bool has_sync_error = false;
  bool sound = true;
  bool notifications = true;
};
Result<TrayRuntimeStatus> read_tray_runtime_status(core::App& app);

namespace texts {
inline constexpr BiText kCannotReadAppSettings{"Nie można odczytać ustawień programu.",
                                               "Cannot read app settings."};
inline constexpr BiText kCannotSaveAppSettings{"Nie można zapisać ustawień programu.",
                                               "Cannot save app settings."};
inline constexpr BiText kInvalidSettings{"Nieprawidłowe ustawienia.", "Invalid settings."};
inline constexpr BiText kCannotReadSettings{"Nie można odczytać ustawień.",
                                            "Cannot read settings."};
inline constexpr BiText kCannotSaveSettings{"Nie można zapisać ustawień.", "Cannot save settings."};
inline constexpr BiText kCannotCheckAutostart{"Nie można sprawdzić autostartu.",
                                              "Cannot check automatic startup."};
// Names the system the program runs on.
inline constexpr BiText kAutostartRefused{"System Linux nie pozwolił zmienić autostartu.",
                                          "Linux did not allow automatic startup to be changed."};
inline constexpr BiText kAutostartNotRestored{
    "Nie potwierdzono przywrócenia autostartu. Sprawdź jego aktualny stan.",
    "Automatic startup could not be restored. Check its current state."};
inline constexpr BiText kClosing{"Velmora jest zamykana.", "Velmora is closing."};
inline constexpr BiText kCannotReadCheckStatus{"Nie można odczytać stanu sprawdzania.",
                                               "Cannot read the mail check status."};
// A settings file that cannot be read or understood does not stop the program:
// it is left as it is and reported with its path; "{path}" and "{reason}" are
// filled in.
inline constexpr BiText kSettingsFileUnreadable{
    "Nie można odczytać ustawień programu z pliku „{path}”: {reason}. Do czasu ich zmiany "
    "obowiązują "
    "ustawienia domyślne.",
    "Cannot read app settings from the file \"{path}\": {reason}. Default settings apply until you "
    "change them."};
}  // namespace texts

}  // namespace velmora::desktop_runtime
