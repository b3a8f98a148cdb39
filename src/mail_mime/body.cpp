/*
 * Turns a raw message into fields of a JSON record: it refuses oversized or too deeply nested
 * input before GMime parses it, reads the thread headers, then walks the MIME tree to collect
 * plain and HTML bodies, attachments and inline images. walk_mime_parts fills vectors and Json
 * arrays that the caller owns and passes by reference; render_message_body then builds body,
 * preview, html, attachments, inlineImages and replyTo from them. The thread headers are written
 * before the walk, so a refused walk still leaves them in the record. Attachment and image bytes
 * end up in the record as Base64 data URLs.
 */
#include "mail_mime/body.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "mail_mime/fail.hpp"
#include "mail_mime/gmime_support.hpp"
#include "mail_mime/header_text.hpp"
#include "mail_mime/html_text.hpp"
#include "mail_mime/texts.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace velmora::mail_mime {

namespace {

using detail::GPtr;

// Nothing but Unicode white space; stops at the first other character.
bool is_blank(std::string_view s) {
  // An empty string has no characters to test, so it counts as blank.
  for (std::size_t pos = 0; pos < s.size();) {
    if (!utf8::is_white_space(utf8::next(s, pos))) return false;
  }
  return true;
}

// Reserves one separator more than it appends. With no parts the result is "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::size_t size = 0;
  for (const std::string& p : parts) size += p.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// The 13 reserved bytes are "data:" (5) plus ";base64," (8).
std::string data_url(std::string_view media_type, std::string_view bytes) {
  std::string url;
  const std::string encoded = crypto::base64_encode(bytes);
  url.reserve(media_type.size() + encoded.size() + 13);
  url.append("data:").append(media_type).append(";base64,").append(encoded);
  return url;
}

// The facts about one part that the walk decides on.
struct PartFacts {
  bool attachment_disposition = false;
  // The Content-Disposition filename, or the Content-Type name when there is none.
  std::optional<std::string> file_name;
  std::string media_type;  // lower case; empty when the part has no Content-Type
  bool image = false;
  // Outer angle brackets are stripped; values that are empty or longer than 999 bytes are left
  // out.
  std::optional<std::string> content_id;
  // Kept only when the raw header is 1 to 1,999 bytes long.
  std::optional<std::string> content_location;
};

// A Content-Type whose value is not "type/subtype" (e.g. "<html>"): RFC 2045
// reads such a part as text/plain, never as an unnamed attachment.
bool has_unreadable_content_type(GMimeObject* part) {
  // A missing header is not unreadable; the part then keeps GMime's own default type.
  const char* value = g_mime_object_get_header(part, "Content-Type");
  if (value == nullptr) return false;
  std::string_view text = utf8::trim(value);
  text = text.substr(0, text.find(';'));
  text = utf8::trim(text);
  const std::size_t slash = text.find('/');
  // Example: "<html>" has no slash and returns true, while "text/html; charset=utf-8" reads as
  // text and html and returns false.
  if (slash == std::string_view::npos) return true;
  std::string_view type = utf8::trim(text.substr(0, slash));
  std::string_view subtype = utf8::trim(text.substr(slash + 1));
  subtype = utf8::trim(subtype.substr(0, subtype.find('(')));  // a trailing comment
  // "text/" or "/plain" leaves one side empty and counts as unreadable.
  if (type.empty() || subtype.empty()) return true;
  for (char c : type)
    if (!detail::is_token_char(c)) return true;
  for (char c : subtype)
    if (!detail::is_token_char(c)) return true;
  return false;
}

// A parameter of a part's Content-Disposition or Content-Type. When the raw
// header holds RFC 2047 encoded words (common in file names) the header is read
// again with its words decoded one by one, since GMime's own decoder can drop
// text after a padded base64 word.
std::optional<std::string> decoded_parameter(GMimeObject* part, const char* header,
                                             const char* parameter) {
  const bool disposition = g_ascii_strcasecmp(header, "Content-Disposition") == 0;
  GMimeHeaderList* list = g_mime_object_get_header_list(part);
  GMimeHeader* field = list != nullptr ? g_mime_header_list_get_header(list, header) : nullptr;
  const char* raw = field != nullptr ? g_mime_header_get_raw_value(field) : nullptr;
  // The parse path runs only when the raw value holds an encoded word opener; any other header
  // goes straight to GMime's parameter lookup below.
  if (raw != nullptr && std::strstr(raw, "=?") != nullptr) {
    // Unfolding comes first so that an encoded word split across folded lines is seen whole.
    detail::GText unfolded(g_mime_utils_header_unfold(raw));
    const detail::EncodedWords words(unfolded ? unfolded.get() : raw,
                                     detail::HeaderSyntax::kParameters);
    const char* v = nullptr;
    detail::GPtr<GMimeContentDisposition> parsed_disposition;
    detail::GPtr<GMimeContentType> parsed_type;
    if (disposition) {
      parsed_disposition.reset(
          g_mime_content_disposition_parse(detail::decoding_options(), words.text().c_str()));
      if (parsed_disposition) {
        v = g_mime_content_disposition_get_parameter(parsed_disposition.get(), parameter);
      }
    } else {
      parsed_type.reset(
          g_mime_content_type_parse(detail::decoding_options(), words.text().c_str()));
      if (parsed_type) v = g_mime_content_type_get_parameter(parsed_type.get(), parameter);
    }
    // An RFC 2231 value is never decoded, so it may hold a run or a marker
    // as GMime was handed it; restore() gives back the sender's text.
    std::optional<std::string> value;
    if (v != nullptr) value = words.restore(detail::utf8_or_empty(v));
    // A failed parse or a missing parameter leaves value empty, and the lookup falls back to
    // GMime's own result.
    if (value) return value;
  }
  const char* v = disposition ? g_mime_object_get_content_disposition_parameter(part, parameter)
                              : g_mime_object_get_content_type_parameter(part, parameter);
  if (v == nullptr) return std::nullopt;
  return detail::utf8_or_empty(v);
}

PartFacts facts_of(GMimeObject* part) {
  PartFacts facts;
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  facts.attachment_disposition =
      disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
  facts.file_name = decoded_parameter(part, "Content-Disposition", "filename");
  if (!facts.file_name) facts.file_name = decoded_parameter(part, "Content-Type", "name");

  // An unreadable type is stored as text/plain, but a missing header leaves media_type empty. Such
  // a part is then neither an image nor multipart/alternative for the walk.
  if (has_unreadable_content_type(part)) {
    facts.media_type = "text/plain";
  } else if (g_mime_object_get_header(part, "Content-Type") != nullptr) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (type != nullptr) {
      detail::GText mime(g_mime_content_type_get_mime_type(type));
      if (mime) facts.media_type = ascii_lower(mime.get());
    }
  }
  // Only these four types count as images. Any other image type, such as image/svg+xml, is handled
  // as an ordinary file.
  facts.image = facts.media_type == "image/jpeg" || facts.media_type == "image/png" ||
                facts.media_type == "image/gif" || facts.media_type == "image/webp";

  if (const char* cid = g_mime_object_get_header(part, "Content-ID")) {
    std::string_view v = utf8::trim(cid);
    while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
    // Example: "<<a@b>>" becomes "a@b". The length limit is checked before sanitizing.
    if (!v.empty() && v.size() <= 999) facts.content_id = utf8::sanitize(v);
  }
  if (const char* location = g_mime_object_get_header(part, "Content-Location")) {
    const std::size_t size = std::strlen(location);
    // The length is counted in bytes of the raw header, so a longer location is dropped and an
    // image without a Content-ID then is not inline.
    if (size >= 1 && size <= 1'999) facts.content_location = utf8::sanitize(location);
  }
  return facts;
}

// The effective type GMime gives the part (text/plain when it has none, or
// when its Content-Type does not even read as type/subtype).
bool effective_type_is(GMimeObject* part, const char* type, const char* subtype) {
  if (has_unreadable_content_type(part)) {
    return g_ascii_strcasecmp(type, "text") == 0 && g_ascii_strcasecmp(subtype, "plain") == 0;
  }
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct != nullptr && g_mime_content_type_is_type(ct, type, subtype);
}

Status add_attachment(GMimeObject* part, const PartFacts& facts, Json& attachments) {
  std::optional<std::string> bytes = detail::decoded_content(part);
  // A failure here ends the whole walk, not just this part.
  if (!bytes) return detail::failure(texts::kCannotReadAttachment);
  std::string type = "file";
  if (facts.image) {
    type = "image";
  } else if (facts.media_type == "application/pdf") {
    type = "pdf";
  }
  Json entry = Json::object();
  entry["name"] = clean_attachment_name(facts.file_name);
  entry["size"] = attachment_size_text(bytes->size());
  entry["type"] = type;
  // Only the four image types keep their own media type in the data URL; every other part, a PDF
  // included, is labelled application/octet-stream.
  entry["data"] = data_url(facts.image ? facts.media_type : "application/octet-stream", *bytes);
  attachments.push_back(std::move(entry));
  return {};
}

Status add_text(GMimeObject* part, std::vector<std::string>& bodies) {
  std::optional<std::string> bytes = detail::decoded_content(part);
  if (!bytes) return detail::failure(texts::kCannotDecodeContent);
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  // The charset may be absent; to_utf8 receives whatever the header gave.
  bodies.push_back(detail::to_utf8(*bytes, charset));
  return {};
}

}  // namespace

std::string attachment_size_text(std::size_t bytes) {
  // Kilobytes of 1,024 bytes with one decimal: 1,536 bytes gives "1.5 KB" and 0 gives "0.0 KB".
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

std::string clean_attachment_name(const std::optional<std::string>& file_name) {
  const std::string_view source =
      file_name ? std::string_view(*file_name) : texts::kDefaultAttachmentName;
  // The whole name is cleaned before the cut, which needs its extension.
  std::string cleaned;
  // Works per code point, so a multi-byte character is kept or dropped whole.
  for (std::size_t pos = 0; pos < source.size();) {
    const char32_t cp = utf8::next(source, pos);
    // Invisible format characters go as well: a name of zero-width spaces
    // alone would be a name nobody can see.
    if (utf8::is_control(cp) || utf8::is_basic_format(cp) || cp == '/' || cp == '\\') continue;
    utf8::append(cleaned, cp);
  }
  // A missing name and a name made only of removed characters both give the default.
  if (cleaned.empty()) return std::string(texts::kDefaultAttachmentName);
  // The limit here is counted in characters, not bytes.
  return cut_file_name(cleaned, kMaxAttachmentNameChars, NameLength::Characters);
}

std::string cut_file_name(std::string_view name, std::size_t limit, NameLength unit) {
  const auto length_of = [unit](std::string_view text) {
    if (unit == NameLength::Bytes) return text.size();
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) utf8::next(text, pos);
    return count;
  };
  // A name within the limit comes back unchanged, even if it has a long extension.
  if (length_of(name) <= limit) return std::string(name);
  const std::size_t dot = name.rfind('.');
  std::string_view extension;
  // The last dot marks the extension. A dot at position 0, as in ".profile", does not count, and
  // neither does an extension too long in bytes or one that alone fills the limit; in those cases
  // the whole name is cut from its end.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes &&
      length_of(name.substr(dot)) < limit) {
    extension = name.substr(dot);
  }
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  // Example, with a limit of 8 characters and ".pdf" within kMaxKeptExtensionBytes:
  // "annual-report.pdf" keeps ".pdf" (4), has a budget of 4 for the stem and gives "annu.pdf".
  const std::size_t budget = limit - length_of(extension);
  std::size_t used = 0;
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < stem.size();) {
    const std::size_t start = pos;
    utf8::next(stem, pos);
    // In byte mode a code point that would go past the budget stops the cut before it, so a
    // multi-byte character is never split.
    const std::size_t size = unit == NameLength::Bytes ? pos - start : 1;
    if (used + size > budget) break;
    used += size;
    end = pos;
  }
  std::string out(stem.substr(0, end));
  out.append(extension);
  return out;
}

Status walk_mime_parts(GMimeObject* part, int depth, std::vector<std::string>& text_bodies,
                       std::vector<std::string>& html_bodies, Json& attachments,
                       Json& inline_images) {
  // Both limits are checked on entry to each part, before any work on it, so the counts are those
  // collected so far.
  if (depth > kMaxMimeDepth || attachments.size() + inline_images.size() > kMaxCollectedParts) {
    return detail::failure(texts::kMimeTooComplex);
  }
  const PartFacts facts = facts_of(part);

  // An image with a Content-ID or a Content-Location is kept as an inline image that HTML can
  // refer to.
  if (facts.image && (facts.content_id || facts.content_location)) {
    std::optional<std::string> bytes = detail::decoded_content(part);
    if (!bytes) return detail::failure(texts::kCannotReadImage);
    Json entry = Json::object();
    entry["cid"] = facts.content_id ? Json(*facts.content_id) : Json(nullptr);
    entry["location"] = facts.content_location ? Json(*facts.content_location) : Json(nullptr);
    entry["data"] = data_url(facts.media_type, *bytes);
    inline_images.push_back(std::move(entry));
    // If it also has an attachment disposition, it goes on to be listed as an attachment as well,
    // and its bytes are decoded a second time.
    if (!facts.attachment_disposition) return {};
  }

  // Checked before the multipart branch, so a part with a file name or an attachment disposition
  // is taken whole and its children are not walked.
  if (facts.attachment_disposition || facts.file_name) {
    return add_attachment(part, facts, attachments);
  }

  if (GMIME_IS_MULTIPART(part) && g_mime_multipart_get_count(GMIME_MULTIPART(part)) > 0) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(multipart);
    // Each alternative is walked into its own lists. The last alternative that gives plain text,
    // and the last that gives HTML, each win on their own. Example: plain then HTML keeps both,
    // one from each. Attachments and inline images from every alternative are kept.
    if (facts.media_type == "multipart/alternative") {
      std::vector<std::string> chosen_text;
      std::vector<std::string> chosen_html;
      for (int i = 0; i < count; ++i) {
        std::vector<std::string> text;
        std::vector<std::string> html;
        Status walked = walk_mime_parts(g_mime_multipart_get_part(multipart, i), depth + 1, text,
                                        html, attachments, inline_images);
        // A child's failure stops the walk at once and is passed up.
        if (!walked) return walked;
        if (!text.empty()) chosen_text = std::move(text);
        if (!html.empty()) chosen_html = std::move(html);
      }
      for (std::string& t : chosen_text) text_bodies.push_back(std::move(t));
      for (std::string& h : chosen_html) html_bodies.push_back(std::move(h));
      return {};
    }
    for (int i = 0; i < count; ++i) {
      Status walked = walk_mime_parts(g_mime_multipart_get_part(multipart, i), depth + 1,
                                      text_bodies, html_bodies, attachments, inline_images);
      if (!walked) return walked;
    }
    return {};
  }

  // Only leaf parts are taken as bodies; a part with an unreadable type counts as text/plain here.
  if (GMIME_IS_PART(part) && effective_type_is(part, "text", "plain")) {
    return add_text(part, text_bodies);
  }
  if (GMIME_IS_PART(part) && effective_type_is(part, "text", "html")) {
    return add_text(part, html_bodies);
  }
  // Any other leaf, for example application/json without a file name, is listed as an attachment.
  return add_attachment(part, facts, attachments);
}

namespace {

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // Case is ignored for ASCII letters only.
  return g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The boundary of a multipart Content-Type value, or "" when it is not one.
std::string multipart_boundary(std::string_view value) {
  // Example: 'multipart/mixed; boundary="a b"' gives "a b", 'multipart/mixed; boundary=xyz;
  // charset=x' gives "xyz", and an opening quote that is never closed gives "".
  value = utf8::trim(value);
  if (!iequals_prefix(value, "multipart/")) return {};
  std::size_t at = 0;
  while ((at = value.find(';', at)) != std::string_view::npos) {
    std::string_view rest = utf8::trim(value.substr(++at));
    if (!iequals_prefix(rest, "boundary")) continue;
    rest = utf8::trim(rest.substr(8));
    // A parameter that only begins with "boundary", such as "boundaryx=1", has no "=" at this
    // point and is skipped.
    if (rest.empty() || rest.front() != '=') continue;
    rest = utf8::trim(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      const std::size_t close = rest.find('"', 1);
      return close == std::string_view::npos ? std::string()
                                             : std::string(rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.find_first_of("; \t")));
  }
  return {};
}

// How deeply multiparts nest, read from the raw text in one pass without
// building a tree: GMime spends seconds on hundreds of thousands of levels
// before the walk can refuse them. It follows the boundaries the way the parser
// does; it may count less than the parser sees, never more. Stops counting
// past `limit`.
int multipart_nesting(std::string_view raw, int limit) {
  // The innermost boundary is last, and the matching loop below searches from there.
  std::vector<std::string> open;  // boundaries of the enclosing multiparts
  bool in_headers = true;
  std::string content_type;  // the current entity's Content-Type, unfolded
  bool in_content_type = false;
  std::size_t pos = 0;
  // Stops as soon as the depth passes the limit, so a very deep input is not scanned to its end.
  while (pos < raw.size() && static_cast<int>(open.size()) <= limit) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    // Handles CRLF and bare LF line endings the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (in_headers) {
      if (line.empty()) {
        in_headers = false;
        // The message header and each part's header end at the first empty line. Only then does a
        // multipart Content-Type open a new level. Example: a message of type multipart with
        // boundary a, whose part is multipart with boundary b, gives the stack [a, b].
        std::string boundary = multipart_boundary(content_type);
        if (!boundary.empty()) open.push_back(std::move(boundary));
        content_type.clear();
        in_content_type = false;
      } else if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the Content-Type only while that header is the last one begun.
        if (in_content_type) content_type.append(line);
      } else {
        in_content_type = iequals_prefix(line, "content-type:");
        // A later Content-Type line replaces an earlier one, so the last one in a header wins.
        if (in_content_type) content_type.assign(line.substr(13));
      }
      continue;
    }
    // Body lines that cannot be delimiters are skipped without looking at the stack.
    if (line.size() < 3 || line[0] != '-' || line[1] != '-') continue;
    for (std::size_t i = open.size(); i-- > 0;) {
      const std::string& boundary = open[i];
      // A match on an outer boundary also closes every level inside it.
      if (line.size() < boundary.size() + 2 || line.compare(2, boundary.size(), boundary) != 0) {
        continue;
      }
      // "--b" begins a part whose header is read next and keeps level b; "--b--" closes level b. A
      // line that is exactly "--b" compares an empty remainder with "--" and so does not close.
      const bool closing = line.compare(2 + boundary.size(), 2, "--") == 0;
      open.resize(closing ? i : i + 1);
      in_headers = !closing;
      break;
    }
  }
  return static_cast<int>(open.size());
}

}  // namespace

Status render_message_body(Json& record, std::string_view raw_message,
                           std::optional<MessageTime>& message_time) {
  if (raw_message.size() > kMaxReceivedMessageBytes) {
    // The size is checked before any scan or parse, so oversized input costs no parsing.
    return detail::failure(texts::kMessageTooLarge);
  }
  // A multipart nested one level deeper than the walk accepts is certain to be
  // refused by it; refuse it before parsing, in milliseconds.
  if (multipart_nesting(raw_message, kMaxMimeDepth + 1) > kMaxMimeDepth + 1) {
    // As after a refused walk, the thread fields of the header are kept.
    std::size_t header_end = raw_message.find("\n\n");
    const std::size_t crlf_end = raw_message.find("\r\n\r\n");
    // npos is the largest size_t, so whichever separator occurs first wins. When neither occurs,
    // the whole message is read as a header.
    if (crlf_end < header_end) header_end = crlf_end;
    Result<HeaderFields> fields = parse_header_block(raw_message.substr(
        0, header_end == std::string_view::npos ? raw_message.size() : header_end));
    if (fields) {
      // A refused message still leaves an object holding the thread fields.
      if (!record.is_object()) record = Json::object();
      read_thread_headers(record, *fields, message_time);
    }
    return detail::failure(texts::kMimeTooComplex);
  }
  GPtr<GMimeMessage> message = detail::parse_message(raw_message);
  if (!message) return detail::failure(texts::kCannotParseMime);
  // A record that is not an object, null for example, is replaced by an empty object before fields
  // are written to it.
  if (!record.is_object()) record = Json::object();

  const HeaderFields fields = detail::header_fields_of(GMIME_OBJECT(message.get()));
  // Read before the walk, so a walk that fails partway still leaves these fields set.
  read_thread_headers(record, fields, message_time);

  std::vector<std::string> text_bodies;
  std::vector<std::string> html_bodies;
  Json attachments = Json::array();
  Json inline_images = Json::array();
  // A message with no MIME part skips the walk; its text is then empty and it is marked as
  // "empty".
  if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) {
    Status walked = walk_mime_parts(root, 0, text_bodies, html_bodies, attachments, inline_images);
    if (!walked) return walked;
  }

  bool conversion_failed = false;
  std::string text;
  // Plain text wins. HTML is converted only when no plain part was found.
  if (!text_bodies.empty()) {
    text = join(text_bodies, "\n\n");
  } else {
    std::vector<std::string> converted;
    // Set only when every HTML body fails to convert; with no HTML bodies at all it stays false.
    bool all_failed = !html_bodies.empty();
    for (const std::string& html : html_bodies) {
      PreviewText preview = html_to_preview_text(html);
      if (!preview.failed) all_failed = false;
      converted.push_back(std::move(preview.text));
    }
    text = join(converted, "\n\n");
    conversion_failed = all_failed;
  }
  std::erase(text, '\0');
  // Comparing bytes first is enough to decide whether a cut is needed: a text no longer than the
  // limit in bytes cannot be longer in characters.
  if (text.size() > kMaxStoredTextChars) {
    text.resize(utf8::cut(text, kMaxStoredTextChars).size());
  }

  const bool blank = is_blank(text);
  // "empty" takes precedence over "html-unavailable". A uiFallbacks value that is not an object is
  // replaced first.
  if (blank || conversion_failed) {
    auto it = record.find("uiFallbacks");
    if (it == record.end() || !it->is_object()) record["uiFallbacks"] = Json::object();
    record["uiFallbacks"]["text"] = blank ? "empty" : "html-unavailable";
  } else if (auto it = record.find("uiFallbacks"); it != record.end() && it->is_object()) {
    it->erase("text");
  }

  // The body is always an array of one string, holding a placeholder text when the message has no
  // text.
  record["body"] = Json::array({blank ? std::string(texts::kNoTextBody) : text});

  // The words of the text joined with single spaces, cut to 160 characters.
  std::string preview;
  bool space_pending = false;
  // Leading white space adds nothing. A run of white space inside the text becomes one space,
  // written only when another word follows. Example: "  Hi\n\n there " gives "Hi there". The
  // inserted spaces count towards the limit.
  for (std::size_t pos = 0, count = 0; pos < text.size() && count < kMaxPreviewChars;) {
    const std::size_t begin = pos;
    const char32_t cp = utf8::next(text, pos);
    if (utf8::is_white_space(cp)) {
      space_pending = !preview.empty();
      continue;
    }
    if (space_pending) {
      preview += ' ';
      space_pending = false;
      if (++count == kMaxPreviewChars) break;
    }
    preview.append(text, begin, pos - begin);
    ++count;
  }
  record["preview"] = std::move(preview);

  record["attachments"] = std::move(attachments);

  std::string html = join(html_bodies, "\n");
  // HTML over the byte limit is set to null, not cut.
  if (!is_blank(html) && html.size() <= kMaxStoredHtmlBytes) {
    record["html"] = std::move(html);
  } else {
    record["html"] = nullptr;
  }

  record["inlineImages"] = std::move(inline_images);

  Json& remote = record["remote"];
  // The loaded and renderVersion flags are written only when remote is an object.
  if (remote.is_object()) {
    remote["loaded"] = true;
    remote["renderVersion"] = 2;
  }

  const HeaderField* reply_to = first_header(fields, "Reply-To");
  // Only the first Reply-To header is read; without one, an empty list is parsed.
  record["replyTo"] = parse_address_list(reply_to != nullptr ? reply_to->raw : std::string());
  return {};
}

}  // namespace velmora::mail_mime
