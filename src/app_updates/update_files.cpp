#include "app_updates/update_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app_updates/preferences.hpp"
#include "app_updates/semver.hpp"
#include "app_updates/texts.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

}  // namespace

Result<std::string> read_update_fd(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(text(texts::kCannotReadFile));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return fail(text(texts::kInvalidFile));
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t total = 0;
  while (true) {
    if (total == out.size()) {
      if (total > limit) break;
      out.resize(std::min<std::uint64_t>(limit + 1, total + 65'536));
    }
    const ssize_t n = ::read(fd, out.data() + total, out.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(text(texts::kReadInterrupted));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > limit) return fail(text(texts::kFileTooLarge));
  out.resize(total);
  return out;
}

namespace {

Result<std::string> open_failed() {
  // A link at the name is refused as a wrong kind of file.
  return fail(text(errno == ELOOP ? texts::kInvalidFile : texts::kCannotReadFile));
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if ((i == 8 || i == 13 || i == 18 || i == 23) ? c != '-' : !hex) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_cache_file_name(std::string_view name) {
  if (ends_with(name, ".exe") || ends_with(name, ".apk")) {
    const std::string_view stem = name.substr(0, name.size() - 4);
    const auto dash = stem.rfind('-');
    return dash != std::string_view::npos && is_lower_hex_digest(stem.substr(dash + 1)) &&
           parse_semver(stem.substr(0, dash)).has_value();
  }
  constexpr std::string_view prefix = ".download-";
  constexpr std::string_view suffix = ".part";
  return name.size() >= 15 && name.substr(0, prefix.size()) == prefix && ends_with(name, suffix) &&
         is_uuid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> read_update_file(const std::filesystem::path& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return open_failed();
  return read_update_fd(fd.get(), limit);
}

Result<std::string> read_update_file_at(int dir_fd, const std::string& name, std::uint64_t limit) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return open_failed();
  return read_update_fd(fd.get(), limit);
}

std::string installer_file_name(std::string_view version, std::string_view sha256) {
  return std::string(version) + "-" + std::string(sha256) + ".exe";
}

std::string temp_download_name() { return ".download-" + crypto::uuid_v4() + ".part"; }

void clean_update_cache(int dir_fd, std::string_view keep) {
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (!dir) {
    ::close(listing_fd);
    return;
  }
  int examined = 0;
  while (examined < 512) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++examined;
    if (name == keep || !utf8::valid(name) || !is_cache_file_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

std::string sanitize_file_name(std::string_view name, std::string_view fallback) {
  return utf8::file_name(name, fallback);
}

}  // namespace velmora::app_updates
