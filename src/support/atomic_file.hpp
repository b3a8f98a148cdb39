#pragma once
// Replacing a state file without ever leaving a half-written one.
//
// The data goes to a temporary file in the same directory, is flushed to disk,
// and is then renamed over the final name (and the directory flushed); after any
// failure the temporary file is removed and the final file is left as it was.
// Callers choose the temporary name: some files use a fixed one, others a fresh
// random one (unique_temp_path).

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora {

// How the temporary file is opened: truncating whatever a crash left at a fixed
// name, or created exclusively (refused when the path exists already).
enum class TempCreate { truncate, exclusive };

// Which step failed, for the files whose texts tell apart "could not create"
// from "could not persist".
enum class ReplaceStep { create, write, replace };

struct ReplaceFailure {
  ReplaceStep step;
  std::error_code error;
};

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& final_path,
                                           std::string_view data,
                                           const std::filesystem::path& temp_path,
                                           TempCreate create);

// replace_file with a truncated temporary file. Returns an empty error_code on
// success, else the operating system's error.
std::error_code write_file_atomic(const std::filesystem::path& final_path, std::string_view data,
                                  const std::filesystem::path& temp_path);

// "<final name>.<uuid v4>.tmp" beside the final file.
std::filesystem::path unique_temp_path(const std::filesystem::path& final_path);

// Reads a whole file; refuses (errc::file_too_large) one larger than max_bytes.
// A missing file is errc::no_such_file_or_directory.
std::error_code read_file_limited(const std::filesystem::path& path, std::size_t max_bytes,
                                  std::string& out);

}  // namespace velmora
