#pragma once
// Plugs the message actions and the Sent reconciliation into the mail engine,
// which is built below them: before the synchronisation selects a folder it
// settles the moves pending into it, in the Sent folder it merges the server's
// copies with the local sent records, and a whole-message fetch of a Sent copy
// may answer the merged record. Registered once at start-up, as shared states
// of the App.

#include "core/app.hpp"
#include "mail_engine/account_sync.hpp"
#include "mail_engine/message_fetch.hpp"

namespace velmora::mail_trash {

mail_engine::SyncNeighbours sync_neighbours();
mail_engine::FetchNeighbours fetch_neighbours();

// Registers both (a second registration changes nothing).
void register_engine_hooks(core::App& app);

}  // namespace velmora::mail_trash
