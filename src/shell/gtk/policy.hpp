#pragma once
// The shell's rules, kept free of GTK so they can be tested alone: which
// addresses a web view may show, which links go to the system's handler, which
// pages reach the command bridge, names of events, and where a download goes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell::gtk {

inline constexpr std::string_view kScheme = "velmora";
inline constexpr std::string_view kOriginBase = "velmora://localhost/";

// The address pages are loaded from: the local origin, or the development
// server in development builds.
struct Origins {
  std::optional<std::string> dev_url;  // e.g. "http://localhost:1420/"
  std::string base() const { return dev_url ? *dev_url : std::string(kOriginBase); }
};

// A page of the application itself: velmora://localhost/… (or the development
// server in a development build). Scheme and host are compared exactly.
bool is_app_page(std::string_view uri, const Origins& origins);

enum class Navigation { allow, open_externally, refuse };
// What happens to a navigation (or a request for a new window) to `uri`. Only
// the application's own pages (and the blank, srcdoc and own blob documents
// that frames and downloads use) load inside a view; an ordinary web or mail
// link that the user activated goes to the system's handler.
Navigation decide_navigation(std::string_view uri, bool new_window, bool user_gesture,
                             const Origins& origins);

// A link in a message the page shows (the page's message frames run no script,
// so no handler of the page sees the click there): the frame opens every link
// in a window of this name, which the shell never opens but hands to the page
// as kMailLinkEvent {url}, for the page to follow as its own click would.
inline constexpr std::string_view kMailLinkTarget = "velmora-mail-link";
inline constexpr const char* kMailLinkEvent = "velmora:mail-link";
// Whether a request for a new window is such a link: the user activated it, and
// it asks for a window of that name.
bool is_mail_link_request(std::string_view target_name, bool new_window, bool user_gesture);

// Links the system's handler may get: http(s) with a host and without
// credentials, at most 8192 bytes; mailto: and tel:.
bool may_open_externally(std::string_view uri);

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool is_valid_event_name(std::string_view name);

// The text a command's reply travels to the page as: the reply's JSON text
// with every character outside ASCII written as a \u escape (invalid UTF-8 as
// U+FFFD). The page parses it. One ASCII string crosses into the web process
// many times faster than the same value as a tree of objects (a 10 MB mailbox
// answer: about half a second instead of eight).
std::string ascii_json_text(std::string_view json_text);
// The same, appended to `out`.
void append_ascii_json(std::string& out, std::string_view json_text);

// A safe file name from the name the page suggested: its last path component
// without control characters and separators, never "." or ".."; a fallback
// when nothing is left.
std::string safe_download_name(std::string_view suggested);

// Creates a new, empty file for the download in `folder` ("name.ext", then
// "name (1).ext", …) and answers its path; never an existing file.
std::optional<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                           const std::string& name,
                                                           std::string* error);

}  // namespace velmora::shell::gtk
