/*
 * Carries out the quick menu's commands. Each checks the calling window's label, and most also
 * check that the generation it names is still the open one. Status reads and sound changes run on
 * the runtime's blocking pool and answer their Reply from the async pool through answer_status;
 * ready, dismiss and every action but sync become TrayRequests for the menu's thread. Sync counts
 * the accounts first, checks the generation again, then calls the mail-check hook.
 */
#include "tray_menu/commands.hpp"

#include "desktop_runtime/settings.hpp"
#include "tray_menu/menu.hpp"
#include "tray_menu/status.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::tray_menu {

namespace {

using ui_language::text;

Status check_menu_window(const core::Window& window) {
  if (window.label != kTrayMenuLabel) return fail(text(texts::kOnlyInMenu));
  return {};
}

// The caller is the menu window and names the open generation.
Status check_tray_menu_caller(core::App& app, const core::Window& window,
                              std::uint64_t generation) {
  // The window is checked before the generation, so a wrong window gets kOnlyInMenu even with a
  // stale generation; a failed generation read passes its own failure through.
  if (auto checked = check_menu_window(window); !checked.ok()) return checked;
  auto current = current_tray_generation(app);
  if (!current.ok()) return current.failure();
  if (*current != generation) return fail(text(texts::kReopened));
  return {};
}

// Runs `work` (returning Result<TrayStatus>) on the blocking pool and answers
// the record; a task that did not complete answers `interrupted`.
template <class Work>
void answer_status(core::App& app, Work work, BiText interrupted, core::Reply reply) {
  app.runtime().blocking_then(std::move(work),
                              [reply, interrupted](std::optional<Result<TrayStatus>> out) {
                                // An empty optional means work threw, since blocking_then catches
                                // it; a failed Result answers its own text, and only a success
                                // becomes JSON.
                                if (!out) {
                                  reply.fail(text(interrupted));
                                } else if (!out->ok()) {
                                  reply.fail(out->error());
                                } else {
                                  reply.ok(tray_status_to_json(**out));
                                }
                              });
}

}  // namespace

void read_tray_menu(core::App& app, core::Window window, core::Reply reply) {
  if (auto checked = check_menu_window(window); !checked.ok()) return reply.fail(checked.error());
  // This command names no generation, so it builds the status for whichever one is current.
  auto g = current_tray_generation(app);
  if (!g.ok()) return reply.fail(g.error());
  // The task holds a reference to app, so app has to outlive both the blocking and the async step.
  answer_status(
      app, [&app, g = *g] { return build_tray_status(app, g); }, texts::kCannotRead,
      std::move(reply));
}

Status ready_tray_menu(core::App& app, core::Window window, std::uint64_t generation) {
  if (auto checked = check_tray_menu_caller(app, window, generation); !checked.ok()) return checked;
  return send_tray_request(app, TrayRequest{TrayRequestKind::ready, {}, generation});
}

Status dismiss_tray_menu(core::App& app, core::Window window, std::uint64_t generation) {
  // The thread's close ignores a generation that is no longer open.
  if (auto checked = check_menu_window(window); !checked.ok()) return checked;
  return send_tray_request(app, TrayRequest{TrayRequestKind::close, {}, generation});
}

void set_tray_sound(core::App& app, core::Window window, std::uint64_t generation, bool value,
                    core::Reply reply) {
  if (auto checked = check_tray_menu_caller(app, window, generation); !checked.ok())
    return reply.fail(checked.error());
  answer_status(
      app,
      [&app, generation, value]() -> Result<TrayStatus> {
        // A failed setting answers its own failure and no status is built.
        if (auto set = desktop_runtime::set_sound_setting(app, value); !set.ok())
          return set.failure();
        return build_tray_status(app, generation);
      },
      texts::kCannotChangeSound, std::move(reply));
}

void tray_menu_action(core::App& app, core::Window window, std::uint64_t generation,
                      TrayAction action, core::Reply reply) {
  if (auto checked = check_tray_menu_caller(app, window, generation); !checked.ok())
    return reply.fail(checked.error());
  // Only sync needs the account count; any other action goes to the menu's thread and is answered
  // with null once sent.
  if (action != TrayAction::sync) {
    auto sent = send_tray_request(app, TrayRequest{TrayRequestKind::action, action, generation});
    return sent.ok() ? reply.ok(nullptr) : reply.fail(sent.error());
  }
  app.runtime().blocking_then(
      [&app] { return count_tray_accounts(app); },
      [&app, window = std::move(window), generation,
       reply](std::optional<std::optional<std::uint64_t>> accounts) {
        // The outer optional is empty when counting threw; an unknown count, the empty inner
        // optional, still lets the check start, and only a known zero asks for an account.
        if (!accounts) return reply.fail(text(texts::kCannotCheckAccounts));
        if (*accounts && **accounts == 0) return reply.fail(text(texts::kAddAccount));
        // The menu may have closed while the accounts were counted.
        if (auto checked = check_tray_menu_caller(app, window, generation); !checked.ok())
          return reply.fail(checked.error());
        // A missing TrayState and an empty request_mail_check hook both end in kCannotStartCheck.
        auto* state = app.try_state<TrayState>();
        const auto& wake = state ? state->hooks.request_mail_check : nullptr;
        if (!wake) return reply.fail(text(texts::kCannotStartCheck));
        auto woken = wake(app);
        return woken.ok() ? reply.ok(nullptr) : reply.fail(woken.error());
      });
}

Result<json::OrderedJson> take_tray_navigation(core::App& app, core::Window window) {
  if (window.label != "main") return fail(text(texts::kOnlyInMain));
  auto* state = app.try_state<TrayState>();
  // Without TrayState no view can be pending, so the answer is JSON null, as when none is waiting.
  if (!state) return json::OrderedJson(nullptr);
  auto menu = state->menu.lock();
  if (menu.poisoned()) return fail(text(texts::kCannotOpenView));
  // exchange takes the view and leaves the slot empty, so each view is handed out once and a
  // second call gets null.
  auto view = std::exchange(menu->navigation, std::nullopt);
  if (!view) return json::OrderedJson(nullptr);
  return json::OrderedJson(*view);
}

}  // namespace velmora::tray_menu

namespace velmora::core {

std::variant<tray_menu::TrayAction, std::string> ArgConverter<tray_menu::TrayAction>::convert(
    const Json& v) {
  if (!v.is_string()) return invalid_type_reason(v, "a tray action");
  const auto& name = v.get_ref<const std::string&>();
  // The loop tries each integer from 0 through quit, so it finds the actions whose values lie in
  // that range; any other name falls to the message below.
  for (int i = 0; i <= static_cast<int>(tray_menu::TrayAction::quit); ++i) {
    const auto action = static_cast<tray_menu::TrayAction>(i);
    if (tray_menu::action_name(action) == name) return action;
  }
  return "unknown variant `" + name +
         "`, expected one of `open`, `compose`, `sync`, `unread`, `contacts`, `settings`, `quit`";
}

}  // namespace velmora::core
