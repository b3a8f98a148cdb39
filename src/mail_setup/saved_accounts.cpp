/*
 * Reads and saves the stored list of account setups, with each command holding the storage lock
 * for its whole run. load_list returns the parsed list, or an empty one when the file is missing.
 * read_mail_accounts validates every entry before turning the list into JSON. save_mail_account
 * validates the new setup, drops any entry with the same address and appends the new one, and
 * replace_list then writes the whole list through a temporary file and a rename.
 */
#include "mail_setup/saved_accounts.hpp"

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <optional>
#include <system_error>

#include "support/ascii.hpp"
#include "support/atomic_file.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

namespace {

namespace fs = std::filesystem;

Failure text(BiText pair) { return fail(ui_language::text(pair)); }

// Selects the wording of a parse failure: when saving, the message adds that the file was left
// unchanged.
enum class Reading { save, read };

// The stored list, empty when there is no file. Entries are not validated.
Result<std::vector<MailSetup>> load_list(const fs::path& file, Reading purpose) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  // Checked before ec, so a missing file is an empty list whatever ec holds.
  if (status.type() == fs::file_type::not_found) return std::vector<MailSetup>();
  if (ec) return text(texts::kCouldNotReadSettings);

  std::string bytes;
  ec = read_file_limited(file, kMaxSavedAccountsBytes, bytes);
  if (ec == std::errc::file_too_large) return text(texts::kSettingsFileTooLarge);
  // A file removed between the status check and the read is also treated as an empty list.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<MailSetup>();
  if (ec) return text(texts::kCouldNotReadSettings);

  auto list = parse_mail_setup_list(bytes);
  if (!list) {
    return text(purpose == Reading::save ? texts::kInvalidSavedSettingsUnchanged
                                         : texts::kInvalidSavedSettings);
  }
  return std::move(*list);
}

// The new content goes to the temporary file (created or truncated), reaches the
// disk, and is then moved over the final name; without the flush a crash right
// after the move could leave an empty list where the accounts were. A failed
// move leaves both files as they are.
Status replace_list(const fs::path& dir, const std::vector<MailSetup>& list) {
  const fs::path temp = dir / std::string(kSavedAccountsTemp);
  const std::string bytes = serialize_mail_setup_list_pretty(list);
  {
    // Mode 0600 applies only when the file is created; O_TRUNC clears a temporary file left behind
    // by an earlier failed save.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return text(texts::kCouldNotSaveSettings);
    std::string_view rest(bytes);
    bool ok = true;
    while (ok && !rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      // An interrupted write is retried, and a zero-byte write counts as a failure, so the loop
      // cannot spin.
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    // close is called on every path once open has succeeded, and its own failure also fails the
    // save.
    ok = (::close(fd) == 0) && ok;
    if (!ok) return text(texts::kCouldNotSaveSettings);
  }
  std::error_code ec;
  fs::rename(temp, dir / std::string(kSavedAccountsFile), ec);
  if (ec) return text(texts::kCouldNotReplaceSettings);
  return {};
}

}  // namespace

Result<json::OrderedJson> read_mail_accounts(core::App& app, core::StorageLock& lock) {
  auto guard = lock.lock();
  if (guard.poisoned()) return text(texts::kCouldNotReadSettings);
  auto dir = app.app_data_dir();
  if (!dir) return dir.failure();
  auto list = load_list(*dir / std::string(kSavedAccountsFile), Reading::read);
  if (!list) return list.failure();
  // A single stored entry that fails validation refuses the whole list, with that entry's own
  // error.
  for (const MailSetup& setup : *list) {
    if (Status valid = validate_mail_setup(setup); !valid) return valid.failure();
  }
  auto value = mail_setup_list_value(*list);
  if (!value) return text(texts::kInvalidSavedSettings);
  return std::move(*value);
}

Status save_mail_account(core::App& app, const MailSetup& setup, core::StorageLock& lock) {
  if (Status valid = validate_mail_setup(setup); !valid) return valid;
  if (setup.incoming.size() != 1) return text(texts::kChooseIncomingProtocol);

  auto guard = lock.lock();
  if (guard.poisoned()) return text(texts::kCouldNotSaveSettings);
  auto dir = app.app_data_dir();
  if (!dir) return dir.failure();
  std::error_code ec;
  // Only the first save needs to create the directory; an existing directory is not an error.
  fs::create_directories(*dir, ec);
  if (ec) return text(texts::kCannotCreateSettingsDir);

  auto list = load_list(*dir / std::string(kSavedAccountsFile), Reading::save);
  if (!list) return list.failure();
  std::erase_if(*list,
                [&](const MailSetup& stored) { return ascii_iequals(stored.email, setup.email); });
  if (list->size() >= kMaxSavedAccounts) return text(texts::kTooManyConfigurations);
  list->push_back(setup);
  return replace_list(*dir, *list);
}

}  // namespace velmora::mail_setup
