/*
 * Decodes, checks, re-encodes and filters UTF-8 one scalar at a time. A private decoder checks one
 * sequence, and next() wraps it so that each invalid byte becomes one U+FFFD and moves one byte
 * on. The counting, cutting, trimming, control and file-name helpers all walk text through next(),
 * so they agree on where scalars begin, and append() encodes everything that sanitize() and
 * file_name() build.
 */
#include "support/utf8.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmora::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one well-formed sequence at `pos`; returns its length, or 0 when the
// bytes there are not a valid scalar (overlong forms, surrogates and values
// above U+10FFFF are invalid).
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) {
  // Callers keep pos < s.size(), so at(0) is in range; the length checks below guard every later
  // byte.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // 0xC0 and 0xC1 would only start overlong two-byte forms, so they fall to the final return 0
  // with stray continuation bytes. Example: ł is C5 82, giving 0x05 << 6 | 0x02 = 0x142.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_cont(at(1))) return 0;
    cp = static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F));
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !is_cont(at(1)) || !is_cont(at(2))) return 0;
    cp = static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F));
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !is_cont(at(1)) || !is_cont(at(2)) || !is_cont(at(3))) return 0;
    cp = static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                               (at(3) & 0x3F));
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

char32_t next(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return kReplacement;
  char32_t cp = 0;
  const std::size_t len = decode(s, pos, cp);
  // A truncated E2 82 at the end gives two replacements: E2 fails the length check, then 82 alone
  // is a continuation byte with no lead.
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

bool valid(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = decode(s, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // next() advances at least one byte each round, so the loop ends after at most s.size() rounds.
  for (std::size_t pos = 0; pos < s.size(); ++n) next(s, pos);
  return n;
}

std::string_view cut(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next(s, pos);
  return s.substr(0, pos);
}

void append(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF cannot be encoded, so they become U+FFFD. Example: U+00E9
  // takes the two-byte branch and gives C3 A9.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize(std::string_view s) {
  // Each invalid byte grows to the three bytes of U+FFFD, so the reserve is only a starting size.
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) append(out, next(s, pos));
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_basic_format(char32_t cp) {
  // General_Category Cf below U+10000, as of Unicode 17.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
  };
  // Bounds are inclusive; scalars above U+FFFF always answer false.
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

bool is_c0(char32_t cp) { return cp <= 0x1F; }
bool is_c1(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

std::string_view trim(std::string_view s) {
  // begin == s.size() means no non-space scalar yet; end is the byte after the last one. Example:
  // "  ab " gives begin 2 and end 4, so "ab".
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    if (!is_white_space(next(s, pos))) {
      if (begin == s.size()) begin = start;
      end = pos;
    }
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

bool contains_control(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    // Decoding first keeps the second byte of ł (0x82) from counting as a C1 control; a lone
    // invalid byte becomes U+FFFD, which is no control.
    if (is_control(next(s, pos))) return true;
  }
  return false;
}

std::string file_name(std::string_view text, std::string_view fallback, std::size_t max_bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next(text, pos);
    if (is_control(cp) || is_basic_format(cp) || cp == U'/' || cp == U'\\') continue;
    // A dot is dropped only while nothing has been kept, so "..a.b" gives "a.b" and "/.x" gives
    // "x", but " .x" keeps its dot.
    if (cp == U'.' && out.empty()) continue;
    std::string piece;
    append(piece, cp);
    // The cap is checked per encoded scalar, so the result never passes max_bytes or ends
    // mid-sequence: with max_bytes 3, "abł" stops at "ab".
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
  }
  // The name itself is not trimmed; only an empty or all-space result, including any under
  // max_bytes 0, becomes fallback.
  if (trim(out).empty()) return std::string(fallback);
  return out;
}

}  // namespace velmora::utf8
