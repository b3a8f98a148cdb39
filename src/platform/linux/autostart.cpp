/*
 * Manages an XDG autostart desktop entry. It builds the entry's text with each Exec argument
 * escaped twice: first with quoting, then with string-value and field-code escapes. enable writes
 * that text; is_enabled reads the file back and looks for keys that turn it off; disable deletes
 * it. The entry's path comes from the given directory, or, when that is empty, from
 * XDG_CONFIG_HOME or HOME at the time of each call. Every operation reports failure as false, with
 * the reason in an optional error string.
 */
#include "platform/linux/autostart.hpp"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <glib.h>

#include "support/ascii.hpp"
#include "support/atomic_file.hpp"
#include "support/utf8.hpp"

namespace velmora::platform::linux_desktop {

namespace {

// Far above any entry the program writes (a few hundred bytes).
constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;

// Any of these characters puts an Exec argument in double quotes; an empty argument is quoted as
// well.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// XDG_CONFIG_HOME counts only when it starts with '/'; otherwise a non-empty HOME is used, then
// GLib's home. For example, HOME=/home/a gives /home/a/.config/autostart.
std::filesystem::path autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && *home ? home : g_get_home_dir();
  return base / ".config" / "autostart";
}

// A null `error` means the caller does not want the message.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

// Example: `a b%` contains a space, so the first pass gives "a b%" in quotes, and the second pass
// turns % into %%. For `a\b`, the first pass gives `"a\\b"` and the second doubles each backslash,
// so one input backslash becomes four.
std::optional<std::string> desktop_exec_argument(const std::string& argument) {
  // Rejected before any quoting, so the caller gets nullopt instead of a partly escaped string.
  if (!utf8::valid(argument) || utf8::contains_control(argument)) return std::nullopt;
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The string value's own escapes, then the field codes'.
  std::string out;
  // This runs on the already-quoted text, so the backslashes added by the first pass are doubled
  // too.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> desktop_entry_text(const std::string& name,
                                              const std::filesystem::path& executable,
                                              const std::vector<std::string>& args) {
  // The executable is quoted by the same rules as the arguments. A line break in the name would
  // split the Name= line, so such a name is refused.
  auto exec = desktop_exec_argument(executable.string());
  if (!exec || name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  std::string line = *exec;
  for (const auto& arg : args) {
    auto quoted = desktop_exec_argument(arg);
    if (!quoted) return std::nullopt;
    line += " " + *quoted;
  }
  // Name is written as given; only CR and LF were checked above.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         name +
         "\n"
         "Exec=" +
         line +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(std::string entry_name, std::vector<std::string> launch_args,
                           std::filesystem::path executable, std::filesystem::path directory)
    : name_(std::move(entry_name)),
      args_(std::move(launch_args)),
      executable_(std::move(executable)),
      directory_(std::move(directory)) {}

std::filesystem::path XdgAutostart::entry_path() const {
  // An empty directory means the XDG default, looked up again on every call.
  return (directory_.empty() ? autostart_dir() : directory_) / (name_ + ".desktop");
}

bool XdgAutostart::is_enabled(std::string* error) {
  const auto path = entry_path();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing entry is the normal disabled case and sets no error. This check comes before `ec`,
  // since a missing path can come back with `ec` set as well.
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) {
    set_error(error, "cannot read " + path.string() + ": " + ec.message());
    return false;
  }
  // The folder is shared with the desktop's own tools, which may leave a link
  // to an entry elsewhere; anything but a small regular file is refused.
  std::string content;
  // A non-zero error code from the read means failure, and the file is then treated as not
  // enabled.
  if (const auto read = read_file_limited(path, kMaxEntryBytes, content, FileLinks::follow)) {
    set_error(error, "cannot read " + path.string() + ": " + read.message());
    return false;
  }
  std::istringstream in(content);
  // A desktop may hide an entry rather than remove it.
  bool in_entry = false;
  // Trace: [Desktop Entry] followed by Hidden=true returns false. The same key under any other
  // group is skipped, because `in_entry` is false there.
  for (std::string raw; std::getline(in, raw);) {
    const std::string line(ascii_trim(raw));
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(ascii_trim(line.substr(0, eq)));
    const std::string value(ascii_trim(line.substr(eq + 1)));
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return false;
    }
  }
  // The entry exists and no disabling key was found in the [Desktop Entry] group, including when
  // the file has no such group at all.
  return true;
}

bool XdgAutostart::enable(std::string* error) {
  std::filesystem::path executable = executable_;
  std::error_code ec;
  if (executable.empty()) {
    // With no executable given, the path of the running binary is read from the /proc/self/exe
    // link.
    executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      set_error(error, "cannot find the program's own file: " + ec.message());
      return false;
    }
  }
  // The text is built before anything on disk changes, so an argument that cannot be quoted leaves
  // any existing entry as it was.
  auto text = desktop_entry_text(name_, executable, args_);
  if (!text) {
    set_error(error, "the program's path cannot be written into an autostart entry");
    return false;
  }
  const auto path = entry_path();
  // Creates the autostart folder and any missing parents; a folder that already exists is not an
  // error.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    set_error(error, "cannot create " + path.parent_path().string() + ": " + ec.message());
    return false;
  }
  // The write replaces any existing entry, including one a desktop had marked Hidden, so enabling
  // also un-hides it.
  if (auto written = write_file_atomic(path, *text, unique_temp_path(path))) {
    set_error(error, "cannot write " + path.string() + ": " + written.message());
    return false;
  }
  return true;
}

bool XdgAutostart::disable(std::string* error) {
  const auto path = entry_path();
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice still answers true.
  std::filesystem::remove(path, ec);
  if (ec) {
    set_error(error, "cannot remove " + path.string() + ": " + ec.message());
    return false;
  }
  return true;
}

}  // namespace velmora::platform::linux_desktop
