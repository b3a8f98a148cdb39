#pragma once
// Command bodies of account setup, for the command table: discovery and the
// server test on a blocking worker without a lock, the account connection on
// the engine's command frame under EngineGate, and how a command's `setup`
// argument becomes a MailSetup: the record's own reader, whose English
// description of a refused value is the argument error. The saved
// configurations' commands take the storage lock and answer at once; they stand
// with their file (saved_accounts.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "mail_account/mail_setup.hpp"
#include "mail_engine/engine_gate.hpp"
#include "support/runtime.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

// Command: answers one setup in the compact form, or a text.
void discover_mail_account(core::App& app, std::string email, core::Reply reply);

// Command: the checks, then both probes on a blocking worker.
void test_mail_account(Runtime& runtime, MailSetup setup, std::optional<std::string> password,
                       core::Reply reply);

// The command body for the table, which hands the command no application.
inline auto test_mail_account_command(Runtime& runtime) {
  return [&runtime](MailSetup setup, std::optional<std::string> password, core::Reply reply) {
    test_mail_account(runtime, std::move(setup), std::move(password), std::move(reply));
  };
}

// Command connect_real_account: the checks, then the body on a blocking worker
// under EngineGate; on success "quon:real-mail-changed" and the id (text).
void connect_real_account(core::App& app, mail_engine::EngineGate& gate, MailSetup setup,
                          std::string password, core::Reply reply);

}  // namespace velmora::mail_setup

namespace velmora::core {

template <>
struct ArgConverter<mail_account::MailSetup> {
  static constexpr std::string_view type_name = "MailSetup";
  static std::variant<mail_account::MailSetup, std::string> convert(const Json& v) {
    auto setup = mail_account::read_mail_setup(v);
    if (!setup) return setup.error();
    return std::move(*setup);
  }
};

}  // namespace velmora::core
