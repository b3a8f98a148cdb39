#pragma once
// Recovery copies: the complete message being written (attachment data
// included), stored under its id with the submission state at the time of
// saving, so a message whose draft may no longer change is never lost. A copy
// is replaced by the next save of its id and never deleted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_submission {

inline constexpr std::size_t kRecoveryCopyLimit = 25'165'824;  // 24 MiB

// Writes the copy of `id` in one immediate transaction while the
// active-submission map stays locked; refused while a send of the id is
// registered.
Status write_recovery_copy(mail_store::Connection& db, std::string_view id, const json::Json& mail);

// The stored `mail` of the id, or none.
Result<std::optional<json::Json>> read_recovery_copy(mail_store::Connection& db,
                                                     std::string_view id);

// The blocking bodies of save_message_recovery and read_message_recovery: the
// copy written through a connection whose commits are on disk when it
// returns, and read through a read-only one.
Status save_recovery_copy(const std::filesystem::path& database, std::string_view id,
                          const json::Json& mail);
Result<std::optional<json::Json>> load_recovery_copy(const std::filesystem::path& database,
                                                     std::string_view id);

// "2024-05-01T09:30:12.250+00:00": UTC, the offset written out, a fraction of
// 3, 6 or 9 digits as the time needs (none for a whole second).
std::string format_saved_at(std::int64_t unix_nanoseconds);

}  // namespace velmora::mail_submission
