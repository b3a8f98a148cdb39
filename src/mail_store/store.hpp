#pragma once
// The message record and the store operations every mail module shares.
//
// A message is one row of `messages`: its id, its account and its record as one
// JSON object (`payload`), compact, keys in ascending byte order. None of these
// operations begins a transaction of its own; callers that combine several wrap
// them in one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_account/mail_setup.hpp"
#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_store {

using json::Json;
using json::OrderedJson;
using mail_account::MailSetup;

// "remote:" + account + ":" + SHA-256 of the mailbox name (64 lower-case hex) +
// ":" + UIDVALIDITY + ":" + UID.
std::string remote_message_id(std::string_view account, std::string_view mailbox,
                              std::uint32_t uid_validity, std::uint32_t uid);

// The stored record, parsed as it is (callers that need an object check).
Result<Json> read_message_payload(Connection& db, std::string_view id);

// Inserts or replaces the row of record.id with record.account and the record.
Status upsert_message(Connection& db, const Json& record);
// The same write for a record whose stored text (json::write_sorted of it)
// the caller already holds.
Status upsert_written_message(Connection& db, const Json& record, std::string_view text);

// The stored record of a server message, or none. If several rows match, the
// first one SQLite returns is used.
Result<std::optional<Json>> find_message_by_remote(Connection& db, std::string_view account,
                                                   std::string_view mailbox,
                                                   std::uint32_t uid_validity, std::uint32_t uid);

// The account's setup; also the proof that the account is connected.
Result<MailSetup> read_account_setup(Connection& db, std::string_view account_id);

// All account ids in ascending order.
Result<std::vector<std::string>> list_account_ids(Connection& db);

struct SnapshotAccount {
  std::string id;
  std::string email;
  std::string provider;
  friend bool operator==(const SnapshotAccount&, const SnapshotAccount&) = default;
};

// Every account by address, and every message record newest first by `date`,
// then `time` (records without them last).
struct MailSnapshot {
  std::vector<SnapshotAccount> accounts;
  std::vector<Json> messages;
};

Result<MailSnapshot> read_mail_snapshot(Connection& db);

// The same snapshot as the JSON text {"accounts":[{"id","email","provider"}...],
// "messages":[...]}. Stored records already in the writer's form are copied into
// the text unchanged; others are parsed and written again.
Result<std::string> read_mail_snapshot_text(Connection& db);

// Takes one finished piece of the snapshot's text; false when nobody reads any
// more, which ends the writing.
using SnapshotPieces = std::function<bool(std::string&& piece)>;
// About how large the pieces handed to SnapshotPieces are (a record is never split).
inline constexpr std::size_t kSnapshotPieceBytes = 64 * 1024;

// Writes the same text into `out`. With `pieces`, the text is handed over in
// pieces as the records are read (`out` ends empty), so that no side holds all
// of it; a failure after a piece went out leaves the text unfinished.
Status write_mail_snapshot(Connection& db, std::string& out, const SnapshotPieces& pieces);

// The snapshot as a JSON value in its declared key order.
OrderedJson snapshot_to_json(const MailSnapshot& snapshot);

// The records of one server folder of one account (`account` and remote.mailbox
// equal to the arguments), in the snapshot's order: what the folder
// synchronisation picks from the snapshot, read through the lookup index instead
// of loading every record. A payload that is not JSON fails the read.
Result<std::vector<Json>> read_folder_messages(Connection& db, std::string_view account,
                                               std::string_view mailbox);

}  // namespace velmora::mail_store
