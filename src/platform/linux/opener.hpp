#pragma once
// The system opener on Linux desktops: GIO's default handler for a URI (the
// user's browser for web addresses, the file manager for folders).

#include "platform/services.hpp"

namespace velmora::platform::linux_desktop {

class GioOpener : public Opener {
 public:
  bool open_url(const std::string& url, std::string* error) override;
  bool open_path(const std::filesystem::path& path, std::string* error) override;
  // Opens the folder that holds `path` (file managers differ in how a file is
  // selected; the folder is what every one of them can show).
  bool reveal_path(const std::filesystem::path& path, std::string* error) override;
};

}  // namespace velmora::platform::linux_desktop
