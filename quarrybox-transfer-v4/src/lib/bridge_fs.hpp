#pragma once
// File-system primitives of the transfer library. Every step the library takes on
// disk goes through these, which guarantee: every directory used is an absolute
// chain of real directories (no link anywhere up to the root); no file is read and
// no directory listed beyond a caller's bound; a file is written once and appears
// complete or not at all; at most one holder works on a directory guarded by its
// ".LOCK" file.
//
// Linux forms: a "reparse point" is a symbolic link, and also a FIFO, socket or
// device (reading a planted FIFO would block for ever); all of them give Path.
// Mount points are allowed: home and temporary folders are often separate mounts,
// and a mount cannot be planted by another user's program the way a link can.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_buffer.hpp"
#include "transfer_error.hpp"

namespace quarrybox::transfer {

namespace fs = std::filesystem;

// Bounds the library's callers pass (see the deposit pipeline and the targets).
inline constexpr std::uint64_t kVaultHeaderLimit = 132;
inline constexpr std::uint64_t kManagedHeaderLimit = 360;
inline constexpr std::uint64_t kGrantFileLimit = 32768;
inline constexpr std::uint64_t kReceiptFileLimit = 4096;
inline constexpr std::uint64_t kSpoolFileLimit = 47643308;
inline constexpr std::uint64_t kPacketFileLimit = 47626924;

// The bridge directory: $LOCALAPPDATA, else the XDG data home, joined with
// "Orrisfield/KivoBridge/v1". Path when neither can be formed. Formed afresh by
// every public entry.
Result<fs::path> bridge_root();

enum class EntryType { directory, file, special };  // special: link, FIFO, socket, device

struct EntryFacts {
  EntryType type = EntryType::file;
  std::uint64_t size = 0;
};

struct DirectoryUsage {
  std::uint64_t entry_count = 0;
  std::uint64_t total_bytes = 0;
};

// Holds the exclusive lock of one ".LOCK" file; closing releases it.
class BridgeLock {
 public:
  BridgeLock() = default;
  explicit BridgeLock(int fd) : fd_(fd) {}
  ~BridgeLock();
  BridgeLock(BridgeLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  BridgeLock& operator=(BridgeLock&& other) noexcept;
  BridgeLock(const BridgeLock&) = delete;
  BridgeLock& operator=(const BridgeLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An open directory whose whole chain was checked as it was opened: each component
// from the root down is opened relative to the one above without following a link,
// so the check and the descriptor cannot part. Every later step inside it goes
// through that descriptor, never through the path again: a directory (or one of
// its parents) exchanged for a link after the check cannot send a read, a write or
// a lock elsewhere. Each step also confirms that the path still leads to this very
// directory, and answers Path when it no longer does. Names given to the steps are
// single entries of the directory; anything else is Path.
class CheckedDirectory {
 public:
  CheckedDirectory() = default;
  ~CheckedDirectory();
  CheckedDirectory(CheckedDirectory&& other) noexcept;
  CheckedDirectory& operator=(CheckedDirectory&& other) noexcept;
  CheckedDirectory(const CheckedDirectory&) = delete;
  CheckedDirectory& operator=(const CheckedDirectory&) = delete;

  // The rules of check_directory_chain.
  static Result<CheckedDirectory> open(const fs::path& dir);
  // As open; nothing when a component is missing.
  static Result<std::optional<CheckedDirectory>> open_if_present(const fs::path& dir);
  // As open, making each missing component on the way.
  static Result<CheckedDirectory> ensure(const fs::path& dir);
  Result<CheckedDirectory> child(std::string_view name) const;
  Result<std::optional<CheckedDirectory>> child_if_present(std::string_view name) const;
  Result<CheckedDirectory> ensure_child(std::string_view name) const;

  const fs::path& path() const { return path_; }
  // The final path the system gives for the open directory.
  Result<fs::path> resolved() const;
  Result<bool> probe(std::string_view name) const;
  Result<EntryFacts> metadata(std::string_view name) const;
  Result<BridgeLock> lock() const;
  Result<SecretBytes> read(std::string_view name, std::uint64_t limit) const;
  Result<DirectoryUsage> usage() const;
  // The names with the extension, in ascending byte order.
  Result<std::vector<std::string>> list(std::string_view extension, std::uint64_t max_entries,
                                        std::uint64_t max_total) const;
  Status write_new(std::string_view name, std::string_view data, std::uint64_t limit) const;
  Status remove(std::string_view name) const;

 private:
  CheckedDirectory(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  // Takes the descriptor of a directory just opened on the walk.
  static Result<CheckedDirectory> adopt(int fd, fs::path path);
  Status still_in_place() const;
  Result<CheckedDirectory> open_child(std::string_view name, bool make, bool* missing) const;

  int fd_ = -1;
  fs::path path_;
};

// For tests: called with each directory's path right after its chain was checked
// and it was opened, before any step uses it. An empty function removes the hook.
void set_directory_checked_hook(std::function<void(const fs::path&)> hook);

Result<fs::path> check_directory_chain(const fs::path& dir);
// false: absent. A directory counts as present.
Result<bool> probe_path(const fs::path& path);
Result<fs::path> ensure_directory(const fs::path& dir);
Result<BridgeLock> lock_directory(const fs::path& dir);
Result<SecretBytes> read_bounded(const fs::path& path, std::uint64_t limit);
Result<DirectoryUsage> directory_usage(const fs::path& dir);
Result<std::vector<fs::path>> list_files(const fs::path& dir, std::string_view extension,
                                         std::uint64_t max_entries, std::uint64_t max_total);
Status write_new_file(const fs::path& path, std::string_view data, std::uint64_t limit);
Result<EntryFacts> read_plain_metadata(const fs::path& path);

std::string hex_encode(std::string_view bytes);
// Exactly 64 characters of 0-9a-f (upper case refused) into 32 bytes.
Result<SecretBytes> decode_hex_key(std::string_view text);

}  // namespace quarrybox::transfer
