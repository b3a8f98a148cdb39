#include "ui_language/commands.hpp"

#include <utility>

#include "core/local_origin.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::ui_language {

namespace {

// Answers the reply with the settings or the failure, the lock released first.
void answer_locked(AsyncMutex::Guard& guard, const core::Reply& reply,
                   Result<LanguageSettings> settings) {
  guard.release();
  if (!settings) {
    reply(settings.failure());
  } else {
    reply(core::Answer(settings_to_json(*settings)));
  }
}

}  // namespace

Status check_language_window(const core::Window& window, bool require_main) {
  if (require_main && window.label != "main") return fail(text(texts::kMainWindowOnly));
  if (!window.url) return fail(text(texts::kCannotVerifyWindow));
  if (!core::is_local_origin(*window.url)) return fail(text(texts::kLocalWindowOnly));
  return {};
}

void read_ui_language_settings(core::App& app, core::Window window, core::Reply reply) {
  if (auto allowed = check_language_window(window, false); !allowed) {
    reply.fail(allowed.error());
    return;
  }
  language_lock(app).lock([&app, reply](AsyncMutex::Guard guard) {
    answer_locked(guard, reply, apply_stored_language(app));
  });
}

void set_ui_language_settings(core::App& app, core::Window window, std::string preference,
                              std::string language, core::Reply reply) {
  if (auto allowed = check_language_window(window, true); !allowed) {
    reply.fail(allowed.error());
    return;
  }
  language_lock(app).lock([&app, reply, preference = std::move(preference),
                           language = std::move(language)](AsyncMutex::Guard guard) {
    answer_locked(guard, reply, store_language(app, LanguageSettings{preference, language}));
  });
}

}  // namespace velmora::ui_language
