#include "support/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora {
namespace {

// Only A-Z change: the neighbours of the letter ranges, digits and UTF-8 bytes
// (here "Ł", "É" and a non-breaking space) stay as they are.
TEST(Ascii, LowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("INBOX.Sent-2024"), "inbox.sent-2024");
  EXPECT_EQ(ascii_lower("@AZ[`az{"), "@az[`az{");
  EXPECT_EQ(ascii_lower("ŁÓDŹ.PL\u00a0É"), "ŁÓdŹ.pl\u00a0É");
  EXPECT_EQ(ascii_lower(""), "");
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' &&
                ascii_lower('\xC5') == '\xC5');
}

TEST(Ascii, IequalsComparesWithoutAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"COPYUID", "copyuid", true},
      {"\\NoSelect", "\\noselect", true},
      {"", "", true},
      {"inbox", "inbox ", false},
      {"Ł", "ł", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(Ascii, TrimTakesTheFourWhiteSpaceCharactersAtBothEnds) {
  EXPECT_EQ(ascii_trim(" \t\r\n host name \r\n"), "host name");
  EXPECT_EQ(ascii_trim(" \t\r\n"), "");
  EXPECT_EQ(ascii_trim(""), "");
  // Form feed, vertical tab and a non-breaking space are not ASCII white space here.
  EXPECT_EQ(ascii_trim("\f x \v"), "\f x \v");
  EXPECT_EQ(ascii_trim("\u00a0x "), "\u00a0x");
}

}  // namespace
}  // namespace velmora
