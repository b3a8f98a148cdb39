#include "core/local_origin.hpp"

namespace velmora::core {

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

bool is_local_origin(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!scheme_char(c)) return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // The authority ends at the path, the query or the fragment; a backslash is
  // treated like a slash, as web views do.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') return false;  // an IP literal is never ours
  const auto port = host.find(':');
  if (port != std::string_view::npos) host = host.substr(0, port);

  if (scheme == "velmora") return host == "localhost";
  if (scheme == "http" || scheme == "https") return host == "velmora.localhost";
  return false;
}

}  // namespace velmora::core
