#pragma once
// Command bodies of the message actions, for the command table: the edit
// batch, restore and permanent deletion, each on the engine's command frame
// under EngineGate, and the reader of the batch's `removed` argument.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "mail_engine/engine_gate.hpp"
#include "support/json.hpp"

namespace velmora::mail_trash {

// The `removed` argument: a list of message ids (texts).
struct MessageIds {
  std::vector<std::string> ids;
};

// edit_real_messages (app, gate, `edits`, `removed`): answers null.
void edit_real_messages(core::App& app, mail_engine::EngineGate& gate,
                        std::vector<json::Json> edits, MessageIds removed, core::Reply reply);

// The commands restore_real_message and purge_real_message (app, gate, `id`).
void restore_real_message(core::App& app, mail_engine::EngineGate& gate, std::string id,
                          core::Reply reply);
void purge_real_message(core::App& app, mail_engine::EngineGate& gate, std::string id,
                        core::Reply reply);

}  // namespace velmora::mail_trash

namespace velmora::core {

template <>
struct ArgConverter<mail_trash::MessageIds> {
  static constexpr std::string_view type_name = "list of texts";
  static std::variant<mail_trash::MessageIds, std::string> convert(const json::Json& value);
};

}  // namespace velmora::core
