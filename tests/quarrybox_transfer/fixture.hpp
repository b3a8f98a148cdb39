#pragma once
// A bridge in a fresh temporary folder ($LOCALAPPDATA points into it), a test key
// file, and the test peer as another process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local_protection.hpp"
#include "test_peer.hpp"
#include "testkit/testkit.hpp"

namespace quarrybox::testing {

namespace fs = std::filesystem;

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest();
  ~BridgeTest() override;

  fs::path bridge() const { return local_ / "Orrisfield" / "KivoBridge" / "v1"; }
  fs::path tmp(const std::string& name) const { return dir_ / name; }
  transfer::LocalKeySource& keys() { return keys_; }

  // A vault root with its grant; the bridge directory is made on the way.
  test_peer::Vault make_vault(const test_peer::VaultOptions& options = {});
  // Runs the peer's import in another process; answers its output line.
  std::string peer_import(const test_peer::Vault& vault, const std::string& receipt = "good",
                          bool age_command = false);

  velmora::testkit::TempDir dir_;
  fs::path local_;
  fs::path key_file_;
  transfer::KeyFileSource keys_;
  int vault_count_ = 0;
};

// Runs the peer with the arguments; answers its exit code and standard output.
int run_peer(const std::vector<std::string>& args, std::string* output);

// Holds DIR/.LOCK from the peer process while it lives.
class PeerLock {
 public:
  explicit PeerLock(const fs::path& dir);
  ~PeerLock();
  PeerLock(const PeerLock&) = delete;
  PeerLock& operator=(const PeerLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  bool locked_ = false;
};

std::vector<std::string> names_in(const fs::path& dir);

// Exchanges `dir` with a symbolic link to `outside` (renameat2 RENAME_EXCHANGE)
// the first time the library has checked and opened it, as a process racing the
// checks would; the destructor exchanges them back. The real directory meanwhile
// lives under moved().
class SwapAfterCheck {
 public:
  SwapAfterCheck(fs::path dir, const fs::path& outside);
  ~SwapAfterCheck();
  SwapAfterCheck(const SwapAfterCheck&) = delete;
  SwapAfterCheck& operator=(const SwapAfterCheck&) = delete;
  bool swapped() const { return swapped_; }
  const fs::path& moved() const { return link_; }

 private:
  fs::path dir_;
  fs::path link_;
  bool swapped_ = false;
};

}  // namespace quarrybox::testing
