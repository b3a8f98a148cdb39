/*
 * Maps the typed fields of record parts to JSON keys and back. Each part keeps the JSON value it
 * was read from in stored_. StoredAccess::read stores that value and runs Reader over the part's
 * field list; StoredAccess::write runs Writer over the same list into the stored object, so keys
 * without a typed field pass through untouched. Each field list is a generic lambda that takes the
 * part and a visitor, so one list serves both a mutable part when reading and a const part when
 * writing. Nested parts go through their own from_json and to_json.
 */
#include "mail_store/record.hpp"

#include <concepts>
#include <utility>

namespace velmora::mail_store {

namespace {

using json::Json;

std::optional<std::string> read_text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only integers from 1 to 0xFFFFFFFF count. 0 and 4294967296 read as missing, as does any value
// for which json::as_u64 gives nothing.
std::optional<std::uint32_t> read_uid(const Json* value) {
  auto n = value ? json::as_u64(*value) : std::nullopt;
  if (!n || *n == 0 || *n > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<bool> read_flag(const Json* value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A typed field into the object it was read from: a value is written, an
// emptied field removes a member it could have been read from, and a member
// of another kind stays as it stood.
template <class T, class Read>
void put(Json& out, std::string_view key, const std::optional<T>& value, Read read) {
  // For example, suppose the stored confirmed is true and the code empties the field: read_flag
  // sees a boolean, so the member is erased. Had the member been the text yes, read_flag would
  // give nothing and the member would be kept.
  if (value) {
    out[std::string(key)] = *value;
  } else if (read(json::member(out, key))) {
    out.erase(std::string(key));
  }
}

// Selects the part overloads of Reader and Writer for any type derived from StoredValue.
template <class T>
concept Part = std::derived_from<T, StoredValue>;

// Reads each field of a part from the value it holds.
struct Reader {
  const Json& from;
  void operator()(std::string_view key, std::optional<std::string>& field) const {
    field = read_text(json::member(from, key));
  }
  void operator()(std::string_view key, std::optional<std::uint32_t>& field) const {
    field = read_uid(json::member(from, key));
  }
  void operator()(std::string_view key, std::optional<bool>& field) const {
    field = read_flag(json::member(from, key));
  }
  template <Part T>
  void operator()(std::string_view key, std::optional<T>& part) const {
    const Json* value = json::member(from, key);
    // Any member value makes the part present, even null or a number. Its typed fields then read
    // as missing unless the value is an object, since json::member gives nullptr otherwise.
    part = value ? std::optional<T>(T::from_json(*value)) : std::nullopt;
  }
};

// Writes each field into the object being written.
struct Writer {
  Json& out;
  void operator()(std::string_view key, const std::optional<std::string>& field) const {
    put(out, key, field, read_text);
  }
  void operator()(std::string_view key, const std::optional<std::uint32_t>& field) const {
    put(out, key, field, read_uid);
  }
  void operator()(std::string_view key, const std::optional<bool>& field) const {
    put(out, key, field, read_flag);
  }
  template <Part T>
  void operator()(std::string_view key, const std::optional<T>& part) const {
    // A present part replaces the member with its own written value. An absent part removes the
    // key, whatever the member held.
    if (part) {
      out[std::string(key)] = part->to_json();
    } else {
      out.erase(std::string(key));
    }
  }
};

// The fields of each part with their keys, for reading and writing alike.
constexpr auto remote_fields = [](auto& r, const auto& visit) {
  // StoredAccess calls each list as fields(part, visitor). A key left out of a list is never read
  // or written by type and travels only inside stored_.
  visit("headerHash", r.header_hash);
  visit("mailbox", r.mailbox);
  visit("uid", r.uid);
  visit("uidValidity", r.uid_validity);
};

constexpr auto origin_fields = [](auto& o, const auto& visit) {
  visit("folder", o.folder);
  visit("localDraft", o.local_draft);
  visit("mailbox", o.mailbox);
};

constexpr auto pending_fields = [](auto& p, const auto& visit) {
  visit("clearedDeleted", p.cleared_deleted);
  visit("confirmed", p.confirmed);
  visit("copyUid", p.copy_uid);
  visit("copyValidity", p.copy_validity);
  visit("destinationNext", p.destination_next);
  visit("destinationValidity", p.destination_validity);
  visit("folder", p.folder);
  visit("headerHash", p.header_hash);
  visit("mailbox", p.mailbox);
  visit("messageId", p.message_id);
  visit("previousOrigin", p.previous_origin);
};

constexpr auto record_fields = [](auto& m, const auto& visit) {
  visit("account", m.account);
  visit("folder", m.folder);
  visit("id", m.id);
  visit("localMove", m.local_move);
  visit("pendingMove", m.pending_move);
  visit("remote", m.remote);
  visit("trashOrigin", m.trash_origin);
};

template <Part T>
std::optional<T> part_of(const Json& record, std::string_view key) {
  std::optional<T> part;
  Reader{record}(key, part);
  return part;
}

// A missing member becomes an explicit null.
Json value_or_null(const Json* value) { return value ? *value : Json(nullptr); }

}  // namespace

struct StoredAccess {
  template <class T, class Fields>
  static T read(Json value, const Fields& fields) {
    T part;
    // stored_ is set before the fields are read, because Reader reads from part.stored_.
    part.stored_ = std::move(value);
    fields(part, Reader{part.stored_});
    return part;
  }

  // The fields written into `stored` (the part's value as read). A value that
  // was not an object comes back unchanged when no field was set.
  template <class T, class Fields>
  static Json write(const T& part, Json stored, const Fields& fields) {
    const bool object = stored.is_object();
    Json out = object ? std::move(stored) : Json::object();
    fields(part, Writer{out});
    // stored is not moved from when it is not an object, so returning it is valid. For example, a
    // stored null with no field set comes back as null, while setting uid to 7 gives {"uid":7}.
    if (!object && out.empty()) return stored;
    return out;
  }

  // Leaves the part's stored_ moved from. Only the rvalue to_json uses it, and write then reads
  // the typed fields and the passed value but never the record's stored_.
  static Json take(StoredValue& part) { return std::move(part.stored_); }
};

RemoteRef RemoteRef::from_json(Json value) {
  return StoredAccess::read<RemoteRef>(std::move(value), remote_fields);
}
std::optional<RemoteRef> RemoteRef::of(const Json& record) {
  return part_of<RemoteRef>(record, "remote");
}
Json RemoteRef::to_json() const { return StoredAccess::write(*this, stored(), remote_fields); }

TrashOrigin TrashOrigin::from_json(Json value) {
  return StoredAccess::read<TrashOrigin>(std::move(value), origin_fields);
}
std::optional<TrashOrigin> TrashOrigin::of(const Json& record) {
  return part_of<TrashOrigin>(record, "trashOrigin");
}
Json TrashOrigin::to_json() const { return StoredAccess::write(*this, stored(), origin_fields); }

PendingMove PendingMove::from_json(Json value) {
  return StoredAccess::read<PendingMove>(std::move(value), pending_fields);
}
std::optional<PendingMove> PendingMove::of(const Json& record) {
  return part_of<PendingMove>(record, "pendingMove");
}
Json PendingMove::to_json() const { return StoredAccess::write(*this, stored(), pending_fields); }

PendingMove PendingMove::starting(const RemoteRef& source,
                                  const std::optional<TrashOrigin>& previous) {
  // The part is built from JSON so that only these three keys exist. destinationNext is an
  // explicit null, and messageId is whatever the source's member holds, of any kind.
  return from_json(Json{{"destinationNext", nullptr},
                        {"messageId", value_or_null(source.member("messageId"))},
                        {"previousOrigin", previous ? previous->to_json() : Json(nullptr)}});
}

MessageRecord MessageRecord::from_json(Json value) {
  return StoredAccess::read<MessageRecord>(std::move(value), record_fields);
}
Json MessageRecord::to_json() const& { return StoredAccess::write(*this, stored(), record_fields); }
Json MessageRecord::to_json() && {
  return StoredAccess::write(*this, StoredAccess::take(*this), record_fields);
}

bool has_pending_move(const Json& record) {
  // Checks the raw record, so no typed record is built.
  const Json* pending = json::member(record, "pendingMove");
  return pending && pending->is_object();
}

TrashOrigin trash_origin_of(const MessageRecord& record) {
  // A typed field, which the code may have changed, takes precedence. Otherwise the member is kept
  // as read, even when it is not a text, and an absent member becomes null. With no remote part,
  // the mailbox is null.
  Json folder = record.folder ? Json(*record.folder) : value_or_null(record.member("folder"));
  Json mailbox(nullptr);
  if (record.remote) {
    mailbox = record.remote->mailbox ? Json(*record.remote->mailbox)
                                     : value_or_null(record.remote->member("mailbox"));
  }
  return TrashOrigin::from_json(
      Json{{"folder", std::move(folder)}, {"mailbox", std::move(mailbox)}});
}

}  // namespace velmora::mail_store
