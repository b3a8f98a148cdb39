#pragma once
// Files of the updater: the bounded whole-file reader, the download cache's
// names and its clean-up, and the file-name filter.
//
// Every file is opened without following a link, and its type and size are
// taken from the opened descriptor, so that nothing can be swapped between a
// look at a path and its use. The cache's files are reached relative to one
// opened directory descriptor.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace velmora::app_updates {

inline constexpr std::string_view kCacheDirectory = "velmora-updates";

// The whole content of a regular file, at most `limit` bytes.
Result<std::string> read_update_file(const std::filesystem::path& path, std::uint64_t limit);
// The same for a file of the directory `dir_fd`.
Result<std::string> read_update_file_at(int dir_fd, const std::string& name, std::uint64_t limit);

// The whole content of an opened regular file, at most `limit` bytes.
Result<std::string> read_update_fd(int fd, std::uint64_t limit);

// "<version>-<sha256>.exe".
std::string installer_file_name(std::string_view version, std::string_view sha256);
// ".download-<uuid v4>.part".
std::string temp_download_name();

// Deletes stale installers ("<semver>-<64 hex>.exe" or ".apk") and abandoned
// downloads (".download-<uuid>.part") of the directory, except `keep`;
// examines at most 512 entries; links, directories and other files stay.
void clean_update_cache(int dir_fd, std::string_view keep);

// Drops control characters, "/" and "\", keeps at most 240 bytes; a blank
// result, or one that is exactly "." or "..", gives `fallback`.
std::string sanitize_file_name(std::string_view name, std::string_view fallback);

using velmora::UniqueFd;

}  // namespace velmora::app_updates
