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
