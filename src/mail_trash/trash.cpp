/*
 * Restores and purges messages that are in Trash. restore_message and purge_message both go
 * through in_trash, which opens the store and reads the record. It passes local drafts to the
 * local-draft operations and, for server messages, opens an account session, discovers folder
 * roles and runs the server step against the Trash mailbox before logging out. A server restore
 * picks its destination from trashOrigin or falls back to the Inbox, then moves the message. A
 * server purge requires UIDPLUS, flags and expunges the one UID, checks it is gone, and only then
 * deletes the database row.
 */
#include "mail_trash/trash.hpp"

#include <algorithm>

#include "mail_store/record.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"
#include "mail_trash/local_drafts.hpp"
#include "mail_trash/server_move.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_trash {

namespace {

using json::Json;
using mail_engine::FolderMap;
using mail_engine::ImapSession;
using mail_store::MessageRecord;
using mail_store::Statement;

Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

constexpr std::string_view kDeleteRow = "DELETE FROM messages WHERE id=?1";

bool is_text(const Json* value) { return value && value->is_string(); }

// Points into record; null when the key is missing or its value is not a string.
const std::string* text_member(const Json& record, std::string_view key) {
  const Json* value = json::member(record, key);
  return is_text(value) ? &value->get_ref<const std::string&>() : nullptr;
}

// The message's UID in the selected Trash: whether a FETCH answer lists it,
// with its flags.
struct Presence {
  bool present = false;
  bool deleted = false;
};

// A failed reply yields an empty Failure, which callers replace with their own text; answers for
// other UIDs are skipped.
Result<Presence> fetch_presence(ImapSession& session, std::uint32_t uid) {
  auto reply = net::imap::uid_fetch(session.client(), std::to_string(uid), "(UID FLAGS)");
  if (net::failed(reply)) return Failure{};
  Presence presence;
  for (const net::imap::FetchData& data : std::get<0>(reply)) {
    if (data.uid() != uid) continue;
    presence.present = true;
    if (const net::imap::Value* flags = data.find("FLAGS"); flags && flags->is_list()) {
      for (const net::imap::Value& flag : flags->items) {
        if (flag.atom_is("\\Deleted")) presence.deleted = true;
      }
    }
  }
  return presence;
}

// Best effort: takes back the \Deleted flag this operation set.
void unmark_deleted(ImapSession& session, std::uint32_t uid) {
  (void)net::imap::uid_store(session.client(), std::to_string(uid), net::imap::FlagChange::remove,
                             "\\Deleted");
}

// Exact, case-sensitive match against the CAPABILITY list.
bool lists_uidplus(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "UIDPLUS") != capabilities.end();
}

// The frame both commands share: the record must be in Trash; a local draft
// changes only in the database; a server message is worked on over a session
// of its own that is signed out whatever happens.
template <class Local, class Server>
Result<Json> in_trash(const std::filesystem::path& db_path, const std::string& id,
                      const ActionContext& context, const BiText& outside, Local local,
                      Server server) {
  auto db = mail_store::open_mail_store(db_path);
  if (!db) return db.failure();
  auto record = mail_store::read_message_payload(*db, id);
  if (!record) return record.failure();
  const MessageRecord typed = MessageRecord::from_json(*record);
  if (typed.folder != mail_engine::kTrash) return say(outside);
  // Local records are handled without any session.
  if (typed.is_local()) return local(*db);

  // The server reference is checked before a session opens, so a malformed reference fails without
  // any network traffic.
  if (auto reference = mail_engine::read_remote_reference(*record); !reference) {
    return reference.failure();
  }
  if (!typed.account) return mail_store::failure(mail_store::texts::missing_message_account);
  auto session = open_account_session(*db, *typed.account, context);
  if (!session) return session.failure();

  auto work = [&]() -> Result<Json> {
    auto roles = mail_engine::discover_account_folders(*session);
    if (!roles) return roles.failure();
    auto trash = roles->find(mail_engine::kTrash);
    if (trash == roles->end()) return say(texts::kNoServerTrash);
    return server(*db, *session, *record, *roles, trash->second);
  };
  // The result is held so logout runs after both success and failure.
  Result<Json> result = work();
  session->logout();
  return result;
}

}  // namespace

Status ensure_in_server_trash(const Json& record, std::string_view trash_mailbox) {
  const std::string* folder = text_member(record, "folder");
  if (!folder || *folder != mail_engine::kTrash) return say(texts::kOnlyForTrash);
  if (mail_store::has_pending_move(record)) return say(texts::kTrashMovePending);
  auto reference = mail_engine::read_remote_reference(record);
  if (!reference) return reference.failure();
  if (reference->mailbox != trash_mailbox) return say(texts::kNotServerTrash);
  return {};
}

Result<RestoreDestination> restore_destination(const Json& record, const FolderMap& roles) {
  // A missing trashOrigin or remote becomes an empty default, which leads to the Inbox fallback.
  const auto origin = mail_store::TrashOrigin::of(record).value_or(mail_store::TrashOrigin());
  const auto remote = mail_store::RemoteRef::of(record).value_or(mail_store::RemoteRef());
  const std::optional<std::string>& folder = origin.folder;
  const std::optional<std::string>& mailbox = origin.mailbox;
  const bool known_folder =
      folder && (*folder == mail_engine::kInbox || *folder == mail_engine::kSent ||
                 *folder == mail_engine::kSpam || *folder == mail_engine::kArchive);
  // Example: origin of kind Archive with mailbox "Archive" while the remote is the Trash gives
  // {archive role, "Archive", false}; an unknown kind, empty or current mailbox, or failed name
  // check falls to the Inbox with fallback true.
  if (known_folder && mailbox && !mailbox->empty() && remote.mailbox != *mailbox &&
      mail_engine::check_folder_name(*mailbox)) {
    return RestoreDestination{*folder, *mailbox, false};
  }
  auto inbox = roles.find(mail_engine::kInbox);
  if (inbox == roles.end()) return say(texts::kNoInbox);
  return RestoreDestination{std::string(mail_engine::kInbox), inbox->second, true};
}

Status purge_on_server(mail_store::Connection& db, ImapSession& session, const Json& record,
                       std::string_view trash_mailbox) {
  if (Status guard = ensure_in_server_trash(record, trash_mailbox); !guard) return guard;

  auto capability = net::imap::capability(session.client());
  if (net::failed(capability)) return say(texts::kCannotCheckUidplus);
  if (!lists_uidplus(std::get<0>(capability))) return say(texts::kNoUidplus);

  auto uid = mail_engine::select_message_folder(session, record);
  if (!uid) return uid.failure();

  auto before = fetch_presence(session, *uid);
  if (!before) return say(texts::kCannotVerifyInTrash);
  if (!before->present) return say(texts::kGoneFromTrash);

  // Only a flag set here is taken back on a later failure; a message already flagged keeps
  // \Deleted.
  const bool marked_here = !before->deleted;
  if (marked_here) {
    if (net::failed(net::imap::uid_store(session.client(), std::to_string(*uid),
                                         net::imap::FlagChange::add, "\\Deleted"))) {
      unmark_deleted(session, *uid);
      return say(texts::kMarkDeletedRejected);
    }
  }

  // UIDPLUS's UID EXPUNGE removes the listed UID only, never other messages
  // that happen to carry \Deleted.
  if (net::failed(net::imap::uid_expunge(session.client(), std::to_string(*uid)))) {
    if (marked_here) unmark_deleted(session, *uid);
    return say(texts::kExpungeFailed);
  }

  // The UID is fetched again so the row is removed only once the server no longer lists it.
  auto after = fetch_presence(session, *uid);
  if (!after) return say(texts::kExpungeUnverified);
  // Still present after an OK expunge: any \Deleted this call added is taken back.
  if (after->present) {
    if (marked_here) unmark_deleted(session, *uid);
    return say(texts::kStillInTrash);
  }

  // Reached only after the server copy is gone; a missing id then fails without removing the row.
  const std::string* id = text_member(record, "id");
  if (!id) return mail_store::failure(mail_store::texts::missing_message_id);
  auto remove = Statement::prepare(db, kDeleteRow);
  if (!remove) return mail_store::mail_store_error();
  remove->bind_text(1, *id);
  if (!remove->run()) return mail_store::mail_store_error();
  return {};
}

Result<Json> restore_message(const std::filesystem::path& db_path, const std::string& id,
                             const ActionContext& context) {
  return in_trash(
      db_path, id, context, texts::kRestoreOnlyInTrash,
      [&id](mail_store::Connection& db) -> Result<Json> {
        auto restored = restore_local_draft(db, id);
        if (!restored) return restored.failure();
        return Json(*restored);
      },
      [](mail_store::Connection& db, ImapSession& session, Json& record, const FolderMap& roles,
         const std::string& trash) -> Result<Json> {
        if (Status guard = ensure_in_server_trash(record, trash); !guard) return guard.failure();
        auto destination = restore_destination(record, roles);
        if (!destination) return destination.failure();
        if (Status moved = move_message_on_server(db, session, record, destination->role,
                                                  destination->mailbox);
            !moved) {
          return moved.failure();
        }
        // The answer names the restored kind and whether the Inbox fallback was used.
        return Json{{"folder", destination->role}, {"fallback", destination->fallback}};
      });
}

Result<Json> purge_message(const std::filesystem::path& db_path, const std::string& id,
                           const ActionContext& context) {
  return in_trash(
      db_path, id, context, texts::kPurgeOnlyInTrash,
      [&id](mail_store::Connection& db) -> Result<Json> {
        if (Status purged = purge_local_draft(db, id); !purged) return purged.failure();
        // A successful purge answers JSON null for local and server messages alike.
        return Json(nullptr);
      },
      [](mail_store::Connection& db, ImapSession& session, Json& record, const FolderMap&,
         const std::string& trash) -> Result<Json> {
        if (Status purged = purge_on_server(db, session, record, trash); !purged) {
          return purged.failure();
        }
        return Json(nullptr);
      });
}

}  // namespace velmora::mail_trash
