#pragma once
// Test doubles for the operating-system services.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/services.hpp"

namespace velmora::platform::fake {

// Folders under one root directory the test owns.
class FakeFolders : public Folders {
 public:
  // Every directory is derived from the root on each call and nothing is created on disk, so
  // pointing the root at a temporary directory keeps all paths inside it.
  explicit FakeFolders(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path app_data_dir() override { return root_ / "appdata" / "pl.quon.mail"; }
  std::filesystem::path app_cache_dir() override { return root_ / "cache" / "pl.quon.mail"; }
  std::filesystem::path local_data_root() override { return root_ / "local"; }
  std::filesystem::path downloads_dir() override { return root_ / "Downloads"; }

 private:
  std::filesystem::path root_;
};

class FakeSystemLanguages : public SystemLanguages {
 public:
  explicit FakeSystemLanguages(std::vector<std::string> tags = {}) : tags_(std::move(tags)) {}
  // Returns the tags in the order given; set replaces them for later calls.
  std::vector<std::string> preferred() override { return tags_; }
  void set(std::vector<std::string> tags) { tags_ = std::move(tags); }

 private:
  std::vector<std::string> tags_;
};

// An in-memory secret store that can be told to fail.
class MemoryCredentialStore : public CredentialStore {
 public:
  CredentialResult store(const std::string& service, const std::string& account,
                         const std::string& label, const std::string& secret) override;
  CredentialResult lookup(const std::string& service, const std::string& account) override;
  CredentialResult remove(const std::string& service, const std::string& account) override;
  void fail_with(std::string detail);  // every call fails until cleared with ""
  std::size_t size() const;

 private:
  // Mutable so the const size() can lock it too.
  mutable std::mutex mutex_;
  // Keyed by (service, account); the label passed to store is not kept.
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  std::string fail_;
};

class RecordingOpener : public Opener {
 public:
  bool open_url(const std::string& url, std::string* error) override;
  bool open_path(const std::filesystem::path& path, std::string* error) override;
  bool reveal_path(const std::filesystem::path& path, std::string* error) override;
  std::vector<std::string> opened() const;  // "url:...", "open:...", "reveal:..."
  void fail_with(std::string error);

 private:
  // Common path for the three open calls; the entry already carries its "url:", "open:" or
  // "reveal:" prefix.
  bool record(std::string entry, std::string* error);
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::string fail_;
};

class FakeAutostart : public Autostart {
 public:
  bool is_enabled(std::string* error) override;
  bool enable(std::string* error) override;
  bool disable(std::string* error) override;
  void fail_with(std::string error) { fail_ = std::move(error); }

 private:
  // Starts disabled. enable and disable change it only when no failure text is set.
  bool enabled_ = false;
  std::string fail_;
};

// Counts the sounds it was asked to play and answers what the test set.
class RecordingSound : public Sound {
 public:
  Outcome play_wav(std::span<const std::uint8_t> wav, std::string* error) override;
  std::size_t played() const;
  std::size_t last_size() const;
  void answer(Outcome outcome, std::string error = {});

 private:
  mutable std::mutex mutex_;
  std::size_t played_ = 0;
  std::size_t last_size_ = 0;
  // Starts as started, so every play is counted until answer sets another outcome.
  Outcome outcome_ = Outcome::started;
  std::string error_;
};

class FakeQuiet : public Quiet {
 public:
  bool user_busy() override { return busy.load(); }
  // Atomic so a test thread can flip it while the code under test reads it through user_busy
  // without a lock.
  std::atomic<bool> busy{false};
};

// Reversible, clearly marked sealing; only for tests.
class FakeDataProtection : public DataProtection {
 public:
  std::optional<std::string> protect(const std::string& plain, std::string* error) override;
  std::optional<std::string> unprotect(const std::string& sealed, std::string* error) override;
};

// Records each hand-over of an installer; can be told to fail.
class RecordingUpdateInstaller : public UpdateInstaller {
 public:
  struct Record {
    std::string sha256;  // of the bytes handed over
    std::size_t size = 0;
    std::string version;
    std::string install_mode;
    // Id of the thread that called start.
    std::thread::id thread;
  };
  bool start(std::string_view bytes, const std::string& version, const std::string& install_mode,
             std::string* error) override;
  std::vector<Record> records() const;
  void fail_with(std::string error);

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::string fail_;
};

}  // namespace velmora::platform::fake
