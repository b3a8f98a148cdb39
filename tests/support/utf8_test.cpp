/*
 * Checks the UTF-8 helpers: validity, counting and cutting by scalar, decoding with next, encoding
 * with append, sanitizing, code-point classes and trimming. Each byte of an invalid sequence
 * counts as one scalar and decodes as U+FFFD, so broken text can still be counted, cut and
 * repaired.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::utf8 {
namespace {

TEST(Utf8, CountCutAndValidity) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::size_t count;
    std::size_t cut_at;
    std::string cut;
  };
  // cut takes the first cut_at scalars and never splits a valid sequence: "zażółć" cut at 3 keeps
  // "zaż", four bytes. A count beyond the end returns the whole text. For "\xe2\x82a" the count is
  // 3 because each broken byte counts alone, so a cut at 1 keeps just "\xe2".
  const std::vector<Case> cases = {
      {"empty", "", true, 0, 3, ""},
      {"ascii", "abcdef", true, 6, 3, "abc"},
      {"polish two-byte", "zażółć", true, 6, 3, "zaż"},
      {"cut beyond end", "łś", true, 2, 10, "łś"},
      {"cut at zero", "łś", true, 2, 0, ""},
      {"three and four bytes", "€😀x", true, 3, 2, "€😀"},
      {"lone continuation byte",
       "a\x80"
       "b",
       false, 3, 2, "a\x80"},
      {"truncated sequence", "a\xc5", false, 2, 1, "a"},
      {"truncated three-byte then ascii",
       "\xe2\x82"
       "a",
       false, 3, 1, "\xe2"},
      {"overlong slash", "\xc0\xaf", false, 2, 1, "\xc0"},
      {"surrogate", "\xed\xa0\x80", false, 3, 1, "\xed"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, 4, 1, "\xf4"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true, 1, 1, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.text), c.valid) << c.name;
    EXPECT_EQ(scalar_count(c.text), c.count) << c.name;
    EXPECT_EQ(cut(c.text, c.cut_at), c.cut) << c.name;
  }
}

TEST(Utf8, NextAppendAndSanitize) {
  const std::string s = "ł\xff€";
  std::size_t pos = 0;
  // next advances pos by the bytes it consumes: ł takes 2 bytes (pos 2), \xff one byte as U+FFFD
  // (pos 3), and € three bytes, reaching the end.
  EXPECT_EQ(next(s, pos), U'ł');
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(next(s, pos), U'\uFFFD');
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(next(s, pos), U'€');
  EXPECT_EQ(pos, s.size());

  std::string out;
  // The surrogate 0xD800 and 0x110000, beyond the Unicode range, are written as U+FFFD rather than
  // as encoded bytes.
  for (char32_t cp : {U'a', U'ś', U'€', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)}) {
    append(out, cp);
  }
  EXPECT_EQ(out, "aś€😀\uFFFD\uFFFD");

  EXPECT_EQ(sanitize("ok ł"), "ok ł");
  EXPECT_EQ(sanitize("a\xc5"
                     "b\xff"),
            "a\uFFFD"
            "b\uFFFD");
  // Sanitizing a surrogate and an overlong form yields valid text.
  EXPECT_TRUE(valid(sanitize("\xed\xa0\x80\xc0\xaf")));
}

// These tests act on code points, not bytes. 0x85 is both white space and C1, 0x7F is neither C0
// nor C1 yet still counts for is_control, and 0x200B and 0xFEFF are not white space.
TEST(Utf8, WhiteSpaceAndControlAreCodePointTests) {
  struct Case {
    char32_t cp;
    bool white;
    bool c0;
    bool c1;
  };
  const std::vector<Case> cases = {
      {U' ', true, false, false},
      {U'\t', true, true, false},
      {U'\n', true, true, false},
      {U'\r', true, true, false},
      {0x0B, true, true, false},
      {0x0C, true, true, false},
      {0x00, false, true, false},
      {0x1F, false, true, false},
      {0x7F, false, false, false},
      {0x80, false, false, true},
      {0x85, true, false, true},
      {0x9F, false, false, true},
      {0xA0, true, false, false},
      {0x1680, true, false, false},
      {0x2000, true, false, false},
      {0x200A, true, false, false},
      {0x200B, false, false, false},
      {0x2028, true, false, false},
      {0x2029, true, false, false},
      {0x202F, true, false, false},
      {0x205F, true, false, false},
      {0x3000, true, false, false},
      {0xFEFF, false, false, false},
      {U'a', false, false, false},
      // Polish letters: their UTF-8 bytes fall in 0x80..0x9F, the scalars do not.
      {U'ł', false, false, false},
      {U'ś', false, false, false},
      {U'Ą', false, false, false},
      {U'ę', false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_white_space(c.cp), c.white) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_c0(c.cp), c.c0) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_c1(c.cp), c.c1) << std::hex << static_cast<unsigned>(c.cp);
  }
  EXPECT_TRUE(is_control(0x7F));

  struct TextCase {
    std::string text;
    bool control;
  };
  // contains_control decodes first, so Polish letters whose bytes fall in 0x80..0x9F are not
  // controls. A lone 0x85 byte is invalid UTF-8, not U+0085.
  const std::vector<TextCase> texts = {
      {"Zażółć gęślą jaźń ŁŚĄĘ", false},  // contains bytes 0x81, 0x82, 0x84, 0x98, 0x9A ...
      {"line\nbreak", true},
      {"nbsp\u00a0ok", false},
      {"c1 \u0085 next line", true},
      {"del \x7f", true},
      {"lone byte \x85", false},  // invalid UTF-8, not a C1 code point
      {"", false},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(contains_control(t.text), t.control) << t.text;
  }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // trim strips Unicode White_Space from both ends, including U+00A0, U+3000, U+2028 and U+0085.
  // It keeps zero-width spaces and leaves invalid bytes such as \xff in place.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\n a b \r\n", "a b"},
      {"\u00a0\u3000łódź\u2028\u0085", "łódź"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"ś", "ś"},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velmora::utf8
