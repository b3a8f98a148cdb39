/*
 * Writes a state file by way of a temporary file and reads one back with bounded, type-checked
 * reads. replace_file rejects a bad temporary path, then write_and_replace opens it, writes every
 * byte, flushes, closes, renames it over the final name and flushes the directory, removing the
 * temporary file after any failure. The read entry points open with read_flags, hold the
 * descriptor in a UniqueFd and pass it to read_regular_fd, which inspects it with fstat before
 * reading at most one byte past the limit. flush_fault is process-wide state that the test seam
 * sets and every flush checks.
 */
#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <string>

#include "support/crypto.hpp"
#include "support/unique_fd.hpp"

namespace velmora {

namespace {

std::error_code os_error(int err) { return std::error_code(err, std::system_category()); }

// Zero means no fault; any other value is returned as the error of every flush until it is set
// back to 0.
std::atomic<int> flush_fault{0};

// Loops because write may take fewer bytes than asked; EINTR retries with no progress lost, and
// empty data succeeds without a call.
std::error_code write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code flush_to_disk(int fd) {
  // Checked first, so while a fault is set fsync is not called at all.
  if (const int fault = flush_fault.load()) return os_error(fault);
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

// Makes the rename itself durable. Best effort: the new file is already in
// place, so a failure here is not reported as a failed write.
void sync_directory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, so "." names the current directory the rename
  // happened in.
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<ReplaceFailure> write_and_replace(const std::filesystem::path& final_path,
                                                std::string_view data,
                                                const std::filesystem::path& temp_path,
                                                TempCreate create) {
  // With exclusive, an existing path fails the open with EEXIST and is reported as a create
  // failure. The 0666 mode is still reduced by the process umask.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (create == TempCreate::exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::open(temp_path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  // Nothing was created when open fails, and whatever sits at the temporary
  // path (for instance a directory) is not ours to remove.
  if (fd < 0) return ReplaceFailure{ReplaceStep::create, os_error(errno)};

  std::optional<ReplaceFailure> failure;
  // The flush runs only after a complete write, and the close below runs whatever happened, so the
  // descriptor is never left open.
  if (auto ec = write_all(fd, data)) failure = ReplaceFailure{ReplaceStep::write, ec};
  if (!failure) {
    if (auto ec = flush_to_disk(fd)) failure = ReplaceFailure{ReplaceStep::flush, ec};
  }
  // A failed close can be the late report of a failed write-back.
  if (::close(fd) != 0 && !failure) failure = ReplaceFailure{ReplaceStep::flush, os_error(errno)};
  // Runs only when every earlier step succeeded; POSIX rename replaces final_path in one step, so
  // readers find either the old file or the new one.
  if (!failure && ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    failure = ReplaceFailure{ReplaceStep::replace, os_error(errno)};
  }
  // Covers a failed rename too; the result of unlink is ignored.
  if (failure) {
    ::unlink(temp_path.c_str());
    return failure;
  }
  sync_directory(final_path.parent_path());
  return std::nullopt;
}

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmora.file"; }
  std::string message(int value) const override {
    // Only not_regular has its own text; any other value gets the generic one.
    return value == static_cast<int>(FileError::not_regular) ? "not a regular file"
                                                             : "unknown file error";
  }
};

// O_NONBLOCK: opening a FIFO or a device never waits for a peer; a regular
// file reads the same with it. O_NOCTTY: a terminal at the name is not taken
// as the process's controlling terminal.
int read_flags(FileLinks links) {
  return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
         (links == FileLinks::refuse ? O_NOFOLLOW : 0);
}

std::optional<ReadFailure> read_opened(int fd, std::uint64_t max_bytes, std::string& out) {
  // errno here is still the one left by the failed open.
  if (fd < 0) return ReadFailure{ReadStep::open, os_error(errno)};
  return read_regular_fd(fd, max_bytes, out);
}

}  // namespace

std::error_code make_error_code(FileError e) {
  static const FileErrorCategory category;
  return {static_cast<int>(e), category};
}

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& final_path,
                                           std::string_view data,
                                           const std::filesystem::path& temp_path,
                                           TempCreate create) {
  // With the temporary path equal to the final one, the unlink after a failure would delete the
  // final file, so this is refused before anything is opened.
  if (temp_path.empty() || temp_path == final_path) {
    return ReplaceFailure{ReplaceStep::create, std::make_error_code(std::errc::invalid_argument)};
  }
  return write_and_replace(final_path, data, temp_path, create);
}

std::error_code write_file_atomic(const std::filesystem::path& final_path, std::string_view data,
                                  const std::filesystem::path& temp_path) {
  const auto failure = replace_file(final_path, data, temp_path, TempCreate::truncate);
  return failure ? failure->error : std::error_code{};
}

std::filesystem::path unique_temp_path(const std::filesystem::path& final_path) {
  std::filesystem::path temp = final_path;
  // For "state.json" this gives "state.json.<uuid>.tmp" in the same directory.
  temp += "." + crypto::uuid_v4() + ".tmp";
  return temp;
}

std::optional<ReadFailure> read_regular_fd(int fd, std::uint64_t max_bytes, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadFailure{ReadStep::inspect, os_error(errno)};
  if (S_ISDIR(st.st_mode))
    return ReadFailure{ReadStep::inspect, std::make_error_code(std::errc::is_a_directory)};
  if (!S_ISREG(st.st_mode)) return ReadFailure{ReadStep::inspect, FileError::not_regular};
  // The size is checked before any byte is read.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return ReadFailure{ReadStep::inspect, std::make_error_code(std::errc::file_too_large)};

  // One byte beyond the limit is enough to learn that the file grew past it.
  const std::uint64_t cap =
      std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max() - 1) + 1;
  std::string data;
  // With max_bytes 100, cap is 101; a 40-byte file gets a 41-byte buffer, so the read that returns
  // 0 fits without growing.
  data.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(st.st_size) + 1)));
  std::size_t total = 0;
  for (;;) {
    if (total == data.size()) {
      if (total >= cap) break;
      // Grows by up to 64 KiB, never past cap. If that 40-byte file grows to 200 bytes, the buffer
      // reaches 101, 101 bytes are read, and the limit check below fails with file_too_large.
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, total + 65'536)));
    }
    const ssize_t n = ::read(fd, data.data() + total, data.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure{ReadStep::read, os_error(errno)};
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > max_bytes)
    return ReadFailure{ReadStep::read, std::make_error_code(std::errc::file_too_large)};
  // out is assigned only here, so on every failure it keeps its old value.
  data.resize(total);
  out = std::move(data);
  return std::nullopt;
}

std::optional<ReadFailure> read_regular_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes, std::string& out,
                                             FileLinks links) {
  int fd;
  do {
    fd = ::open(path.c_str(), read_flags(links));
  } while (fd < 0 && errno == EINTR);
  // Held before the check of fd, so a successfully opened descriptor is owned on every return
  // path.
  UniqueFd owned(fd);
  return read_opened(fd, max_bytes, out);
}

std::optional<ReadFailure> read_regular_file_at(int dir_fd, const std::string& name,
                                                std::uint64_t max_bytes, std::string& out) {
  int fd;
  do {
    // Resolved relative to dir_fd, and a link at the name is always refused.
    fd = ::openat(dir_fd, name.c_str(), read_flags(FileLinks::refuse));
  } while (fd < 0 && errno == EINTR);
  UniqueFd owned(fd);
  return read_opened(fd, max_bytes, out);
}

std::error_code read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes,
                                  std::string& out, FileLinks links) {
  const auto failure = read_regular_file(path, max_bytes, out, links);
  return failure ? failure->error : std::error_code{};
}

// A plain atomic store, seen by every thread.
void set_flush_fault_for_testing(int system_error) { flush_fault = system_error; }

}  // namespace velmora
