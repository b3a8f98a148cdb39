#pragma once
// Start with the system on a Linux desktop: an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/<name>.desktop" (default ~/.config/autostart),
// whose Exec line starts this program with the launch arguments. Enabled means
// the entry exists and is not hidden; disabling removes it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/services.hpp"

namespace velmora::platform::linux_desktop {

class XdgAutostart : public Autostart {
 public:
  // `executable`: the program to start (default: this process's executable);
  // `directory`: where the entry goes (default: the XDG autostart folder).
  XdgAutostart(std::string entry_name, std::vector<std::string> launch_args,
               std::filesystem::path executable = {}, std::filesystem::path directory = {});

  bool is_enabled(std::string* error) override;
  bool enable(std::string* error) override;
  bool disable(std::string* error) override;

  std::filesystem::path entry_path() const;

 private:
  std::string name_;
  std::vector<std::string> args_;
  std::filesystem::path executable_;
  std::filesystem::path directory_;
};

// One argument of an Exec line, quoted by the desktop-entry rules: inside
// double quotes with `"`, `` ` ``, `$` and `\` escaped by a backslash, then
// every backslash doubled for the string value and `%` written as `%%`. None
// when the argument cannot stand in an entry (control characters, invalid
// UTF-8).
std::optional<std::string> desktop_exec_argument(const std::string& argument);

// The entry's whole text.
std::optional<std::string> desktop_entry_text(const std::string& name,
                                              const std::filesystem::path& executable,
                                              const std::vector<std::string>& args);

}  // namespace velmora::platform::linux_desktop
