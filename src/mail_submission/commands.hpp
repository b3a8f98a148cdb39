#pragma once
// The send command: the engine's send task (id check, active-submission count,
// SendGate, no EngineGate) around the send pipeline.

#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/json.hpp"

namespace velmora::mail_submission {

// send_real_message (app, `accountId`, `mail`): answers the stored sent record
// and emits "quon:real-mail-changed" before it, or answers a text without an
// event.
void send_real_message(core::App& app, std::string account_id, json::Json mail, core::Reply reply);

}  // namespace velmora::mail_submission
