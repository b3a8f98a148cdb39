/*
 * Applies a batch of message edits in order. For each item, apply_message_edits saves a draft
 * object directly. Otherwise it tries apply_local_edit first, for records without a server
 * reference, and falls back to the server path: it reads the record, opens or reuses one session
 * per account when needs_server says so, and runs apply_server_edit (flags first, then the folder
 * move) before copying the plain keys and writing the record. Drafts listed in `removed` are
 * discarded only after every edit succeeded.
 */
#include "mail_trash/edit_batch.hpp"

#include <map>
#include <optional>

#include "mail_engine/folders.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_store/record.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"
#include "mail_trash/local_drafts.hpp"
#include "mail_trash/server_move.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_trash {

namespace {

using json::Json;
using mail_engine::ImapSession;

// Turns a text pair into a Failure in the current interface language.
Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

// The keys a changes item copies into the record as they stand.
constexpr std::string_view kCopiedKeys[] = {"unread", "starred", "important", "label",
                                            "snoozedUntil"};

// Ties a record key to the IMAP flag that mirrors it on the server.
struct FlagRow {
  std::string_view key;
  std::string_view flag;
  bool set_when;  // the flag is set when the new value is this
};
// For example, unread=false equals set_when, so \Seen is added (the message is read);
// starred=false differs from true, so \Flagged is removed.
constexpr FlagRow kFlagTable[] = {{"unread", "\\Seen", false}, {"starred", "\\Flagged", true}};

// A static value, so value_of can return a reference even for an absent key.
const Json& null_json() {
  static const Json kNull(nullptr);
  return kNull;
}

// A member, or null when absent.
const Json& value_of(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  return value ? *value : null_json();
}

// The record's folder; a record without a text folder has the empty one.
std::string folder_of(const Json& record) {
  const Json* folder = json::member(record, "folder");
  return folder && folder->is_string() ? folder->get<std::string>() : std::string();
}

// The new folder when `changes` names one (a text) other than the record's.
std::optional<std::string> folder_change(const Json& record, const Json& changes) {
  const Json* folder = json::member(changes, "folder");
  if (!folder || !folder->is_string()) return std::nullopt;
  // Naming the record's current folder counts as no change, so no move is attempted.
  if (folder->get_ref<const std::string&>() == folder_of(record)) return std::nullopt;
  return folder->get<std::string>();
}

void copy_changes(Json& record, const Json& changes) {
  for (std::string_view key : kCopiedKeys) {
    // Only keys present in `changes` are copied, with any JSON type as given; absent keys keep the
    // record's value. The folder is not copied here, because moves set it.
    if (const Json* value = json::member(changes, key)) record[std::string(key)] = *value;
  }
}

// Whether the item needs the server: a changed read or flagged state (compared
// as JSON values) or another folder.
bool needs_server(const Json& record, const Json& changes) {
  // Only read and flagged state, plus folders, reach the server; important, label and snoozedUntil
  // stay local.
  for (std::string_view key : {std::string_view("unread"), std::string_view("starred")}) {
    const Json* wanted = json::member(changes, key);
    // A wanted value compared with an absent key compares against null. So unread=true on a record
    // without `unread` needs the server.
    if (wanted && !json::strict_equal(*wanted, value_of(record, key))) return true;
  }
  return folder_change(record, changes).has_value();
}

}  // namespace

Result<bool> apply_local_edit(mail_store::Connection& db, std::string_view id,
                              const Json& changes) {
  // The read, the move and the write happen in one transaction, so a failure in any of them leaves
  // the record as it was.
  return mail_store::in_own_or_caller_transaction(db, [&]() -> Result<bool> {
    auto stored = mail_store::read_message_payload(db, id);
    if (!stored) return stored.failure();
    Json record = std::move(stored).value();
    // The record is left untouched here; the caller treats false as "take the server path".
    if (auto remote = mail_store::RemoteRef::of(record); remote && remote->is_object())
      return false;
    if (mail_store::is_editable_local_draft(record) ||
        mail_store::is_local_draft_in_trash(record)) {
      // Drafts, including drafts in Trash, must pass ensure_draft_changeable before any change.
      if (Status changeable = mail_store::ensure_draft_changeable(db, record); !changeable) {
        return changeable.failure();
      }
    }
    if (auto folder = folder_change(record, changes)) {
      if (Status moved = move_local_message(db, record, *folder); !moved) return moved.failure();
    }
    copy_changes(record, changes);
    if (Status written = mail_store::upsert_message(db, record); !written) return written.failure();
    return true;
  });
}

Status apply_server_edit(mail_store::Connection& db, ImapSession& session,
                         std::optional<mail_engine::FolderMap>& folders, Json& record,
                         const Json& changes) {
  // Collects only boolean wanted values that differ from the record. A non-boolean wanted value is
  // skipped, and a non-boolean current value counts as different.
  std::vector<std::pair<const FlagRow*, bool>> rows;
  for (const FlagRow& row : kFlagTable) {
    const Json* wanted = json::member(changes, row.key);
    if (!wanted || !wanted->is_boolean()) continue;
    const Json* current = json::member(record, row.key);
    if (current && current->is_boolean() && current->get<bool>() == wanted->get<bool>()) continue;
    rows.emplace_back(&row, wanted->get<bool>());
  }
  if (!rows.empty()) {
    // The folder is selected only when a flag actually changes, which spares a SELECT for pure
    // folder moves.
    auto uid = mail_engine::select_message_folder(session, record);
    if (!uid) return uid.failure();
    for (const auto& [row, value] : rows) {
      const auto change =
          value == row->set_when ? net::imap::FlagChange::add : net::imap::FlagChange::remove;
      if (net::failed(
              net::imap::uid_store(session.client(), std::to_string(*uid), change, row->flag))) {
        // Stops at the first rejected flag; flags already accepted stay stored in the record and
        // the database.
        return say(texts::kFlagRejected);
      }
      // What the server accepted is stored before the next flag is tried.
      record[std::string(row->key)] = value;
      if (Status written = mail_store::upsert_message(db, record); !written) return written;
    }
  }

  auto folder = folder_change(record, changes);
  if (!folder) return {};
  std::string mailbox;
  // The inbox is addressed as "INBOX" without listing the account's folders.
  if (*folder == mail_engine::kInbox) {
    mailbox = "INBOX";
  } else {
    // The folder list is fetched once and kept in the caller's optional, so later items of the
    // same account reuse it.
    if (!folders) {
      auto roles = mail_engine::discover_account_folders(session);
      if (!roles) return roles.failure();
      folders = std::move(roles).value();
    }
    auto found = folders->find(*folder);
    if (found == folders->end()) return say(texts::kNoSuchServerFolder);
    mailbox = found->second;
  }
  return move_message_on_server(db, session, record, *folder, mailbox);
}

Status apply_message_edits(const std::filesystem::path& db_path, const std::vector<Json>& edits,
                           const std::vector<std::string>& removed, const ActionContext& context) {
  auto db = mail_store::open_mail_store(db_path);
  if (!db) return db.failure();
  // Both limits are 2000; a batch over either limit is refused before any item is applied.
  if (edits.size() > kMaxBatchEdits || removed.size() > kMaxBatchRemovals) {
    return say(texts::kTooManyChanges);
  }

  // One signed-in session per account for the whole batch, with the account's
  // folders once listed. After a failure the sessions are simply dropped (no
  // LOGOUT); after success each signs out.
  struct AccountSession {
    ImapSession session;
    std::optional<mail_engine::FolderMap> folders;
  };
  // Sessions are keyed by account name; std::less<> allows lookup with the record's string
  // reference.
  std::map<std::string, AccountSession, std::less<>> sessions;
  auto apply = [&]() -> Status {
    for (const Json& item : edits) {
      const Json* id = json::member(item, "id");
      if (!id || !id->is_string())
        return mail_store::failure(mail_store::texts::missing_message_id);
      const std::string& message = id->get_ref<const std::string&>();
      // A draft object takes precedence, and that item's `changes` is ignored.
      if (const Json* draft = json::member(item, "draft"); draft && draft->is_object()) {
        if (Status saved = mail_store::save_local_draft(*db, message, *draft); !saved) return saved;
        continue;
      }
      const Json& changes = value_of(item, "changes");
      auto local = apply_local_edit(*db, message, changes);
      if (!local) return local.failure();
      // The local path finished this item, including its write.
      if (*local) continue;

      // Re-read because apply_local_edit returned false without changing the record.
      auto stored = mail_store::read_message_payload(*db, message);
      if (!stored) return stored.failure();
      Json record = std::move(stored).value();
      const Json* account = json::member(record, "account");
      if (!account || !account->is_string()) {
        return mail_store::failure(mail_store::texts::missing_message_account);
      }
      if (needs_server(record, changes)) {
        const std::string& owner = account->get_ref<const std::string&>();
        auto session = sessions.find(owner);
        if (session == sessions.end()) {
          auto opened = open_account_session(*db, owner, context);
          if (!opened) return opened.failure();
          session = sessions.emplace(owner, AccountSession{std::move(opened).value(), {}}).first;
        }
        if (Status done = apply_server_edit(*db, session->second.session, session->second.folders,
                                            record, changes);
            !done) {
          return done;
        }
      }
      // The record already holds what apply_server_edit changed in place; this write adds the
      // copied keys. When nothing needed the server, this is the only change.
      copy_changes(record, changes);
      if (Status written = mail_store::upsert_message(*db, record); !written) return written;
    }
    // Discards run only after every edit succeeded; the first failing discard stops the rest.
    for (const std::string& id : removed) {
      if (Status discarded = discard_local_draft(*db, id); !discarded) return discarded;
    }
    return {};
  };
  Status result = apply();
  // Sessions are signed out only on success; after a failure the map is destroyed without a
  // LOGOUT.
  if (result) {
    for (auto& [account, open] : sessions) open.session.logout();
  }
  return result;
}

}  // namespace velmora::mail_trash
