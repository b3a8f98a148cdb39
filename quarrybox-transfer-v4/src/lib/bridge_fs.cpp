#include "bridge_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "support/crypto.hpp"

namespace quarrybox::transfer {

namespace {

using K = TransferErrorKind;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closing reports its own failure: a written file whose close fails is not written.
  bool close() {
    int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

EntryType type_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISREG(mode)) return EntryType::file;
  return EntryType::special;
}

bool is_absolute(const fs::path& p) { return !p.native().empty() && p.native()[0] == '/'; }

// The parent of a file path, or nothing when the path has none.
bool parent_of(const fs::path& path, fs::path* parent) {
  if (!path.has_relative_path() && is_absolute(path)) return false;  // "/"
  fs::path p = path.parent_path();
  if (p.empty() || p == path) return false;
  *parent = p;
  return true;
}

Result<EntryFacts> facts_of(const fs::path& path, int* error = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (error) *error = errno;
    return K::Io;
  }
  return EntryFacts{type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

// Calls `visit` for every entry but ".LOCK" with its facts; a directory or a
// special entry among them is Path.
Status for_each_entry(const fs::path& dir,
                      const std::function<Status(const std::string&, std::uint64_t)>& visit) {
  QB_TRY(check_directory_chain(dir));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return K::Io;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return K::Io;
  }
  Status result = ok_status();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) result = K::Io;
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".LOCK") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = K::Io;
      break;
    }
    if (type_of(st.st_mode) != EntryType::file) {
      result = K::Path;
      break;
    }
    Status s = visit(name, static_cast<std::uint64_t>(st.st_size));
    if (!s) {
      result = s;
      break;
    }
  }
  ::closedir(d);
  return result;
}

bool same_bytes(const SecretBytes& read, std::string_view data) { return read.view() == data; }

Status flush_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return K::Io;
  return ok_status();
}

}  // namespace

Result<fs::path> bridge_root() {
  fs::path base;
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    base = local;  // empty or relative: refused by the chain check as Path
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;  // the XDG rules ignore a relative value
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    return K::Path;
  }
  return base / "Orrisfield" / "KivoBridge" / "v1";
}

BridgeLock::~BridgeLock() {
  if (fd_ >= 0) ::close(fd_);
}

BridgeLock& BridgeLock::operator=(BridgeLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<fs::path> check_directory_chain(const fs::path& dir) {
  if (!is_absolute(dir)) return K::Path;
  fs::path p = dir;
  for (;;) {
    auto facts = facts_of(p);
    if (!facts) return K::Io;
    if (facts->type != EntryType::directory) return K::Path;
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (!resolved) return K::Io;
  fs::path out = resolved;
  std::free(resolved);
  return out;
}

Result<bool> probe_path(const fs::path& path) {
  int error = 0;
  if (!facts_of(path, &error)) {
    if (error == ENOENT) return false;
    return K::Io;
  }
  auto again = facts_of(path);
  if (!again) return K::Io;
  if (again->type == EntryType::special) return K::Path;
  return true;
}

Result<fs::path> ensure_directory(const fs::path& dir) {
  int error = 0;
  if (facts_of(dir, &error)) return check_directory_chain(dir);
  if (error != ENOENT) return K::Io;
  fs::path parent;
  if (!parent_of(dir, &parent)) return K::Path;
  QB_TRY(ensure_directory(parent));
  // The bridge lives under the user's own data folder, which only that user may
  // enter; the directories made here keep it so. A directory that another process
  // made in between is fine: the chain check below still refuses anything else.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return K::Io;
  return check_directory_chain(dir);
}

Result<BridgeLock> lock_directory(const fs::path& dir) {
  QB_TRY(check_directory_chain(dir));
  const fs::path lock_path = dir / ".LOCK";
  auto present = probe_path(lock_path);
  if (!present) return present.error();
  if (*present) {
    auto facts = facts_of(lock_path);
    if (!facts) return K::Io;
    if (facts->type != EntryType::file) return K::Path;
  }
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return K::Io;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return K::Io;
  if (!S_ISREG(held.st_mode)) return K::Path;
  // An open-file-description lock conflicts with every other open of the file,
  // in this process too, and is never waited for.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) return K::Busy;
  // A lock on a file that was replaced meanwhile guards nothing: another holder
  // may already lock the new file under the same name.
  struct stat now {};
  if (::lstat(lock_path.c_str(), &now) != 0 || now.st_dev != held.st_dev ||
      now.st_ino != held.st_ino)
    return K::Busy;
  return BridgeLock(fd.release());
}

Result<SecretBytes> read_bounded(const fs::path& path, std::uint64_t limit) {
  fs::path parent;
  if (!parent_of(path, &parent)) return K::Path;
  QB_TRY(check_directory_chain(parent));
  auto facts = facts_of(path);
  if (!facts) return K::Io;
  if (facts->type != EntryType::file) return K::Path;
  if (facts->size > limit) return K::Limit;
  // Non-blocking, so that a FIFO swapped in after the check cannot hold us.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return K::Io;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return K::Io;
  if (!S_ISREG(st.st_mode)) return K::Path;
  SecretBytes out;
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(facts->size + 1, cap)));
  std::uint64_t total = 0;
  for (;;) {
    if (total >= cap) break;
    const std::uint64_t expected = facts->size + 1 > total ? facts->size + 1 - total : 0;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(cap - total, std::max<std::uint64_t>(expected, 65536)));
    char* dst = out.extend(want);
    ssize_t n;
    do {
      n = ::read(fd.get(), dst, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return K::Io;  // `out` wipes itself
    out.resize_down(static_cast<std::size_t>(total) + static_cast<std::size_t>(n));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  if (total > limit) return K::Limit;
  return out;
}

Result<DirectoryUsage> directory_usage(const fs::path& dir) {
  DirectoryUsage usage;
  QB_TRY(for_each_entry(dir, [&](const std::string&, std::uint64_t size) -> Status {
    if (usage.total_bytes > UINT64_MAX - size) return K::Limit;
    usage.total_bytes += size;
    usage.entry_count += 1;
    return ok_status();
  }));
  return usage;
}

Result<std::vector<fs::path>> list_files(const fs::path& dir, std::string_view extension,
                                         std::uint64_t max_entries, std::uint64_t max_total) {
  std::vector<std::string> names;
  std::uint64_t total = 0;
  QB_TRY(for_each_entry(dir, [&](const std::string& name, std::uint64_t size) -> Status {
    if (total > UINT64_MAX - size || total + size > max_total) return K::Limit;
    total += size;
    if (names.size() == max_entries) return K::Limit;
    names.push_back(name);
    return ok_status();
  }));
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // ".pending-…" has no extension
    if (std::string_view(name).substr(dot + 1) == extension) kept.push_back(name);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (const std::string& name : kept) out.push_back(dir / name);
  return out;
}

Status write_new_file(const fs::path& path, std::string_view data, std::uint64_t limit) {
  fs::path parent;
  if (!parent_of(path, &parent)) return K::Path;
  QB_TRY(check_directory_chain(parent));
  auto present = probe_path(path);
  if (!present) return present.error();
  if (*present) {
    auto existing = read_bounded(path, limit);
    if (!existing) return existing.error();
    return same_bytes(*existing, data) ? ok_status() : Status(K::Conflict);
  }
  if (data.size() > limit) return K::Limit;
  const fs::path temp = parent / (".pending-" + velmora::crypto::uuid_v4());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return K::Io;
  // From here on our own temporary file goes again on every failure: left behind
  // it would count against the directory's limits for good.
  struct Cleanup {
    const fs::path& temp;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(temp.c_str());
    }
  } cleanup{temp};

  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return K::Io;
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return K::Io;
  if (!fd.close()) return K::Io;
  {
    auto back = read_bounded(temp, limit);
    if (!back) return back.error();
    if (!same_bytes(*back, data)) return K::Io;
  }
  if (::link(temp.c_str(), path.c_str()) != 0) {
    auto now = probe_path(path);
    if (!now) return now.error();
    if (!*now) return K::Io;
    auto other = read_bounded(path, limit);
    if (!other) return other.error();
    if (!same_bytes(*other, data)) return K::Io;
    return ok_status();  // another writer published the same bytes
  }
  ::unlink(temp.c_str());
  cleanup.keep = true;
  return flush_directory(parent);
}

Result<EntryFacts> read_plain_metadata(const fs::path& path) {
  auto facts = facts_of(path);
  if (!facts) return K::Io;
  if (facts->type == EntryType::special) return K::Path;
  return facts;
}

std::string hex_encode(std::string_view bytes) {
  return velmora::crypto::hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size());
}

Result<SecretBytes> decode_hex_key(std::string_view text) {
  if (text.size() != 64) return K::Invalid;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  SecretBytes key;
  key.reserve(32);
  for (std::size_t i = 0; i < 64; i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return K::Invalid;
    key.push_back(static_cast<char>((hi << 4) | lo));
  }
  return key;
}

}  // namespace quarrybox::transfer
