// The credential store against the Secret Service of the test namespace's
// private gnome-keyring.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/linux_services.hpp"
#include "support/crypto.hpp"

namespace velmora::platform::linux_desktop {
namespace {

TEST(SecretServiceStore, StoresReplacesReadsAndRemoves) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    FAIL() << "no session bus: run inside tests/servers/testns.sh (scripts/test does)";
  }
  SecretServiceStore store;
  // A fresh account name per run keeps runs independent of each other.
  const std::string service = "pl.quon.mail";
  const std::string account = "mail-test-" + crypto::uuid_v4();

  auto absent = store.lookup(service, account);
  EXPECT_EQ(absent.status, CredentialStatus::not_found) << absent.detail;

  ASSERT_EQ(store.store(service, account, "Velmora test", "first ząb").status,
            CredentialStatus::ok);
  ASSERT_EQ(store.store(service, account, "Velmora test", "second").status, CredentialStatus::ok);
  auto found = store.lookup(service, account);
  ASSERT_EQ(found.status, CredentialStatus::ok) << found.detail;
  EXPECT_EQ(found.secret, "second");

  // Another account under the same service is not found.
  EXPECT_EQ(store.lookup(service, account + "-other").status, CredentialStatus::not_found);

  EXPECT_EQ(store.remove(service, account).status, CredentialStatus::ok);
  EXPECT_EQ(store.lookup(service, account).status, CredentialStatus::not_found);
  EXPECT_EQ(store.remove(service, account).status, CredentialStatus::not_found);
}

}  // namespace
}  // namespace velmora::platform::linux_desktop
