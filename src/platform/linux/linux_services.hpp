#pragma once
// Linux implementations of the operating-system services.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/services.hpp"

namespace velmora::platform::linux_desktop {

// The application identifier names the per-user folders.
inline constexpr char kAppIdentifier[] = "pl.quon.mail";

// XDG base directories: roaming and local data both live under $XDG_DATA_HOME
// (default ~/.local/share), the cache under $XDG_CACHE_HOME (default ~/.cache).
class XdgFolders : public Folders {
 public:
  std::filesystem::path app_data_dir() override;
  std::filesystem::path app_cache_dir() override;
  std::filesystem::path local_data_root() override;
  std::filesystem::path downloads_dir() override;
};

// Reads LANGUAGE (a colon-separated list), then the first of LC_ALL, LC_MESSAGES
// and LANG, and turns POSIX locale names into BCP 47 tags.
class EnvSystemLanguages : public SystemLanguages {
 public:
  // `getenv` is injectable for tests.
  explicit EnvSystemLanguages(std::function<const char*(const char*)> getenv = nullptr);
  std::vector<std::string> preferred() override;

 private:
  std::function<const char*(const char*)> getenv_;
};

// "pl_PL.UTF-8" → "pl-PL", "de_DE@euro" → "de-DE", "C"/"POSIX"/"" → nullopt.
std::optional<std::string> posix_locale_to_bcp47(const std::string& name);

// The Secret Service through libsecret. A locked keyring is reported as a
// failure, never as "not found". Secrets go to the default (persistent)
// collection; storing replaces an item with the same service and account.
// Every call is cancelled once `time_limit` passes (a keyring that waits for
// an unlock prompt, or a service that never answers, must not hold a worker),
// and then fails.
class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds time_limit = std::chrono::seconds(10))
      : time_limit_(time_limit) {}
  CredentialResult store(const std::string& service, const std::string& account,
                         const std::string& label, const std::string& secret) override;
  CredentialResult lookup(const std::string& service, const std::string& account) override;
  CredentialResult remove(const std::string& service, const std::string& account) override;

 private:
  std::chrono::milliseconds time_limit_;
};

}  // namespace velmora::platform::linux_desktop
