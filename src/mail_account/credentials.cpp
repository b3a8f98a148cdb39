/*
 * Turns an account record into the name of its credential-store entry, then saves or reads that
 * entry's password and wipes the temporary copies it makes. credential_entry_name refuses records
 * with non-UTF-8 text and hashes the compact JSON form. Save and read both pass the name through
 * open_credential_entry first, so a name of the wrong shape never reaches the store. SecretText
 * owns a read password and wipes its buffer on clear, on move and on destruction.
 */
#include "mail_account/credentials.hpp"

#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_account {

namespace {

// True only when every text field of the record and of each of its servers, incoming and outgoing,
// is valid UTF-8. An empty incoming list passes; the port is a number and is not checked.
bool all_text_valid(const MailSetup& s) {
  auto server_ok = [](const MailServer& m) {
    return utf8::valid(m.protocol) && utf8::valid(m.hostname) && utf8::valid(m.username) &&
           utf8::valid(m.authentication);
  };
  if (!utf8::valid(s.email) || !utf8::valid(s.provider) || !utf8::valid(s.source)) return false;
  for (const MailServer& m : s.incoming) {
    if (!server_ok(m)) return false;
  }
  return server_ok(s.outgoing);
}

// "mail-" and 64 lower-case hex digits; anything else names no entry of ours.
bool is_entry_name(std::string_view name) {
  // 69 is the 5 bytes of the prefix plus 64 hex digits. Upper-case hex is refused, so a name must
  // match the lower-case form exactly.
  if (name.size() != 69 || !name.starts_with("mail-")) return false;
  for (char c : name.substr(5)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

SecretText SecretText::take(std::string& source) {
  // The copy is made first and the caller's string is wiped afterwards, so the caller's buffer no
  // longer holds the secret.
  SecretText out(std::string_view{source});
  crypto::wipe(source);
  return out;
}

SecretText::SecretText(SecretText&& other) noexcept : value_(other.value_) { other.clear(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this check, clear() would wipe the very value about to be copied, and a
  // self-assignment would leave an empty password.
  if (this != &other) {
    clear();
    value_ = other.value_;
    other.clear();
  }
  return *this;
}

void SecretText::clear() { crypto::wipe(value_); }

Result<std::string> credential_entry_name(const MailSetup& setup) {
  if (!all_text_valid(setup)) return fail(ui_language::text(texts::kInvalidAccountSettings));
  return "mail-" + crypto::sha256_hex(serialize_mail_setup(setup));
}

Result<CredentialEntry> open_credential_entry(platform::CredentialStore* store,
                                              std::string_view user_name) {
  // A null store and a malformed name both give the same message.
  if (!store || !is_entry_name(user_name)) {
    return fail(ui_language::text(texts::kStoreUnavailable));
  }
  return CredentialEntry{store, std::string(user_name)};
}

Status save_account_password(platform::CredentialStore* store, std::string_view user_name,
                             std::string_view password) {
  auto entry = open_credential_entry(store, user_name);
  if (!entry) return entry.failure();
  std::string secret(password);
  // The store is handed its own copy in `secret`, which is wiped whether or not the save worked.
  // The result's own secret field is wiped as well.
  auto result = entry->store->store(std::string(kCredentialService), entry->user_name,
                                    "Velmora mail password (" + entry->user_name + ")", secret);
  crypto::wipe(secret);
  crypto::wipe(result.secret);
  if (result.status != platform::CredentialStatus::ok) {
    return fail(ui_language::text(texts::kCannotSavePassword));
  }
  return {};
}

Result<SecretText> read_account_password(platform::CredentialStore* store,
                                         std::string_view user_name) {
  auto entry = open_credential_entry(store, user_name);
  if (!entry) return entry.failure();
  auto result = entry->store->lookup(std::string(kCredentialService), entry->user_name);
  // The secret is taken and the result's buffer wiped before the status is checked, so a failed
  // lookup leaves no copy either. A secret that is not UTF-8 counts as missing.
  SecretText secret = SecretText::take(result.secret);
  if (result.status != platform::CredentialStatus::ok || !utf8::valid(secret.view())) {
    return fail(ui_language::text(texts::kPasswordMissing));
  }
  return secret;
}

}  // namespace velmora::mail_account
