#pragma once
// What the update popup controller consults and keeps: the version that may
// be offered, the deferral in force, the popup being opened or shown and its
// generations, and the decision of what to do now.
//
// The operations do no window work, send no events and read no clock: the
// caller passes monotonic time, calendar seconds and the quiet-state answers,
// and holds the popup's state lock around every call.
//
// A popup runs: candidate set → open (begin_update_popup: new generation) →
// the page reports it rendered → show (mark_update_popup_shown) → showing for
// 20 s → expire. A popup not shown within 15 s of its creation, 30 s of waiting
// for a quiet moment, or the user turning busy while it is shown also expire.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mail_popup/placement.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::update_popup_model {

using mail_popup::PopupEdge;
using SteadyTime = Clock::SteadyTime;

inline constexpr std::chrono::seconds kRenderLimit{15};
inline constexpr std::chrono::seconds kDisplayTime{20};
inline constexpr std::chrono::seconds kQuietWait{30};
inline constexpr std::int64_t kDeferralSeconds = 86'400;
inline constexpr std::size_t kDeferralFileLimit = 4'096;
inline constexpr std::uint64_t kGenerationCeiling = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::string_view kDeferralFile = "windows-update-popup-v1.json";
inline constexpr std::string_view kUpdatePopupWindow = "update-notification";
inline constexpr std::string_view kUpdatePopupPage = "update-notification.html";

// A version the user asked not to be offered until untilUnix.
struct Deferral {
  std::uint8_t schemaVersion = 1;
  std::string version;
  std::int64_t untilUnix = 0;
  friend bool operator==(const Deferral&, const Deferral&) = default;
};

struct UpdatePopupEntry {
  std::string version;
  std::uint64_t generation = 0;
  PopupEdge edge = PopupEdge::bottom;
  SteadyTime created_at;
  bool rendered = false;  // the page reported this generation rendered
  std::optional<SteadyTime> shown_at;
};

struct UpdatePopupModel {
  std::optional<std::string> candidate;
  std::optional<Deferral> deferral;
  std::optional<UpdatePopupEntry> popup;
  std::optional<SteadyTime> waiting_since;
  std::uint64_t generation_counter = 0;  // never decreases
};

struct UpdatePopupPayload {
  std::uint64_t generation = 0;
  std::string version;
  PopupEdge edge = PopupEdge::bottom;
  friend bool operator==(const UpdatePopupPayload&, const UpdatePopupPayload&) = default;
};

enum class UpdatePopupDecision { none = 0, wait = 1, open = 2, show = 3, showing = 4, expire = 5 };

// True when the candidate changed; an invalid version counts as none. A change
// drops the popup and the waiting start.
bool set_update_popup_candidate(UpdatePopupModel& model, std::optional<std::string> version);

UpdatePopupDecision decide_update_popup(UpdatePopupModel& model, SteadyTime now,
                                        std::int64_t now_unix, bool user_busy,
                                        bool mail_popup_active, bool other_block);

Status begin_update_popup(UpdatePopupModel& model, PopupEdge edge, SteadyTime now);
std::optional<UpdatePopupPayload> mark_update_popup_shown(UpdatePopupModel& model, SteadyTime now,
                                                          PopupEdge edge);
// The payload of a popup within its deadline.
std::optional<UpdatePopupPayload> current_update_popup(const UpdatePopupModel& model,
                                                       SteadyTime now);
json::OrderedJson update_popup_payload_to_json(const UpdatePopupPayload& payload);

// The deferral file: absent → none; untilUnix is cut to now + 86,400 on
// reading. Texts are English only.
Result<std::optional<Deferral>> read_update_popup_deferral(const std::filesystem::path& path,
                                                           std::int64_t now_unix);
Status write_update_popup_deferral(const std::filesystem::path& path, const Deferral& deferral);

// The label "update-notification" showing "/update-notification.html" on the
// local origin, with no port, user, query or fragment.
bool is_update_popup_page(std::string_view label, std::string_view url);

namespace texts {
inline constexpr std::string_view kNoCandidate = "No verified update candidate.";
inline constexpr std::string_view kGenerationExhausted =
    "Update notification generation exhausted.";
inline constexpr std::string_view kCannotReadDeferral =
    "Cannot read update notification preferences.";
inline constexpr std::string_view kDeferralTooLarge =
    "Update notification preferences are too large.";
inline constexpr std::string_view kInvalidDeferralFile = "Invalid update notification preferences.";
inline constexpr std::string_view kInvalidDeferral = "Invalid update notification preference.";
inline constexpr std::string_view kInvalidDeferralDirectory =
    "Invalid update notification directory.";
inline constexpr std::string_view kCannotSaveDeferral =
    "Cannot save update notification preferences.";
inline constexpr std::string_view kCannotPersistDeferral =
    "Cannot persist update notification preferences.";
}  // namespace texts

}  // namespace velmora::update_popup_model
