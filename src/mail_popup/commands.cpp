/*
 * Serves the new-mail popup page's commands. Each command first refuses any window except the
 * popup window. Reading locks PopupState's inner data and answers the current entry as JSON. The
 * ready, open and dismiss commands forward their kind and the page's generation to
 * send_popup_command.
 */
#include "mail_popup/commands.hpp"

#include "mail_popup/popup.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_popup {

namespace {

using Kind = PopupCommand::Kind;
using ui_language::text;

bool from_popup_window(const core::Window& window) { return window.label == kPopupWindow; }

Status send_for_page(core::App& app, const core::Window& window, Kind kind,
                     std::uint64_t generation) {
  if (!from_popup_window(window)) return fail(text(texts::kOnlyInNotification));
  return send_popup_command(app, PopupCommand{.kind = kind, .value = generation});
}

}  // namespace

Result<json::OrderedJson> read_mail_popup(core::App& app, core::Window window) {
  if (!from_popup_window(window)) return fail(text(texts::kOnlyInNotification));
  auto* state = app.try_state<PopupState>();
  if (!state) return fail(text(texts::kCannotReadNotification));
  auto inner = state->inner.lock();
  if (inner.poisoned()) return fail(text(texts::kCannotReadNotification));
  // A closing popup, or one with nothing current, answers JSON null rather than an error, so the
  // page can tell an empty popup from a failure.
  if (inner->closing || !inner->current) return json::OrderedJson(nullptr);
  return write_mail_popup_payload(*inner->current);
}

Status ready_mail_popup(core::App& app, core::Window window, std::uint64_t generation) {
  return send_for_page(app, window, Kind::ready, generation);
}

Status open_mail_popup(core::App& app, core::Window window, std::uint64_t generation) {
  return send_for_page(app, window, Kind::open, generation);
}

Status dismiss_mail_popup(core::App& app, core::Window window, std::uint64_t generation) {
  return send_for_page(app, window, Kind::dismiss, generation);
}

}  // namespace velmora::mail_popup
