// Every state file the program reads back, with something else planted at its
// name: a FIFO, a symbolic link to a valid file, a directory or a file above the
// reader's limit. Each read returns at once with its own error text; none waits
// for a writer and none follows the link.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app_updates/preferences.hpp"
#include "app_updates/texts.hpp"
#include "desktop_runtime/runtime.hpp"
#include "desktop_runtime/settings.hpp"
#include "lib/address_book.hpp"
#include "mail_setup/saved_accounts.hpp"
#include "testkit/command_harness.hpp"
#include "testkit/planted_files.hpp"
#include "ui_language/ui_language.hpp"
#include "update_popup_model/model.hpp"

namespace velmora {
namespace {

using testing::CommandHarness;
using testkit::Planted;

// Uses the English half of the text; the test sets the language to "en" first.
std::string error(BiText text) { return "error " + std::string(text.en); }

// Readers called directly are reduced to "ok" or "error " plus the message; a successful value is
// not compared.
template <class T>
std::string answer(const Result<T>& result) {
  return result.ok() ? "ok" : "error " + result.error();
}

// The desktop settings are read by the desktop set-up, which reports a file it
// cannot read to the main window; the path in the text is written "{path}".
std::string desktop_setup_report(CommandHarness& h) {
  // Runs the desktop set-up with default options. A failure of the set-up itself is returned as
  // the answer; otherwise the first desktop error event sent to the main window is the answer, and
  // no event means "ok", which matches no expected row.
  if (auto set_up = desktop_runtime::setup_desktop(h.app, {}); !set_up.ok())
    return "error " + set_up.error();
  const auto events = h.host.events_named(std::string(desktop_runtime::kDesktopErrorEvent));
  if (events.empty()) return "ok";
  std::string text = events.front().payload.get<std::string>();
  const std::string path = h.data_file(std::string(desktop_runtime::kSettingsFileName)).string();
  // The data file's path differs on every run, so its first occurrence is replaced by "{path}" to
  // keep the expected texts fixed.
  if (auto at = text.find(path); at != std::string::npos) text.replace(at, path.size(), "{path}");
  return text;
}

std::string desktop_unreadable(const std::string& reason) {
  std::string text(desktop_runtime::texts::kSettingsFileUnreadable.en);
  // 8 is the length of "{reason}"; only its first occurrence is filled in.
  return text.replace(text.find("{reason}"), 8, reason);
}

// One state file with the expected answer for each planted kind.
struct Row {
  std::string file;
  std::string valid;  // what a followed link would have led to
  std::function<std::string(CommandHarness&)> read;
  std::string fifo, link, directory;
  std::string oversize;  // empty: the file has no read limit
  // Size of the planted oversized file, one byte above that reader's limit.
  std::uint64_t oversize_bytes = 0;
};

TEST(PlantedStateFiles, EveryReaderAnswersAtOnceWithItsOwnText) {
  ASSERT_TRUE(ui_language::set_ui_language_flag("en").ok());
  const auto call = [](const std::string& command) {
    return [command](CommandHarness& h) { return h.call(command); };
  };
  const auto at = [](CommandHarness& h, std::string_view name) {
    return h.data_file(std::string(name));
  };
  // pins.json and mail-state.json pass the system's own error text through.
  const std::string os_link = "error Too many levels of symbolic links (os error 40)";
  const std::string os_directory = "error Is a directory (os error 21)";
  const std::string unreadable_deferral =
      "error " + std::string(update_popup_model::texts::kCannotReadDeferral);
  const std::string invalid_update_file = error(app_updates::texts::kInvalidFile);

  // The pins and mail-state rows give no oversize text, so the loop skips that case for them. The
  // desktop settings limit is written out here as 16 MiB, giving 16,777,217 bytes.
  const std::vector<Row> rows = {
      {"pins.json", "[]", call("read_pins"), "error not a regular file", os_link, os_directory},
      {"mail-state.json", R"({"messages":[]})", call("read_state"), "error not a regular file",
       os_link, os_directory},
      {"contacts.json", "[]", call("read_contacts"), error(lib::texts::kAddressBookUnreadable),
       error(lib::texts::kAddressBookUnreadable), error(lib::texts::kAddressBookUnreadable),
       error(lib::texts::kAddressBookTooLarge), lib::kMaxAddressBookBytes + 1},
      {"ui-language.json", R"({"preference":"en","language":"en"})",
       call("read_ui_language_settings"), error(ui_language::texts::kCannotRead),
       error(ui_language::texts::kCannotRead), error(ui_language::texts::kCannotRead),
       error(ui_language::texts::kTooLarge), ui_language::kMaxSettingsBytes + 1},
      {"mail-accounts.json", "[]", call("read_mail_accounts"),
       error(mail_setup::texts::kCouldNotReadSettings),
       error(mail_setup::texts::kCouldNotReadSettings),
       error(mail_setup::texts::kCouldNotReadSettings),
       error(mail_setup::texts::kSettingsFileTooLarge), mail_setup::kMaxSavedAccountsBytes + 1},
      {"desktop-settings.json", "{}", desktop_setup_report,
       desktop_unreadable("not a regular file"),
       desktop_unreadable("Too many levels of symbolic links"),
       desktop_unreadable("Is a directory"), desktop_unreadable("File too large"),
       16 * 1024 * 1024 + 1},
      {"app-updates.json", "{}",
       [&](CommandHarness& h) {
         // Every planted kind reads as the same invalid-file text.
         return answer(app_updates::load_preferences_file(at(h, "app-updates.json")));
       },
       invalid_update_file, invalid_update_file, invalid_update_file, invalid_update_file,
       app_updates::kPreferencesLimit + 1},
      {std::string(update_popup_model::kDeferralFile),
       R"({"schemaVersion":1,"version":"1.2.3","untilUnix":5})",
       [&](CommandHarness& h) {
         // The current time is passed in fixed, so the answer does not depend on the clock.
         return answer(update_popup_model::read_update_popup_deferral(
             at(h, update_popup_model::kDeferralFile), 1'700'000'000));
       },
       unreadable_deferral, unreadable_deferral, unreadable_deferral,
       "error " + std::string(update_popup_model::texts::kDeferralTooLarge),
       update_popup_model::kDeferralFileLimit + 1},
  };
  for (const Row& row : rows) {
    for (Planted kind : {Planted::fifo, Planted::link, Planted::directory, Planted::oversize}) {
      if (kind == Planted::oversize && row.oversize.empty()) continue;
      SCOPED_TRACE(row.file + " is " + testkit::planted_name(kind));
      // A fresh harness for every file and kind, so one planted file never affects the next read.
      CommandHarness h;
      const auto path = h.data_file(row.file);
      testkit::plant(path, kind, row.valid, row.oversize_bytes);
      // An empty result means the read did not come back in time, which is counted as a failure
      // rather than hanging the test.
      const auto got = testkit::returns_promptly([&] { return row.read(h); }, path);
      if (!got) {
        ADD_FAILURE() << "the read waited";
        continue;
      }
      // Picks the row's expected text for this kind; oversize is reached only for rows that have
      // one, because of the skip above.
      const std::string& want = kind == Planted::fifo        ? row.fifo
                                : kind == Planted::link      ? row.link
                                : kind == Planted::directory ? row.directory
                                                             : row.oversize;
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace velmora
