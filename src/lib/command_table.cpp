#include "lib/command_table.hpp"

#include <optional>
#include <string>

#include "app_updates/commands.hpp"
#include "attachment_download/commands.hpp"
#include "desktop_runtime/commands.hpp"
#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/settings.hpp"
#include "desktop_startup/commands.hpp"
#include "mail_popup/delivery.hpp"
#include "mail_popup/commands.hpp"
#include "update_popup/commands.hpp"
#include "lib/address_book.hpp"
#include "lib/compose_window.hpp"
#include "lib/state_files.hpp"
#include "core/storage_lock.hpp"
#include "mail_resources/commands.hpp"
#include "mail_resources/link.hpp"
#include "mail_engine/commands.hpp"
#include "mail_kivo/commands.hpp"
#include "mail_setup/commands.hpp"
#include "mail_setup/saved_accounts.hpp"
#include "mail_submission/commands.hpp"
#include "mail_trash/commands.hpp"
#include "mobile_security/commands.hpp"
#include "tray_menu/commands.hpp"
#include "ui_language/commands.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

// One line per command: name, body, and the arguments in the order they are
// read. Roles: arg::app, arg::window, arg::lock (StorageLock); a state owned by
// another module gets its role here, e.g.
//   constexpr auto gate = arg::state<mail_engine::EngineGate>("gate");
//   constexpr auto tracker = arg::state<attachment_download::DownloadTracker>("tracker");
// JSON arguments: arg::key<T>("camelCaseKey") with T = Json (any value),
// std::string, std::uint64_t, std::uint32_t, bool, std::vector<Json> (a list),
// std::optional<T> (absent or null = none), or a record with an ArgConverter.
// The table test (tests/lib) checks each line against the expected kinds and
// argument lists.
void register_commands(Dispatcher& d) {
  using arg::app;
  using arg::key;
  using arg::lock;
  using arg::window;

  // Application core and local storage.
  d.sync("read_pins", read_pins, app, lock);
  d.sync("save_pins", save_pins, app, key<Json>("pins"), lock);
  d.sync("read_state", read_state, app, lock);
  d.sync("save_state", save_state, app, key<Json>("state"), lock);
  d.sync("read_contacts", read_contacts, app, lock);
  d.sync("save_contacts", save_contacts, app, key<Json>("contacts"),
         key<std::optional<Json>>("expectedContacts"), lock);
  d.async("read_ui_language_settings", ui_language::read_ui_language_settings, app, window);
  d.async("set_ui_language_settings", ui_language::set_ui_language_settings, app, window,
          key<std::string>("preference"), key<std::string>("language"));
  d.async("open_compose", open_compose, app);
  // The mailbox can be tens of megabytes: read off the event loop, answered as
  // the text it was read as.
  d.async("read_real_mail", mail_engine::read_real_mail, app);

  // Mail synchronisation engine.
  constexpr auto gate = arg::state<mail_engine::EngineGate>("gate");
  d.async("sync_real_mail", mail_engine::sync_real_mail, app, gate, key<std::string>("accountId"),
          key<std::optional<std::string>>("folder"), key<std::optional<std::uint32_t>>("limit"));
  d.async("fetch_real_message", mail_engine::fetch_real_message, app, gate, key<std::string>("id"));
  d.async("import_real_drafts", mail_engine::import_real_drafts, app, gate,
          key<std::string>("accountId"), key<std::vector<Json>>("messages"));

  // Message actions: the edit batch, restore and permanent deletion (EngineGate).
  d.async("edit_real_messages", mail_trash::edit_real_messages, app, gate,
          key<std::vector<Json>>("edits"), key<mail_trash::MessageIds>("removed"));
  d.async("purge_real_message", mail_trash::purge_real_message, app, gate, key<std::string>("id"));
  d.async("restore_real_message", mail_trash::restore_real_message, app, gate,
          key<std::string>("id"));

  // Account setup: discovery and the server test take no lock, the saved
  // configurations StorageLock, the connection EngineGate.
  using mail_account::MailSetup;
  d.async("discover_mail_account", mail_setup::discover_mail_account, app,
          key<std::string>("email"));
  d.async("test_mail_account", mail_setup::test_mail_account_command(d.app().runtime()),
          key<MailSetup>("setup"), key<std::optional<std::string>>("password"));
  d.sync("read_mail_accounts", mail_setup::read_mail_accounts, app, lock);
  d.sync("save_mail_account", mail_setup::save_mail_account, app, key<MailSetup>("setup"), lock);
  d.async("connect_real_account", mail_setup::connect_real_account, app, gate,
          key<MailSetup>("setup"), key<std::string>("password"));

  // Sending, drafts, submission state and recovery copies (no EngineGate).
  d.async("send_real_message", mail_submission::send_real_message, app,
          key<std::string>("accountId"), key<Json>("mail"));
  d.async("save_real_draft", mail_engine::save_real_draft, app, key<Json>("mail"));
  d.async("read_message_submission", mail_submission::read_message_submission, app, window,
          key<std::string>("id"), key<std::optional<Json>>("mail"));
  d.async("save_message_recovery", mail_submission::save_message_recovery, app, window,
          key<std::string>("id"), key<Json>("mail"));
  d.async("read_message_recovery", mail_submission::read_message_recovery, app, window,
          key<std::string>("id"));

  // Attachment downloads.
  constexpr auto tracker = attachment_download::arg::tracker;
  d.sync("register_attachment_download", attachment_download::register_attachment_download, window,
         tracker, key<std::string>("url"));
  d.async("wait_attachment_download", attachment_download::wait_attachment_download, window,
          tracker, key<std::string>("id"));
  d.sync("cancel_attachment_download", attachment_download::cancel_attachment_download, window,
         tracker, key<std::string>("id"));
  d.async("save_mobile_attachment", attachment_download::save_mobile_attachment, app,
          key<std::string>("name"), key<std::string>("data"));

  // Remote images, sender avatars and links of received mail.
  d.async("fetch_mail_image", mail_resources::fetch_mail_image_command(d.app().runtime()),
          key<std::string>("url"));
  d.async("get_sender_avatar", mail_resources::get_sender_avatar, app, key<std::string>("domain"));
  d.sync("open_mail_link", mail_resources::open_mail_link, app, key<std::string>("url"));

  // Desktop shell: settings, the save-before-quit exit, the new-mail sound and
  // popup, the start-up splash.
  using desktop_runtime::DesktopSettingKey;
  using desktop_runtime::DesktopSettings;
  using desktop_startup::StartupPhase;
  d.sync("read_desktop_settings", desktop_runtime::read_desktop_settings, app);
  d.sync("save_desktop_settings", desktop_runtime::save_desktop_settings, app,
         key<DesktopSettings>("settings"));
  d.sync("patch_desktop_setting", desktop_runtime::patch_desktop_setting, app,
         key<DesktopSettingKey>("key"), key<bool>("value"));
  d.sync("quit_velmra", desktop_runtime::quit_velmra, app);
  d.sync("confirm_app_exit", desktop_runtime::confirm_app_exit, app, window,
         key<std::string>("requestId"));
  d.sync("cancel_app_exit", desktop_runtime::cancel_app_exit, app, key<std::string>("reason"));
  d.sync("read_app_exit_request", desktop_runtime::read_app_exit_request, app, window);
  d.sync("test_mail_sound", mail_popup::test_mail_sound, app);
  d.sync("test_mail_notification", mail_popup::test_mail_notification, app);
  d.sync("read_mail_popup", mail_popup::read_mail_popup, app, window);
  d.sync("ready_mail_popup", mail_popup::ready_mail_popup, app, window,
         key<std::uint64_t>("generation"));
  d.sync("open_mail_popup", mail_popup::open_mail_popup, app, window,
         key<std::uint64_t>("generation"));
  d.sync("dismiss_mail_popup", mail_popup::dismiss_mail_popup, app, window,
         key<std::uint64_t>("generation"));
  d.sync("read_startup_status", desktop_startup::read_startup_status, app, window);
  d.sync("report_startup_status", desktop_startup::report_startup_status, app, window,
         key<std::string>("runId"), key<StartupPhase>("phase"),
         key<std::optional<std::string>>("error"), key<std::optional<bool>>("retrySupported"));
  d.async("complete_startup_splash", desktop_startup::complete_startup_splash_command, app, window,
          key<std::string>("runId"));
  d.sync("retry_startup_splash", desktop_startup::retry_startup_splash, app, window,
         key<std::string>("runId"));

  // Export to the vault: the targets, a message's attachments, the export.
  using mail_kivo::AttachmentIndexList;
  d.async("kivo_export_message", mail_kivo::kivo_export_message, window, app, gate,
          key<std::string>("messageId"), key<std::string>("targetId"),
          key<std::string>("requestId"),
          key<std::optional<AttachmentIndexList>>("attachmentIndices"));
  d.async("kivo_message_options", mail_kivo::kivo_message_options, window, app, gate,
          key<std::string>("messageId"));
  d.async("kivo_discover_targets", mail_kivo::kivo_discover_targets_command(d.app()), window);

  // The notification-area quick menu.
  using tray_menu::TrayAction;
  d.async("read_tray_menu", tray_menu::read_tray_menu, app, window);
  d.sync("ready_tray_menu", tray_menu::ready_tray_menu, app, window,
         key<std::uint64_t>("generation"));
  d.sync("dismiss_tray_menu", tray_menu::dismiss_tray_menu, app, window,
         key<std::uint64_t>("generation"));
  d.async("set_tray_sound", tray_menu::set_tray_sound, app, window,
          key<std::uint64_t>("generation"), key<bool>("value"));
  d.async("tray_menu_action", tray_menu::tray_menu_action, app, window,
          key<std::uint64_t>("generation"), key<TrayAction>("action"));
  d.sync("take_tray_navigation", tray_menu::take_tray_navigation, app, window);

  // The app lock, which the desktop answers as unsupported.
  d.async("read_mobile_security_settings", mobile_security::read_mobile_security_settings, app);
  d.async("save_mobile_security_settings", mobile_security::save_mobile_security_settings, app,
          key<bool>("lockOnOpen"), key<bool>("confirmSend"));
  d.async("lock_mobile_security", mobile_security::lock_mobile_security, app);
  d.async("unlock_mobile_security", mobile_security::unlock_mobile_security, app);

  // Application updates.
  d.async("check_app_update", app_updates::check_app_update, app, window);
  d.async("download_app_update", app_updates::download_app_update, app, window);
  d.async("install_app_update", app_updates::install_app_update, app, window);
  d.sync("read_app_update", app_updates::read_app_update, app, window);
  d.sync("set_app_update_preferences", app_updates::set_app_update_preferences, app, window,
         key<bool>("automatic"));
  d.sync("cancel_app_update", app_updates::cancel_app_update, app, window);
  d.sync("read_app_update_window", app_updates::read_app_update_window, app, window);
  d.async("open_app_update_window", app_updates::open_app_update_window, app, window);
  d.async("app_update_window_action", app_updates::app_update_window_action, app, window,
          key<std::string>("runId"), key<std::string>("action"));

  // The update popup's page.
  d.sync("read_update_popup", update_popup::read_update_popup, app, window);
  d.sync("ready_update_popup", update_popup::ready_update_popup, app, window,
         key<std::uint64_t>("generation"));
  d.async("dismiss_update_popup", update_popup::dismiss_update_popup, app, window,
          key<std::uint64_t>("generation"));
  d.async("download_update_popup", update_popup::download_update_popup, app, window,
          key<std::uint64_t>("generation"));
}

}  // namespace velmora::lib
