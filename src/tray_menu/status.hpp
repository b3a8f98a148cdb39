#pragma once
// The quick menu's status record: the unread and account counts from the mail
// database, the background check's state and the two settings the menu shows,
// and the admission thread that tells an open menu when the engine is free.
//
// The counts come from a read-only connection with a 200 ms busy limit, so a
// running synchronisation costs the menu an unknown count, never a wait.

#include <cstdint>
#include <optional>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::tray_menu {

struct TrayMailCounts {
  std::optional<std::uint64_t> unread;
  std::optional<std::uint64_t> accounts;
};

struct TrayStatus {
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> unread_count;
  std::optional<std::uint64_t> account_count;
  bool checking = false;
  std::optional<std::int64_t> last_checked_at;
  bool has_sync_error = false;
  bool sound = true;
  bool notifications = true;
  std::string version;
};

TrayMailCounts read_tray_mail_counts(core::App& app);
// The accounts half of the counts.
std::optional<std::uint64_t> count_tray_accounts(core::App& app);

// Blocking: reads the database and the desktop runtime.
Result<TrayStatus> build_tray_status(core::App& app, std::uint64_t generation);

json::OrderedJson tray_status_to_json(const TrayStatus& status);
std::string serialize_tray_status(const TrayStatus& status);

// Starts the thread "tray-admission" unless one runs or no menu is
// open; it waits until the engine is free and then asks the open menu to read
// its status again.
void start_tray_admission(core::App& app);
void tray_admission_worker(core::App& app, std::shared_ptr<PoisonMutex> engine);

}  // namespace velmora::tray_menu
