#include "ui_language/ui_language.hpp"

#include <system_error>
#include <utility>

#include "support/ascii.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"

namespace velmora::ui_language {

namespace {

// The same bound the system's own call has for the whole list (UTF-16 units of
// the NUL-separated list with its final NUL).
constexpr std::size_t kMaxLanguageListUnits = 32768;

bool tag_is(std::string_view lower, std::string_view language) {
  return lower == language ||
         (lower.size() > language.size() && lower.substr(0, language.size()) == language &&
          lower[language.size()] == '-');
}

Failure failure(BiText pair) { return Failure{text(pair)}; }

std::optional<LanguageSettings> settings_from_json(const json::Json& value) {
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  const json::Json* preference = json::member(value, "preference");
  const json::Json* language = json::member(value, "language");
  if (!preference || !language || !preference->is_string() || !language->is_string()) {
    return std::nullopt;
  }
  return LanguageSettings{preference->get<std::string>(), language->get<std::string>()};
}

}  // namespace

json::OrderedJson settings_to_json(const LanguageSettings& settings) {
  json::OrderedJson out = json::OrderedJson::object();
  out["preference"] = settings.preference;
  out["language"] = settings.language;
  return out;
}

BiText window_title(std::string_view label) {
  if (label == "splash") return {"Velmora — uruchamianie", "Velmora — starting"};
  if (label == "tray-menu") return {"Velmora — szybkie menu", "Velmora — quick menu"};
  if (label == "compose") return {"Nowa wiadomość — Velmora", "New message — Velmora"};
  if (label == "mail-notification") return {"Nowa poczta — Velmora", "New mail — Velmora"};
  return {"Velmora", "Velmora"};
}

std::string language_from_tags(const std::vector<std::string>& tags) {
  std::size_t units = 1;
  for (const auto& tag : tags) units += tag.size() + 1;
  if (units > kMaxLanguageListUnits) return "en";
  for (const auto& tag : tags) {
    if (tag.empty()) continue;
    const std::string lower = ascii_lower(tag);
    if (tag_is(lower, "pl")) return "pl";
    if (tag_is(lower, "en")) return "en";
  }
  return "en";
}

std::string detect_system_language(core::App& app) {
  return language_from_tags(app.system_languages().preferred());
}

Status validate_language_settings(const LanguageSettings& s) {
  const bool preference_ok =
      s.preference == "pl" || s.preference == "en" || s.preference == "system";
  const bool language_ok = s.language == "pl" || s.language == "en";
  if (!preference_ok || !language_ok) return failure(texts::kInvalidSettings);
  if (s.preference != "system" && s.language != s.preference) {
    return failure(texts::kInvalidSettings);
  }
  return {};
}

Result<std::optional<LanguageSettings>> read_language_settings(core::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return failure(texts::kCannotLocate);
  std::string bytes;
  const std::error_code ec =
      read_file_limited(*dir / std::string(kSettingsFileName), kMaxSettingsBytes, bytes);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<LanguageSettings>();
  if (ec == std::errc::file_too_large) return failure(texts::kTooLarge);
  if (ec) return failure(texts::kCannotRead);

  auto parsed = json::parse_strict(bytes);
  if (!std::holds_alternative<json::Json>(parsed)) return failure(texts::kInvalidSettings);
  auto settings = settings_from_json(std::get<json::Json>(parsed));
  if (!settings) return failure(texts::kInvalidSettings);
  if (auto valid = validate_language_settings(*settings); !valid) return valid.failure();
  if (settings->preference == "system") settings->language = detect_system_language(app);
  return std::optional<LanguageSettings>(std::move(*settings));
}

Status set_ui_language_flag(std::string_view language) {
  if (language == "pl") {
    UI_LANGUAGE_ENGLISH.exchange(false);
  } else if (language == "en") {
    UI_LANGUAGE_ENGLISH.exchange(true);
  } else {
    return failure(texts::kInvalidLanguage);
  }
  return {};
}

void apply_window_titles(core::App& app) {
  platform::Host& host = app.host();
  // A window that is gone or refuses its title does not stop the others.
  for (const std::string& label : host.window_labels()) {
    host.set_window_title(label, text(window_title(label)));
  }
  host.set_tray_tooltip(std::string(kTrayIconId), text(texts::kTrayTooltip));
}

void init_ui_language(core::App& app) {
  auto stored = read_language_settings(app);
  std::string language =
      stored.ok() && stored->has_value() ? (*stored)->language : detect_system_language(app);
  // The stored language has been validated, so this cannot fail.
  (void)set_ui_language_flag(language);
}

AsyncMutex& language_lock(core::App& app) {
  core::App* owner = &app;
  return app
      .state_or_create<LanguageLock>(
          [owner] { return std::make_shared<LanguageLock>(owner->runtime()); })
      .mutex;
}

Result<LanguageSettings> apply_stored_language(core::App& app) {
  auto stored = read_language_settings(app);
  if (!stored) return stored.failure();
  LanguageSettings settings = stored->has_value()
                                  ? std::move(**stored)
                                  : LanguageSettings{"system", detect_system_language(app)};
  if (auto valid = validate_language_settings(settings); !valid) return valid.failure();
  if (auto set = set_ui_language_flag(settings.language); !set) return set.failure();
  apply_window_titles(app);
  return settings;
}

Result<LanguageSettings> store_language(core::App& app, LanguageSettings settings) {
  if (auto valid = validate_language_settings(settings); !valid) return valid.failure();
  if (settings.preference == "system") settings.language = detect_system_language(app);

  auto dir = app.app_data_dir();
  if (!dir) return failure(texts::kCannotLocate);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return failure(texts::kCannotSave);

  const std::string bytes = json::write_ordered(settings_to_json(settings));
  const auto temp = *dir / ("ui-language-" + crypto::uuid_v4() + ".tmp");
  if (auto failed =
          replace_file(*dir / std::string(kSettingsFileName), bytes, temp, TempCreate::exclusive)) {
    return failure(failed->step == ReplaceStep::create ? texts::kCannotSave
                                                       : texts::kCannotPersist);
  }

  // The file is in place; only now does the running program follow it.
  if (auto valid = validate_language_settings(settings); !valid) return valid.failure();
  if (auto set = set_ui_language_flag(settings.language); !set) return set.failure();
  apply_window_titles(app);
  app.host().emit_all(std::string(kLanguageEvent), json::Json{{"preference", settings.preference},
                                                              {"language", settings.language}});
  return settings;
}

}  // namespace velmora::ui_language
