#pragma once
// Protection of the local transfer files (grants, receipts, spool entries) for the
// current user: XChaCha20-Poly1305 under one 32-byte per-user key. The key lives in
// the system's secret store, so only programs of the same user can read a record
// back; the vault application uses the same key the same way.

#include <filesystem>
#include <string_view>

#include "platform/services.hpp"
#include "secret_buffer.hpp"
#include "transfer_error.hpp"

namespace quarrybox::transfer {

// Largest input and output; the same number bounds the read of a spool entry, so
// every protected entry that can be written can be read back.
inline constexpr std::uint64_t kProtectedDataLimit = 47643308;

// Where the per-user key comes from. Each call fetches it anew (the library keeps
// no state between calls); a source that cannot give it answers Protection.
class LocalKeySource {
 public:
  virtual ~LocalKeySource() = default;
  virtual Result<SecretBytes> key() = 0;
};

// The program's source: one item of the Secret Service, made on first use. Without
// the service the answer is Protection; there is no other fallback.
class SecretStoreKeySource : public LocalKeySource {
 public:
  explicit SecretStoreKeySource(velmora::platform::CredentialStore& store) : store_(store) {}
  Result<SecretBytes> key() override;

 private:
  velmora::platform::CredentialStore& store_;
};

inline constexpr char kKeyService[] = "orrisfield.kivo-bridge";
inline constexpr char kKeyAccount[] = "local-data-key";

// For tests only: a file of 32 key bytes, mode 0600, owned by this user, opened
// without following links.
class KeyFileSource : public LocalKeySource {
 public:
  explicit KeyFileSource(std::filesystem::path path) : path_(std::move(path)) {}
  Result<SecretBytes> key() override;
  // Makes a new key file; Io when it exists or cannot be written.
  static Status create(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

enum class ProtectDirection { protect, unprotect };

// Empty input or more than kProtectedDataLimit bytes: Limit before any crypto; a
// blob of another key, or with a changed byte: Protection; an output over the
// limit: Limit.
Result<SecretBytes> protect_local_data(std::string_view bytes, ProtectDirection direction,
                                       LocalKeySource& keys);

}  // namespace quarrybox::transfer
