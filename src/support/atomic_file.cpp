#include "support/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "support/crypto.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {

namespace {

std::error_code os_error(int err) { return std::error_code(err, std::system_category()); }

#ifdef _WIN32

std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

std::optional<ReplaceFailure> write_and_replace(const std::filesystem::path& final_path,
                                                std::string_view data,
                                                const std::filesystem::path& temp_path,
                                                TempCreate create) {
  HANDLE h = CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr,
                         create == TempCreate::exclusive ? CREATE_NEW : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ReplaceFailure{ReplaceStep::create, last_error()};
  std::optional<ReplaceFailure> failure;
  std::size_t done = 0;
  while (!failure && done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) {
      failure = ReplaceFailure{ReplaceStep::write, last_error()};
    }
    done += written;
  }
  if (!failure && !FlushFileBuffers(h)) failure = ReplaceFailure{ReplaceStep::write, last_error()};
  if (!CloseHandle(h) && !failure) failure = ReplaceFailure{ReplaceStep::write, last_error()};
  if (!failure && !MoveFileExW(temp_path.c_str(), final_path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = ReplaceFailure{ReplaceStep::replace, last_error()};
  }
  if (failure) DeleteFileW(temp_path.c_str());
  return failure;
}

#else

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

// Makes the rename itself durable. Best effort: the new file is already in
// place, so a failure here is not reported as a failed write.
void sync_directory(const std::filesystem::path& dir) {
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
  if (auto ec = write_all(fd, data)) failure = ReplaceFailure{ReplaceStep::write, ec};
  if (!failure && ::fsync(fd) != 0) failure = ReplaceFailure{ReplaceStep::write, os_error(errno)};
  if (::close(fd) != 0 && !failure) failure = ReplaceFailure{ReplaceStep::write, os_error(errno)};
  if (!failure && ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    failure = ReplaceFailure{ReplaceStep::replace, os_error(errno)};
  }
  if (failure) {
    ::unlink(temp_path.c_str());
    return failure;
  }
  sync_directory(final_path.parent_path());
  return std::nullopt;
}

#endif

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& final_path,
                                           std::string_view data,
                                           const std::filesystem::path& temp_path,
                                           TempCreate create) {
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
  temp += "." + crypto::uuid_v4() + ".tmp";
  return temp;
}

std::error_code read_file_limited(const std::filesystem::path& path, std::size_t max_bytes,
                                  std::string& out) {
  errno = 0;
#ifdef _WIN32
  std::unique_ptr<std::FILE, FileCloser> f(_wfopen(path.c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
#endif
  if (!f) return os_error(errno ? errno : EIO);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n > 0) {
      if (data.size() + n > max_bytes) return std::make_error_code(std::errc::file_too_large);
      data.append(buf, n);
    }
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return os_error(errno ? errno : EIO);
      break;
    }
  }
  out = std::move(data);
  return {};
}

}  // namespace velmora
