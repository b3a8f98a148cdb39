/*
 * Wraps the three message actions as engine commands. Each one moves its arguments and a fresh
 * action context into a closure; run_engine_command calls that closure with the database path
 * under the gate and sends its result to the reply. The file also converts the JSON `removed`
 * argument into MessageIds.
 */
#include "mail_trash/commands.hpp"

#include <filesystem>

#include "mail_engine/commands.hpp"
#include "mail_trash/account_session.hpp"
#include "mail_trash/edit_batch.hpp"
#include "mail_trash/trash.hpp"

namespace velmora::mail_trash {

using json::Json;

void edit_real_messages(core::App& app, mail_engine::EngineGate& gate, std::vector<Json> edits,
                        MessageIds removed, core::Reply reply) {
  mail_engine::run_engine_command(
      app, &gate,
      [context = action_context(app), edits = std::move(edits),
       removed = std::move(removed.ids)](const std::filesystem::path& path) -> Result<Json> {
        if (Status done = apply_message_edits(path, edits, removed, context); !done) {
          return done.failure();
        }
        // A successful batch answers JSON null; any failing item answers that item's failure
        // instead.
        return Json(nullptr);
      },
      std::move(reply));
}

void restore_real_message(core::App& app, mail_engine::EngineGate& gate, std::string id,
                          core::Reply reply) {
  mail_engine::run_engine_command(
      app, &gate,
      [context = action_context(app), id = std::move(id)](const std::filesystem::path& path) {
        return restore_message(path, id, context);
      },
      std::move(reply));
}

void purge_real_message(core::App& app, mail_engine::EngineGate& gate, std::string id,
                        core::Reply reply) {
  mail_engine::run_engine_command(
      app, &gate,
      [context = action_context(app), id = std::move(id)](const std::filesystem::path& path) {
        return purge_message(path, id, context);
      },
      std::move(reply));
}

}  // namespace velmora::mail_trash

namespace velmora::core {

std::variant<mail_trash::MessageIds, std::string> ArgConverter<mail_trash::MessageIds>::convert(
    const json::Json& value) {
  using Out = std::variant<mail_trash::MessageIds, std::string>;
  // A value that is not an array, for example an object, is refused with a reason naming "a
  // sequence".
  if (!value.is_array())
    return Out(std::in_place_index<1>, invalid_type_reason(value, "a sequence"));
  mail_trash::MessageIds out;
  out.ids.reserve(value.size());
  for (const json::Json& entry : value) {
    // A single non-text entry refuses the whole list. For ["a", 3], the reason names 3 and nothing
    // is returned for "a".
    if (!entry.is_string())
      return Out(std::in_place_index<1>, invalid_type_reason(entry, "a string"));
    out.ids.push_back(entry.get<std::string>());
  }
  // Index 0 holds the converted ids and index 1 holds a refusal reason.
  return Out(std::in_place_index<0>, std::move(out));
}

}  // namespace velmora::core
