#pragma once
// Command bodies of the engine, for the command table, and the two command
// frames the later mail modules build their commands on.
//
// run_engine_command: the frame of an engine command after its checks.
//
// run_send_task: sending plugs its own pieces into it: `track(id)` counts the
// message as having one more running submission and gives a token that takes
// the count back when dropped; `submit(app, db_path, account_id, mail)` is the
// blocking send pipeline. The frame checks the id, counts it, waits for
// SendGate, and runs the body without EngineGate; the token and the SendGate
// hold are released when the body returns or throws, before the answer.
//
//   d.async("send_real_message",
//           [](core::App& app, std::string account, Json mail, core::Reply reply) {
//             mail_engine::run_send_task(app, std::move(account), std::move(mail),
//                                        mail_submission::track_active_submission,
//                                        mail_submission::submit_message, std::move(reply));
//           },
//           app, key<std::string>("accountId"), key<Json>("mail"));

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "mail_engine/engine_gate.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {

using json::Json;

// Resolve the database path, run `body(path)` (Result<Json>), and on success
// emit "quon:real-mail-changed" before answering the value. A text is answered
// unchanged and without an event. `gate` null: the ungated form.
template <class Body>
void run_engine_command(core::App& app, const EngineGate* gate, Body body, core::Reply reply);

// The send task. Track: Result<Token>(const std::string& id); Submit:
// Result<Json>(core::App&, const std::filesystem::path&, const std::string&,
// const Json&).
template <class Track, class Submit>
void run_send_task(core::App& app, std::string account_id, Json mail, Track track, Submit submit,
                   core::Reply reply);

// save_real_draft (app, `mail`): ungated; answers null.
void save_real_draft(core::App& app, Json mail, core::Reply reply);

// import_real_drafts (app, gate, `accountId`, `messages`): answers null. The
// import holds the gate itself, from before it opens the database.
void import_real_drafts(core::App& app, EngineGate& gate, std::string account_id,
                        std::vector<Json> messages, core::Reply reply);

// read_real_mail (app): the mailbox as pre-written JSON text, read on the
// blocking pool without any lock.
void read_real_mail(core::App& app, core::Reply reply);

// The command fetch_real_message (app, gate, `id`).
void fetch_real_message(core::App& app, EngineGate& gate, std::string id, core::Reply reply);

// The command sync_real_mail: the sync task, then the pass's new mail to the
// notifier and the MailSyncResult as the answer.
void sync_real_mail(core::App& app, EngineGate& gate, std::string account,
                    std::optional<std::string> folder, std::optional<std::uint32_t> limit,
                    core::Reply reply);

// ---------------------------------------------------------------- implementation

void answer_after_change(core::App& app, core::Reply& reply, Result<json::Json> result);

template <class Body>
void run_engine_command(core::App& app, const EngineGate* gate, Body body, core::Reply reply) {
  auto path = engine_database_path(app);
  if (!path) {
    reply.fail(path.error());
    return;
  }
  auto work = [body = std::move(body), path = std::move(path).value()]() mutable {
    return body(path);
  };
  auto done = [&app, reply](Result<json::Json> result) mutable {
    answer_after_change(app, reply, std::move(result));
  };
  if (gate) {
    run_engine_task<json::Json>(app.runtime(), *gate, std::move(work), std::move(done));
  } else {
    run_ungated_task<json::Json>(app.runtime(), std::move(work), std::move(done));
  }
}

template <class Track, class Submit>
void run_send_task(core::App& app, std::string account_id, Json mail, Track track, Submit submit,
                   core::Reply reply) {
  const Json* id = json::member(mail, "id");
  if (!id || !id->is_string()) {
    reply.fail(ui_language::text(texts::kMissingSendingId));
    return;
  }
  auto token = track(id->get<std::string>());
  if (!token) {
    reply.fail(token.error());
    return;
  }
  using Token = std::decay_t<decltype(std::move(token).value())>;
  send_gate(app).wait([&app, account_id = std::move(account_id), mail = std::move(mail),
                       token = std::make_shared<std::optional<Token>>(std::move(token).value()),
                       submit = std::move(submit),
                       reply = std::move(reply)](SendGate::Hold hold) mutable {
    auto path = engine_database_path(app);
    if (!path) {
      hold.release();
      token->reset();
      reply.fail(path.error());
      return;
    }
    auto held = std::make_shared<SendGate::Hold>(std::move(hold));
    run_ungated_task<Json>(
        app.runtime(),
        [&app, path = std::move(path).value(), account_id = std::move(account_id),
         mail = std::move(mail), token, held, submit = std::move(submit)]() mutable {
          // Both go when the body ends, however it ends.
          std::optional<Token> counted = std::move(*token);
          token->reset();
          SendGate::Hold queue = std::move(*held);
          return submit(app, path, account_id, mail);
        },
        [&app, reply](Result<Json> sent) mutable {
          answer_after_change(app, reply, std::move(sent));
        });
  });
}

}  // namespace velmora::mail_engine
