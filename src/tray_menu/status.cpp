#include "tray_menu/status.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "config/app_config.hpp"
#include "desktop_runtime/runtime.hpp"
#include "desktop_runtime/settings.hpp"
#include "mail_engine/account_sync.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_store/database.hpp"
#include "support/thread_name.hpp"
#include "tray_menu/menu.hpp"
#include "tray_menu/state.hpp"

namespace velmora::tray_menu {

namespace {

constexpr auto kCountBusyLimit = std::chrono::milliseconds(200);

std::optional<std::uint64_t> count_accounts_query(const mail_store::Connection& db) {
  auto stmt = mail_store::Statement::prepare(db, "SELECT COUNT(*) FROM accounts");
  if (!stmt || stmt->step() != mail_store::Statement::Step::row) return std::nullopt;
  auto count = stmt->column_int(0);
  if (!count || *count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

}  // namespace

TrayMailCounts read_tray_mail_counts(core::App& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return {};
  const auto path = *dir / std::string(mail_store::kDatabaseFileName);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // No database yet: no accounts and no mail.
  if (ec || !std::filesystem::exists(status)) return {0, 0};
  if (!std::filesystem::is_regular_file(status)) return {};
  auto db = mail_store::open_mail_store_read_only(path, kCountBusyLimit);
  if (!db.ok()) return {};
  TrayMailCounts out;
  if (auto unread = mail_engine::count_unread_messages(*db); unread.ok()) out.unread = *unread;
  out.accounts = count_accounts_query(*db);
  return out;
}

std::optional<std::uint64_t> count_tray_accounts(core::App& app) {
  return read_tray_mail_counts(app).accounts;
}

Result<TrayStatus> build_tray_status(core::App& app, std::uint64_t generation) {
  const TrayMailCounts counts = read_tray_mail_counts(app);
  auto runtime = desktop_runtime::read_tray_runtime_status(app);
  if (!runtime.ok()) return runtime.failure();
  TrayStatus out;
  out.generation = generation;
  out.unread_count = counts.unread;
  out.account_count = counts.accounts;
  out.checking = runtime->checking;
  out.last_checked_at = runtime->last_checked_at;
  out.has_sync_error = runtime->has_sync_error || !counts.unread || !counts.accounts;
  out.sound = runtime->sound;
  out.notifications = runtime->notifications;
  out.version = config::app_config().version;
  return out;
}

json::OrderedJson tray_status_to_json(const TrayStatus& s) {
  auto optional = [](const auto& value) -> json::OrderedJson {
    if (!value) return nullptr;
    return *value;
  };
  json::OrderedJson out = json::OrderedJson::object();
  out["generation"] = s.generation;
  out["unreadCount"] = optional(s.unread_count);
  out["accountCount"] = optional(s.account_count);
  out["checking"] = s.checking;
  out["lastCheckedAt"] = optional(s.last_checked_at);
  out["hasSyncError"] = s.has_sync_error;
  out["sound"] = s.sound;
  out["notifications"] = s.notifications;
  out["version"] = s.version;
  return out;
}

std::string serialize_tray_status(const TrayStatus& status) {
  return json::write_ordered(tray_status_to_json(status));
}

void start_tray_admission(core::App& app) {
  auto* state = app.try_state<TrayState>();
  if (!state) return;
  if (!current_tray_generation(app).ok()) return;
  auto* gate = app.try_state<mail_engine::EngineGate>();
  if (!gate) return;
  if (state->admission_running.exchange(true)) return;
  // The flag was clear, so the previous admission thread is at its end.
  if (state->admission.joinable()) state->admission.join();
  try {
    state->admission = std::thread([&app, engine = gate->handle()] {
      name_this_thread(thread_names::kTrayAdmission);
      tray_admission_worker(app, engine);
    });
  } catch (const std::system_error&) {
    state->admission_running = false;
  }
}

void tray_admission_worker(core::App& app, std::shared_ptr<PoisonMutex> engine) {
  { auto held = engine->lock(); }
  if (auto* state = app.try_state<TrayState>()) state->admission_running = false;
  if (current_tray_generation(app).ok()) {
    app.host().emit_to(std::string(kTrayMenuLabel),
                       std::string(desktop_runtime::kTrayStatusChangedEvent), nullptr);
  }
}

}  // namespace velmora::tray_menu
