/*
 * Reads update files whole under a size limit, turning each failure into a user-facing text, and
 * names and prunes the files of the download cache. Each reader lets a lower-level read fill a
 * buffer and report the failed step and error, and update_read maps that report to a message. The
 * names built here match the forms is_cache_file_name accepts, so clean_update_cache deletes
 * leftovers of earlier runs except the one passed as keep.
 */
#include "app_updates/update_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app_updates/preferences.hpp"
#include "app_updates/semver.hpp"
#include "app_updates/texts.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

// The texts of a read of an update file.
Result<std::string> update_read(const std::optional<ReadFailure>& failure, std::string& bytes) {
  // The failed step picks the message: at inspect, a directory, a non-regular file or an oversize
  // file counts as a wrong file; at read, only an oversize error is told apart from an
  // interruption. A step outside these three falls to the last return.
  if (!failure) return std::move(bytes);
  const std::error_code& ec = failure->error;
  switch (failure->step) {
    case ReadStep::open:
      // A link at the name is refused as a wrong kind of file.
      return fail(text(ec == std::errc::too_many_symbolic_link_levels ? texts::kInvalidFile
                                                                      : texts::kCannotReadFile));
    case ReadStep::inspect: {
      // A directory, any other kind of file, or one larger than the limit;
      // else the opened file could not be examined.
      const bool refused = ec == std::errc::is_a_directory || ec == FileError::not_regular ||
                           ec == std::errc::file_too_large;
      return fail(text(refused ? texts::kInvalidFile : texts::kCannotReadFile));
    }
    case ReadStep::read:
      return fail(
          text(ec == std::errc::file_too_large ? texts::kFileTooLarge : texts::kReadInterrupted));
  }
  return fail(text(texts::kCannotReadFile));
}

}  // namespace

Result<std::string> read_update_fd(int fd, std::uint64_t limit) {
  std::string bytes;
  const auto failure = read_regular_fd(fd, limit, bytes);
  return update_read(failure, bytes);
}

namespace {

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

// Example: "2.1.0-<digest>.exe" splits at the last dash into "2.1.0", which must parse as semver,
// and a lower-case hex digest; the last dash is taken because a pre-release version such as
// "2.1.0-rc.1" holds dashes itself.
bool is_cache_file_name(std::string_view name) {
  if (ends_with(name, ".exe") || ends_with(name, ".apk")) {
    const std::string_view stem = name.substr(0, name.size() - 4);
    const auto dash = stem.rfind('-');
    return dash != std::string_view::npos && is_lower_hex_digest(stem.substr(dash + 1)) &&
           parse_semver(stem.substr(0, dash)).has_value();
  }
  constexpr std::string_view prefix = ".download-";
  constexpr std::string_view suffix = ".part";
  // 15 is the prefix's 10 plus the suffix's 5, so the middle part's length below cannot wrap; that
  // middle must be a dashed 36-character uuid.
  return name.size() >= 15 && name.substr(0, prefix.size()) == prefix && ends_with(name, suffix) &&
         is_uuid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace

Result<std::string> read_update_file(const std::filesystem::path& path, std::uint64_t limit) {
  std::string bytes;
  const auto failure = read_regular_file(path, limit, bytes);
  return update_read(failure, bytes);
}

Result<std::string> read_update_file_at(int dir_fd, const std::string& name, std::uint64_t limit) {
  std::string bytes;
  const auto failure = read_regular_file_at(dir_fd, name, limit, bytes);
  return update_read(failure, bytes);
}

std::string installer_file_name(std::string_view version, std::string_view sha256) {
  // Example: version "1.4.0" and a lower-case hex digest give "1.4.0-<digest>.exe", which a later
  // clean-up deletes unless it is passed as keep.
  return std::string(version) + "-" + std::string(sha256) + ".exe";
}

std::string temp_download_name() { return ".download-" + crypto::uuid_v4() + ".part"; }

void clean_update_cache(int dir_fd, std::string_view keep) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a second descriptor
  // for the directory is opened and dir_fd stays open for the caller.
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (!dir) {
    ::close(listing_fd);
    return;
  }
  int examined = 0;
  // Only 512 entries besides "." and ".." are looked at per call, bounding the work in a large
  // directory.
  while (examined < 512) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++examined;
    if (name == keep || !utf8::valid(name) || !is_cache_file_name(name)) continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link describes itself, so links and every non-regular entry are
    // skipped; a failed unlink is ignored and the loop goes on.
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
