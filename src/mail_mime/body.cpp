#include "mail_mime/body.hpp"

#include <cstring>

#include <fmt/format.h>

#include "mail_mime/fail.hpp"
#include "mail_mime/gmime_support.hpp"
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
  for (std::size_t pos = 0; pos < s.size();) {
    if (!utf8::is_white_space(utf8::next(s, pos))) return false;
  }
  return true;
}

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
  std::optional<std::string> file_name;
  std::string media_type;  // lower case; empty when the part has no Content-Type
  bool image = false;
  std::optional<std::string> content_id;
  std::optional<std::string> content_location;
};

PartFacts facts_of(GMimeObject* part) {
  PartFacts facts;
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  facts.attachment_disposition =
      disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
  const char* name = g_mime_object_get_content_disposition_parameter(part, "filename");
  if (name == nullptr) name = g_mime_object_get_content_type_parameter(part, "name");
  if (name != nullptr) facts.file_name = detail::utf8_or_empty(name);

  if (g_mime_object_get_header(part, "Content-Type") != nullptr) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (type != nullptr) {
      detail::GText mime(g_mime_content_type_get_mime_type(type));
      if (mime) facts.media_type = ascii_lower(mime.get());
    }
  }
  facts.image = facts.media_type == "image/jpeg" || facts.media_type == "image/png" ||
                facts.media_type == "image/gif" || facts.media_type == "image/webp";

  if (const char* cid = g_mime_object_get_header(part, "Content-ID")) {
    std::string_view v = utf8::trim(cid);
    while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
    if (!v.empty() && v.size() <= 999) facts.content_id = utf8::sanitize(v);
  }
  if (const char* location = g_mime_object_get_header(part, "Content-Location")) {
    const std::size_t size = std::strlen(location);
    if (size >= 1 && size <= 1'999) facts.content_location = utf8::sanitize(location);
  }
  return facts;
}

// The effective type GMime gives the part (text/plain when it has none).
bool effective_type_is(GMimeObject* part, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct != nullptr && g_mime_content_type_is_type(ct, type, subtype);
}

Status add_attachment(GMimeObject* part, const PartFacts& facts, Json& attachments) {
  std::optional<std::string> bytes = detail::decoded_content(part);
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
  entry["data"] = data_url(facts.image ? facts.media_type : "application/octet-stream", *bytes);
  attachments.push_back(std::move(entry));
  return {};
}

Status add_text(GMimeObject* part, std::vector<std::string>& bodies) {
  std::optional<std::string> bytes = detail::decoded_content(part);
  if (!bytes) return detail::failure(texts::kCannotDecodeContent);
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  bodies.push_back(detail::to_utf8(*bytes, charset));
  return {};
}

}  // namespace

std::string attachment_size_text(std::size_t bytes) {
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

std::string clean_attachment_name(const std::optional<std::string>& file_name) {
  const std::string_view source =
      file_name ? std::string_view(*file_name) : texts::kDefaultAttachmentName;
  std::string cleaned;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < source.size() && kept < kMaxAttachmentNameChars;) {
    const char32_t cp = utf8::next(source, pos);
    if (utf8::is_control(cp) || cp == '/' || cp == '\\') continue;
    utf8::append(cleaned, cp);
    ++kept;
  }
  if (cleaned.empty()) return std::string(texts::kDefaultAttachmentName);
  return cleaned;
}

Status walk_mime_parts(GMimeObject* part, int depth, std::vector<std::string>& text_bodies,
                       std::vector<std::string>& html_bodies, Json& attachments,
                       Json& inline_images) {
  if (depth > kMaxMimeDepth || attachments.size() + inline_images.size() > kMaxCollectedParts) {
    return detail::failure(texts::kMimeTooComplex);
  }
  const PartFacts facts = facts_of(part);

  if (facts.image && (facts.content_id || facts.content_location)) {
    std::optional<std::string> bytes = detail::decoded_content(part);
    if (!bytes) return detail::failure(texts::kCannotReadImage);
    Json entry = Json::object();
    entry["cid"] = facts.content_id ? Json(*facts.content_id) : Json(nullptr);
    entry["location"] = facts.content_location ? Json(*facts.content_location) : Json(nullptr);
    entry["data"] = data_url(facts.media_type, *bytes);
    inline_images.push_back(std::move(entry));
    if (!facts.attachment_disposition) return {};
  }

  if (facts.attachment_disposition || facts.file_name) {
    return add_attachment(part, facts, attachments);
  }

  if (GMIME_IS_MULTIPART(part) && g_mime_multipart_get_count(GMIME_MULTIPART(part)) > 0) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(multipart);
    if (facts.media_type == "multipart/alternative") {
      std::vector<std::string> chosen_text;
      std::vector<std::string> chosen_html;
      for (int i = 0; i < count; ++i) {
        std::vector<std::string> text;
        std::vector<std::string> html;
        Status walked = walk_mime_parts(g_mime_multipart_get_part(multipart, i), depth + 1, text,
                                        html, attachments, inline_images);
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

  if (GMIME_IS_PART(part) && effective_type_is(part, "text", "plain")) {
    return add_text(part, text_bodies);
  }
  if (GMIME_IS_PART(part) && effective_type_is(part, "text", "html")) {
    return add_text(part, html_bodies);
  }
  return add_attachment(part, facts, attachments);
}

Status render_message_body(Json& record, std::string_view raw_message,
                           std::optional<MessageTime>& message_time) {
  if (raw_message.size() > kMaxReceivedMessageBytes) {
    return detail::failure(texts::kMessageTooLarge);
  }
  GPtr<GMimeMessage> message = detail::parse_message(raw_message);
  if (!message) return detail::failure(texts::kCannotParseMime);
  if (!record.is_object()) record = Json::object();

  const HeaderFields fields = detail::header_fields_of(GMIME_OBJECT(message.get()));
  read_thread_headers(record, fields, message_time);

  std::vector<std::string> text_bodies;
  std::vector<std::string> html_bodies;
  Json attachments = Json::array();
  Json inline_images = Json::array();
  if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) {
    Status walked =
        walk_mime_parts(root, 0, text_bodies, html_bodies, attachments, inline_images);
    if (!walked) return walked;
  }

  bool conversion_failed = false;
  std::string text;
  if (!text_bodies.empty()) {
    text = join(text_bodies, "\n\n");
  } else {
    std::vector<std::string> converted;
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
  if (text.size() > kMaxStoredTextChars) {
    text.resize(utf8::cut(text, kMaxStoredTextChars).size());
  }

  const bool blank = is_blank(text);
  if (blank || conversion_failed) {
    auto it = record.find("uiFallbacks");
    if (it == record.end() || !it->is_object()) record["uiFallbacks"] = Json::object();
    record["uiFallbacks"]["text"] = blank ? "empty" : "html-unavailable";
  } else if (auto it = record.find("uiFallbacks"); it != record.end() && it->is_object()) {
    it->erase("text");
  }

  record["body"] = Json::array({blank ? std::string(texts::kNoTextBody) : text});

  // The words of the text joined with single spaces, cut to 160 characters.
  std::string preview;
  bool space_pending = false;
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
  if (!is_blank(html) && html.size() <= kMaxStoredHtmlBytes) {
    record["html"] = std::move(html);
  } else {
    record["html"] = nullptr;
  }

  record["inlineImages"] = std::move(inline_images);

  Json& remote = record["remote"];
  if (remote.is_object()) {
    remote["loaded"] = true;
    remote["renderVersion"] = 2;
  }

  const HeaderField* reply_to = first_header(fields, "Reply-To");
  record["replyTo"] = parse_address_list(reply_to != nullptr ? reply_to->raw : std::string());
  return {};
}

}  // namespace velmora::mail_mime
