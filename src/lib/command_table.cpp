#include "lib/command_table.hpp"

#include <optional>
#include <string>

#include "lib/address_book.hpp"
#include "lib/state_files.hpp"
#include "lib/storage_lock.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::lib {

// One line per command: name, body, and the arguments in the order they are
// read. Roles: arg::app, arg::window, arg::lock (StorageLock); a state owned by
// another module gets its role here, e.g.
//   constexpr auto gate = arg::state<mail_engine::EngineGate>("gate");
//   constexpr auto tracker = arg::state<attachment_download::DownloadTracker>("tracker");
// JSON arguments: arg::key<T>("camelCaseKey") with T = Json (any value),
// std::string, std::uint64_t, bool, std::optional<T> (absent or null = none), or
// a record with an ArgConverter. The table test (tests/lib) checks each line
// against the expected kinds and argument lists.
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
}

}  // namespace velmora::lib
