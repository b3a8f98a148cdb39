// Every registered command against the full command table: name, kind and the
// arguments in the order they are read. The list grows as modules register
// their commands; a registered command that is not in the table fails.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testkit/command_harness.hpp"

namespace velmora {
namespace {

// One row of the table: `args` holds roles or backquoted JSON keys in read order, each optionally
// followed by " (type)".
struct Expected {
  std::string name;
  core::Kind kind;
  std::vector<std::string> args;
};

// The complete table: 76 commands, "app"/"window"/"lock"/"gate"/"tracker" are
// roles, `key` is a JSON argument with its type where the table fixes one.
const std::vector<Expected>& expected_table() {
  // Built once on first call. The pointers taken into it later stay valid for the whole run.
  static const std::vector<Expected> table = {
      {"read_pins", core::Kind::sync, {"app", "lock"}},
      {"save_pins", core::Kind::sync, {"app", "`pins`", "lock"}},
      {"read_state", core::Kind::sync, {"app", "lock"}},
      {"save_state", core::Kind::sync, {"app", "`state`", "lock"}},
      {"read_contacts", core::Kind::sync, {"app", "lock"}},
      {"save_contacts", core::Kind::sync, {"app", "`contacts`", "`expectedContacts`", "lock"}},
      {"read_ui_language_settings", core::Kind::async, {"app", "window"}},
      {"set_ui_language_settings",
       core::Kind::async,
       {"app", "window", "`preference`", "`language`"}},
      {"open_compose", core::Kind::async, {"app"}},
      // Synchronous by the command list, but it reads the whole mailbox: it runs
      // off the event loop and answers when the read is done.
      {"read_real_mail", core::Kind::async, {"app"}},
      {"fetch_mail_image", core::Kind::async, {"`url`"}},
      {"get_sender_avatar", core::Kind::async, {"app", "`domain`"}},
      {"open_mail_link", core::Kind::sync, {"app", "`url` (text)"}},
      {"register_attachment_download", core::Kind::sync, {"window", "tracker", "`url` (text)"}},
      {"wait_attachment_download", core::Kind::async, {"window", "tracker", "`id`"}},
      {"cancel_attachment_download", core::Kind::sync, {"window", "tracker", "`id` (text)"}},
      {"save_mobile_attachment", core::Kind::async, {"app", "`name`", "`data`"}},
      {"sync_real_mail", core::Kind::async, {"app", "gate", "`accountId`", "`folder`", "`limit`"}},
      {"fetch_real_message", core::Kind::async, {"app", "gate", "`id`"}},
      {"edit_real_messages", core::Kind::async, {"app", "gate", "`edits`", "`removed`"}},
      {"connect_real_account", core::Kind::async, {"app", "gate", "`setup`", "`password`"}},
      {"send_real_message", core::Kind::async, {"app", "`accountId`", "`mail`"}},
      {"purge_real_message", core::Kind::async, {"app", "gate", "`id`"}},
      {"restore_real_message", core::Kind::async, {"app", "gate", "`id`"}},
      {"save_real_draft", core::Kind::async, {"app", "`mail`"}},
      {"import_real_drafts", core::Kind::async, {"app", "gate", "`accountId`", "`messages`"}},
      {"read_message_submission", core::Kind::async, {"app", "window", "`id`", "`mail`"}},
      {"save_message_recovery", core::Kind::async, {"app", "window", "`id`", "`mail`"}},
      {"read_message_recovery", core::Kind::async, {"app", "window", "`id`"}},
      {"discover_mail_account", core::Kind::async, {"app", "`email`"}},
      {"test_mail_account", core::Kind::async, {"`setup`", "`password`"}},
      {"read_mail_accounts", core::Kind::sync, {"app", "lock"}},
      {"save_mail_account",
       core::Kind::sync,
       {"app", "`setup` (account record `MailSetup`)", "lock"}},
      {"read_desktop_settings", core::Kind::sync, {"app"}},
      {"save_desktop_settings", core::Kind::sync, {"app", "`settings` (desktop settings record)"}},
      {"patch_desktop_setting",
       core::Kind::sync,
       {"app", "`key` (desktop setting key)", "`value` (boolean)"}},
      {"quit_velmra", core::Kind::sync, {"app"}},
      {"confirm_app_exit", core::Kind::sync, {"app", "window", "`requestId` (text)"}},
      {"cancel_app_exit", core::Kind::sync, {"app", "`reason` (text)"}},
      {"read_app_exit_request", core::Kind::sync, {"app", "window"}},
      {"test_mail_sound", core::Kind::sync, {"app"}},
      {"test_mail_notification", core::Kind::sync, {"app"}},
      {"read_mail_popup", core::Kind::sync, {"app", "window"}},
      {"ready_mail_popup", core::Kind::sync, {"app", "window", "`generation` (u64)"}},
      {"open_mail_popup", core::Kind::sync, {"app", "window", "`generation` (u64)"}},
      {"dismiss_mail_popup", core::Kind::sync, {"app", "window", "`generation` (u64)"}},
      {"read_tray_menu", core::Kind::async, {"app", "window"}},
      {"ready_tray_menu", core::Kind::sync, {"app", "window", "`generation` (u64)"}},
      {"dismiss_tray_menu", core::Kind::sync, {"app", "window", "`generation` (u64)"}},
      {"set_tray_sound", core::Kind::async, {"app", "window", "`generation`", "`value`"}},
      {"tray_menu_action", core::Kind::async, {"app", "window", "`generation`", "`action`"}},
      {"take_tray_navigation", core::Kind::sync, {"app", "window"}},
      {"read_startup_status", core::Kind::sync, {"app", "window"}},
      {"report_startup_status",
       core::Kind::sync,
       {"app", "window", "`runId` (text)", "`phase` (start-up phase)", "`error` (optional text)",
        "`retrySupported` (optional boolean)"}},
      {"complete_startup_splash", core::Kind::async, {"app", "window", "`runId`"}},
      {"retry_startup_splash", core::Kind::sync, {"app", "window", "`runId` (text)"}},
      {"read_mobile_security_settings", core::Kind::async, {"app"}},
      {"save_mobile_security_settings",
       core::Kind::async,
       {"app", "`lockOnOpen`", "`confirmSend`"}},
      {"lock_mobile_security", core::Kind::async, {"app"}},
      {"unlock_mobile_security", core::Kind::async, {"app"}},
      {"check_app_update", core::Kind::async, {"app", "window"}},
      {"download_app_update", core::Kind::async, {"app", "window"}},
      {"install_app_update", core::Kind::async, {"app", "window"}},
      {"cancel_app_update", core::Kind::sync, {"app", "window"}},
      {"read_app_update", core::Kind::sync, {"app", "window"}},
      {"set_app_update_preferences", core::Kind::sync, {"app", "window", "`automatic` (boolean)"}},
      {"read_app_update_window", core::Kind::sync, {"app", "window"}},
      {"open_app_update_window", core::Kind::async, {"app", "window"}},
      {"app_update_window_action", core::Kind::async, {"app", "window", "`runId`", "`action`"}},
      {"read_update_popup", core::Kind::sync, {"app", "window"}},
      {"ready_update_popup", core::Kind::sync, {"app", "window", "`generation` (u64)"}},
      {"dismiss_update_popup", core::Kind::async, {"app", "window", "`generation`"}},
      {"download_update_popup", core::Kind::async, {"app", "window", "`generation`"}},
      {"kivo_export_message",
       core::Kind::async,
       {"window", "app", "gate", "`messageId`", "`targetId`", "`requestId`",
        "`attachmentIndices`"}},
      {"kivo_message_options", core::Kind::async, {"window", "app", "gate", "`messageId`"}},
      {"kivo_discover_targets", core::Kind::async, {"window"}},
  };
  return table;
}

// "`generation` (u64)" → {"`generation`", "u64"}; a role has no type.
std::pair<std::string, std::string> split_arg(const std::string& arg) {
  // Example: "`generation` (u64)" is 18 bytes and " (" is at 12, giving the name substr(0, 12) and
  // the type substr(14, 18 - 12 - 3) = "u64". A trailing ")" is assumed.
  const auto space = arg.find(" (");
  if (space == std::string::npos) return {arg, ""};
  return {arg.substr(0, space), arg.substr(space + 2, arg.size() - space - 3)};
}

// The types whose conversion the dispatcher itself provides; record types are
// their owners' business and are compared by name only.
bool dispatcher_type(const std::string& type) {
  // Record types such as "account record `MailSetup`" or "desktop setting key" are not in this
  // set, so their spelling is not compared.
  static const std::set<std::string> types = {"text", "u64", "boolean", "optional text",
                                              "optional boolean"};
  return types.count(type) > 0;
}

// Checks the table itself: 76 rows and 76 distinct names, so no duplicates. The length bounds
// match the shortest names, "read_pins" and "save_pins" (9), and the longest,
// "read_mobile_security_settings" and "save_mobile_security_settings" (29).
TEST(CommandTable, TheExpectedTableHasAllSeventySixCommands) {
  const auto& table = expected_table();
  ASSERT_EQ(table.size(), 76u);
  std::set<std::string> names;
  int sync = 0;
  for (const auto& e : table) {
    names.insert(e.name);
    if (e.kind == core::Kind::sync) ++sync;
    EXPECT_GE(e.name.size(), 9u) << e.name;
    EXPECT_LE(e.name.size(), 29u) << e.name;
  }
  EXPECT_EQ(names.size(), 76u);
  // The table must hold 36 sync rows. Counting read_real_mail, which the command list marks
  // synchronous but the table runs async, gives 37.
  EXPECT_EQ(sync + 1, 37);  // read_real_mail runs off the event loop
}

// Direction one: every registered command must appear in the table with the same kind, argument
// count, argument names and, for dispatcher-converted types, the same type.
TEST(CommandTable, EveryRegisteredCommandMatchesTheTable) {
  testing::CommandHarness h;
  std::map<std::string, const Expected*> by_name;
  for (const auto& e : expected_table()) by_name[e.name] = &e;

  const auto registered = h.dispatcher.commands();
  for (const auto& command : registered) {
    SCOPED_TRACE(command.name);
    auto it = by_name.find(command.name);
    // ASSERT ends the test at the first unknown command, so the lookup below never dereferences
    // end().
    ASSERT_NE(it, by_name.end()) << "not a command of this program";
    const Expected& e = *it->second;
    EXPECT_EQ(command.kind, e.kind);
    // The counts must match before indexing both lists by `i`.
    ASSERT_EQ(command.args.size(), e.args.size());
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      const auto [want_name, want_type] = split_arg(e.args[i]);
      const auto [got_name, got_type] = split_arg(command.args[i]);
      EXPECT_EQ(got_name, want_name) << "argument " << i;
      // When the table gives no type or a record type, only the names are compared and the
      // registered type may be anything.
      if (dispatcher_type(want_type)) {
        EXPECT_EQ(got_type, want_type) << "argument " << i;
      }
    }
  }

  // The commands whose bodies exist today; extend as modules land.
  std::set<std::string> names;
  // Direction two: each command listed as landed must be registered. Table rows left out of this
  // list may still be missing without failing the test.
  for (const auto& c : registered) names.insert(c.name);
  for (const char* landed : {"read_pins",
                             "save_pins",
                             "read_state",
                             "save_state",
                             "read_contacts",
                             "save_contacts",
                             "read_ui_language_settings",
                             "set_ui_language_settings",
                             "read_real_mail",
                             "sync_real_mail",
                             "import_real_drafts",
                             "fetch_mail_image",
                             "get_sender_avatar",
                             "open_mail_link",
                             "fetch_real_message",
                             "send_real_message",
                             "save_real_draft",
                             "read_message_submission",
                             "save_message_recovery",
                             "read_message_recovery",
                             "discover_mail_account",
                             "test_mail_account",
                             "read_mail_accounts",
                             "save_mail_account",
                             "connect_real_account",
                             "edit_real_messages",
                             "purge_real_message",
                             "restore_real_message",
                             "read_desktop_settings",
                             "save_desktop_settings",
                             "patch_desktop_setting",
                             "quit_velmra",
                             "confirm_app_exit",
                             "cancel_app_exit",
                             "read_app_exit_request",
                             "test_mail_sound",
                             "test_mail_notification",
                             "read_mail_popup",
                             "ready_mail_popup",
                             "open_mail_popup",
                             "dismiss_mail_popup",
                             "read_startup_status",
                             "report_startup_status",
                             "complete_startup_splash",
                             "retry_startup_splash",
                             "read_tray_menu",
                             "ready_tray_menu",
                             "dismiss_tray_menu",
                             "set_tray_sound",
                             "tray_menu_action",
                             "take_tray_navigation",
                             "read_mobile_security_settings",
                             "save_mobile_security_settings",
                             "lock_mobile_security",
                             "unlock_mobile_security",
                             "kivo_export_message",
                             "kivo_message_options",
                             "kivo_discover_targets",
                             "check_app_update",
                             "download_app_update",
                             "install_app_update",
                             "read_app_update",
                             "set_app_update_preferences",
                             "cancel_app_update",
                             "read_update_popup",
                             "ready_update_popup",
                             "dismiss_update_popup",
                             "download_update_popup",
                             "read_app_update_window",
                             "open_app_update_window",
                             "app_update_window_action"}) {
    EXPECT_TRUE(names.count(landed)) << landed;
  }
}

}  // namespace
}  // namespace velmora
