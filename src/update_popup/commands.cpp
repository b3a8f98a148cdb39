#include "update_popup/commands.hpp"

#include "desktop_runtime/exit.hpp"
#include "ui_language/ui_language.hpp"
#include "update_popup/popup.hpp"

namespace velmora::update_popup {

namespace {

namespace model = update_popup_model;
using Kind = PopupCommand::Kind;
using ui_language::text;

Status check_popup_window(const core::Window& window) {
  if (!window.url) return fail(text(texts::kStale));
  if (!model::is_update_popup_page(window.label, *window.url)) return fail(text(texts::kLocalOnly));
  return {};
}

// The page may act only on the showing it was given: for a ready report the
// live one, for Later and Download the one on screen within its 20 seconds.
Status check_popup_request(core::App& app, const core::Window& window, std::uint64_t generation,
                           bool displayed) {
  if (auto ok = check_popup_window(window); !ok) return ok;
  auto* state = app.try_state<PopupState>();
  if (!state) return fail(text(texts::kStale));
  const bool exiting = desktop_runtime::is_app_exiting(app);
  auto inner = state->inner.lock();
  if (inner.poisoned() || inner->closing_since || exiting) return fail(text(texts::kStale));
  const auto now = state->clock->steady_now();
  const auto& popup = inner->model.popup;
  const bool matches = displayed ? popup && popup->generation == generation && popup->shown_at &&
                                       now < *popup->shown_at + model::kDisplayTime
                                 : model::current_update_popup(inner->model, now)
                                           .value_or(model::UpdatePopupPayload{})
                                           .generation == generation;
  if (!matches || generation == 0) return fail(text(texts::kStale));
  return {};
}

void ask_controller(core::App& app, const core::Window& window, std::uint64_t generation, Kind kind,
                    core::Reply reply) {
  if (auto ok = check_popup_request(app, window, generation, true); !ok)
    return reply.fail(ok.error());
  auto answer = std::make_shared<PopupReply>();
  auto future = answer->get_future();
  if (auto sent = send_popup_command(
          app, PopupCommand{.kind = kind, .value = generation, .reply = std::move(answer)});
      !sent)
    return reply.fail(sent.error());
  app.runtime().blocking_then(
      [future = std::move(future)]() mutable -> Status {
        if (future.wait_for(kReplyLimit) != std::future_status::ready)
          return fail(text(texts::kStale));
        try {
          return future.get();
        } catch (const std::future_error&) {
          return fail(text(texts::kStale));  // the controller dropped it unanswered
        }
      },
      [reply](std::optional<Status> outcome) {
        if (!outcome) return reply.fail(text(texts::kStale));
        if (!outcome->ok()) return reply.fail(outcome->error());
        reply.ok();
      });
}

}  // namespace

Result<json::OrderedJson> read_update_popup(core::App& app, core::Window window) {
  if (auto ok = check_popup_window(window); !ok) return ok.failure();
  auto* state = app.try_state<PopupState>();
  if (!state) return fail(text(texts::kStale));
  const bool exiting = desktop_runtime::is_app_exiting(app);
  auto inner = state->inner.lock();
  if (inner.poisoned()) return fail(text(texts::kStale));
  if (inner->closing_since || exiting) return json::OrderedJson(nullptr);
  const auto current = model::current_update_popup(inner->model, state->clock->steady_now());
  if (!current) return json::OrderedJson(nullptr);
  return model::update_popup_payload_to_json(*current);
}

Status ready_update_popup(core::App& app, core::Window window, std::uint64_t generation) {
  if (auto ok = check_popup_request(app, window, generation, false); !ok) return ok;
  return send_popup_command(app, PopupCommand{.kind = Kind::ready, .value = generation});
}

void dismiss_update_popup(core::App& app, core::Window window, std::uint64_t generation,
                          core::Reply reply) {
  ask_controller(app, window, generation, Kind::dismiss, std::move(reply));
}

void download_update_popup(core::App& app, core::Window window, std::uint64_t generation,
                           core::Reply reply) {
  ask_controller(app, window, generation, Kind::download, std::move(reply));
}

}  // namespace velmora::update_popup
