/*
 * Builds the synchronisation hooks (pending-move confirmation, Sent reconciliation) and the fetch
 * hook (Sent copy reconciliation), then registers each with the App as a shared state.
 */
#include "mail_trash/engine_hooks.hpp"

#include <memory>

#include "mail_sent/sent_reconcile.hpp"
#include "mail_trash/move_confirmation.hpp"

namespace velmora::mail_trash {

mail_engine::SyncNeighbours sync_neighbours() {
  return mail_engine::SyncNeighbours{confirm_pending_moves, mail_sent::reconcile_sent_folder};
}

mail_engine::FetchNeighbours fetch_neighbours() {
  return mail_engine::FetchNeighbours{mail_sent::reconcile_sent_copy};
}

void register_engine_hooks(core::App& app) {
  app.manage(std::make_shared<mail_engine::SyncNeighbours>(sync_neighbours()));
  app.manage(std::make_shared<mail_engine::FetchNeighbours>(fetch_neighbours()));
}

}  // namespace velmora::mail_trash
