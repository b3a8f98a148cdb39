#pragma once
// The message record as the mail modules read and change it.
//
// A stored message is one JSON object (the `payload` of its row). The members
// the back end acts on have typed fields here: the message's id, account and
// folder, its server reference (`remote`), a move under way (`pendingMove`),
// where a message in Trash came from (`trashOrigin`) and where a move made by
// this program put it (`localMove`). Every other key (the content, the flags,
// keys this version does not know) travels in the object as it was read, so
// writing a record back changes only what the code changed: a record read and
// written untouched gives the same bytes.
//
// Reading is lenient the way these keys have always been read: a value of the
// wrong kind reads as missing (a folder that is not a text, a UID that is not
// an integer from 1 to 2^32-1, a flag that is not a boolean). Such a value is
// written back as it stood unless the code sets the field; a field the code
// empties is removed from the object. An object member (`remote`,
// `pendingMove`, ...) is present whenever its key is, whatever its value; its
// typed fields are read only from an object, and a member whose key the code
// drops (reset) is removed.
//
// JSON stays at the edges: the store reads and writes payloads as JSON, and
// the commands answer records as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velmora::mail_store {

// The JSON value a typed part was read from.
class StoredValue {
 public:
  const json::Json& stored() const { return stored_; }
  bool is_object() const { return stored_.is_object(); }
  bool is_null() const { return stored_.is_null(); }
  // A member of the value as read; nullptr when absent or not an object.
  const json::Json* member(std::string_view key) const { return json::member(stored_, key); }
  // The member is absent or null (as read).
  bool lacks(std::string_view key) const { return json::optional_member(stored_, key) == nullptr; }

 protected:
  StoredValue() = default;

 private:
  friend struct StoredAccess;  // the reading and writing of every part
  json::Json stored_ = json::Json::object();
};

// Where a message lives on the server (`remote`); the same three keys also
// say where a move made by this program put a message (`localMove`).
struct RemoteRef : StoredValue {
  std::optional<std::string> mailbox;         // "mailbox", a text
  std::optional<std::uint32_t> uid_validity;  // "uidValidity", 1 to 2^32-1
  std::optional<std::uint32_t> uid;           // "uid", 1 to 2^32-1
  std::optional<std::string> header_hash;     // "headerHash", a text

  RemoteRef() = default;  // a new, empty object
  static RemoteRef from_json(json::Json value);
  // The record's `remote` member; nothing when the key is absent.
  static std::optional<RemoteRef> of(const json::Json& record);
  json::Json to_json() const;
};

// Where a message in Trash came from (`trashOrigin`).
struct TrashOrigin : StoredValue {
  std::optional<std::string> folder;   // "folder", a text
  std::optional<std::string> mailbox;  // "mailbox", a text
  std::optional<bool> local_draft;     // "localDraft", a boolean

  TrashOrigin() = default;  // a new, empty object
  static TrashOrigin from_json(json::Json value);
  static std::optional<TrashOrigin> of(const json::Json& record);
  json::Json to_json() const;
};

// A move between server folders whose outcome is not settled yet
// (`pendingMove`): what the confirmation needs to find the copy or to undo.
struct PendingMove : StoredValue {
  std::optional<std::string> folder;                  // "folder", the destination's kind
  std::optional<std::string> mailbox;                 // "mailbox"
  std::optional<std::string> header_hash;             // "headerHash"
  std::optional<std::string> message_id;              // "messageId"
  std::optional<std::uint32_t> destination_validity;  // "destinationValidity"
  std::optional<std::uint32_t> destination_next;      // "destinationNext"
  std::optional<std::uint32_t> copy_validity;         // "copyValidity"
  std::optional<std::uint32_t> copy_uid;              // "copyUid"
  std::optional<bool> confirmed;                      // "confirmed"
  std::optional<bool> cleared_deleted;                // "clearedDeleted"
  // "previousOrigin": the trash origin the move replaced; a null value is kept.
  std::optional<TrashOrigin> previous_origin;

  PendingMove() = default;  // a new, empty object
  static PendingMove from_json(json::Json value);
  static std::optional<PendingMove> of(const json::Json& record);
  json::Json to_json() const;

  // A new pending move for a message with this server reference: its
  // Message-ID as it stands there and the trash origin being replaced are
  // carried unchanged (null when absent), and "destinationNext" is null until
  // set.
  static PendingMove starting(const RemoteRef& source, const std::optional<TrashOrigin>& previous);
};

struct MessageRecord : StoredValue {
  std::optional<std::string> id;       // "id", a text
  std::optional<std::string> account;  // "account", a text
  std::optional<std::string> folder;   // "folder", a text
  std::optional<RemoteRef> remote;
  std::optional<PendingMove> pending_move;
  std::optional<TrashOrigin> trash_origin;
  std::optional<RemoteRef> local_move;

  MessageRecord() = default;  // a new, empty object
  static MessageRecord from_json(json::Json value);
  // The record with every change written into the object as read. A record
  // that was not an object becomes one only when a field was set.
  json::Json to_json() const&;
  json::Json to_json() &&;

  // A `pendingMove` object is present (another value does not count).
  bool has_pending_move() const { return pending_move && pending_move->is_object(); }
  // No server reference: `remote` absent or null.
  bool is_local() const { return !remote || remote->is_null(); }
};

// The record holds a `pendingMove` object, read without copying the record.
bool has_pending_move(const json::Json& record);

// The origin a server message leaves behind when it moves into Trash: its
// folder and server mailbox as the record holds them (null where absent).
TrashOrigin trash_origin_of(const MessageRecord& record);

}  // namespace velmora::mail_store
