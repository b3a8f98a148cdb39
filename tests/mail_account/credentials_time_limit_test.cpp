// A Secret Service that never answers (here: a session bus socket that accepts
// connections and stays silent) must not hold the caller: every call ends
// after the store's time limit with the usual texts.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "mail_account/credentials.hpp"
#include "platform/linux/linux_services.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_account {
namespace {

// Accepts on a Unix socket and never writes a byte.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        clients_.push_back(c);
      }
    });
  }
  ~SilentBus() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) ::close(c);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

TEST(SecretServiceTimeLimit, ASilentServiceEndsEveryCallInTime) {
  testkit::TempDir dir;
  const std::string path = (dir / "bus").string();
  SilentBus bus(path);
  // This process has not touched D-Bus yet, so the bus address is read now.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  ui_language::UI_LANGUAGE_ENGLISH.store(true);

  platform::linux_desktop::SecretServiceStore store(std::chrono::milliseconds(400));
  MailSetup s;
  s.email = "a@example.test";
  s.incoming = {{"imap", "imap.example.test", 993, "a", "password"}};
  s.outgoing = {"smtp", "smtp.example.test", 465, "a", "password"};
  const std::string name = *credential_entry_name(s);

  auto started = std::chrono::steady_clock::now();
  auto saved = save_account_password(&store, name, "secret");
  auto save_took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(saved.error(),
            "Could not save the password in the system store. The account was not connected.");
  EXPECT_LT(save_took, std::chrono::seconds(3));

  started = std::chrono::steady_clock::now();
  auto read = read_account_password(&store, name);
  auto read_took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(read.error(),
            "The password is missing from the system store. Open Add account and connect the "
            "mailbox again.");
  EXPECT_LT(read_took, std::chrono::seconds(3));

  auto raw = store.lookup("pl.quon.mail", name);
  EXPECT_EQ(raw.status, platform::CredentialStatus::failed);
  EXPECT_EQ(raw.detail, "the secret service did not answer in time");
  ui_language::UI_LANGUAGE_ENGLISH.store(false);
}

}  // namespace
}  // namespace velmora::mail_account
