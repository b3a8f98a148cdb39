#pragma once
// Replacing a small state file through a fresh temporary file, for the files
// whose texts tell apart "could not create" from "could not persist".
//
// The temporary file must not exist yet (it is created exclusively); the data is
// written and flushed to disk, the file closed and moved over the final name.
// After any failure the temporary path is removed (a failure to remove it is
// ignored) and the final file is left as it was.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora::lib {

enum class ReplaceStep { create, write, replace };

struct ReplaceFailure {
  ReplaceStep step;
  std::error_code error;
};

std::optional<ReplaceFailure> replace_file_exclusive(const std::filesystem::path& final_path,
                                                     std::string_view data,
                                                     const std::filesystem::path& temp_path);

}  // namespace velmora::lib
