#pragma once
// The content fingerprint of an outgoing message: the SHA-256 of a canonical
// JSON text over the account and the content keys, which ties an outbox row, a
// submission query and a recovery copy to one exact content.

#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_submission {

// The canonical text: {"account","attachments","body","cc","inReplyTo",
// "recipients","references" (only when neither null nor an empty list),
// "subject"}, each content key taken whole (null when missing), compact, keys
// in ascending byte order at every level.
Result<std::string> canonical_content_text(std::string_view account, const json::Json& record);

// 64 lower-case hexadecimal digits; "Invalid message." when the canonical text
// cannot be written.
Result<std::string> content_fingerprint(std::string_view account, const json::Json& record);

}  // namespace velmora::mail_submission
