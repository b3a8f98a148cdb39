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
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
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

std::function<void(const fs::path&)>& checked_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// One entry of a directory: not empty, no separator or NUL, not "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Facts of one entry of the directory `dir`, the entry itself and never a link's
// target; errno tells a missing entry.
bool facts_at(int dir, const std::string& name, struct stat* st) {
  return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens `name` below `parent` as a directory without following a link; with
// `make`, a missing one is made first. `readable`: a descriptor that can be listed
// and flushed; otherwise a path-only one that serves as the next step's start. A
// link (ELOOP under O_NOFOLLOW) or anything but a directory (ENOTDIR) is Path; a
// missing entry is Io and is told through `missing`.
Result<Fd> open_directory_at(int parent, const char* name, bool readable, bool make,
                             bool* missing) {
  const int flags =
      (readable ? O_RDONLY | O_NONBLOCK : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, flags);
  if (fd < 0 && errno == ENOENT && make) {
    // The bridge lives under the user's own data folder, which only that user may
    // enter; the directories made here keep it so. One that another process made
    // in between is fine: it is opened below like any other.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return K::Io;
    fd = ::openat(parent, name, flags);
  }
  if (fd >= 0) return Fd(fd);
  if (errno == ELOOP || errno == ENOTDIR) return K::Path;
  if (errno == ENOENT && missing) *missing = true;
  return K::Io;
}

// Walks `dir` down from the root, each component opened relative to the one above.
Result<Fd> open_chain(const fs::path& dir, bool readable, bool make, bool* missing) {
  if (!is_absolute(dir)) return K::Path;
  std::vector<std::string> parts;
  for (const fs::path& part : dir.relative_path())
    if (!part.empty()) parts.push_back(part.native());
  const int root_flags = (parts.empty() && readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
  Fd current(::open("/", root_flags));
  if (current.get() < 0) return K::Io;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto next = open_directory_at(current.get(), parts[i].c_str(),
                                  readable && i + 1 == parts.size(), make, missing);
    if (!next) return next.error();
    current = std::move(next).value();
  }
  return current;
}

template <class Open>
Result<std::optional<CheckedDirectory>> if_present(Open&& open) {
  bool missing = false;
  auto dir = open(&missing);
  if (dir) return std::optional<CheckedDirectory>(std::move(dir).value());
  if (missing) return std::optional<CheckedDirectory>();
  return dir.error();
}

bool same_bytes(const SecretBytes& read, std::string_view data) { return read.view() == data; }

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

void set_directory_checked_hook(std::function<void(const fs::path&)> hook) {
  checked_hook() = std::move(hook);
}

CheckedDirectory::~CheckedDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

CheckedDirectory::CheckedDirectory(CheckedDirectory&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

CheckedDirectory& CheckedDirectory::operator=(CheckedDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<CheckedDirectory> CheckedDirectory::adopt(int fd, fs::path path) {
  CheckedDirectory dir(fd, std::move(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return K::Io;
  if (!S_ISDIR(st.st_mode)) return K::Path;
  if (const auto& hook = checked_hook()) hook(dir.path_);
  return dir;
}

Result<CheckedDirectory> CheckedDirectory::open(const fs::path& dir) {
  auto fd = open_chain(dir, true, false, nullptr);
  if (!fd) return fd.error();
  return adopt(fd->release(), dir);
}

Result<std::optional<CheckedDirectory>> CheckedDirectory::open_if_present(const fs::path& dir) {
  return if_present([&](bool* missing) -> Result<CheckedDirectory> {
    auto fd = open_chain(dir, true, false, missing);
    if (!fd) return fd.error();
    return adopt(fd->release(), dir);
  });
}

Result<CheckedDirectory> CheckedDirectory::ensure(const fs::path& dir) {
  auto fd = open_chain(dir, true, true, nullptr);
  if (!fd) return fd.error();
  return adopt(fd->release(), dir);
}

Result<CheckedDirectory> CheckedDirectory::open_child(std::string_view name, bool make,
                                                      bool* missing) const {
  if (!plain_name(name)) return K::Path;
  QB_TRY(still_in_place());
  const std::string entry(name);
  auto fd = open_directory_at(fd_, entry.c_str(), true, make, missing);
  if (!fd) return fd.error();
  return adopt(fd->release(), path_ / entry);
}

Result<CheckedDirectory> CheckedDirectory::child(std::string_view name) const {
  return open_child(name, false, nullptr);
}

Result<std::optional<CheckedDirectory>> CheckedDirectory::child_if_present(
    std::string_view name) const {
  return if_present([&](bool* missing) { return open_child(name, false, missing); });
}

Result<CheckedDirectory> CheckedDirectory::ensure_child(std::string_view name) const {
  return open_child(name, true, nullptr);
}

// The path walked again must end at this very directory. Only what the path now
// says is compared: the steps themselves never use it.
Status CheckedDirectory::still_in_place() const {
  bool missing = false;
  auto again = open_chain(path_, false, false, &missing);
  if (!again) return missing ? K::Path : again.error();
  struct stat now {};
  struct stat held {};
  if (::fstat(again->get(), &now) != 0 || ::fstat(fd_, &held) != 0) return K::Io;
  if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) return K::Path;
  return ok_status();
}

Result<fs::path> CheckedDirectory::resolved() const {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return K::Io;
  QB_TRY(still_in_place());
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

Result<bool> CheckedDirectory::probe(std::string_view name) const {
  if (!plain_name(name)) return K::Path;
  struct stat st {};
  bool present = facts_at(fd_, std::string(name), &st);
  if (!present && errno != ENOENT) return K::Io;
  QB_TRY(still_in_place());
  if (present && type_of(st.st_mode) == EntryType::special) return K::Path;
  return present;
}

Result<EntryFacts> CheckedDirectory::metadata(std::string_view name) const {
  if (!plain_name(name)) return K::Path;
  struct stat st {};
  if (!facts_at(fd_, std::string(name), &st)) return K::Io;
  QB_TRY(still_in_place());
  if (type_of(st.st_mode) == EntryType::special) return K::Path;
  return EntryFacts{type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

Result<BridgeLock> CheckedDirectory::lock() const {
  const std::string name = ".LOCK";
  struct stat st {};
  if (facts_at(fd_, name, &st)) {
    if (!S_ISREG(st.st_mode)) return K::Path;
  } else if (errno != ENOENT) {
    return K::Io;
  }
  Fd fd(::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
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
  if (!facts_at(fd_, name, &now) || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
    return K::Busy;
  QB_TRY(still_in_place());
  return BridgeLock(fd.release());
}

Result<SecretBytes> CheckedDirectory::read(std::string_view name, std::uint64_t limit) const {
  if (!plain_name(name)) return K::Path;
  const std::string entry(name);
  struct stat facts {};
  if (!facts_at(fd_, entry, &facts)) return K::Io;
  if (!S_ISREG(facts.st_mode)) return K::Path;
  const auto size = static_cast<std::uint64_t>(facts.st_size);
  if (size > limit) return K::Limit;
  // Non-blocking, so that a FIFO swapped in after the check cannot hold us.
  Fd fd(::openat(fd_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return K::Io;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return K::Io;
  if (!S_ISREG(st.st_mode)) return K::Path;
  SecretBytes out;
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, cap)));
  std::uint64_t total = 0;
  for (;;) {
    if (total >= cap) break;
    const std::uint64_t expected = size + 1 > total ? size + 1 - total : 0;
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
  QB_TRY(still_in_place());
  return out;
}

namespace {

// Calls `visit` for every entry of the open directory but ".LOCK" with its size; a
// directory or a special entry among them is Path.
Status for_each_entry(int dir_fd,
                      const std::function<Status(const std::string&, std::uint64_t)>& visit) {
  // A descriptor of its own: the listing's position is not shared with `dir_fd`.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return K::Io;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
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
    if (!facts_at(dir_fd, name, &st)) {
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

}  // namespace

Result<DirectoryUsage> CheckedDirectory::usage() const {
  DirectoryUsage usage;
  QB_TRY(for_each_entry(fd_, [&](const std::string&, std::uint64_t size) -> Status {
    if (usage.total_bytes > UINT64_MAX - size) return K::Limit;
    usage.total_bytes += size;
    usage.entry_count += 1;
    return ok_status();
  }));
  QB_TRY(still_in_place());
  return usage;
}

Result<std::vector<std::string>> CheckedDirectory::list(std::string_view extension,
                                                        std::uint64_t max_entries,
                                                        std::uint64_t max_total) const {
  std::vector<std::string> names;
  std::uint64_t total = 0;
  QB_TRY(for_each_entry(fd_, [&](const std::string& name, std::uint64_t size) -> Status {
    if (total > UINT64_MAX - size || total + size > max_total) return K::Limit;
    total += size;
    if (names.size() == max_entries) return K::Limit;
    names.push_back(name);
    return ok_status();
  }));
  QB_TRY(still_in_place());
  std::vector<std::string> kept;
  for (std::string& name : names) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // ".pending-…" has no extension
    if (std::string_view(name).substr(dot + 1) == extension) kept.push_back(std::move(name));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

Status CheckedDirectory::write_new(std::string_view name, std::string_view data,
                                   std::uint64_t limit) const {
  if (!plain_name(name)) return K::Path;
  const std::string entry(name);
  auto present = probe(entry);
  if (!present) return present.error();
  if (*present) {
    auto existing = read(entry, limit);
    if (!existing) return existing.error();
    return same_bytes(*existing, data) ? ok_status() : Status(K::Conflict);
  }
  if (data.size() > limit) return K::Limit;
  const std::string temp = ".pending-" + velmora::crypto::uuid_v4();
  Fd fd(::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return K::Io;
  // From here on our own temporary file goes again on every failure: left behind
  // it would count against the directory's limits for good.
  struct Cleanup {
    int dir;
    const std::string& temp;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlinkat(dir, temp.c_str(), 0);
    }
  } cleanup{fd_, temp};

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
    // Also confirms, just before the file is published, that the directory is
    // still the one its path names.
    auto back = read(temp, limit);
    if (!back) return back.error();
    if (!same_bytes(*back, data)) return K::Io;
  }
  if (::linkat(fd_, temp.c_str(), fd_, entry.c_str(), 0) != 0) {
    auto now = probe(entry);
    if (!now) return now.error();
    if (!*now) return K::Io;
    auto other = read(entry, limit);
    if (!other) return other.error();
    if (!same_bytes(*other, data)) return K::Io;
    return ok_status();  // another writer published the same bytes
  }
  ::unlinkat(fd_, temp.c_str(), 0);
  cleanup.keep = true;
  if (::fsync(fd_) != 0) return K::Io;
  return ok_status();
}

Status CheckedDirectory::remove(std::string_view name) const {
  if (!plain_name(name)) return K::Path;
  QB_TRY(still_in_place());
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return K::Io;
  return ok_status();
}

Result<fs::path> check_directory_chain(const fs::path& dir) {
  auto opened = CheckedDirectory::open(dir);
  if (!opened) return opened.error();
  return opened->resolved();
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
  auto made = CheckedDirectory::ensure(dir);
  if (!made) return made.error();
  return made->resolved();
}

Result<BridgeLock> lock_directory(const fs::path& dir) {
  auto opened = CheckedDirectory::open(dir);
  if (!opened) return opened.error();
  return opened->lock();
}

namespace {

// The checked parent of a file path, and the file's name in it.
Result<CheckedDirectory> open_parent(const fs::path& path, std::string* name) {
  fs::path parent;
  if (!parent_of(path, &parent)) return K::Path;
  *name = path.filename().native();
  return CheckedDirectory::open(parent);
}

}  // namespace

Result<SecretBytes> read_bounded(const fs::path& path, std::uint64_t limit) {
  std::string name;
  auto parent = open_parent(path, &name);
  if (!parent) return parent.error();
  return parent->read(name, limit);
}

Result<DirectoryUsage> directory_usage(const fs::path& dir) {
  auto opened = CheckedDirectory::open(dir);
  if (!opened) return opened.error();
  return opened->usage();
}

Result<std::vector<fs::path>> list_files(const fs::path& dir, std::string_view extension,
                                         std::uint64_t max_entries, std::uint64_t max_total) {
  auto opened = CheckedDirectory::open(dir);
  if (!opened) return opened.error();
  auto names = opened->list(extension, max_entries, max_total);
  if (!names) return names.error();
  std::vector<fs::path> out;
  out.reserve(names->size());
  for (const std::string& name : *names) out.push_back(dir / name);
  return out;
}

Status write_new_file(const fs::path& path, std::string_view data, std::uint64_t limit) {
  std::string name;
  auto parent = open_parent(path, &name);
  if (!parent) return parent.error();
  return parent->write_new(name, data, limit);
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
