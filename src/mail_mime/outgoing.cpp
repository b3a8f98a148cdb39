/*
 * Builds the bytes of an outgoing message from a JSON mail description. read_outgoing_mail checks
 * the fields in a fixed order (sending id and sender, subject, recipients, conversation headers,
 * body text, attachments) and returns the first failure. message_with_headers and body_parts then
 * build a GMime message whose body is multipart/mixed: the text part first, followed by one part
 * per attachment. format_once writes the message once with CRLF line ends, checks that the header
 * block holds only headers this code writes, and applies the size bound. Along the way, typed
 * header text has its line breaks folded, text that looks like encoded words is re-encoded, and
 * attachment parameters are written by hand.
 */
#include "mail_mime/outgoing.hpp"

#include <algorithm>

#include "mail_mime/fail.hpp"
#include "mail_mime/gmime_support.hpp"
#include "mail_mime/summary.hpp"
#include "mail_mime/texts.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace velmora::mail_mime {

namespace {

using detail::GPtr;
using detail::GText;

// Longest run of encoded parameter text put on one header line.
constexpr std::size_t kParamSegment = 60;

// The RFC 5322 atext set; with dots between atoms it makes up a dot-atom local part.
bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// The RFC 2231 attribute-char set. "%", "*" and "'" are missing from it, so those characters are
// always percent-encoded.
bool is_attr_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

std::string without_nul(std::string_view s) {
  std::string out(s);
  std::erase(out, '\0');
  return out;
}

// Type, subtype and parameter names in lowercase; parameter values unquoted and unescaped.
struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> params;
};

// type "/" subtype *( ";" attribute "=" (token / quoted-string) ), printable ASCII.
std::optional<MediaType> parse_media_type(std::string_view s) {
  // Returns nullopt on any deviation from the grammar. For example, "text/plain; charset=utf-8"
  // gives type "text", subtype "plain" and one parameter (charset, utf-8). White space is allowed
  // only before the type and around ";", not around "/" or "=".
  std::size_t i = 0;
  const auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  const auto token = [&]() -> std::string {
    const std::size_t start = i;
    while (i < s.size() && detail::is_token_char(s[i])) ++i;
    return std::string(s.substr(start, i - start));
  };
  MediaType media;
  skip_ws();
  media.type = ascii_lower(token());
  if (media.type.empty() || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  media.subtype = ascii_lower(token());
  if (media.subtype.empty()) return std::nullopt;
  while (true) {
    skip_ws();
    if (i == s.size()) break;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skip_ws();
    std::string attribute = ascii_lower(token());
    if (attribute.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A quoted pair keeps the next character; a backslash at the very end fails the parse.
        if (c == '\\') {
          if (i >= s.size()) return std::nullopt;
          value += s[i++];
          continue;
        }
        value += c;
      }
      if (!closed) return std::nullopt;
      for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Decoded quoted values must be printable ASCII or tab, so nothing from the data URL can
        // break a header line.
        if ((u < 0x20 && c != '\t') || u >= 0x7F) return std::nullopt;
      }
    } else {
      value = token();
      if (value.empty()) return std::nullopt;
    }
    // The file name is written from the attachment's own name.
    if (attribute != "name") media.params.emplace_back(std::move(attribute), std::move(value));
  }
  return media;
}

// One parameter as header text: a token, a quoted string, or RFC 2231
// percent-encoded UTF-8 (split into numbered sections when long). Control
// characters only ever appear percent-encoded, so a value can never break the
// header line.
std::vector<std::string> encode_param(std::string_view name, std::string_view value) {
  // Picks the shortest safe form. A value of token characters up to 60 long is written bare. A
  // printable value up to 60 long is quoted, for example `name="a b"`; an empty value takes this
  // form as `name=""`. Anything else is written as RFC 2231 percent-encoded UTF-8, for example "ż"
  // as `name*=UTF-8''%C5%BC`.
  const bool all_token =
      !value.empty() && std::all_of(value.begin(), value.end(), detail::is_token_char);
  if (all_token && value.size() <= kParamSegment) {
    return {std::string(name) + "=" + std::string(value)};
  }
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
  if (printable && value.size() <= kParamSegment) {
    std::string quoted = std::string(name) + "=\"";
    for (const char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return {quoted + "\""};
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> sections(1);
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t begin = pos;
    utf8::next(value, pos);  // whole scalars stay in one section
    std::string encoded;
    for (std::size_t k = begin; k < pos; ++k) {
      const char c = value[k];
      if (is_attr_char(c)) {
        encoded += c;
      } else {
        const auto u = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += kHex[u >> 4];
        encoded += kHex[u & 0xF];
      }
    }
    // A section is started only when the current one is not empty and would pass 60 characters, so
    // each section but a lone oversized one stays within 60.
    if (!sections.back().empty() && sections.back().size() + encoded.size() > kParamSegment) {
      sections.emplace_back();
    }
    sections.back() += encoded;
  }
  std::vector<std::string> out;
  if (sections.size() == 1) {
    out.push_back(std::string(name) + "*=UTF-8''" + sections[0]);
    return out;
  }
  // Long values become numbered sections, such as `name*0*=UTF-8''…` and `name*1*=…`; only the
  // first carries the charset.
  for (std::size_t k = 0; k < sections.size(); ++k) {
    out.push_back(std::string(name) + "*" + std::to_string(k) + "*=" + (k == 0 ? "UTF-8''" : "") +
                  sections[k]);
  }
  return out;
}

std::string header_value(std::string_view first, const std::vector<std::string>& params) {
  // Every raw value built in this file starts with the space after the colon and ends with "\n";
  // each parameter is folded onto its own line with a tab.
  std::string value = " " + std::string(first);
  for (const std::string& p : params) value += ";\n\t" + p;
  return value + "\n";
}

struct Attachment {
  std::string name;
  MediaType media;
  std::string bytes;
};

GPtr<GMimeStream> stream_of(const std::string& bytes) {
  return GPtr<GMimeStream>(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
}

void set_content(GMimePart* part, const std::string& bytes) {
  GPtr<GMimeStream> stream = stream_of(bytes);
  GPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// An absent header is first created with a placeholder value so that a header object exists; that
// object's raw value is then replaced with `raw`, which is written out as it stands.
void set_raw_header(GMimeObject* object, const char* name, const std::string& raw) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  GMimeHeader* header = g_mime_header_list_get_header(list, name);
  if (header == nullptr) {
    g_mime_object_set_header(object, name, "x", nullptr);
    header = g_mime_header_list_get_header(list, name);
  }
  g_mime_header_set_raw_value(header, raw.c_str());
}

GPtr<GMimeObject> attachment_part(const Attachment& a) {
  // Content is always base64. The Content-Disposition object is set first so that the header
  // exists; then both Content-Type and Content-Disposition are replaced by raw values. Those
  // values carry the data URL's parameters followed by "name", and "filename", both taken from the
  // attachment's name.
  GPtr<GMimePart> part(g_mime_part_new_with_type(a.media.type.c_str(), a.media.subtype.c_str()));
  set_content(part.get(), a.bytes);
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  g_mime_object_set_content_disposition(
      GMIME_OBJECT(part.get()),
      GPtr<GMimeContentDisposition>(g_mime_content_disposition_new()).get());

  std::vector<std::string> type_params;
  for (const auto& [attribute, value] : a.media.params) {
    for (std::string& p : encode_param(attribute, value)) type_params.push_back(std::move(p));
  }
  for (std::string& p : encode_param("name", a.name)) type_params.push_back(std::move(p));
  set_raw_header(GMIME_OBJECT(part.get()), "Content-Type",
                 header_value(a.media.type + "/" + a.media.subtype, type_params));
  set_raw_header(GMIME_OBJECT(part.get()), "Content-Disposition",
                 header_value("attachment", encode_param("filename", a.name)));
  return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

// Text typed for a header (subject, display name): NUL dropped and every run of
// CR and LF folded to one space, so that strict parsers accept the header.
std::string header_text(std::string_view typed) {
  // For example, "a\r\n\r\nb" becomes "a b": the first break character of a run adds the space and
  // the rest add nothing.
  std::string out;
  out.reserve(typed.size());
  bool in_break = false;
  for (char c : without_nul(typed)) {
    const bool line_break = c == '\r' || c == '\n';
    if (!line_break) {
      out += c;
    } else if (!in_break) {
      out += ' ';
    }
    in_break = line_break;
  }
  return out;
}

// Typed text that a reader's program could take for RFC 2047 encoded words
// ("=?utf-8?q?...?="). GMime writes such ASCII text as it stands, and the
// recipient would decode it: a subject could show a forged line, a display
// name could pose as another address. Such text is encoded instead.
bool looks_encoded(std::string_view text) { return text.find("=?") != std::string_view::npos; }

// `text` as UTF-8 base64 encoded words, each holding whole characters, on
// folded lines; words of at most 75 characters unless `one_word`. A display
// name is one word: parsers of address headers (Python's among them) do not
// all drop the white space between adjacent words there, as they do in a
// subject.
std::string encoded_words(std::string_view text, bool one_word = false) {
  // 45 bytes give 60 base64 characters, and with the 12 characters of the "=?UTF-8?B?…?=" wrapper
  // a word is 72 long, within 75. With `one_word`, the whole text goes into a single word whatever
  // its length.
  const std::size_t kBytesPerWord = one_word ? text.size() : 45;  // 60 base64 characters
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = std::min(text.size(), pos + kBytesPerWord);
    // Moves the end back off continuation bytes so that no character is split, but always keeps at
    // least one byte in a word so the loop advances.
    while (end < text.size() && end > pos + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    // Words after the first are folded onto continuation lines.
    if (!out.empty()) out += "\n ";
    out += "=?UTF-8?B?" + crypto::base64_encode(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

void add_mailboxes(InternetAddressList* list, const std::vector<Mailbox>& mailboxes) {
  for (const Mailbox& m : mailboxes) {
    // Line breaks in a display name are folded. A missing name is passed as nullptr, while a
    // present but empty name is passed as "".
    const std::string name = m.name ? header_text(*m.name) : std::string();
    InternetAddress* address =
        internet_address_mailbox_new(m.name ? name.c_str() : nullptr, m.email.c_str());
    internet_address_set_charset(address, "UTF-8");
    internet_address_list_add(list, address);
    g_object_unref(address);
  }
}

// Every line of the top-level header block must be a continuation or one of
// the headers this builder writes: nothing taken from the mail may have
// started a header of its own.
bool headers_are_ours(std::string_view message) {
  // Content-Type is the only MIME header allowed at the top level, because the body is always
  // multipart/mixed.
  static constexpr std::string_view kAllowed[] = {
      "from",       "to",          "cc",         "subject",      "date",
      "message-id", "in-reply-to", "references", "mime-version", "content-type"};
  // No blank line ending the headers fails the check. The block keeps the CRLF of its last line,
  // so the search below always finds a line end.
  const std::size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view block = message.substr(0, end + 2);
  for (std::size_t pos = 0; pos < block.size();) {
    std::size_t eol = block.find("\r\n", pos);
    const std::string_view line = block.substr(pos, eol - pos);
    pos = eol + 2;
    // A stray CR or LF inside a line, an empty line, a line without a colon or a header name
    // outside the list all fail the check.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
      return false;
    }
    if (line.empty()) return false;
    if (line[0] == ' ' || line[0] == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = ascii_lower(line.substr(0, colon));
    if (std::find(std::begin(kAllowed), std::end(kAllowed), name) == std::end(kAllowed)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> address_domain(std::string_view address) {
  // The text between the first "@" and the next "@" or the end. For example, "a@b@c" gives "b",
  // "a@" gives "" and "ab" gives nullopt.
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = address.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

bool is_valid_address(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty() || domain.size() > 255) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : local) {
    if (c != '.' && !is_atext(c)) return false;
  }
  if (domain.front() == '[') {
    if (domain.size() < 3 || domain.back() != ']') return false;
    for (const char c : domain.substr(1, domain.size() - 2)) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x21 || u > 0x7E || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

Result<Mailbox> parse_recipient(const Json& entry) {
  // An invalid or missing address fails the whole mail; a name that is not a string is ignored.
  const Json* email = json::member(entry, "email");
  if (email == nullptr || !email->is_string() ||
      !is_valid_address(email->get_ref<const std::string&>())) {
    return detail::failure(texts::kInvalidRecipient);
  }
  Mailbox mailbox;
  mailbox.email = email->get<std::string>();
  const Json* name = json::member(entry, "name");
  if (name != nullptr && name->is_string()) mailbox.name = name->get<std::string>();
  return mailbox;
}

Result<std::vector<std::string>> check_reply_headers(const Json& mail) {
  // No "references" gives an empty list. Otherwise it must be an array within the count bound
  // whose items are all valid message ids within the byte bound; later duplicates are dropped and
  // the first order is kept.
  const Json* references = json::optional_member(mail, "references");
  if (references == nullptr) return std::vector<std::string>{};
  if (!references->is_array() || references->size() > kMaxReferences) {
    return detail::failure(texts::kInvalidConversationHeaders);
  }
  std::vector<std::string> ids;
  std::size_t total = 0;
  for (const Json& item : *references) {
    if (!item.is_string() || !is_valid_message_id(item.get_ref<const std::string&>())) {
      return detail::failure(texts::kInvalidConversationHeaders);
    }
    const std::string& id = item.get_ref<const std::string&>();
    // The extra byte counts the space that joins the ids in the References header.
    total += id.size() + 1;  // ids are at most 998 bytes, 100 of them cannot overflow
    if (total > kMaxReferencesBytes) return detail::failure(texts::kInvalidConversationHeaders);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

namespace {

// The mail's fields, read and checked.
struct OutgoingMail {
  std::string id_digest;  // sha256_hex of the sending id
  std::string domain;     // of the account address
  std::string sender;     // the account address
  std::string subject;
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::string text;  // the body's paragraphs, joined
  std::vector<Attachment> files;
};

// 1-3. The sending id, the account's domain for the Message-ID, the sender address.
Status read_sender(const Json& mail, std::string_view account_address, OutgoingMail& out) {
  const Json* id = json::member(mail, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxSendingIdBytes) {
    return detail::failure(texts::kInvalidSendingId);
  }
  // The domain is taken before the full check; both checks must pass, and both failures give the
  // same answer.
  const std::optional<std::string> domain = address_domain(account_address);
  if (!domain) return detail::failure(texts::kInvalidSender);
  if (!is_valid_address(account_address)) return detail::failure(texts::kInvalidSender);
  // Only the digest of the sending id is kept; it makes up the local part of the Message-ID.
  out.id_digest = sha256_hex(id->get_ref<const std::string&>());
  out.domain = *domain;
  out.sender = std::string(account_address);
  return {};
}

// 4. Subject.
std::string read_subject(const Json& mail) {
  const Json* subject_value = json::member(mail, "subject");
  // A missing or non-string subject is replaced with a fixed default text.
  return subject_value != nullptr && subject_value->is_string() ? subject_value->get<std::string>()
                                                                : std::string(texts::kNoSubject);
}

// 5-6. To and Cc.
Status read_recipients(const Json& mail, OutgoingMail& out) {
  // At least one To recipient is required. Cc is optional, and a non-array Cc is ignored. The
  // combined count is bounded, and the first invalid entry decides the failure.
  const Json* recipients = json::member(mail, "recipients");
  if (recipients == nullptr || !recipients->is_array()) {
    return detail::failure(texts::kChooseRecipient);
  }
  if (recipients->empty() || recipients->size() > kMaxRecipients) {
    return detail::failure(texts::kRecipientCount);
  }
  for (const Json& entry : *recipients) {
    Result<Mailbox> mailbox = parse_recipient(entry);
    if (!mailbox) return mailbox.failure();
    out.to.push_back(std::move(*mailbox));
  }
  const Json* cc_value = json::member(mail, "cc");
  if (cc_value != nullptr && cc_value->is_array()) {
    if (recipients->size() + cc_value->size() > kMaxRecipients) {
      return detail::failure(texts::kTooManyRecipients);
    }
    for (const Json& entry : *cc_value) {
      Result<Mailbox> mailbox = parse_recipient(entry);
      if (!mailbox) return mailbox.failure();
      out.cc.push_back(std::move(*mailbox));
    }
  }
  return {};
}

// 7-8. Conversation headers.
Status read_conversation_headers(const Json& mail, OutgoingMail& out) {
  if (const Json* value = json::optional_member(mail, "inReplyTo")) {
    if (!value->is_string() || !is_valid_message_id(value->get_ref<const std::string&>())) {
      return detail::failure(texts::kInvalidReplyHeader);
    }
    out.in_reply_to = value->get<std::string>();
  }
  Result<std::vector<std::string>> references = check_reply_headers(mail);
  if (!references) return references.failure();
  out.references = std::move(*references);
  return {};
}

// 9. Body text; without text the mail needs an attachment.
Status read_body_text(const Json& mail, OutgoingMail& out) {
  const Json* body = json::member(mail, "body");
  if (body == nullptr || !body->is_array()) return detail::failure(texts::kAddBody);
  // First pass: sums the sizes, with 2 bytes for each blank line between paragraphs, to check the
  // bound and reserve. The second pass joins them. For example, ["a", 7, "bc"] gives "a\n\nbc", 5
  // bytes; items that are not strings are skipped in both passes.
  std::size_t body_size = 0;
  std::size_t paragraphs = 0;
  for (const Json& item : *body) {
    if (!item.is_string()) continue;
    body_size += item.get_ref<const std::string&>().size() + (paragraphs++ > 0 ? 2 : 0);
  }
  if (body_size > kMaxBodyBytes) return detail::failure(texts::kBodyTooLong);
  std::string& text = out.text;
  text.reserve(body_size);
  paragraphs = 0;
  for (const Json& item : *body) {
    if (!item.is_string()) continue;
    if (paragraphs++ > 0) text += "\n\n";
    text += item.get_ref<const std::string&>();
  }
  const Json* attachments = json::member(mail, "attachments");
  const bool has_attachments = attachments != nullptr && attachments->is_array();
  // Text of only white space is accepted only when the attachments array is not empty.
  if (utf8::trim(text).empty() && !(has_attachments && !attachments->empty())) {
    return detail::failure(texts::kAddBodyOrAttachment);
  }
  return {};
}

// 11. Attachments, each size counted right after it is decoded.
Status read_attachments(const Json& mail, OutgoingMail& out) {
  const Json* attachments = json::member(mail, "attachments");
  // Each entry holds a data URL "data:<type>;base64,<payload>". The payload after the first comma
  // is always read as base64, and the running total is checked right after each decode, so the
  // first file to pass the bound fails the mail.
  if (attachments == nullptr || !attachments->is_array()) return {};
  if (attachments->size() > kMaxAttachments) return detail::failure(texts::kTooManyAttachments);
  std::size_t total = 0;
  for (const Json& entry : *attachments) {
    const Json* data = json::member(entry, "data");
    if (data == nullptr || !data->is_string()) return detail::failure(texts::kDemoAttachment);
    const std::string_view url = data->get_ref<const std::string&>();
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return detail::failure(texts::kInvalidAttachment);
    std::string_view header = url.substr(0, comma);
    std::optional<std::string> bytes = crypto::base64_decode(url.substr(comma + 1));
    if (!bytes) return detail::failure(texts::kInvalidAttachment);
    total += bytes->size();
    if (total > kMaxAttachmentBytes) return detail::failure(texts::kAttachmentsTooLarge);
    if (header.substr(0, 5) == "data:") header.remove_prefix(5);
    if (header.size() >= 7 && header.substr(header.size() - 7) == ";base64") {
      header.remove_suffix(7);
    }
    Attachment file;
    // A media type that does not parse falls back to application/octet-stream.
    file.media = parse_media_type(header).value_or(MediaType{"application", "octet-stream", {}});
    const Json* name = json::member(entry, "name");
    file.name = name != nullptr && name->is_string()
                    ? without_nul(name->get_ref<const std::string&>())
                    : std::string(texts::kDefaultAttachmentName);
    file.bytes = std::move(*bytes);
    out.files.push_back(std::move(file));
  }
  return {};
}

// Every field in the fixed order; the first failing rule decides the answer.
Result<OutgoingMail> read_outgoing_mail(const Json& mail, std::string_view account_address) {
  // Each reader fills its own fields of `out`; the first failing reader's answer is returned and
  // the later readers never run.
  OutgoingMail out;
  if (Status read = read_sender(mail, account_address, out); !read) return read.failure();
  out.subject = read_subject(mail);
  if (Status read = read_recipients(mail, out); !read) return read.failure();
  if (Status read = read_conversation_headers(mail, out); !read) return read.failure();
  if (Status read = read_body_text(mail, out); !read) return read.failure();
  if (Status read = read_attachments(mail, out); !read) return read.failure();
  return out;
}

// 10. The message with its top-level headers.
// Rewrites an address header whose display names look like encoded words:
// those names are written as encoded words of their own, the other addresses
// as GMime writes them, one address a line.
void encode_look_alikes(GMimeObject* message, const char* header, InternetAddressList* list) {
  // Nothing is changed unless some display name looks encoded. Then the whole header is rewritten:
  // each such name becomes a single base64 word before its address in angle brackets, and the
  // other addresses are written as GMime formats them.
  const int count = internet_address_list_length(list);
  bool any = false;
  for (int i = 0; i < count; ++i) {
    const char* name = internet_address_get_name(internet_address_list_get_address(list, i));
    any = any || (name != nullptr && looks_encoded(name));
  }
  if (!any) return;
  GMimeFormatOptions* options = g_mime_format_options_get_default();
  std::string raw;
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    const char* name = internet_address_get_name(address);
    // The first address follows the space after the colon; each later one goes on its own folded
    // line after a comma.
    raw += raw.empty() ? " " : ",\n\t";
    if (name != nullptr && looks_encoded(name)) {
      raw += encoded_words(name, true) + " <" +
             internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)) + ">";
    } else {
      GText text(internet_address_to_string(address, options, TRUE));
      raw += text ? text.get() : "";
    }
  }
  set_raw_header(message, header, raw + "\n");
}

GPtr<GMimeMessage> message_with_headers(const OutgoingMail& mail) {
  GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
  // From carries the account address without a display name.
  add_mailboxes(g_mime_message_get_from(message.get()), {Mailbox{std::nullopt, mail.sender}});
  add_mailboxes(g_mime_message_get_to(message.get()), mail.to);
  add_mailboxes(g_mime_message_get_cc(message.get()), mail.cc);
  encode_look_alikes(GMIME_OBJECT(message.get()), "To", g_mime_message_get_to(message.get()));
  encode_look_alikes(GMIME_OBJECT(message.get()), "Cc", g_mime_message_get_cc(message.get()));
  // The line breaks are folded before the look-alike test, so the test sees the text that is
  // written. When it matches, the raw header written by GMime is replaced with base64 words.
  const std::string subject = header_text(mail.subject);
  g_mime_message_set_subject(message.get(), subject.c_str(), "UTF-8");
  if (looks_encoded(subject)) {
    set_raw_header(GMIME_OBJECT(message.get()), "Subject", " " + encoded_words(subject) + "\n");
  }
  const std::string bare_id = "quon-" + mail.id_digest + "@" + mail.domain;
  // The same id that build_outgoing_message returns in angle brackets as message_id.
  g_mime_message_set_message_id(message.get(), bare_id.c_str());
  if (mail.in_reply_to) {
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "In-Reply-To", mail.in_reply_to->c_str(),
                             nullptr);
  }
  if (!mail.references.empty()) {
    std::string joined;
    for (const std::string& ref : mail.references) {
      if (!joined.empty()) joined += ' ';
      joined += ref;
    }
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", joined.c_str(), nullptr);
  }
  // The Date header is taken from the local clock at build time.
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  return message;
}

// The text/plain part of the body text.
GPtr<GMimePart> text_part(const std::string& text) {
  // Line ends become CRLF when the message is written; lone CRs mean nothing in text/plain.
  std::string normalised;
  // CR and CRLF both become LF; the text is then sent with the best encoding GMime picks under a
  // 7-bit constraint.
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  GPtr<GMimePart> part(g_mime_part_new_with_type("text", "plain"));
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  set_content(part.get(), normalised);
  g_mime_part_set_content_encoding(part.get(), g_mime_part_get_best_content_encoding(
                                                   part.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
  return part;
}

// 12. The body parts: the text, then the attachments in their order.
GPtr<GMimeMultipart> body_parts(const OutgoingMail& mail) {
  // Always multipart/mixed with the text part first, even when there are no attachments or when
  // the text is empty.
  GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  GPtr<GMimePart> text = text_part(mail.text);
  g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
  for (const Attachment& file : mail.files) {
    GPtr<GMimeObject> part = attachment_part(file);
    g_mime_multipart_add(mixed.get(), part.get());
  }
  return mixed;
}

// 13. Format once: the bytes that SMTP and the Sent copy both use.
Result<std::string> format_once(GMimeMessage* message) {
  GMimeFormatOptions* format = g_mime_format_options_new();
  // CRLF line ends here are what headers_are_ours depends on when it splits the header block.
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  const gint64 written = g_mime_object_write_to_stream(GMIME_OBJECT(message), format, out.get());
  g_mime_format_options_free(format);
  if (written < 0) return detail::failure(texts::kCannotBuild);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  // The bytes are copied out of the memory stream before it is released, and they are checked
  // before they are returned.
  std::string bytes(reinterpret_cast<const char*>(array->data), array->len);
  if (!headers_are_ours(bytes)) return detail::failure(texts::kCannotBuild);
  if (bytes.size() > kMaxOutgoingMessageBytes) {
    return detail::failure(texts::kOutgoingTooLarge);
  }
  return bytes;
}

}  // namespace

Result<BuiltMessage> build_outgoing_message(const Json& mail, std::string_view account_address) {
  // Every field is checked before GMime is set up or any object is built.
  Result<OutgoingMail> outgoing = read_outgoing_mail(mail, account_address);
  if (!outgoing) return outgoing.failure();

  detail::ensure_gmime();
  GPtr<GMimeMessage> message = message_with_headers(*outgoing);
  GPtr<GMimeMultipart> mixed = body_parts(*outgoing);
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  Result<std::string> bytes = format_once(message.get());
  if (!bytes) return bytes.failure();

  BuiltMessage built;
  built.bytes = std::move(*bytes);
  built.message_id = "<quon-" + outgoing->id_digest + "@" + outgoing->domain + ">";
  built.envelope_from = outgoing->sender;
  // Envelope recipients list To and then Cc in their order, and duplicates are kept.
  for (const Mailbox& m : outgoing->to) built.envelope_to.push_back(m.email);
  for (const Mailbox& m : outgoing->cc) built.envelope_to.push_back(m.email);
  return built;
}

}  // namespace velmora::mail_mime
