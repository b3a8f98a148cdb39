#pragma once
// Replacing a state file without ever leaving a half-written one, and reading
// one back without trusting what sits at its name.
//
// The data goes to a temporary file in the same directory, is flushed to disk,
// and is then renamed over the final name (and the directory flushed); after any
// failure the temporary file is removed and the final file is left as it was.
// Callers choose the temporary name: some files use a fixed one, others a fresh
// random one (unique_temp_path).
//
// Every state file is read through read_regular_file: anything at its name may
// have been put there by another process, so opening never waits (a FIFO or a
// device answers at once), a symbolic link is refused unless the caller says
// otherwise, the opened file must be a regular file, its size is checked before
// anything is read, and no more than one byte beyond the limit is ever read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

// How the temporary file is opened: truncating whatever a crash left at a fixed
// name, or created exclusively (refused when the path exists already).
enum class TempCreate { truncate, exclusive };

// Which step failed, for the files whose texts tell apart "could not create"
// from "could not write" from "could not persist": `flush` is the flush to the
// disk or the close of the written temporary file.
enum class ReplaceStep { create, write, flush, replace };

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

// Whether a symbolic link at the file's own name is followed. Refused for the
// files the program alone writes (they are replaced by a rename, never
// through a link); followed only for a file in a folder other programs share.
enum class FileLinks { refuse, follow };

// Which step of a read failed.
// - open: the system's error; errc::no_such_file_or_directory for no file,
//   errc::too_many_symbolic_link_levels for a refused link.
// - inspect: the system's error from looking at the opened file,
//   errc::is_a_directory, FileError::not_regular for any other kind of file,
//   or errc::file_too_large when its size is above the limit.
// - read: the system's error, or errc::file_too_large when more bytes than the
//   limit came (the file grew while it was read).
enum class ReadStep { open, inspect, read };

struct ReadFailure {
  ReadStep step;
  std::error_code error;
};

// Errors of this module that the system has no code for.
enum class FileError { not_regular = 1 };
std::error_code make_error_code(FileError e);

// Reads the whole regular file at `path` (or `name` in the directory `dir_fd`,
// or the opened `fd`), at most `max_bytes` bytes. `out` changes only on success.
std::optional<ReadFailure> read_regular_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes, std::string& out,
                                             FileLinks links = FileLinks::refuse);
std::optional<ReadFailure> read_regular_file_at(int dir_fd, const std::string& name,
                                                std::uint64_t max_bytes, std::string& out);
std::optional<ReadFailure> read_regular_fd(int fd, std::uint64_t max_bytes, std::string& out);

// read_regular_file for callers that need only the error (empty on success).
std::error_code read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes,
                                  std::string& out, FileLinks links = FileLinks::refuse);

// Test seam: while set to a system error number, the flush of every temporary
// file that replace_file writes fails with it (a disk that fails its flush
// cannot be had on demand). Process-wide; 0 ends it.
void set_flush_fault_for_testing(int system_error);

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::FileError> : std::true_type {};
