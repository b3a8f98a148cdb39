#pragma once
// ASCII helpers. Case: protocol words, header and scheme names, host names and
// language tags compare without case in the ASCII letters only; every other byte
// (UTF-8 included) stays as it is, whatever the process locale. White space: the
// four ASCII white-space characters of the text formats we read.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Space, tab, carriage return and line feed: the white space of XML, of a MIME
// header's raw value and of a desktop entry's lines.
constexpr bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` without the ASCII white space at either end.
constexpr std::string_view ascii_trim(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace velmora
