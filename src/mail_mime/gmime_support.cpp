#include "mail_mime/gmime_support.hpp"

#include <cerrno>
#include <mutex>

#include "mail_mime/header_text.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace velmora::mail_mime::detail {

namespace {

GMimeParserOptions* g_options = nullptr;
GMimeParserOptions* g_decoding_options = nullptr;

GMimeParserOptions* new_options(GMimeRfcComplianceMode encoded_words) {
  GMimeParserOptions* options = g_mime_parser_options_new();
  static const char* fallback[] = {"UTF-8", "windows-1250", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, fallback);
  g_mime_parser_options_set_rfc2047_compliance_mode(options, encoded_words);
  g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  return options;
}

bool is_address_header(GMimeHeader* header) {
  const char* name = g_mime_header_get_name(header);
  for (const char* address : {"Sender", "From", "Reply-To", "To", "Cc", "Bcc"}) {
    if (name != nullptr && g_ascii_strcasecmp(name, address) == 0) return true;
  }
  return false;
}

GMimeObjectClass* g_object_class = nullptr;
void (*g_message_header_added)(GMimeObject*, GMimeHeader*) = nullptr;
void (*g_message_header_changed)(GMimeObject*, GMimeHeader*) = nullptr;

// A message GMime parses reads each address header into its own address
// lists as the header arrives, with a reader that costs the square of the
// length of a list whose items hold no address (half a minute for one 256 KiB
// To header, in every message and every message attached to one). The program
// reads address headers itself (address_list.hpp) and never asks a parsed
// message for its lists, so messages hand address headers straight to the
// generic object, which keeps them as headers. Lists that the program fills
// for outgoing mail are unaffected: they write their own headers.
void skip_address_list_reading() {
  auto* message_class = static_cast<GMimeObjectClass*>(g_type_class_ref(GMIME_TYPE_MESSAGE));
  g_object_class = static_cast<GMimeObjectClass*>(g_type_class_peek_parent(message_class));
  g_message_header_added = message_class->header_added;
  g_message_header_changed = message_class->header_changed;
  message_class->header_added = [](GMimeObject* object, GMimeHeader* header) {
    (is_address_header(header) ? g_object_class->header_added : g_message_header_added)(object,
                                                                                        header);
  };
  message_class->header_changed = [](GMimeObject* object, GMimeHeader* header) {
    (is_address_header(header) ? g_object_class->header_changed : g_message_header_changed)(object,
                                                                                            header);
  };
}

void initialise() {
  g_mime_init();
  skip_address_list_reading();
  g_options = new_options(GMIME_RFC_COMPLIANCE_STRICT);
  g_decoding_options = new_options(GMIME_RFC_COMPLIANCE_LOOSE);
}

std::string bytes_of(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (array == nullptr || array->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

std::string decode_8bit(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::string(bytes);
  char* decoded = g_mime_utils_decode_8bit(parser_options(), bytes.data(), bytes.size());
  if (decoded == nullptr) return utf8::sanitize(bytes);
  std::string out = utf8::sanitize(decoded);
  g_free(decoded);
  return out;
}

}  // namespace

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, initialise);
}

GMimeParserOptions* parser_options() {
  ensure_gmime();
  return g_options;
}

GMimeParserOptions* decoding_options() {
  ensure_gmime();
  return g_decoding_options;
}

GPtr<GMimeMessage> parse_message(std::string_view bytes) {
  GMimeParserOptions* options = parser_options();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options));
}

std::optional<std::string> decoded_content(GMimeObject* part) {
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content == nullptr) return std::string();
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return std::nullopt;
  } else if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (message == nullptr) return std::string();
    if (g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out.get()) < 0) {
      return std::nullopt;
    }
  } else {
    if (g_mime_object_write_content_to_stream(part, nullptr, out.get()) < 0) return std::nullopt;
  }
  return bytes_of(out.get());
}

std::string to_utf8(std::string_view bytes, const char* charset) {
  if (charset == nullptr || *charset == '\0') return decode_8bit(bytes);
  const char* name = g_mime_charset_iconv_name(charset);
  if (name == nullptr) return decode_8bit(bytes);
  if (g_ascii_strcasecmp(name, "UTF-8") == 0 || g_ascii_strcasecmp(name, "utf8") == 0) {
    return utf8::sanitize(bytes);
  }
  // Mail labelled ASCII very often carries UTF-8 or a legacy charset anyway.
  if (g_ascii_strcasecmp(name, "US-ASCII") == 0 || g_ascii_strcasecmp(name, "ASCII") == 0 ||
      g_ascii_strcasecmp(name, "ANSI_X3.4-1968") == 0) {
    return decode_8bit(bytes);
  }
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_8bit(bytes);

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buffer[8192];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (true) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t rc = in_left > 0 ? iconv(cd, &in, &in_left, &dst, &dst_left)
                            : iconv(cd, nullptr, nullptr, &dst, &dst_left);
    int err = errno;
    out.append(buffer, static_cast<size_t>(dst - buffer));
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        // Flush any shift state, then stop.
        dst = buffer;
        dst_left = sizeof buffer;
        iconv(cd, nullptr, nullptr, &dst, &dst_left);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        break;
      }
      continue;
    }
    if (err == E2BIG) continue;
    // EILSEQ or EINVAL: an invalid or truncated sequence; mark it and skip a byte.
    out += "\xEF\xBF\xBD";
    if (in_left == 0) break;
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (in_left == 0) break;
  }
  g_mime_iconv_close(cd);
  return utf8::sanitize(out);
}

std::string utf8_or_empty(const char* s) {
  if (s == nullptr) return {};
  return utf8::sanitize(s);
}

namespace {}  // namespace

HeaderFields header_fields_of(GMimeObject* object) {
  HeaderFields fields;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
  fields.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    HeaderField field;
    field.name = utf8_or_empty(g_mime_header_get_name(header));
    const char* raw = g_mime_header_get_raw_value(header);
    if (raw != nullptr) {
      GText unfolded(g_mime_utils_header_unfold(raw));
      field.raw = ascii_trim(unfolded ? unfolded.get() : raw);
    }
    // GMime loses text of adjacent encoded words and reads hostile runs of
    // word starts in quadratic time: a value with encoded words is decoded
    // word by word instead.
    if (raw != nullptr && field.raw.find("=?") != std::string::npos) {
      field.value = decode_unstructured(field.raw);
    } else {
      field.value = utf8_or_empty(g_mime_header_get_value(header));
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace velmora::mail_mime::detail
