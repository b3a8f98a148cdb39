#include "mail_engine/engine_gate.hpp"

#include "mail_store/database.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {

Failure interrupted() { return fail(ui_language::text(texts::kInterrupted)); }

void emit_mail_changed(core::App& app) {
  platform::Host* host = app.services().host;
  if (!host) return;
  try {
    host->emit_all(std::string(kMailChangedEvent), nullptr);
  } catch (...) {
    // An event that cannot be delivered changes neither the work nor the answer.
  }
}

SendGate& send_gate(core::App& app) {
  return app.state_or_create<SendGate>(
      [&app] { return std::make_shared<SendGate>(app.runtime()); });
}

Result<std::filesystem::path> engine_database_path(core::App& app) {
  return mail_store::mail_database_path(app.app_data_dir());
}

}  // namespace velmora::mail_engine
