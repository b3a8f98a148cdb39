#pragma once
// The operating-system services the back end relies on, one small interface
// each. platform/linux implements them for a Linux desktop; platform/fake holds
// recording doubles for tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// Known folders.
class Folders {
 public:
  virtual ~Folders() = default;
  // Per-user roaming application data joined with the application identifier.
  virtual std::filesystem::path app_data_dir() = 0;
  // Per-user cache folder joined with the application identifier.
  virtual std::filesystem::path app_cache_dir() = 0;
  // Per-user local application data root (not joined with anything).
  virtual std::filesystem::path local_data_root() = 0;
  // Where downloads go by default.
  virtual std::filesystem::path downloads_dir() = 0;
};

// The user's preferred interface languages as BCP 47 tags, most preferred first.
class SystemLanguages {
 public:
  virtual ~SystemLanguages() = default;
  virtual std::vector<std::string> preferred() = 0;
};

enum class CredentialStatus { ok, not_found, failed };

struct CredentialResult {
  CredentialStatus status = CredentialStatus::failed;
  std::string secret;  // only with ok; callers wipe it after use
  std::string detail;  // the store's own description of a failure (never the secret)
};

// The system's secret store. Never a plain-file fallback.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Stores or replaces the one secret under (service, account).
  virtual CredentialResult store(const std::string& service, const std::string& account,
                                 const std::string& label, const std::string& secret) = 0;
  virtual CredentialResult lookup(const std::string& service, const std::string& account) = 0;
  // not_found when nothing was stored.
  virtual CredentialResult remove(const std::string& service, const std::string& account) = 0;
};

// Hands links and files to the system.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual bool open_url(const std::string& url, std::string* error) = 0;
  virtual bool open_path(const std::filesystem::path& path, std::string* error) = 0;
  // Opens the folder that holds `path` with the file selected where possible.
  virtual bool reveal_path(const std::filesystem::path& path, std::string* error) = 0;
};

// Start with the system.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool is_enabled(std::string* error) = 0;
  virtual bool enable(std::string* error) = 0;
  virtual bool disable(std::string* error) = 0;
};

// Plays a short sound held in memory without waiting for it to end.
class Sound {
 public:
  enum class Outcome { started, busy, failed };
  virtual ~Sound() = default;
  // `wav`: a RIFF/WAVE file of 16-bit PCM, which must stay valid until the
  // sound has ended. `busy`: a sound this process started still plays, and
  // nothing new starts. `failed` leaves the reason in `error`.
  virtual Outcome play_wav(std::span<const std::uint8_t> wav, std::string* error) = 0;
};

// Whether the user must not be disturbed by a popup right now (a
// presentation, a full-screen window in front, a locked screen, a "do not
// disturb" switch). A question the system cannot answer counts as "not busy".
// Never asks anything of the GUI thread.
class Quiet {
 public:
  virtual ~Quiet() = default;
  virtual bool user_busy() = 0;
};

// Encrypts data so that only this user on this machine can read it back.
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual std::optional<std::string> protect(const std::string& plain, std::string* error) = 0;
  virtual std::optional<std::string> unprotect(const std::string& sealed, std::string* error) = 0;
};

// Hands a verified installer to the system and starts it.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Starts the installer made of `bytes` (already verified, never re-read from
  // disk) in `install_mode`. True once it runs; the caller then ends the
  // program with status 0.
  virtual bool start(std::string_view bytes, const std::string& version,
                     const std::string& install_mode, std::string* error) = 0;
};

}  // namespace velmora::platform
