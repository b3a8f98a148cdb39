#pragma once
// The outbox and the submission state.
//
// Two records keep a message id from reaching the recipients more than once:
// the `outbox` table (one row per id ever handed to the SMTP server, with the
// content fingerprint of that attempt and its outcome) and the process-wide
// active-submission map, which counts the send tasks running for each id.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::mail_submission {

using json::Json;
using json::OrderedJson;
using mail_store::Connection;

// ---------------------------------------------------------------- active submissions

using SubmissionCounts = std::map<std::string, std::uint64_t, std::less<>>;
using SubmissionMap = PoisonLock<SubmissionCounts>;

// The one map of the process, empty at start and never persisted.
SubmissionMap& active_submission_map();

// The token of one running submission: it holds a copy of the id and takes
// its count back exactly once, when it is dropped (or released early).
class ActiveSubmission {
 public:
  ActiveSubmission() = default;
  explicit ActiveSubmission(std::string id) : id_(std::move(id)), live_(true) {}
  ActiveSubmission(ActiveSubmission&& other) noexcept
      : id_(std::move(other.id_)), live_(std::exchange(other.live_, false)) {}
  ActiveSubmission& operator=(ActiveSubmission&& other) noexcept;
  ActiveSubmission(const ActiveSubmission&) = delete;
  ActiveSubmission& operator=(const ActiveSubmission&) = delete;
  ~ActiveSubmission() { release(); }

  const std::string& id() const { return id_; }
  bool live() const { return live_; }
  void release();

 private:
  std::string id_;
  bool live_ = false;
};

// Adds one to the id's count. "Cannot check the active submission." when the
// map's lock was abandoned by a failed holder; "Too many submission attempts
// for this message." when the count cannot grow (nothing is counted then).
Result<ActiveSubmission> track_active_submission(std::string_view id);

// Takes one from the id's count and removes the id at zero; nothing happens
// when the id has no entry or the map's lock was abandoned.
void release_active_submission(std::string_view id);

// ---------------------------------------------------------------- guards

// 1 to 512 bytes; no character with a code below 32 or from 127 to 159.
Status check_message_id(std::string_view id);
// The record is an object whose `id` is the given id and whose `account` is a
// non-empty text; answers that account.
Result<std::string> check_compared_message(std::string_view id, const Json& record);

// ---------------------------------------------------------------- outbox

inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnknown = "unknown";

// Whether a new attempt of the id with this content may start: none = go on;
// a record = the id was already accepted with this content (the stored record
// is the answer); a failure = refused (an uncertain earlier attempt, or an
// acceptance with other content).
Result<std::optional<Json>> check_outbox_entry(Connection& db, std::string_view id,
                                               std::string_view fingerprint);

struct SubmissionState {
  std::string state;  // "none", "failed", "sending", "unknown", "accepted"
  bool active = false;
  bool draft_stored = false;
  std::optional<bool> matches_content;  // null without a fingerprint or an outbox row

  OrderedJson to_json() const;
};

// The state of the id as the outbox, the drafts and `active` tell it.
Result<SubmissionState> read_submission_row(Connection& db, std::string_view id,
                                            const std::optional<std::string>& fingerprint,
                                            bool active);

// The blocking body of read_message_submission: opens the database read-only,
// then reads the row while the active-submission map stays locked.
Result<SubmissionState> read_submission_state(const std::filesystem::path& database,
                                              std::string_view id,
                                              const std::optional<std::string>& fingerprint);

}  // namespace velmora::mail_submission
