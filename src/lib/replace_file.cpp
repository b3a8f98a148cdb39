/*
 * Writes a byte buffer to a freshly created temporary file, forces it to disk and renames it over
 * the target, reporting which of three steps (create, write, replace) failed, with the system's
 * error code. The public entry rejects an empty temporary path or one equal to the target, then
 * calls the one platform body chosen at compile time: Win32 handles and MoveFileExW on Windows,
 * POSIX descriptors and rename elsewhere. Both bodies keep only the first failure, still close the
 * handle after it, and delete the temporary file whenever anything failed.
 */
#include "lib/replace_file.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::lib {

namespace {

#ifdef _WIN32

// Turns the thread's last Win32 error into a system-category code; it is called right after the
// failing call so that no later API call can overwrite the value.
std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

std::optional<ReplaceFailure> replace_impl(const std::filesystem::path& final_path,
                                           std::string_view data,
                                           const std::filesystem::path& temp_path) {
  HANDLE h = CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // CREATE_NEW fails when the path already exists, so an existing file is never opened here; the
  // early return skips the cleanup, since nothing of ours was created.
  if (h == INVALID_HANDLE_VALUE) return ReplaceFailure{ReplaceStep::create, last_error()};
  std::optional<ReplaceFailure> failure;
  std::size_t done = 0;
  while (!failure && done < data.size()) {
    // WriteFile takes a DWORD length, so the buffer goes out in pieces of at most 1 GiB (1u << 30
    // bytes); a 3 GiB buffer takes three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) {
      failure = ReplaceFailure{ReplaceStep::write, last_error()};
    }
    done += written;
  }
  if (!failure && !FlushFileBuffers(h)) failure = ReplaceFailure{ReplaceStep::write, last_error()};
  // The handle is closed even after a failure, but a close error becomes the reported one only
  // when nothing failed before it.
  if (!CloseHandle(h) && !failure) failure = ReplaceFailure{ReplaceStep::write, last_error()};
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been written to disk;
  // MOVEFILE_REPLACE_EXISTING lets it overwrite the final file.
  if (!failure && !MoveFileExW(temp_path.c_str(), final_path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = ReplaceFailure{ReplaceStep::replace, last_error()};
  }
  if (failure) DeleteFileW(temp_path.c_str());
  return failure;
}

#else

std::error_code os_error(int err) { return std::error_code(err, std::system_category()); }

std::optional<ReplaceFailure> replace_impl(const std::filesystem::path& final_path,
                                           std::string_view data,
                                           const std::filesystem::path& temp_path) {
  int fd;
  do {
    // O_EXCL makes the open fail if anything exists at the temporary path; the loop retries only
    // when a signal interrupted the call.
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // Nothing of ours exists at the temporary path when the exclusive create fails.
  if (fd < 0) return ReplaceFailure{ReplaceStep::create, os_error(errno)};

  std::optional<ReplaceFailure> failure;
  std::size_t done = 0;
  while (!failure && done < data.size()) {
    // write may store fewer bytes than asked, so the loop advances by the count returned and asks
    // again for the rest; EINTR retries without advancing.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = ReplaceFailure{ReplaceStep::write, os_error(errno)};
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The fsync comes before the rename, so the data is on disk before the final name points at it.
  if (!failure && ::fsync(fd) != 0) failure = ReplaceFailure{ReplaceStep::write, os_error(errno)};
  if (::close(fd) != 0 && !failure) failure = ReplaceFailure{ReplaceStep::write, os_error(errno)};
  // rename replaces the target in one step within a file system, so readers see either the old
  // file or the new one.
  if (!failure && ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    failure = ReplaceFailure{ReplaceStep::replace, os_error(errno)};
  }
  if (failure) {
    ::unlink(temp_path.c_str());
    return failure;
  }
  // Make the rename itself durable; best effort, the new file is in place.
  const std::string dir = final_path.parent_path().empty() ? std::string(".")
                                                           : final_path.parent_path().string();
  // An empty parent (a bare file name) means the current directory; failing to open the directory
  // is ignored because the replacement has already succeeded.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

#endif

}  // namespace

std::optional<ReplaceFailure> replace_file_exclusive(const std::filesystem::path& final_path,
                                                     std::string_view data,
                                                     const std::filesystem::path& temp_path) {
  // Refused before touching the disk: an empty temporary path names nothing to create, and an
  // equal one would rename the file onto itself; both are reported as the create step with
  // invalid_argument.
  if (temp_path.empty() || temp_path == final_path) {
    return ReplaceFailure{ReplaceStep::create, std::make_error_code(std::errc::invalid_argument)};
  }
  return replace_impl(final_path, data, temp_path);
}

}  // namespace velmora::lib
