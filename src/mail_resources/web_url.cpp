/*
 * Parses URL text into a WebUrl with a character-by-character state machine. parse_web_url strips
 * the input, then moves an index `p` through the states. A state that only changes state sets `p`
 * back one, so the next state reads the same character, and the end of input is an extra character
 * `kEof`. Host text goes through parse_host, which picks a bracketed IPv6 address, an opaque host
 * for non-special schemes, or a domain that is converted to ASCII and, when its last label is
 * numeric, read as IPv4. A base URL supplies the parts a relative reference leaves out. The WebUrl
 * methods then read the parsed fields or write them back out as text.
 */
#include "mail_resources/web_url.hpp"

#include <arpa/inet.h>
#include <glib.h>

#include <array>
#include <cstdio>

#include "support/ascii.hpp"

namespace velmora::mail_resources {

namespace {

// Returned by `at` past the end of input. No real character has this value, because characters are
// read as unsigned char.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Maps 'A' to 'F' to lower case and leaves every other character as it is. hex_value assumes the
// caller has already checked is_hex.
int lower_hex(char c) { return (c >= 'A' && c <= 'F') ? c - 'A' + 'a' : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower_hex(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes treat '\' like '/', parse their host as a domain, and need a non-empty host
// (file is handled on its own path).
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets, on bytes (every byte above 0x7E is encoded by all of them).
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Each set extends a smaller one: special_query and path build on query, and userinfo builds on
// path. Control bytes and bytes above 0x7E are encoded by every set, so each UTF-8 byte is encoded
// on its own.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Writes upper-case hex: a space becomes "%20" and byte 0xC3 becomes "%C3".
void encode_into(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, so "a%2Eb" becomes "a.b". A lone '%' or
    // "%zz" is copied unchanged.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Characters that may not appear in an opaque host. forbidden_domain adds controls, '%' and DEL
// for domains that have already been decoded.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 number part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  // An empty part is not a number, so "1..2" cannot be read as an address.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // "0x" switches to hexadecimal and a leading '0' to octal. After that prefix, "0x" alone is 0,
  // and "08" fails because 8 is not an octal digit.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // The cap keeps the value from overflowing. Any capped value is still above every limit
    // parse_ipv4 accepts, so the host is still rejected.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: only "too big" matters
  }
  return value;
}

// Always returns at least one part: "a.b." gives "a", "b", "".
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? in.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be read as IPv4. One trailing empty label is ignored, so "1.2.3.4."
// counts. "example.com" does not, because "com" is not a decimal number.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  // Drops one trailing empty part so "1.2.3.4." is accepted. An empty part anywhere else makes
  // ipv4_number fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  std::uint64_t limit = 1;
  // Limit is 256^(5 − n): 256 for four parts and 256⁴ for one.
  for (std::size_t i = 0; i < 5 - n; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::uint64_t weight = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) weight *= 256;
    address += numbers[i] * weight;
  }
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The bracketed IPv6 serialisation: lower-case hexadecimal pieces, the first
// longest run of two or more zero pieces written "::".
std::optional<std::string> parse_ipv6(std::string_view in) {
  // Only hex digits, ':' and '.' may reach inet_pton, so zone suffixes and other text fail. An
  // embedded dotted IPv4 tail is accepted and written back out as hex pieces.
  if (in.empty() || in.size() > 64) return std::nullopt;
  for (char c : in) {
    if (!(is_hex(c) || c == ':' || c == '.')) return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  const std::string text(in);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // best_len starts at 1, so only runs of two or more zeros qualify, and the strict '>' keeps the
  // first of two equal runs. For 1:0:0:2:0:0:0:3 the run at piece 4 wins, giving "[1:0:0:2::3]".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run already ended with ':', so one more makes "::". A run at the
      // start needs both colons, and all zeros gives "[::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Pure ASCII is only lower-cased. Other text must be valid UTF-8 and is converted by GLib's
// g_hostname_to_ascii; NULL from GLib or an empty result rejects the host.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) {
    if (c > 0x7F) ascii = false;
  }
  std::string out;
  if (ascii) {
    out = domain;
    for (char& c : out) c = ascii_lower(c);
  } else {
    if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) {
      return std::nullopt;
    }
    gchar* converted = g_hostname_to_ascii(domain.c_str());
    if (converted == nullptr) return std::nullopt;
    out = converted;
    g_free(converted);
    for (char& c : out) c = ascii_lower(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A non-empty string is a valid host, and none means the whole URL fails.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Non-special schemes keep the host's case and bytes, encoding only controls and bytes above
  // 0x7E.
  if (opaque) {
    std::string out;
    for (unsigned char c : input) {
      if (forbidden_host(c)) return std::nullopt;
      encode_into(out, c, EncodeSet::c0);
    }
    return out;
  }
  // Forbidden characters are checked after decoding, so "%2F" cannot slip a '/' into a domain.
  const std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain(c)) return std::nullopt;
  }
  // A numeric last label forces IPv4 parsing, and if that fails the URL fails: "a.0x1" is refused,
  // not kept as a name.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Dot segments also count when written percent-encoded, in either case.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  const std::string l = ascii_lower(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A letter followed by ':' or, when not yet normalised, '|'.
bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// A drive letter only counts at the end of the text or before '/', '\', '?' or '#': "c:/x"
// qualifies and "c:x" does not.
bool starts_with_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !windows_drive_letter(rest.substr(0, 2), false)) return false;
  if (rest.size() == 2) return true;
  const char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment
};

// Removes the last segment, except that a file URL's lone normalised drive letter stays, so ".."
// cannot climb above "C:".
void shorten_path(WebUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

}  // namespace

bool WebUrl::special() const { return special_scheme(scheme); }

// The stored port or the scheme's default; none for an unknown scheme with no port.
std::optional<std::uint16_t> WebUrl::port_or_default() const {
  return port ? port : default_port(scheme);
}

// "[::1]" gives "::1", and a URL with no host gives an empty string.
std::string WebUrl::host_name() const {
  if (!host) return {};
  if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
  return *host;
}

// A bracketed host is always IPv6. Other hosts are tested as dotted IPv4, which covers numeric
// forms, because parse_host already rewrote them into four parts.
bool WebUrl::host_is_ip() const {
  if (!host) return false;
  if (!host->empty() && host->front() == '[') return true;
  unsigned char buf[4];
  return inet_pton(AF_INET, host->c_str(), buf) == 1;
}

// Writes the URL back out as text. Credentials appear only when one of them is non-empty, and no
// default port appears because parsing dropped it.
std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += opaque;
  } else {
    // With no host, a path starting with an empty segment would print as "//…" and be read back as
    // an authority. The "/." prefix keeps ["", "p"] as "/.//p".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const std::string& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view raw, const WebUrl* base) {
  // Leading and trailing C0 controls and spaces go, and every tab and newline.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];
  }

  WebUrl url;
  State state = State::scheme_start;
  std::string buffer;
  // `inside_brackets` stops a ':' within an IPv6 literal from starting the port.
  // `password_token_seen` makes only the first ':' of the credentials split user from password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // kEof is handled when p == n. A state that sets p back at that point makes the next state
  // handle kEof too.
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[i]) : kEof;
  };
  auto rest_from = [&](std::ptrdiff_t i) -> std::string_view {
    return i < n ? std::string_view(input).substr(static_cast<std::size_t>(i)) : std::string_view();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        // A first character that is not a letter means there is no scheme, and the same character
        // is read again as a relative reference.
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // After ':' the scheme decides the path: file, same-scheme special with a base, special,
          // "scheme:/" for hierarchical, or an opaque path such as "mailto:x".
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          // No ':' ended the scheme (the end of input also lands here), so parsing restarts at
          // index 0 as a relative reference; p = -1 becomes 0 after the loop's ++p.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        // Without a base, or with an opaque base, only a bare "#fragment" resolves, and it keeps
        // the base's opaque path and query.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        // "//" after a scheme equal to the base's starts a new authority; anything else resolves
        // against the base.
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      // "//" starts a new authority. A single '/' keeps the base's authority but not its path.
      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      // The "//" is optional for special schemes, so "https:example.com" still gets the host
      // example.com.
      case State::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Moves back to the first buffered character, so the host state reads the authority text
          // again, now without the credentials.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          // Special schemes need a host; a non-special one may have an empty host.
          if (url.special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              // Checked at each digit, so a long run of digits fails before the 32-bit value can
              // overflow.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      // File URLs always get a host, starting with the empty string. Against a file base the host,
      // path and query are copied, and a drive letter at the start replaces the base path instead
      // of shortening it.
      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(rest_from(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      // A second slash starts a host. Otherwise the base's host is kept, along with its drive
      // letter unless the input brings its own.
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(rest_from(p)) && !base->path.empty() &&
                windows_drive_letter(base->path[0], true)) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // "C:" or "C|" is a drive letter, not a host. The state changes with the buffer still
          // holding it, so the path state takes it as the first segment.
          if (windows_drive_letter(buffer, false)) {
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // "localhost" is stored as the empty host.
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        // Special schemes consume one leading '/' or '\'. Other schemes may go straight to a query
        // or fragment, or stop at the end with no path.
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        // At each segment end, ".." drops a segment and "." is skipped. At the end of input an
        // empty segment is kept, so "/a/b/.." gives "/a/".
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // The first segment of a file URL written as "C|" is stored as "C:".
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false)) {
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      // An opaque path encodes only controls and bytes above 0x7E.
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          encode_into(url.opaque, static_cast<unsigned char>(c), EncodeSet::c0);
        }
        break;

      // The raw query is collected and encoded in one go at '#' or the end. Special schemes also
      // encode '\''.
      case State::query:
        if (c == '#' || c == kEof) {
          const EncodeSet set = url.special() ? EncodeSet::special_query : EncodeSet::query;
          for (unsigned char b : buffer) encode_into(*url.query, b, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      // Everything to the end, later '#' included, belongs to the fragment.
      case State::fragment:
        if (c != kEof)
          encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // The loop ends only after kEof was handled by a state that did not move back.
    if (p >= n) break;
  }
  return url;
}

}  // namespace velmora::mail_resources
