#pragma once
// Where the files of a vault export come from, and the checks made before any
// of them is read: the calling window, the request id, the chosen attachment
// indices, the deposit id of each file, the read-only mail database, the
// message's attachments (downloaded and rendered in memory when the stored
// record does not carry them yet), the original message over IMAP, one
// attachment's decoded data, and the file names.
//
// Nothing here writes to the mail database or the server (the fetch uses
// BODY.PEEK), talks to the vault or keeps state between calls. The operations
// that reach the database and the server run with EngineGate held by the
// caller. Every buffer of message or attachment bytes is a SecretBytes, wiped
// before its memory goes back.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "platform/services.hpp"
#include "secret_buffer.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_kivo {

using json::Json;
using quarrybox::transfer::SecretBytes;

inline constexpr std::uint64_t kMaxOriginalMessageBytes = 26'214'400;
inline constexpr std::uint64_t kMaxListedAttachmentBytes = 26'214'400;
inline constexpr std::size_t kMaxChosenAttachments = 100;
inline constexpr std::size_t kMaxFileNameBytes = 240;
// Stored default names stay Polish in both interface languages.
inline constexpr std::string_view kDefaultMessageName = "wiadomość";
inline constexpr std::string_view kDefaultAttachmentName = "załącznik";

// The caller's current address (none: it could not be read) and label: only
// the window "main" on the local origin, with no explicit port.
Status check_export_window(const std::optional<std::string>& url, std::string_view label);

// A request id: the 16 bytes of a version-4 UUID in the order of its text.
using RequestId = std::array<std::uint8_t, 16>;
// Exactly the canonical lower-case hyphenated form with version digit 4.
Result<RequestId> parse_export_request_id(std::string_view text);

// None: the whole message. Otherwise 1 to 100 different indices, sorted.
using AttachmentChoice = std::optional<std::vector<std::uint64_t>>;
Result<AttachmentChoice> check_attachment_indices(AttachmentChoice indices);

// SHA-256 over "velmora-kivo-export-v1", a zero byte, the request id and the
// file index (big-endian), cut to 16 bytes and marked as a version-4 UUID.
// File index 0 is the whole message, i + 1 the attachment at index i.
std::string derive_deposit_id(const RequestId& request_id, std::uint64_t file_index);

// What the sources need of the application: the database path (or the text
// that it cannot be located), the credential store and the IMAP settings.
struct SourceContext {
  Result<std::filesystem::path> db_path = Failure{};
  platform::CredentialStore* credentials = nullptr;
  mail_engine::ConnectOptions connect;
};

// The existing database opened read-only, never created, no schema set-up.
Result<mail_store::Connection> open_mail_store_read_only(const SourceContext& context);

// A signed-in IMAP session for the record's account.
Result<mail_engine::ImapSession> open_message_session(const SourceContext& context,
                                                      mail_store::Connection& db,
                                                      const Json& record);

// The message as the server stores it, fetched with
// "UID FETCH <uid> (UID RFC822.SIZE BODY.PEEK[])"; at most 25 MiB. The session
// is left signed in: the caller logs out after success and just drops it
// after a failure.
Result<SecretBytes> fetch_original_message(mail_engine::ImapSession& session, const Json& record);

// Makes every entry of the record's `attachments` carry its `data`: a loaded
// record that already does is left as it is; any other is downloaded and
// rendered into the record in memory. The record is never written back.
Status load_message_attachments(const SourceContext& context, mail_store::Connection& db,
                                Json& record);

// The attachment entry's data URL decoded, at most `limit` bytes; the length
// of the Base64 text is checked before anything is decoded.
Result<SecretBytes> decode_attachment_data(const Json& entry, std::uint64_t limit);

// Control characters (U+0000-U+001F, U+007F-U+009F), "/" and "\" dropped, cut
// before the character that would pass 240 bytes; the default in place of an
// empty or blank result, and of "." and "..", which name no file.
std::string sanitize_file_name(std::string_view text, std::string_view default_name);

// The member's text, or "" when it is missing or not a text.
std::string_view text_member(const Json& object, std::string_view key);

// The whole message's file name: the cleaned subject and ".eml".
std::string message_file_name(const Json& record);
// An attachment entry's file name: cleaned as above, but a name over 240 bytes
// is cut before its extension, which it keeps (mail_mime::cut_file_name).
std::string attachment_file_name(const Json& entry);

}  // namespace velmora::mail_kivo
