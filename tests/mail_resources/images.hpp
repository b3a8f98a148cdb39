#pragma once
// Small image byte strings for the tests: only their leading bytes matter to
// the type check, so a few header bytes and some filler are enough.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::mail_resources::testing {

inline std::string png_bytes(std::size_t size = 64) {
  std::string out("\x89PNG\r\n\x1A\n", 8);
  while (out.size() < size) out += static_cast<char>('a' + out.size() % 26);
  out.resize(size);
  return out;
}

inline std::string gif_bytes() { return "GIF89a" + std::string(20, 'g'); }

inline void put_le(std::string& s, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct IcoEntry {
  std::uint32_t size;
  std::uint32_t offset;
};

// An icon file: the directory with `entries`, then `data_bytes` of image data.
inline std::string ico_bytes(const std::vector<IcoEntry>& entries, std::size_t total,
                             std::uint16_t count_field) {
  std::string out(total, '\0');
  out[2] = 1;
  put_le(out, 4, count_field, 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = 6 + 16 * i;
    out[at] = 16;
    out[at + 1] = 16;
    put_le(out, at + 8, entries[i].size, 4);
    put_le(out, at + 12, entries[i].offset, 4);
  }
  return out;
}

// A valid icon with one 16x16 entry of 40 bytes right after the directory.
inline std::string valid_ico() { return ico_bytes({{40, 22}}, 62, 1); }

}  // namespace velmora::mail_resources::testing
