#pragma once
// UTF-8 helpers that work on code points (Unicode scalar values), never bytes:
// "ł" is one scalar of two bytes and is not a control character.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

bool valid(std::string_view s);

// Number of scalars; invalid sequences count one per offending byte.
std::size_t scalar_count(std::string_view s);

// The first `n` scalars of `s` (never splits a sequence).
std::string_view cut(std::string_view s, std::size_t n);

// Decodes the next scalar at `pos` and advances it; invalid bytes give U+FFFD and
// advance by one byte.
char32_t next(std::string_view s, std::size_t& pos);
void append(std::string& out, char32_t cp);

// Replaces invalid sequences by U+FFFD.
std::string sanitize(std::string_view s);

bool is_white_space(char32_t cp);  // Unicode White_Space property
bool is_c0(char32_t cp);           // U+0000..U+001F
bool is_c1(char32_t cp);           // U+0080..U+009F
inline bool is_control(char32_t cp) { return is_c0(cp) || cp == 0x7F || is_c1(cp); }
// The marks, embeddings, overrides and isolates that reorder the text around them.
inline bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

bool contains_control(std::string_view s);

// A file name made from outside text: control characters, direction controls and path separators
// go, the rest is cut before the scalar that would pass `max_bytes`. A result
// that is empty, only white space, "." or ".." (which name directories, never a
// file of their own) gives `fallback`.
std::string file_name(std::string_view text, std::string_view fallback,
                      std::size_t max_bytes = 240);

}  // namespace velmora::utf8
