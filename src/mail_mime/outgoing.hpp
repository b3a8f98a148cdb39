#pragma once
// Building the MIME message of an outgoing mail from the composer's
// OutgoingMail object.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_mime {

using json::Json;

inline constexpr std::size_t kMaxSendingIdBytes = 200;
inline constexpr std::size_t kMaxRecipients = 100;
inline constexpr std::size_t kMaxReferences = 100;
inline constexpr std::size_t kMaxReferencesBytes = 65'536;
inline constexpr std::size_t kMaxBodyBytes = 2'000'000;
inline constexpr std::size_t kMaxAttachments = 100;
inline constexpr std::size_t kMaxAttachmentBytes = 15'728'640;
inline constexpr std::size_t kMaxOutgoingMessageBytes = 26'214'400;

// A mailbox of the To or Cc list.
struct Mailbox {
  std::optional<std::string> name;  // display name, used unchanged; none when absent
  std::string email;
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// The built message, ready for SMTP and for the Sent copy.
struct BuiltMessage {
  // The whole formatted message with CRLF line ends. Formatted once, so every
  // use (SMTP DATA, IMAP APPEND) sends the same bytes.
  std::string bytes;
  // "<quon-" + sha256_hex(id) + "@" + domain of the account address + ">".
  std::string message_id;
  // Envelope: the account address, then every To and Cc address in order.
  std::string envelope_from;
  std::vector<std::string> envelope_to;
};

// Tests every field against the limits, in the fixed order, and builds the
// message. The first failing rule decides the answer text.
Result<BuiltMessage> build_outgoing_message(const Json& mail, std::string_view account_address);

// {"email": address, "name": display name or anything else}.
Result<Mailbox> parse_recipient(const Json& entry);

// The References ids of the mail (repeats dropped), or the conversation-header text.
Result<std::vector<std::string>> check_reply_headers(const Json& mail);

// The address syntax the builder accepts: local@domain with a dot-atom local
// part of at most 64 bytes and a domain of letter/digit/hyphen labels (or an
// address literal in brackets) of at most 255 bytes, ASCII only.
bool is_valid_address(std::string_view address);

// The domain of an account address: after the first "@" up to the next "@" or
// the end; nullopt without "@".
std::optional<std::string> address_domain(std::string_view address);

}  // namespace velmora::mail_mime
