#include "mail_submission/commands.hpp"

#include "mail_engine/engine_tasks.hpp"
#include "mail_submission/send.hpp"
#include "mail_submission/submission.hpp"

namespace velmora::mail_submission {

void send_real_message(core::App& app, std::string account_id, json::Json mail, core::Reply reply) {
  mail_engine::run_send_task(
      app, std::move(account_id), std::move(mail),
      [](const std::string& id) { return track_active_submission(id); },
      [](core::App& app, const std::filesystem::path& path, const std::string& account,
         const json::Json& mail) {
        return submit_message(app.services().credentials, path, account, mail);
      },
      std::move(reply));
}

}  // namespace velmora::mail_submission
