/*
 * Provides the vault export's checks and its access to mail data. It validates the calling window
 * and the request id, normalizes attachment choices, and derives deterministic deposit ids. It
 * also opens the mail store read-only and an IMAP session for a record's account, and fetches the
 * original message under a 25 MiB cap. Attachment data is decoded from data URLs in the record,
 * and file names are cleaned up. Byte buffers that held message or attachment content are wiped
 * once copied into SecretBytes.
 */
#include "mail_kivo/sources.hpp"

#include <algorithm>
#include <limits>

#include "core/local_origin.hpp"
#include "mail_engine/folders.hpp"
#include "mail_kivo/texts.hpp"
#include "mail_mime/body.hpp"
#include "mail_store/store.hpp"
#include "net/imap.hpp"
#include "net/imap_commands.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_kivo {

namespace {

// Turns a bilingual text into a Failure in the current UI language.
Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused too
}

// Null when the record has no `remote` object or that object lacks `key`.
const Json* remote_member(const Json& record, std::string_view key) {
  const Json* remote = json::member(record, "remote");
  return remote ? json::member(*remote, key) : nullptr;
}

// No `remote` (a local message), or remote.loaded exactly true.
bool counts_as_loaded(const Json& record) {
  const Json* remote = json::member(record, "remote");
  if (remote == nullptr || remote->is_null()) return true;
  const Json* loaded = json::member(*remote, "loaded");
  return loaded != nullptr && loaded->is_boolean() && loaded->get<bool>();
}

// A missing or non-array `attachments` member gives false. An empty array gives true, because
// `all_of` over nothing holds.
bool every_attachment_has_data(const Json& record) {
  const Json* attachments = json::member(record, "attachments");
  if (attachments == nullptr || !attachments->is_array()) return false;
  return std::all_of(attachments->begin(), attachments->end(), [](const Json& entry) {
    const Json* data = json::member(entry, "data");
    return data != nullptr && data->is_string();
  });
}

}  // namespace

// Only an absolute URL with a "://" can pass. Anything else, including a URL with no scheme, stays
// non-local and is refused.
Status check_export_window(const std::optional<std::string>& url, std::string_view label) {
  if (!url) return say(texts::kCannotVerifySource);
  // Scheme and host count in lower case; the authority must name no port.
  std::string address = *url;
  const auto scheme_end = address.find("://");
  bool local = false;
  if (scheme_end != std::string::npos) {
    // The authority ends at the first '/', '?', '#' or backslash after the scheme. If none
    // appears, it runs to the end of the URL.
    const auto authority_end = address.find_first_of("/?#\\", scheme_end + 3);
    const std::size_t end = authority_end == std::string::npos ? address.size() : authority_end;
    std::string origin = ascii_lower(std::string_view(address).substr(0, end));
    std::string_view authority = std::string_view(origin).substr(scheme_end + 3);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    // Any colon left in the authority is a port and makes the window non-local. The origin is
    // checked with a trailing "/" appended.
    local = authority.find(':') == std::string_view::npos && core::is_local_origin(origin + "/");
  }
  if (!local || label != "main") return say(texts::kMainLocalWindowOnly);
  return {};
}

Result<RequestId> parse_export_request_id(std::string_view text) {
  RequestId id{};
  // The text must be 36 characters long with '4' at index 14, matching the layout of a version-4
  // UUID, xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx.
  if (text.size() != 36 || text[14] != '4') return say(texts::kInvalidExportId);
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The dashes at 8, 13, 18 and 23 split the text into hex groups of 8, 4, 4, 4 and 12 digits.
    // Every group has an even length, so `i + 1` always stays inside the text.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return say(texts::kInvalidExportId);
      ++i;
      continue;
    }
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return say(texts::kInvalidExportId);
    // Each pair of hex digits becomes one byte, so 32 digits fill 16 bytes.
    id[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

Result<AttachmentChoice> check_attachment_indices(AttachmentChoice indices) {
  // No choice at all is passed on as "none", which means the whole message.
  if (!indices) return AttachmentChoice{};
  std::vector<std::uint64_t> sorted = std::move(*indices);
  std::sort(sorted.begin(), sorted.end());
  // Duplicates are found after sorting. For example, [3, 1, 3] sorts to [1, 3, 3] and is refused,
  // and so is an empty list.
  if (sorted.empty() || sorted.size() > kMaxChosenAttachments ||
      std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return say(texts::kSelectAttachments);
  }
  return AttachmentChoice(std::move(sorted));
}

// The hash input is a fixed prefix, a NUL separator, the 16 request-id bytes and the file index as
// 8 big-endian bytes. The same request and index therefore always give the same id, which lets a
// retry find its earlier deposits.
std::string derive_deposit_id(const RequestId& request_id, std::uint64_t file_index) {
  std::string input = "velmora-kivo-export-v1";
  input.push_back('\0');
  input.append(reinterpret_cast<const char*>(request_id.data()), request_id.size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    input.push_back(static_cast<char>(file_index >> shift & 0xFF));
  }
  crypto::Digest digest = crypto::sha256(input);
  // Sets the version nibble to 4 and the variant bits to 10, so the first 16 digest bytes read as
  // a version-4 UUID in lower-case 8-4-4-4-12 form.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  const std::string hex = crypto::hex_lower(digest.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

Result<mail_store::Connection> open_mail_store_read_only(const SourceContext& context) {
  // A database path that could not be resolved is passed on as its own failure.
  if (!context.db_path) return context.db_path.failure();
  return mail_store::open_mail_store_read_only(context.db_path.value());
}

Result<mail_engine::ImapSession> open_message_session(const SourceContext& context,
                                                      mail_store::Connection& db,
                                                      const Json& record) {
  const Json* account = json::member(record, "account");
  // The record's account must be a string. Its stored setup and password open the session.
  if (account == nullptr || !account->is_string()) return say(texts::kMissingAccount);
  auto setup = mail_store::read_account_setup(db, account->get_ref<const std::string&>());
  if (!setup) return setup.failure();
  return mail_engine::connect_with_stored_password(context.credentials, *setup, context.connect);
}

Result<SecretBytes> fetch_original_message(mail_engine::ImapSession& session, const Json& record) {
  // A size known to be too large costs no command.
  if (const Json* size = remote_member(record, "size")) {
    auto bytes = json::as_u64(*size);
    // A size that cannot be read as u64 is ignored, and the server's reply is then limited
    // instead.
    if (bytes && *bytes > kMaxOriginalMessageBytes) return say(texts::kMessageOver25MiB);
  }
  auto uid = mail_engine::select_message_folder(session, record);
  if (!uid) return uid.failure();

  // Whatever size the server declares, no more than 25 MiB is ever read.
  net::imap::Limits limits;
  limits.max_literal = kMaxOriginalMessageBytes;
  auto reply = net::imap::uid_fetch(session.client(), std::to_string(*uid),
                                    "(UID RFC822.SIZE BODY.PEEK[])", limits);
  if (net::failed(reply)) {
    // A literal longer than the limit becomes the size message rather than a generic retrieval
    // error.
    if (net::error_of(reply).kind == net::NetErrorKind::too_long) {
      return say(texts::kMessageOver25MiB);
    }
    return say(texts::kCannotRetrieveOriginal);
  }
  auto& responses = std::get<0>(reply);
  std::optional<Result<SecretBytes>> found;
  for (net::imap::FetchData& data : responses) {
    // Only the first response for the requested UID is used. Other responses and later duplicates
    // are skipped.
    if (found || data.uid() != *uid) continue;
    // This stays the answer unless a BODY[] string item follows, so a reply without the body
    // counts as moved or deleted.
    found.emplace(say(texts::kMovedOrDeleted));
    for (net::imap::FetchItem& item : data.items) {
      if (ascii_lower(item.name) != "body[]") continue;
      if (item.value.kind != net::imap::Value::Kind::string) break;
      if (item.value.text.size() > kMaxOriginalMessageBytes) {
        found.emplace(say(texts::kMessageOver25MiB));
      } else {
        found.emplace(SecretBytes(item.value.text));
      }
      break;
    }
  }
  // The reply's own copies of the bytes go as well.
  for (net::imap::FetchData& data : responses) {
    for (net::imap::FetchItem& item : data.items) {
      // The whole capacity is wiped, not just the size, which covers any bytes beyond the current
      // length as well.
      crypto::wipe(item.value.text.data(), item.value.text.capacity());
    }
  }
  if (!found) return say(texts::kMovedOrDeleted);
  return std::move(*found);
}

Status load_message_attachments(const SourceContext& context, mail_store::Connection& db,
                                Json& record) {
  // A local or fully loaded record whose attachments all carry data needs no server round trip.
  if (counts_as_loaded(record) && every_attachment_has_data(record)) return {};
  auto session = open_message_session(context, db, record);
  if (!session) return session.failure();
  auto bytes = fetch_original_message(*session, record);
  if (!bytes) return bytes.failure();
  session->logout();
  std::optional<mail_mime::MessageTime> no_arrival_time;
  // The record and the fetched bytes go to `render_message_body`, and its status is this
  // function's result.
  return mail_mime::render_message_body(record, bytes->view(), no_arrival_time);
}

Result<SecretBytes> decode_attachment_data(const Json& entry, std::uint64_t limit) {
  const Json* data = json::member(entry, "data");
  if (data == nullptr || !data->is_string()) return say(texts::kAttachmentDataMissing);
  const std::string_view url = data->get_ref<const std::string&>();
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return say(texts::kInvalidAttachmentData);
  const std::string_view header = url.substr(0, comma);
  const std::string_view encoded = url.substr(comma + 1);
  // Four characters for every started group of three bytes of the limit.
  const std::uint64_t groups = limit / 3 + (limit % 3 != 0 ? 1 : 0);
  // When `groups * 4` would overflow, any length counts as fitting, and the decoded size check
  // below still applies.
  const bool fits = groups > UINT64_MAX / 4 || encoded.size() <= groups * 4;
  // A header of at least 12 characters, the length of "data:" plus ";base64", keeps the required
  // prefix and suffix from overlapping.
  if (!header.starts_with("data:") || !header.ends_with(";base64") || header.size() < 12 || !fits) {
    return say(texts::kAttachmentFormat);
  }
  auto decoded = crypto::base64_decode(encoded);
  if (!decoded) return say(texts::kInvalidAttachmentData);
  SecretBytes bytes(*decoded);
  // The decoded copy is wiped once its bytes have been moved into SecretBytes.
  crypto::wipe(decoded->data(), decoded->capacity());
  // The encoded length only bounds the size roughly, so the decoded size is checked exactly
  // against the limit.
  if (bytes.size() > limit) return say(texts::kAttachmentOverLimit);
  return bytes;
}

std::string sanitize_file_name(std::string_view text, std::string_view default_name) {
  return utf8::file_name(text, default_name, kMaxFileNameBytes);
}

// The view points into `object`, so it is valid only while the record lives. A missing or
// non-string member gives an empty view.
std::string_view text_member(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

std::string message_file_name(const Json& record) {
  // The byte cap applies to the cleaned subject, and ".eml" is appended afterwards.
  return sanitize_file_name(text_member(record, "subject"), kDefaultMessageName) + ".eml";
}

std::string attachment_file_name(const Json& entry) {
  // Cleaned whole, then cut keeping the extension: a stored name of 240
  // characters may well pass 240 bytes.
  const std::string cleaned = utf8::file_name(text_member(entry, "name"), kDefaultAttachmentName,
                                              std::numeric_limits<std::size_t>::max());
  return mail_mime::cut_file_name(cleaned, kMaxFileNameBytes, mail_mime::NameLength::Bytes);
}

}  // namespace velmora::mail_kivo
