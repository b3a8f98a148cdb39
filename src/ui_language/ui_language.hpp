#pragma once
// The interface language: the process-wide flag that picks the Polish or the
// English half of every user-facing text, the stored preference in
// "ui-language.json", the system-language detection, the two language commands,
// the "velmora:language" event and the window titles that follow the language.
// The two commands (ui_language/commands.hpp) check the window, hold the
// language lock and answer what these functions give.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace velmora::ui_language {

// Clear: Polish, set: English. Polish until start-up sets it. Written only by
// init_ui_language and set_ui_language_flag (atomic exchanges); everyone else
// only loads it.
inline std::atomic<bool> UI_LANGUAGE_ENGLISH{false};

inline bool english() { return UI_LANGUAGE_ENGLISH.load(); }

// The half of `pair` in the language in effect now, as an owned string. The
// choice is final: a text produced before a language change keeps its language.
inline std::string text(BiText pair) { return pair.pick(english()); }

inline constexpr std::string_view kSettingsFileName = "ui-language.json";
inline constexpr std::size_t kMaxSettingsBytes = 2048;
inline constexpr std::string_view kLanguageEvent = "velmora:language";
inline constexpr std::string_view kTrayIconId = "velmra-tray";

// The stored and exchanged preference.
struct LanguageSettings {
  std::string preference;  // "pl", "en" or "system"
  std::string language;    // "pl" or "en"; equals preference unless that is "system"
  friend bool operator==(const LanguageSettings&, const LanguageSettings&) = default;
};

// {"preference":..,"language":..}, in this order.
json::OrderedJson settings_to_json(const LanguageSettings& settings);

// Texts of this module.
namespace texts {
inline constexpr BiText kInvalidSettings{"Nieprawidłowe ustawienia języka.",
                                         "Invalid language settings."};
inline constexpr BiText kCannotLocate{"Nie można odnaleźć ustawień języka.",
                                      "Cannot locate language settings."};
inline constexpr BiText kCannotRead{"Nie można odczytać ustawień języka.",
                                    "Cannot read language settings."};
inline constexpr BiText kTooLarge{"Ustawienia języka są zbyt duże.",
                                  "Language settings are too large."};
inline constexpr BiText kInvalidLanguage{"Nieprawidłowy język aplikacji.",
                                         "Invalid application language."};
inline constexpr BiText kMainWindowOnly{"Język zmienisz w głównym oknie Velmory.",
                                        "Change the language in Velmora's main window."};
inline constexpr BiText kCannotVerifyWindow{"Nie można potwierdzić okna aplikacji.",
                                            "Cannot verify the application window."};
inline constexpr BiText kLocalWindowOnly{"Ustawienia języka wymagają lokalnego okna Velmory.",
                                         "Language settings require a local Velmora window."};
inline constexpr BiText kCannotSave{"Nie można zapisać języka.", "Cannot save the app language."};
inline constexpr BiText kCannotPersist{"Nie można utrwalić języka.",
                                       "Cannot persist the app language."};
inline constexpr BiText kTrayTooltip{"Velmora · poczta sprawdzana co 2 minuty",
                                     "Velmora · checking mail every 2 minutes"};
}  // namespace texts

// The title of a window by its label, as a pair.
BiText window_title(std::string_view label);

// "pl" or "en" from the user's preferred interface languages, most preferred
// first: the first tag that is "pl"/"en" or begins with "pl-"/"en-" (ASCII
// letters compared without case) decides; no such tag gives "en".
std::string language_from_tags(const std::vector<std::string>& tags);
// The same over the system's preferred UI languages.
std::string detect_system_language(core::App& app);

// Reads and checks "ui-language.json": the settings, none (no file), or a text.
// With preference "system" the language is the detected one.
Result<std::optional<LanguageSettings>> read_language_settings(core::App& app);
Status validate_language_settings(const LanguageSettings& settings);
// "pl" clears the flag, "en" sets it, anything else is refused.
Status set_ui_language_flag(std::string_view language);
// Re-titles every open window and the tray icon's tooltip in the current language.
void apply_window_titles(core::App& app);

// Start-up: sets the flag from the stored settings, or from the system when
// there are none or they cannot be read. Never fails; touches no window.
void init_ui_language(core::App& app);

// LANGUAGE_LOCK: the asynchronous lock both language commands hold from just
// after their window check until they answer; created on first use.
struct LanguageLock {
  explicit LanguageLock(Runtime& runtime) : mutex(runtime) {}
  AsyncMutex mutex;
};
AsyncMutex& language_lock(core::App& app);

// Under the language lock. The settings in effect (the stored ones, or
// "system" with the detected language when none are stored): the flag follows
// them and the windows are re-titled.
Result<LanguageSettings> apply_stored_language(core::App& app);
// Under the language lock. Checks and stores the wanted settings (the language
// detected again for "system"); once the file is in place the flag follows,
// the windows are re-titled and every window hears "velmora:language".
Result<LanguageSettings> store_language(core::App& app, LanguageSettings wanted);

}  // namespace velmora::ui_language
