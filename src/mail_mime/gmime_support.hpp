#pragma once
// GMime plumbing shared by the parsing, rendering and building code: one-time
// library set-up, the shared parser options, owning pointers for GObjects, and
// the byte and charset helpers. Not meant for other modules.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "mail_mime/summary.hpp"

namespace velmora::mail_mime::detail {

// Initialises GMime once per process (thread-safe).
void ensure_gmime();

// Parser options shared by every parse of outside text: 8-bit header text that
// is not UTF-8 is read as windows-1250 (the usual legacy charset of Polish
// mail). GMime's lenient reading of encoded words searches from every "=?" to
// the next "?=", quadratic in a hostile value, so these read only encoded words
// that stand alone; the program decodes the headers it shows itself (see
// header_text.hpp). Read-only after creation, so threads may share it.
GMimeParserOptions* parser_options();

// The same options with GMime's lenient reading of encoded words, for text that
// EncodedWords has made safe for it: every encoded word in it ends
// close to where it starts.
GMimeParserOptions* decoding_options();

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// Parses a whole message (or a header block). nullptr when GMime refuses it.
GPtr<GMimeMessage> parse_message(std::string_view bytes);

// The content of a part with its transfer encoding undone (no charset
// conversion). For a leaf that is the decoded body; for an embedded message
// its whole text; for a multipart its raw content. nullopt when it cannot be
// read.
std::optional<std::string> decoded_content(GMimeObject* part);

// Text bytes in `charset` (may be null or empty) as valid UTF-8. Unknown or
// missing charsets fall back to UTF-8, then windows-1250; bytes that do not
// convert become U+FFFD.
std::string to_utf8(std::string_view bytes, const char* charset);

// The top-level header fields of a parsed object, in order.
HeaderFields header_fields_of(GMimeObject* object);

// An RFC 2045 token character (media types and parameter values).
inline bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The value of a GMime C string, or "" for null, as valid UTF-8.
std::string utf8_or_empty(const char* s);

}  // namespace velmora::mail_mime::detail
