// The per-user protection key in the Secret Service of the test namespace's
// private gnome-keyring: made on first use, then the same key for every program.

#include <gtest/gtest.h>

#include <cstdlib>

#include "local_protection.hpp"
#include "platform/linux/linux_services.hpp"

namespace quarrybox::transfer {
namespace {

using velmora::platform::CredentialStatus;
using velmora::platform::linux_desktop::SecretServiceStore;

TEST(SecretStoreKeySource, MakesTheKeyOnceAndSharesIt) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    FAIL() << "no session bus: run inside tests/servers/testns.sh (scripts/test does)";
  }
  SecretServiceStore store;
  store.remove(kKeyService, kKeyAccount);
  SecretStoreKeySource first(store);
  auto sealed = protect_local_data("grant", ProtectDirection::protect, first);
  ASSERT_TRUE(sealed.ok());
  auto item = store.lookup(kKeyService, kKeyAccount);
  ASSERT_EQ(item.status, CredentialStatus::ok);
  EXPECT_EQ(item.secret.size(), 64u);

  SecretServiceStore another_program;
  SecretStoreKeySource second(another_program);
  EXPECT_EQ(protect_local_data(sealed->view(), ProtectDirection::unprotect, second)->view(),
            "grant");

  // A different key in the store: the old blob no longer opens.
  store.remove(kKeyService, kKeyAccount);
  EXPECT_EQ(protect_local_data(sealed->view(), ProtectDirection::unprotect, second).error(),
            TransferErrorKind::Protection);
  store.remove(kKeyService, kKeyAccount);
}

}  // namespace
}  // namespace quarrybox::transfer
