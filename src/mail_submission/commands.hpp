#pragma once
// Command bodies of sending, for the command table: the send command (the
// engine's send task, with its id check, active-submission count and SendGate,
// no EngineGate, around the send pipeline), the submission state and the
// recovery copies, the last three only for the main and compose windows.

#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_submission {

// send_real_message (app, `accountId`, `mail`): answers the stored sent record
// and emits "quon:real-mail-changed" before it, or answers a text without an
// event.
void send_real_message(core::App& app, std::string account_id, json::Json mail, core::Reply reply);

// The caller must be the window "main" or "compose" showing a page of the
// local origin.
Status check_message_window(const core::Window& window);

// Command read_message_submission (main and compose windows).
void read_message_submission(core::App& app, core::Window window, std::string id,
                             std::optional<json::Json> mail, core::Reply reply);

// Commands of the recovery copies (main and compose windows).
void save_message_recovery(core::App& app, core::Window window, std::string id, json::Json mail,
                           core::Reply reply);
void read_message_recovery(core::App& app, core::Window window, std::string id, core::Reply reply);

}  // namespace velmora::mail_submission
