// 100 sends of a 100 KB message through the test kit's loopback submission
// server (Dovecot submission over implicit TLS, relayed into the capturing
// relay). Two figures, in messages per second:
// - SmtpSubmit: the SMTP client alone (connect, TLS, EHLO, AUTH, the message,
//   QUIT) per message;
// - SendPipeline: the whole send as the command runs it (account and outbox
//   checks, building, "sending" and "accepted" transactions, SMTP, and the
//   copy filed in Sent over IMAPS).
// Sent from other@example.test to an address outside the kit's domains, which
// the relay captures without delivering. Run inside tests/servers/testns.sh so
// the kit's names and CA are in place.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "mail_mime/outgoing.hpp"
#include "mail_account/credentials.hpp"
#include "mail_account/mail_setup.hpp"
#include "mail_store/database.hpp"
#include "mail_submission/send.hpp"
#include "net/smtp.hpp"
#include "platform/fake/fake_services.hpp"
#include "support/crypto.hpp"
#include "testkit/testkit.hpp"

namespace {

using velmora::json::Json;
namespace vm = velmora;

constexpr int kSends = 100;
constexpr const char* kRecipient = "bench@elsewhere.test";
const std::string kAccountId = "live:bench";

// Paragraphs of text adding up to about 100 KB.
Json message_record(const std::string& id, const std::string& sender) {
  Json body = Json::array();
  std::string paragraph;
  for (int i = 0; i < 20; ++i)
    paragraph += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  for (std::size_t total = 0; total < 100 * 1024; total += paragraph.size() + 2)
    body.push_back(paragraph);
  return Json{{"id", id},        {"account", kAccountId},
              {"email", sender}, {"subject", "Velmora benchmark " + id},
              {"body", body},    {"recipients", Json::array({Json{{"email", kRecipient}}})}};
}

vm::mail_account::MailSetup kit_setup(const vm::testkit::MailEnv& env) {
  vm::mail_account::MailSetup s;
  s.email = env.user2();
  s.provider = "Velmora test kit";
  s.source = "bench";
  s.incoming = {{"imap", "imap.velmora.test", static_cast<std::uint16_t>(env.imaps_port()),
                 env.user2(), "password"}};
  s.outgoing = {"smtp", "smtp.velmora.test", static_cast<std::uint16_t>(env.submissions_port()),
                env.user2(), "password"};
  return s;
}

void SmtpSubmit(benchmark::State& state) {
  auto env = vm::testkit::load_mailenv();
  if (!env) return state.SkipWithError("test servers are not running (MAILENV_ENV)");
  auto built = vm::mail_mime::build_outgoing_message(message_record("bench-smtp", env->user2()),
                                                     env->user2());
  if (!built) return state.SkipWithError(built.error().c_str());
  state.counters["message_bytes"] = static_cast<double>(built->bytes.size());
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      auto reply = vm::net::smtp::submit("smtp.velmora.test",
                                         static_cast<std::uint16_t>(env->submissions_port()),
                                         {env->user2(), env->password2()},
                                         {built->envelope_from, built->envelope_to}, built->bytes);
      if (vm::net::failed(reply))
        return state.SkipWithError(vm::net::smtp::error_of(reply).detail.c_str());
    }
  }
  state.counters["messages_per_second"] = benchmark::Counter(
      static_cast<double>(kSends) * state.iterations(), benchmark::Counter::kIsRate);
}

void SendPipeline(benchmark::State& state) {
  auto env = vm::testkit::load_mailenv();
  if (!env) return state.SkipWithError("test servers are not running (MAILENV_ENV)");
  vm::testkit::TempDir dir;
  const auto path = dir.path() / "mail.sqlite3";
  vm::platform::fake::MemoryCredentialStore credentials;
  auto setup = kit_setup(*env);
  {
    auto db = vm::mail_store::open_mail_store(path);
    if (!db) return state.SkipWithError(db.error().c_str());
    auto stmt = vm::mail_store::Statement::prepare(
        *db, "INSERT INTO accounts(id,email,setup) VALUES(?1,?2,?3)");
    stmt->bind_text(1, kAccountId)
        .bind_text(2, setup.email)
        .bind_text(3, vm::mail_account::serialize_mail_setup(setup));
    if (!stmt->run()) return state.SkipWithError("cannot write the account");
  }
  auto key = vm::mail_account::credential_entry_name(setup);
  if (!key || !vm::mail_account::save_account_password(&credentials, *key, env->password2())) {
    return state.SkipWithError("cannot store the password");
  }
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      Json mail = message_record("bench-" + vm::crypto::uuid_v4(), setup.email);
      auto sent = vm::mail_submission::submit_message(&credentials, path, kAccountId, mail);
      if (!sent) return state.SkipWithError(sent.error().c_str());
      if (sent->contains("deliveryWarningCode")) return state.SkipWithError("the Sent copy failed");
    }
  }
  state.counters["messages_per_second"] = benchmark::Counter(
      static_cast<double>(kSends) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(SmtpSubmit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SendPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
