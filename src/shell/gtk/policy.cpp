#include "shell/gtk/policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace velmora::shell::gtk {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// scheme (lower case) and the rest after "scheme:".
bool split_scheme(std::string_view uri, std::string& scheme, std::string_view& rest) {
  const auto colon = uri.find(':');
  // No colon, or a colon first (":foo"), means no scheme.
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    // The first character must be a letter; later ones may also be digits, '+', '-' or '.', so
    // "https" passes and "1ab" fails.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  scheme = ascii_lower(uri.substr(0, colon));
  rest = uri.substr(colon + 1);
  return true;
}

// The authority of "//authority/…", or none.
std::optional<std::string_view> authority_of(std::string_view rest) {
  if (!starts_with(rest, "//")) return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at '/', '?', '#' or a backslash: "//example.org/path" gives "example.org",
  // and "//" alone gives an empty view.
  return rest.substr(0, rest.find_first_of("/?#\\"));
}

}  // namespace

bool is_app_page(std::string_view uri, const Origins& origins) {
  if (starts_with(uri, kOriginBase) || uri == kOriginBase.substr(0, kOriginBase.size() - 1)) {
    return true;
  }
  // A development build also accepts any address that starts with the dev server's URL.
  if (origins.dev_url && starts_with(uri, *origins.dev_url)) return true;
  return false;
}

bool may_open_externally(std::string_view uri) {
  // Long addresses are refused before any parsing work.
  if (uri.size() > 8192) return false;
  std::string scheme;
  std::string_view rest;
  if (!split_scheme(uri, scheme, rest)) return false;
  // A control character anywhere in the address, not only in the host, refuses it.
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // mailto: and tel: need only something after the colon.
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  if (scheme != "http" && scheme != "https") return false;
  auto authority = authority_of(rest);
  if (!authority || authority->empty()) return false;
  if (authority->find('@') != std::string_view::npos) return false;  // credentials
  std::string_view host = *authority;
  // A bracketed IPv6 host keeps its whole authority; otherwise a port is cut off, so
  // "example.org:8080" leaves "example.org" and ":8080" leaves nothing and is refused.
  if (host.front() != '[') host = host.substr(0, host.find(':'));
  return !host.empty();
}

Navigation decide_navigation(std::string_view uri, bool new_window, bool user_gesture,
                             const Origins& origins) {
  // A request for a new window never loads inside a view; at most it goes to the system's handler
  // below.
  if (!new_window) {
    if (is_app_page(uri, origins)) return Navigation::allow;
    if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::allow;
    if (starts_with(uri, "blob:") && is_app_page(uri.substr(5), origins)) return Navigation::allow;
  }
  // Without a user gesture even an allowed web link is refused.
  if (user_gesture && may_open_externally(uri)) return Navigation::open_externally;
  return Navigation::refuse;
}

bool is_mail_link_request(std::string_view target_name, bool new_window, bool user_gesture) {
  return new_window && user_gesture && target_name == kMailLinkTarget;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string safe_download_name(std::string_view suggested) {
  // Only the last component counts, whichever separator the page used.
  const auto cut = suggested.find_last_of("/\\");
  // "../../x.txt" and "a\\b" become "x.txt" and "b".
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string name;
  for (unsigned char c : suggested) {
    if (c < 0x20 || c == 0x7f) continue;
    name.push_back(static_cast<char>(c));
  }
  // Leading dots would hide the file or climb ("..").
  std::size_t first = name.find_first_not_of(". ");
  // "..hidden" becomes "hidden"; a name of only dots and spaces becomes empty and falls back to
  // "download".
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  // Keep the name within the usual file-name limit (bytes), cutting the part
  // before the extension at a character boundary so that the file keeps its
  // type ("….txt" stays a text file).
  constexpr std::size_t kMaxBytes = 200;
  constexpr std::size_t kMaxExtensionBytes = 32;
  if (name.size() > kMaxBytes) {
    const std::size_t dot = name.rfind('.');
    const bool keep_extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes;
    const std::string extension = keep_extension ? name.substr(dot) : std::string();
    std::size_t end = kMaxBytes - extension.size();
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name = name.substr(0, end) + extension;
  }
  if (name.empty()) name = "download";
  return name;
}

std::optional<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                           const std::string& name,
                                                           std::string* error) {
  std::error_code ec;
  // Failure here is not reported; a missing folder makes open fail below, and its errno becomes
  // the error.
  std::filesystem::create_directories(folder, ec);
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 0; n < 10000; ++n) {
    // "report.pdf" tries "report (1).pdf", "report (2).pdf" and so on; "a.tar.gz" splits as
    // "a.tar" and ".gz".
    const std::string candidate = n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext;
    const std::filesystem::path path = folder / candidate;
    // O_EXCL makes creation fail with EEXIST when the name is taken, so an existing file is never
    // reused; O_NOFOLLOW refuses a symbolic link as the last component.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Any error other than a taken name stops the search at once.
    if (errno != EEXIST) {
      if (error) *error = std::strerror(errno);
      return std::nullopt;
    }
  }
  if (error) *error = "no free file name";
  return std::nullopt;
}

std::string ascii_json_text(std::string_view json_text) {
  std::string out;
  // Leaves a little room for escapes so that mostly ASCII text rarely reallocates.
  out.reserve(json_text.size() + json_text.size() / 8);
  append_ascii_json(out, json_text);
  return out;
}

void append_ascii_json(std::string& out, std::string_view json_text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&out](char32_t unit) {
    char code[6] = {'\\',
                    'u',
                    kHex[(unit >> 12) & 0xF],
                    kHex[(unit >> 8) & 0xF],
                    kHex[(unit >> 4) & 0xF],
                    kHex[unit & 0xF]};
    out.append(code, sizeof code);
  };
  std::size_t pos = 0;
  while (pos < json_text.size()) {
    // Runs of ASCII go over in one piece.
    std::size_t run = pos;
    while (run < json_text.size() && static_cast<unsigned char>(json_text[run]) < 0x80) ++run;
    out.append(json_text.data() + pos, run - pos);
    pos = run;
    if (pos == json_text.size()) break;
    // Decodes one non-ASCII character and moves pos past it.
    const char32_t cp = utf8::next(json_text, pos);
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      escape(0xD800 + (v >> 10));
      escape(0xDC00 + (v & 0x3FF));
    } else {
      escape(cp);
    }
  }
}

}  // namespace velmora::shell::gtk
