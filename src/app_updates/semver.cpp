/*
 * Parses, prints and orders semantic versions. parse_semver cuts build metadata at the first '+',
 * then a pre-release at the next '-', then reads exactly three dot-separated numbers. semver_order
 * compares the numbers, then the pre-release identifiers through compare_identifier, and never the
 * build; the is_ tests are strict checks on that order.
 */
#include "app_updates/semver.hpp"

#include <algorithm>

namespace velmora::app_updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// "0" is allowed, but no other leading zero. The bound keeps value*10+digit within 64 bits: before
// the last digit of "18446744073709551615" the value is 1844674407370955161, equal to
// (UINT64_MAX-5)/10, so a 5 passes; a 6 would exceed (UINT64_MAX-6)/10 and fail.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An empty identifier fails, so "1.0.0-" and "1.0.0-rc." are refused. `pre` bars leading zeros in
// all-digit identifiers only, so "01" passes in build metadata.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

// Numeric identifiers have no leading zeros, so the longer one is larger.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  // Length decides first, so "9" < "10". A numeric identifier orders before any alphanumeric one,
  // and alphanumeric ones compare in ASCII order.
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

// Numbers print without leading zeros and identifiers are kept verbatim, so a parsed version
// prints back as its input text.
std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

// '+' is sought first, so "1.0.0+a-b" has build ["a-b"] and no pre-release.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(core.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

std::strong_ordering semver_order(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release orders after one with it.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  // If every shared identifier matches, the longer list wins: "1.0.0-alpha" < "1.0.0-alpha.1".
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

// Build metadata never counts, so "1.0.0+b" is not newer than "1.0.0".
bool is_newer_version(const SemVer& candidate, const SemVer& current) {
  return semver_order(candidate, current) == std::strong_ordering::greater;
}

bool is_version_rollback(const SemVer& next, const SemVer& accepted) {
  return semver_order(next, accepted) == std::strong_ordering::less;
}

bool is_popup_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return parse_semver(text).has_value();
}

}  // namespace velmora::app_updates
