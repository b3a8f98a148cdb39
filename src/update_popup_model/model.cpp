/*
 * Holds the pure state logic of the update popup: the candidate version, a possible deferral, the
 * waiting clock, and at most one popup entry with its generation, render and show times.
 * decide_update_popup is polled with the current times and blockers and returns none, wait, open,
 * show, showing or expire. The caller then acts with begin_update_popup, mark_update_popup_shown,
 * or by clearing the popup. Changing the candidate resets the entry and the waiting clock, so each
 * version waits and shows from the start.
 */
#include "update_popup_model/model.hpp"

#include "app_updates/semver.hpp"
#include "core/local_origin.hpp"

namespace velmora::update_popup_model {

namespace {

UpdatePopupPayload payload_of(const UpdatePopupEntry& popup) {
  return {popup.generation, popup.version, popup.edge};
}

}  // namespace

bool set_update_popup_candidate(UpdatePopupModel& model, std::optional<std::string> version) {
  // A version the popup rejects is treated as no candidate. Setting the same value again returns
  // false and leaves a running popup untouched.
  if (version && !app_updates::is_popup_version(*version)) version.reset();
  if (version == model.candidate) return false;
  model.candidate = std::move(version);
  model.popup.reset();
  model.waiting_since.reset();
  return true;
}

UpdatePopupDecision decide_update_popup(UpdatePopupModel& model, SteadyTime now,
                                        std::int64_t now_unix, bool user_busy,
                                        bool mail_popup_active, bool other_block) {
  using enum UpdatePopupDecision;
  // A deferral holds back only its own version and only while its expiry is still ahead.
  if (!model.candidate) return none;
  if (model.deferral && model.deferral->version == *model.candidate &&
      model.deferral->untilUnix > now_unix)
    return none;
  // The quiet wait is counted from the first decision after the candidate is set, not from when
  // the candidate was set.
  if (!model.waiting_since) model.waiting_since = now;
  // A shown popup keeps its full display time, even past the quiet wait; only
  // the user turning busy ends it early, a new-mail popup does not.
  if (model.popup && model.popup->shown_at)
    return user_busy || now >= *model.popup->shown_at + kDisplayTime ? expire : showing;
  // A popup that was created but not rendered within kRenderLimit expires. The quiet-wait limit
  // then ends any offer that was never shown.
  if (model.popup && now >= model.popup->created_at + kRenderLimit) return expire;
  if (now >= *model.waiting_since + kQuietWait) return expire;
  const bool blocked = user_busy || mail_popup_active || other_block;
  if (!model.popup) return blocked ? wait : open;
  if (blocked) return wait;
  return model.popup->rendered ? show : wait;
}

Status begin_update_popup(UpdatePopupModel& model, PopupEdge edge, SteadyTime now) {
  if (!model.candidate) return fail(std::string(texts::kNoCandidate));
  // The counter stops at the ceiling instead of wrapping, so no two popups share a generation.
  if (model.generation_counter >= kGenerationCeiling)
    return fail(std::string(texts::kGenerationExhausted));
  ++model.generation_counter;
  model.popup = UpdatePopupEntry{*model.candidate, model.generation_counter, edge, now, false, {}};
  return {};
}

std::optional<UpdatePopupPayload> mark_update_popup_shown(UpdatePopupModel& model, SteadyTime now,
                                                          PopupEdge edge) {
  auto& popup = model.popup;
  // A popup can be marked shown only once, only after it has rendered, and only before its render
  // limit.
  if (!popup || !popup->rendered || popup->shown_at || now >= popup->created_at + kRenderLimit)
    return std::nullopt;
  popup->edge = edge;
  popup->shown_at = now;
  return payload_of(*popup);
}

std::optional<UpdatePopupPayload> current_update_popup(const UpdatePopupModel& model,
                                                       SteadyTime now) {
  const auto& popup = model.popup;
  if (!popup) return std::nullopt;
  // The deadline is the display time after showing, or the render limit before that. At or past
  // the deadline no popup is reported.
  const SteadyTime deadline =
      popup->shown_at ? *popup->shown_at + kDisplayTime : popup->created_at + kRenderLimit;
  if (now >= deadline) return std::nullopt;
  return payload_of(*popup);
}

json::OrderedJson update_popup_payload_to_json(const UpdatePopupPayload& payload) {
  json::OrderedJson out = json::OrderedJson::object();
  out["generation"] = payload.generation;
  out["version"] = payload.version;
  out["edge"] = mail_popup::serialize_popup_edge(payload.edge);
  return out;
}

// Only the popup window's own label on a local origin passes. The authority must be a bare host,
// so "user@host" or "host:8080" is rejected. The path must match exactly, so a trailing "?" or "#"
// also fails.
bool is_update_popup_page(std::string_view label, std::string_view url) {
  if (label != kUpdatePopupWindow || !core::is_local_origin(url)) return false;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, path_start);
  // No user, password or port: the host alone.
  if (authority.find_first_of("@:") != std::string_view::npos) return false;
  if (path_start == std::string_view::npos) return false;
  // The exact path, with no query or fragment (not even an empty one).
  return rest.substr(path_start) == "/" + std::string(kUpdatePopupPage);
}

}  // namespace velmora::update_popup_model
