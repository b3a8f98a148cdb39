/*
 * Decides whether a locally kept sent record and the server's copy describe the same message,
 * comparing one field at a time and returning false at the first difference. sent_copy_matches
 * drives the check. sent_body_text, sent_address_list, sent_reference_list and data_url_payload
 * each turn one field into a comparable form. Each of these returns none for malformed or
 * oversized input, and none on either side means no match. Attachment payloads are compared as
 * base64 text and sized from their length, never decoded.
 */
#include "mail_sent/sent_compare.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace velmora::mail_sent {

namespace {

using json::Json;

// A function-local static lets value_of hand back a reference for a missing key, so a missing
// member and an explicit null read the same to callers.
const Json& null_json() {
  static const Json kNull(nullptr);
  return kNull;
}

const Json& value_of(const Json& record, std::string_view key) {
  const Json* value = json::member(record, key);
  return value ? *value : null_json();
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Only reached for characters that passed is_base64_char, so anything other than '+' here is
  // '/'.
  return c == '+' ? 62 : 63;
}

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// An `html` text must be blank and `inlineImages` empty: a rich message is
// never taken for the plain one that was sent.
bool is_plain(const Json& record) {
  const Json* html = json::member(record, "html");
  if (html && html->is_string() && !utf8::trim(html->get_ref<const std::string&>()).empty()) {
    return false;
  }
  const Json* images = json::member(record, "inlineImages");
  return !(images && images->is_array() && !images->empty());
}

}  // namespace

std::optional<std::string> sent_body_text(const Json& record) {
  const Json* body = json::member(record, "body");
  // A missing, non-array or empty body yields none, which fails the comparison rather than
  // counting as empty text.
  if (!body || !body->is_array() || body->empty()) return std::nullopt;
  std::size_t total = 0;
  for (const Json& paragraph : *body) {
    if (!paragraph.is_string()) return std::nullopt;
    // Each paragraph is charged two extra bytes for a separator, so the limit is checked before
    // any copying. For example, two 3-byte paragraphs count 10 although the joined text is 8
    // bytes.
    total += paragraph.get_ref<const std::string&>().size() + 2;
    if (total > kMaxComparedBodyBytes) return std::nullopt;
  }
  std::string joined;
  joined.reserve(total);
  for (std::size_t i = 0; i < body->size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += (*body)[i].get_ref<const std::string&>();
  }
  std::string text;
  text.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    // Only the CR of a CRLF pair is dropped; a lone CR stays. For example, "a\r\nb" becomes
    // "a\nb".
    if (joined[i] == '\r' && i + 1 < joined.size() && joined[i + 1] == '\n') continue;
    text += joined[i];
  }
  return text;
}

std::optional<std::vector<std::string>> sent_address_list(const Json& record,
                                                          std::string_view key) {
  const Json& list = value_of(record, key);
  // A missing or null list counts as empty, so an absent list and [] compare equal.
  if (list.is_null()) return std::vector<std::string>{};
  if (!list.is_array() || list.size() > kMaxComparedAddresses) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Json& entry : list) {
    const Json* email = json::member(entry, "email");
    if (!email || !email->is_string()) return std::nullopt;
    std::string_view trimmed = utf8::trim(email->get_ref<const std::string&>());
    if (trimmed.empty() || trimmed.size() > 2048 || utf8::contains_control(trimmed)) {
      return std::nullopt;
    }
    out.emplace_back(trimmed);
  }
  // Sorting makes order irrelevant, so [b, a] matches [a, b]. Duplicates are kept, so [a, a] does
  // not match [a].
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<std::string>> sent_reference_list(const Json& record) {
  const Json& list = value_of(record, "references");
  if (list.is_null()) return std::vector<std::string>{};
  // Unlike addresses, references keep their order and are not trimmed.
  if (!list.is_array() || list.size() > kMaxComparedReferences) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Json& entry : list) {
    if (!entry.is_string()) return std::nullopt;
    out.push_back(entry.get<std::string>());
  }
  return out;
}

std::optional<std::pair<std::string_view, std::uint64_t>> data_url_payload(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = text.substr(0, comma);
  const std::string_view payload = text.substr(comma + 1);
  // "data:" and ";base64" together take exactly 12 bytes, so the shortest accepted header has an
  // empty media type.
  if (header.size() < 12 || header.size() > 256 || !header.starts_with("data:") ||
      !header.ends_with(";base64") || std::any_of(header.begin(), header.end(), is_ascii_space)) {
    return std::nullopt;
  }
  // Base64 with padding always comes in 4-character groups, so any other length is not canonical.
  if (payload.size() > kMaxComparedAttachmentBase64 || payload.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (payload.ends_with("==")) {
    padding = 2;
  } else if (payload.ends_with("=")) {
    padding = 1;
  }
  const std::string_view data = payload.substr(0, payload.size() - padding);
  // A payload made only of "=" or "==" has no data before the padding and is rejected.
  if (padding > 0 && data.empty()) return std::nullopt;
  if (!std::all_of(data.begin(), data.end(), is_base64_char)) return std::nullopt;
  // Canonical base64: the bits after the last whole byte are zero, so equal
  // data always has equal text.
  if (padding == 2 && (base64_value(data.back()) & 0x0F) != 0) return std::nullopt;
  if (padding == 1 && (base64_value(data.back()) & 0x03) != 0) return std::nullopt;
  // Decoded size without decoding: an 8-character payload ending in one '=' gives 8 / 4 * 3 - 1 =
  // 5 bytes.
  return std::make_pair(payload, payload.size() / 4 * 3 - padding);
}

bool sent_copy_matches(const Json& local, const Json& copy) {
  std::optional<std::string> copy_text;
  const Json* fallbacks = json::member(copy, "uiFallbacks");
  const Json* fallback = fallbacks ? json::member(*fallbacks, "text") : nullptr;
  // When the copy's fallback text is "empty", its body is taken as empty text instead of being
  // read. It then matches only a local body whose joined text is empty, such as a single empty
  // paragraph.
  if (fallback && fallback->is_string() && fallback->get_ref<const std::string&>() == "empty") {
    copy_text = std::string();
  } else {
    copy_text = sent_body_text(copy);
  }

  // value_of turns a missing subject into null, so a subject missing on both sides compares as
  // null against null.
  if (!json::strict_equal(value_of(local, "subject"), value_of(copy, "subject"))) return false;

  auto local_text = sent_body_text(local);
  if (!local_text || !copy_text || *local_text != *copy_text) return false;

  for (std::string_view key : {std::string_view("recipients"), std::string_view("cc")}) {
    auto a = sent_address_list(local, key);
    auto b = sent_address_list(copy, key);
    if (!a || !b || *a != *b) return false;
  }

  const Json& copy_reply = value_of(copy, "inReplyTo");
  const Json& local_reply = value_of(local, "inReplyTo");
  // inReplyTo must be an equal string on both sides or a string on neither; a non-string value is
  // treated like absence.
  if (copy_reply.is_string()) {
    if (!local_reply.is_string() ||
        local_reply.get_ref<const std::string&>() != copy_reply.get_ref<const std::string&>()) {
      return false;
    }
  } else if (local_reply.is_string()) {
    return false;
  }

  auto local_references = sent_reference_list(local);
  auto copy_references = sent_reference_list(copy);
  if (!local_references || !copy_references || *local_references != *copy_references) return false;

  if (!is_plain(local) || !is_plain(copy)) return false;

  const Json& local_files = value_of(local, "attachments");
  const Json& copy_files = value_of(copy, "attachments");
  // Both records need an attachments array, even an empty one; a missing list fails here, unlike
  // the address lists.
  if (!local_files.is_array() || !copy_files.is_array() ||
      local_files.size() != copy_files.size() || local_files.size() > kMaxComparedAttachments) {
    return false;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < local_files.size(); ++i) {
    const Json& a = local_files[i];
    const Json& b = copy_files[i];
    if (!json::strict_equal(value_of(a, "name"), value_of(b, "name")) ||
        !json::strict_equal(value_of(a, "type"), value_of(b, "type"))) {
      return false;
    }
    const Json& a_data = value_of(a, "data");
    const Json& b_data = value_of(b, "data");
    if (!a_data.is_string() || !b_data.is_string()) return false;
    auto a_payload = data_url_payload(a_data.get_ref<const std::string&>());
    auto b_payload = data_url_payload(b_data.get_ref<const std::string&>());
    // The data URL headers are not compared, only the name and type fields above. Canonical base64
    // means equal bytes always give equal payload text.
    if (!a_payload || !b_payload || a_payload->first != b_payload->first) return false;
    total += a_payload->second;
    // The running total of decoded sizes bounds the work across all attachments, not just each
    // one.
    if (total > kMaxComparedAttachmentTotal) return false;
  }
  return true;
}

}  // namespace velmora::mail_sent
