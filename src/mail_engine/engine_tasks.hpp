#pragma once
// Command tasks of the engine other than the sync: sending, draft saving, the
// draft import and the mailbox read.
//
// Sending plugs its own pieces into run_send_task: `track(id)` counts the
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

#include <filesystem>
#include <string>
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

// The send task. Track: Result<Token>(const std::string& id); Submit:
// Result<Json>(core::App&, const std::filesystem::path&, const std::string&,
// const Json&).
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
        [&app, reply](Result<Json> sent) mutable { answer_after_change(app, reply, std::move(sent)); });
  });
}

// The blocking body of the draft save: opens the database, requires a text
// `id` and stores the draft with save_local_draft.
Status run_draft_save(const std::filesystem::path& db_path, const Json& draft);

// save_real_draft (app, `mail`): ungated; answers null.
void save_real_draft(core::App& app, Json mail, core::Reply reply);

// import_real_drafts (app, gate, `accountId`, `messages`): answers null. The
// import holds the gate itself, from before it opens the database.
void import_real_drafts(core::App& app, EngineGate& gate, std::string account_id,
                        std::vector<Json> messages, core::Reply reply);

// read_real_mail (app): the mailbox as pre-written JSON text, read on the
// blocking pool without any lock.
void read_real_mail(core::App& app, core::Reply reply);

}  // namespace velmora::mail_engine
