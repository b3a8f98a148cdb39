#include "mail_trash/server_move.hpp"

#include <charconv>

#include "mail_engine/folders.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"
#include "mail_trash/local_drafts.hpp"
#include "mail_trash/move_confirmation.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_trash {

namespace {

using json::Json;
using mail_engine::ImapSession;
using mail_store::Statement;

Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

constexpr std::string_view kDeleteOtherHolders =
    "DELETE FROM messages WHERE id<>?1 AND account=?2 AND "
    "json_extract(payload,'$.remote.mailbox')=?3 AND "
    "json_extract(payload,'$.remote.uidValidity')=?4 AND json_extract(payload,'$.remote.uid')=?5";

// A member's value, or null when absent.
Json copy_of(const Json& record, std::string_view key) {
  const Json* value = json::member(record, key);
  return value ? *value : Json(nullptr);
}

bool is_text_equal(const Json& record, std::string_view key, std::string_view text) {
  const Json* value = json::member(record, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A JSON integer in 1..2^32-1.
std::optional<std::uint32_t> usable_u32(const Json* value) {
  if (!value) return std::nullopt;
  auto n = json::as_u64(*value);
  if (!n || *n == 0 || *n > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

bool has_flag(const net::imap::Value* flags, std::string_view flag) {
  if (!flags || !flags->is_list()) return false;
  for (const net::imap::Value& v : flags->items) {
    if (v.atom_is(flag)) return true;
  }
  return false;
}

// A decimal number that fits 32 bits, with an optional leading "+".
std::optional<std::uint32_t> decimal_u32(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size() || value > 0xFFFF'FFFFull) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !is_ascii_space(text[pos])) ++pos;
    if (pos > start) tokens.push_back(text.substr(start, pos - start));
  }
  return tokens;
}

}  // namespace

bool is_server_folder(std::string_view role) {
  return role == mail_engine::kInbox || role == mail_engine::kSent ||
         role == mail_engine::kArchive || role == mail_engine::kTrash ||
         role == mail_engine::kSpam;
}

bool is_header_hash(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> header_hash(const std::optional<std::string>& stored,
                                       std::optional<std::string_view> fetched_header) {
  if (stored && is_header_hash(Json(*stored))) return stored;
  if (!fetched_header) return std::nullopt;
  return crypto::sha256_hex(*fetched_header);
}

std::string answer_text(const net::imap::Reply& reply) {
  std::string out;
  auto add = [&out](const net::imap::Response& r) {
    if (r.status == net::imap::Status::none) return;
    if (r.code) {
      out += "[" + r.code->name;
      if (!r.code->raw.empty()) out += " " + r.code->raw;
      out += "] ";
    }
    out += r.text;
    out += "\r\n";
  };
  for (const net::imap::Response& r : reply.untagged) add(r);
  add(reply.completion);
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_copyuid(std::string_view answer,
                                                                     std::uint32_t moved_uid) {
  if (!utf8::valid(answer)) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
  std::size_t open = answer.find('[');
  while (open != std::string_view::npos) {
    std::size_t next = answer.find('[', open + 1);
    std::string_view piece = answer.substr(
        open + 1, next == std::string_view::npos ? std::string_view::npos : next - open - 1);
    open = next;
    piece = piece.substr(0, piece.find(']'));
    auto tokens = split_whitespace(piece);
    if (tokens.empty() || !ascii_iequals(tokens.front(), "COPYUID")) continue;
    if (tokens.size() != 4) return std::nullopt;
    auto validity = decimal_u32(tokens[1]);
    auto source = decimal_u32(tokens[2]);
    auto destination = decimal_u32(tokens[3]);
    if (!validity || !source || !destination || *validity == 0 || *destination == 0 ||
        *source != moved_uid) {
      return std::nullopt;
    }
    std::pair<std::uint32_t, std::uint32_t> pair{*validity, *destination};
    if (found && *found != pair) return std::nullopt;
    found = pair;
  }
  return found;
}

Status finalize_move(Connection& db, Json& record, std::string_view role, std::string_view mailbox,
                     std::uint32_t uid, std::uint32_t uid_validity) {
  if (!record.is_object()) return mail_store::failure(mail_store::texts::invalid_message_data);
  record["folder"] = std::string(role);
  Json& remote = record["remote"];
  if (!remote.is_object()) remote = Json::object();
  remote["mailbox"] = std::string(mailbox);
  remote["uidValidity"] = uid_validity;
  remote["uid"] = uid;
  record.erase("pendingMove");
  if (role != mail_engine::kTrash) record.erase("trashOrigin");
  if (role == mail_engine::kInbox) {
    record["localMove"] = Json{{"mailbox", std::string(mailbox)},
                               {"uidValidity", uid_validity},
                               {"uid", uid}};
  } else {
    record.erase("localMove");
  }

  // The one place where a deferred transaction is enough: the DELETE takes the
  // write lock before anything is read for the change.
  if (!mail_store::execute(db, "BEGIN")) return mail_store::mail_store_error();
  auto rollback = [&db](Failure f) -> Status {
    mail_store::rollback_if_open(db);
    return f;
  };
  const Json* id = json::member(record, "id");
  const Json* account = json::member(record, "account");
  auto remove = Statement::prepare(db, kDeleteOtherHolders);
  if (!remove) return rollback(mail_store::mail_store_error());
  // An id or account that is not a text matches no row by SQL equality.
  if (id && id->is_string()) {
    remove->bind_text(1, id->get_ref<const std::string&>());
  } else {
    remove->bind_null(1);
  }
  if (account && account->is_string()) {
    remove->bind_text(2, account->get_ref<const std::string&>());
  } else {
    remove->bind_null(2);
  }
  remove->bind_text(3, mailbox).bind_int(4, uid_validity).bind_int(5, uid);
  if (!remove->run()) return rollback(mail_store::mail_store_error());
  if (Status written = mail_store::upsert_message(db, record); !written) {
    return rollback(written.failure());
  }
  if (Status done = mail_store::commit(db); !done) return rollback(done.failure());
  return {};
}

Status move_message_on_server(Connection& db, ImapSession& session, Json& record,
                              std::string_view role, std::string_view mailbox) {
  if (!is_server_folder(role)) return say(texts::kCannotMoveThere);
  if (const Json* pending = json::member(record, "pendingMove"); pending && pending->is_object()) {
    return say(texts::kMovePending);
  }
  auto source = mail_engine::read_remote_reference(record);
  if (!source) return source.failure();
  if (source->mailbox == mailbox) return say(texts::kSameFolder);

  // Read-only, so that nothing in the destination changes or gets marked.
  auto destination = session.examine(mailbox);
  if (net::failed(destination)) return say(texts::kDestinationUnavailable);
  const mail_engine::MailboxStatus& status = std::get<0>(destination);
  if (!status.uid_validity || *status.uid_validity == 0) return say(texts::kDestinationValidity);
  const std::uint32_t destination_validity = *status.uid_validity;

  auto uid = mail_engine::select_message_folder(session, record);
  if (!uid) return uid.failure();

  const Json* remote = json::member(record, "remote");
  std::optional<std::string> stored_hash;
  if (const Json* hash = remote ? json::member(*remote, "headerHash") : nullptr;
      hash && is_header_hash(*hash)) {
    stored_hash = hash->get<std::string>();
  }
  net::imap::Command fetch("UID");
  fetch.atom("FETCH").atom(std::to_string(*uid));
  fetch.atom(stored_hash ? "(UID FLAGS)" : "(UID FLAGS BODY.PEEK[HEADER])");
  net::imap::Limits limits;
  limits.max_literal = net::imap::kHeaderLiteralLimit;
  auto fetched = session.run_ok(fetch, limits);
  if (net::failed(fetched)) return say(texts::kCannotVerifyBeforeMove);
  std::optional<net::imap::FetchData> item;
  for (const net::imap::Response& response : std::get<0>(fetched).untagged) {
    auto data = net::imap::fetch_data(response);
    if (data && data->uid() == *uid) {
      item = std::move(data);
      break;
    }
  }
  if (!item) return say(texts::kGoneFromServer);

  const bool cleared_deleted = is_text_equal(record, "folder", mail_engine::kTrash) &&
                               role != mail_engine::kTrash &&
                               has_flag(item->find("FLAGS"), "\\Deleted");

  std::optional<std::string_view> header;
  if (const net::imap::Value* section = item->find("BODY[HEADER]")) header = section->string();
  auto hash = header_hash(stored_hash, header);
  if (!hash) return say(texts::kNoHeaderForHash);

  // Everything the confirmation needs, stored before the server changes.
  record["remote"]["headerHash"] = *hash;
  Json previous_origin = copy_of(record, "trashOrigin");
  if (role == mail_engine::kTrash && !is_text_equal(record, "folder", mail_engine::kTrash)) {
    record["trashOrigin"] =
        Json{{"folder", copy_of(record, "folder")}, {"mailbox", copy_of(record["remote"], "mailbox")}};
  }
  record["pendingMove"] = Json{{"folder", std::string(role)},
                               {"mailbox", std::string(mailbox)},
                               {"headerHash", *hash},
                               {"messageId", copy_of(record["remote"], "messageId")},
                               {"destinationValidity", destination_validity},
                               {"destinationNext", status.uid_next ? Json(*status.uid_next)
                                                                   : Json(nullptr)},
                               {"previousOrigin", std::move(previous_origin)},
                               {"confirmed", false},
                               {"clearedDeleted", cleared_deleted}};
  if (Status written = mail_store::upsert_message(db, record); !written) return written;

  if (cleared_deleted) {
    net::imap::Command store("UID");
    store.atom("STORE").atom(std::to_string(*uid)).atom("-FLAGS.SILENT").atom("(\\Deleted)");
    if (net::failed(session.run_ok(store))) return say(texts::kUndeleteRejected);
  }

  if (auto quoted = mail_engine::check_folder_name(mailbox); !quoted) return quoted.failure();
  net::imap::Command move("UID");
  move.atom("MOVE").atom(std::to_string(*uid)).astring(mailbox);
  auto moved = session.run(move);
  if (net::failed(moved) || !std::get<0>(moved).ok()) return say(texts::kMoveFailed);

  Json& pending = record["pendingMove"];
  pending["confirmed"] = true;
  if (auto copy = parse_copyuid(answer_text(std::get<0>(moved)), *uid)) {
    pending["copyValidity"] = copy->first;
    pending["copyUid"] = copy->second;
  }
  if (Status written = mail_store::upsert_message(db, record); !written) return written;

  auto copy_uid = usable_u32(json::member(pending, "copyUid"));
  auto copy_validity = usable_u32(json::member(pending, "copyValidity"));
  if (copy_uid && copy_validity && *copy_validity == destination_validity) {
    return finalize_move(db, record, role, mailbox, *copy_uid, *copy_validity);
  }
  auto confirmed = confirm_pending_move(db, session, record);
  if (!confirmed) return confirmed.failure();
  if (!*confirmed) return say(texts::kMoveAmbiguous);
  return {};
}

Status move_local_message(Connection& db, Json& record, std::string_view role) {
  if (Status changeable = mail_store::ensure_draft_changeable(db, record); !changeable) {
    return changeable;
  }
  if (mail_store::is_editable_local_draft(record)) {
    if (role != mail_engine::kTrash) return say(texts::kLocalMoveRefused);
    record["trashOrigin"] = Json{{"folder", "drafts"}, {"localDraft", true}};
    record["folder"] = "trash";
    return {};
  }
  if (mail_store::is_local_draft_in_trash(record)) {
    if (role != "drafts") return say(texts::kLocalMoveRefused);
    auto restored = build_restored_local_draft(db, record);
    if (!restored) return restored.failure();
    record = std::move(restored).value();
    return {};
  }
  return say(texts::kLocalMoveRefused);
}

}  // namespace velmora::mail_trash
