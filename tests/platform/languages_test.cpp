/*
 * Checks how POSIX locale names become BCP 47 tags and in which order EnvSystemLanguages reports
 * the user's languages. The environment is read only through a lookup function passed to the
 * constructor, so each case sees just its own map and never the real process environment.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/linux/linux_services.hpp"

namespace velmora::platform::linux_desktop {
namespace {

// The codeset after "." and any modifier after "@" are dropped and "_" becomes "-". C, POSIX,
// their codeset forms, an empty name, a name with path characters and one with no language part
// before "_" all give no tag.
TEST(SystemLanguages, ConvertsPosixLocaleNames) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"pl_PL.UTF-8", "pl-PL"},
      {"de_DE@euro", "de-DE"},
      {"en_GB.ISO-8859-1@x", "en-GB"},
      {"pl", "pl"},
      {"sr_RS@latin", "sr-RS"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"../etc", std::nullopt},
      {"_PL", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(posix_locale_to_bcp47(input), expected) << input;
  }
}

// LC_ALL wins over LC_MESSAGES, which wins over LANG. The LANGUAGE list comes first and the
// locale's tag is appended after it, and a repeated tag is kept once. With nothing set, the list
// is empty.
TEST(SystemLanguages, OrderFollowsLanguageThenLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"LANG", "pl_PL.UTF-8"}}, {"pl-PL"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, {"en-US"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "pl_PL.UTF-8"}, {"LC_MESSAGES", "en_US"}}, {"pl-PL"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "pl:en_GB"}}, {"pl", "en-GB", "de-DE"}},
      // Under the C locale gettext ignores LANGUAGE, and so do we.
      {{{"LANG", "C"}, {"LANGUAGE", "pl"}}, {}},
      {{{"LANG", "pl_PL.UTF-8"}, {"LANGUAGE", "pl_PL:pl_PL"}}, {"pl-PL"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The lookup returns null for an unset name. Otherwise it returns a pointer into c.env, which
    // stays alive for the whole iteration that uses langs.
    EnvSystemLanguages langs([&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(langs.preferred(), c.expected);
  }
}

}  // namespace
}  // namespace velmora::platform::linux_desktop
