/*
 * Turns the locale environment into an ordered list of BCP 47 tags with no duplicates: the
 * LANGUAGE entries first, then the locale that sets the message language. The environment lookup
 * is a stored function, so tests can supply their own.
 */
#include <cstdlib>
#include <sstream>

#include "platform/linux/linux_services.hpp"

namespace velmora::platform::linux_desktop {

// Example: "pl_PL.UTF-8@euro" is cut at the first '.' or '@' to "pl_PL", then '_' becomes '-',
// giving "pl-PL". Any character other than a letter, digit, '-' or '_' rejects the whole name.
std::optional<std::string> posix_locale_to_bcp47(const std::string& name) {
  std::string base = name.substr(0, name.find_first_of(".@"));
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  std::string tag;
  for (char c : base) {
    if (c == '_') {
      tag.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-') {
      tag.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // A leading or trailing separator, as in "_PL", would leave an empty subtag, so such a name is
  // refused.
  if (tag.front() == '-' || tag.back() == '-') return std::nullopt;
  return tag;
}

// A null function falls back to the process's own getenv.
EnvSystemLanguages::EnvSystemLanguages(std::function<const char*(const char*)> getenv)
    : getenv_(getenv ? std::move(getenv) : [](const char* n) { return std::getenv(n); }) {}

std::vector<std::string> EnvSystemLanguages::preferred() {
  std::vector<std::string> out;
  auto add = [&out](const std::string& name) {
    auto tag = posix_locale_to_bcp47(name);
    if (!tag) return;
    // The match is exact and case-sensitive, so "en-US" and "en-us" are both kept.
    for (const auto& t : out)
      if (t == *tag) return;
    out.push_back(*tag);
  };

  // The locale that decides message language: the first non-empty of these.
  std::string locale;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv_(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  // LANGUAGE lists preferences, but gettext ignores it under the C locale.
  const char* language = getenv_("LANGUAGE");
  // LANGUAGE is skipped when the locale is empty, C, POSIX or cannot be converted. For example,
  // LANGUAGE=de:fr with LANG=pl_PL.UTF-8 gives de, fr, pl-PL.
  if (language && *language && posix_locale_to_bcp47(locale)) {
    std::stringstream list(language);
    std::string item;
    while (std::getline(list, item, ':')) add(item);
  }
  // The locale itself goes last, and is dropped if LANGUAGE already named it.
  add(locale);
  return out;
}

}  // namespace velmora::platform::linux_desktop
