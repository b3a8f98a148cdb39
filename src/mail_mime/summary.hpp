#pragma once
// Header-level reading of received mail: the list row built from a fetched
// header block, the conversation ("thread") fields, and the small parsers the
// rest of the program shares (message-id lists, address lists, times).
//
// Nothing here keeps state or touches the database; callers store the records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_mime {

using json::Json;

// An instant with the UTC offset it was expressed in (for example an IMAP
// INTERNALDATE "01-Jul-2003 02:44:25 -0700" is {unix of that instant, -25200}).
struct MessageTime {
  std::int64_t unix_seconds = 0;
  std::int32_t offset_seconds = 0;  // east of UTC positive
  friend bool operator==(const MessageTime&, const MessageTime&) = default;
};

// One header field as the MIME parser delivers it.
struct HeaderField {
  std::string name;   // as written
  std::string value;  // unfolded, RFC 2047 decoded, valid UTF-8, trimmed
  std::string raw;    // unfolded but not decoded (used for address grammar)
};
using HeaderFields = std::vector<HeaderField>;

// Splits a header block (or a whole message) into its top-level header fields.
// Fails with "Cannot read the message header." when the parser refuses it.
Result<HeaderFields> parse_header_block(std::string_view bytes);

// First field of that name (ASCII case-insensitive), or nullptr.
const HeaderField* first_header(const HeaderFields& fields, std::string_view name);

// The list row of a message from its fetched header block (BODY[HEADER]).
Result<Json> build_message_summary(std::string_view header_block, std::string_view account_id,
                                   std::string_view folder_role, std::string_view mailbox,
                                   std::uint32_t uid_validity, std::uint32_t uid,
                                   const MessageTime& message_time, bool unread, bool starred,
                                   std::uint32_t size);

// Writes the thread fields (remote.messageId, references, inReplyTo, sentAt,
// date, time, remote.threadVersion). A usable Date header replaces
// `message_time`. Does nothing when `record` is not an object.
void read_thread_headers(Json& record, const HeaderFields& fields,
                         std::optional<MessageTime>& message_time);

// Header-only refresh of a stored record: parses the block, then applies
// read_thread_headers. The record is unchanged when the block is unreadable.
Status read_conversation_headers(Json& record, std::string_view header_block,
                                 std::optional<MessageTime>& message_time);

// Carries the stored body placeholder marker (uiFallbacks.text "empty" or
// "html-unavailable") into a record rebuilt from fresh headers.
void carry_ui_fallbacks(Json& fresh, const Json& stored);

// Valid message ids of every header field called `name`, in order, without
// repeats, at most 100 (the first id and the 99 most recent), nothing when the
// values add up to more than 65,536 bytes.
std::vector<std::string> read_message_id_list(const HeaderFields& fields, std::string_view name);

// "<" local "@" domain ">": 5 to 998 bytes, exactly one "@" that is neither
// first nor last inside the brackets, only 0x21..0x7E other than "<" and ">".
bool is_valid_message_id(std::string_view text);

// Address entries {"email","name"} of an address-list header value; group
// members stand in place of their group; an unreadable list gives [].
Json parse_address_list(std::string_view value);

// 64 lower-case hexadecimal digits of the SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

// "remote:{account}:{sha256 of mailbox}:{uidValidity}:{uid}".
std::string remote_message_id(std::string_view account_id, std::string_view mailbox,
                              std::uint32_t uid_validity, std::uint32_t uid);

// RFC 3339 with whole seconds: "Z" for a zero offset, else "+hh:mm"/"-hh:mm".
std::string format_rfc3339(const MessageTime& time);
// Strict RFC 3339 reader (fractions allowed, "T", "t" or " " between date and time).
std::optional<MessageTime> parse_rfc3339(std::string_view text);

// "%Y-%m-%d" and "%H:%M" of the instant in the computer's local time zone.
struct LocalDateTime {
  std::string date;
  std::string time;
};
std::optional<LocalDateTime> local_date_time(std::int64_t unix_seconds);

}  // namespace velmora::mail_mime
