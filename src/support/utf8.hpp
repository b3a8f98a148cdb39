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
// The invisible format characters (General_Category Cf) of the basic plane:
// the soft hyphen, zero-width characters, the direction marks, embeddings,
// overrides and isolates, the byte-order mark and the like. The interface
// drops the same ones from a download's name.
bool is_basic_format(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

bool contains_control(std::string_view s);

// A file name made from outside text, cleaned as the interface cleans a
// download's name so that the vault keeps the name the user saw: control
// characters, format characters of the basic plane and path separators go, and
// so do leading dots (a hidden file, or "." and ".." that name directories);
// the rest is cut before the scalar that would pass `max_bytes`. A result that
// is empty or only white space gives `fallback`.
std::string file_name(std::string_view text, std::string_view fallback,
                      std::size_t max_bytes = 240);

}  // namespace velmora::utf8
