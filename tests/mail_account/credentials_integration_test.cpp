// Account passwords in the Secret Service of the test namespace's private
// gnome-keyring: the entry's name and attributes, replacement without
// duplicates, the default collection, and the texts of a missing entry.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "mail_account/credentials.hpp"
#include "platform/linux/linux_services.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_account {
namespace {

MailSetup unique_setup() {
  MailSetup s;
  s.email = "tester@example.test";
  s.provider = "Test";
  s.source = "run " + crypto::uuid_v4();  // keeps runs apart in one keyring
  s.incoming = {{"imap", "imap.velmora.test", 9993, "tester@example.test", "password"}};
  s.outgoing = {"smtp", "smtp.velmora.test", 8465, "tester@example.test", "password"};
  return s;
}

struct Found {
  int count = 0;
  std::string item_path;
  std::string service;
  std::string account;
  std::string default_collection;
};

// Every item with these attributes, in any collection, locked or not.
Found find_items(const std::string& account) {
  Found out;
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  EXPECT_TRUE(service) << (error ? error->message : "");
  if (!service) return out;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("pl.quon.mail"));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* items = secret_service_search_sync(service, nullptr, attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    ++out.count;
    out.item_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    GHashTable* attrs = secret_item_get_attributes(item);
    out.service = static_cast<const char*>(g_hash_table_lookup(attrs, "service"));
    out.account = static_cast<const char*>(g_hash_table_lookup(attrs, "account"));
    g_hash_table_unref(attrs);
  }
  g_list_free_full(items, g_object_unref);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection) {
    out.default_collection = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
  }
  g_object_unref(service);
  return out;
}

TEST(AccountPasswords, LiveInTheDefaultCollectionUnderTheEntryName) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    FAIL() << "no session bus: run inside tests/servers/testns.sh";
  }
  ui_language::UI_LANGUAGE_ENGLISH.store(true);
  platform::linux_desktop::SecretServiceStore store;
  const MailSetup setup = unique_setup();
  const std::string name = *credential_entry_name(setup);

  EXPECT_EQ(read_account_password(&store, name).error(),
            "The password is missing from the system store. Open Add account and connect the "
            "mailbox again.");

  ASSERT_TRUE(save_account_password(&store, name, "first"));
  ASSERT_TRUE(save_account_password(&store, name, "drugie hasło \"ż\""));
  auto read = read_account_password(&store, name);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->view(), "drugie hasło \"ż\"");

  // Storing again replaced the one item; it sits in the default collection.
  Found found = find_items(name);
  EXPECT_EQ(found.count, 1);
  EXPECT_EQ(found.service, "pl.quon.mail");
  EXPECT_EQ(found.account, name);
  ASSERT_FALSE(found.default_collection.empty());
  EXPECT_EQ(found.item_path.rfind(found.default_collection + "/", 0), 0u)
      << found.item_path << " not in " << found.default_collection;

  // Read back through a record that went through its JSON text (as the
  // `setup` column does): the same entry.
  auto reread = parse_mail_setup(serialize_mail_setup(setup));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(read_account_password(&store, *credential_entry_name(*reread)));

  // The same account with another port is another entry.
  MailSetup other = setup;
  other.incoming[0].port = 993;
  EXPECT_FALSE(read_account_password(&store, *credential_entry_name(other)));

  // Removed behind the program's back: the missing-password text.
  EXPECT_EQ(store.remove("pl.quon.mail", name).status, platform::CredentialStatus::ok);
  EXPECT_FALSE(read_account_password(&store, name));
  ui_language::UI_LANGUAGE_ENGLISH.store(false);
}

}  // namespace
}  // namespace velmora::mail_account
