/*
 * Test support shared by the transfer tests: a fixture that points LOCALAPPDATA at a temporary
 * folder and creates a bridge key file, helpers that run the peer program on pipes, and two
 * guards. Vaults are provisioned under the temporary folder with a capability file beside them,
 * which peer_import hands to the peer together with the key file. PeerLock keeps a peer process
 * holding a directory lock until the guard is destroyed. SwapAfterCheck installs the
 * directory-checked hook so a checked directory is exchanged for a link the moment the code under
 * test has checked it.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bridge_fs.hpp"

extern char** environ;

namespace quarrybox::testing {

namespace {

// Starts the peer with stdin and stdout on two new pipes and returns its pid with the parent's
// write and read ends; the parent closes the child's ends after the spawn, and on spawn failure
// closes its own too and returns -1.
int spawn_peer(const std::vector<std::string>& args, int* in_fd, int* out_fd) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the parent's ends open, or the pipes would never report end of file.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // posix_spawn takes mutable char pointers, so the arguments are copied into strings that live
  // until the call returns.
  std::vector<char*> argv;
  std::string program = QUARRYBOX_TEST_PEER;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  *in_fd = in[1];
  *out_fd = out[0];
  return pid;
}

// Reads one byte at a time up to a newline or end of file and drops the newline, so nothing after
// the line is consumed.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

BridgeTest::BridgeTest()
    : local_(dir_.path() / "local"), key_file_(dir_.path() / "bridge.key"), keys_(key_file_) {
  fs::create_directories(local_);
  ::setenv("LOCALAPPDATA", local_.c_str(), 1);
  EXPECT_TRUE(transfer::KeyFileSource::create(key_file_).ok());
}

BridgeTest::~BridgeTest() { ::unsetenv("LOCALAPPDATA"); }

test_peer::Vault BridgeTest::make_vault(const test_peer::VaultOptions& options) {
  EXPECT_TRUE(transfer::ensure_directory(bridge()).ok());
  // Each vault gets its own numbered folder under the temporary directory.
  auto vault = test_peer::provision(bridge(), dir_ / ("vault" + std::to_string(vault_count_++)),
                                    options, keys_);
  EXPECT_TRUE(vault.ok());
  // Writes the capability as <target id>.capability beside the vault root, where peer_import looks
  // for it.
  std::ofstream(vault->root.parent_path() / (vault->target_id + ".capability"))
      << vault->capability << "\n";
  return *vault;
}

std::string BridgeTest::peer_import(const test_peer::Vault& vault, const std::string& receipt,
                                    bool age_command) {
  // receipt selects how the peer answers; an extra "age" argument asks for the age command.
  std::vector<std::string> args = {
      "import",
      key_file_.string(),
      vault.target_id,
      vault.root.string(),
      vault.identity_file.string(),
      (vault.root.parent_path() / (vault.target_id + ".capability")).string(),
      receipt};
  if (age_command) args.push_back("age");
  std::string out;
  // Only the first output line is returned; the exit status is dropped.
  run_peer(args, &out);
  return out;
}

// Closes the peer's stdin at once so it sees end of file, reads one line, then reaps the peer and
// returns its exit status, or -1 if the spawn failed or the exit was abnormal.
int run_peer(const std::vector<std::string>& args, std::string* output) {
  int in_fd = -1, out_fd = -1;
  const int pid = spawn_peer(args, &in_fd, &out_fd);
  if (pid < 0) return -1;
  ::close(in_fd);
  *output = read_line(out_fd);
  ::close(out_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PeerLock::PeerLock(const fs::path& dir) {
  int out_fd = -1;
  // The peer's stdin stays open for the guard's lifetime; locked_ is true only if its first line
  // is "locked".
  pid_ = spawn_peer({"hold-lock", dir.string()}, &stdin_fd_, &out_fd);
  if (pid_ < 0) return;
  locked_ = read_line(out_fd) == "locked";
  ::close(out_fd);
}

PeerLock::~PeerLock() {
  // Closing the stdin and reaping the child means the peer process has ended once the guard is
  // gone.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors go to ec, so a missing directory gives an empty list; names are sorted for comparisons.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

SwapAfterCheck::SwapAfterCheck(fs::path dir, const fs::path& outside)
    : dir_(std::move(dir)), link_(dir_.parent_path() / (dir_.filename().native() + ".swapped")) {
  // The link sits beside dir_ as <name>.swapped and points at outside.
  fs::create_directory_symlink(outside, link_);
  // The hook acts once, and only for exactly dir_; RENAME_EXCHANGE swaps the real directory and
  // the link in one step, leaving the link at dir_.
  transfer::set_directory_checked_hook([this](const fs::path& checked) {
    if (swapped_ || checked != dir_) return;
    swapped_ = ::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
  });
}

SwapAfterCheck::~SwapAfterCheck() {
  // Removes the hook, exchanges back if a swap happened, then deletes the link, which is again at
  // link_.
  transfer::set_directory_checked_hook({});
  if (swapped_) ::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  fs::remove(link_);
}

}  // namespace quarrybox::testing
