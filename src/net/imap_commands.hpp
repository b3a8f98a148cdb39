#pragma once
// One function per IMAP command the program sends. Each writes its command
// (the client adds the tag; every mailbox name, user name, password and header
// value is quoted, or sent as a literal when it holds bytes above 127) and
// reads its tagged answer together with the untagged data the callers use.
//
// A NO or BAD completion is a `rejected` error; a connection failure or an
// answer over its caps is the client's NetError. Callers map both to their own
// texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/imap.hpp"

namespace velmora::net::imap {

// LOGIN with the user name and the password (wiped after sending).
NetResult<std::monostate> login(Client& client, std::string_view user, std::string_view password);

// CAPABILITY: the names (upper case) from its untagged answer and from any
// CAPABILITY response code of the answer.
NetResult<std::vector<std::string>> capability(Client& client, const Limits& limits = {});

// LIST <reference> <pattern>: every well-formed LIST entry of the answer, in
// the order sent. Names are neither decoded nor encoded.
NetResult<std::vector<ListEntry>> list(Client& client, std::string_view reference,
                                       std::string_view pattern, const Limits& limits = {});

// What SELECT or EXAMINE told about a mailbox.
struct MailboxStatus {
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> exists;
  bool read_only = false;
};

// SELECT (read-write) or EXAMINE (read-only) of a mailbox named as the server
// spells it.
NetResult<MailboxStatus> select(Client& client, std::string_view mailbox);
NetResult<MailboxStatus> examine(Client& client, std::string_view mailbox);

// HEADER <field> <value> as a search key; the value is quoted.
struct HeaderKey {
  std::string_view field;
  std::string_view value;
};

// UID SEARCH <keys> [HEADER field value]. `keys` is search text the program
// writes itself ("ALL", "UID 12:*"); it may be empty when a header key
// follows. The UIDs of every SEARCH response in the order sent; a SEARCH
// response with anything but UIDs is a protocol error.
NetResult<std::vector<std::uint32_t>> uid_search(Client& client, std::string_view keys,
                                                 std::optional<HeaderKey> header = std::nullopt,
                                                 const Limits& limits = {});

// UID FETCH <set> <items>: the well-formed FETCH responses of the answer in the
// order sent (other untagged data is left out).
NetResult<std::vector<FetchData>> uid_fetch(Client& client, std::string_view set,
                                            std::string_view items, const Limits& limits = {});

// The data fetched for `uid`, or nullptr when the answer did not list it.
const FetchData* find_uid(const std::vector<FetchData>& fetched, std::uint32_t uid);

// UID STORE <set> +FLAGS.SILENT (<flag>) or -FLAGS.SILENT (<flag>).
enum class FlagChange { add, remove };
NetResult<std::monostate> uid_store(Client& client, std::string_view set, FlagChange change,
                                    std::string_view flag);

// UID MOVE <set> <mailbox>: the COPYUID of the answer, when it gave a usable one.
NetResult<std::optional<CopyUid>> uid_move(Client& client, std::string_view set,
                                           std::string_view mailbox);

// APPEND <mailbox> <flags> <message as a literal>: the APPENDUID of the
// completion, when it gave a usable one. `flags` is a flag list the program
// writes itself, e.g. "(\\Seen)".
NetResult<std::optional<AppendUid>> append(Client& client, std::string_view mailbox,
                                           std::string_view flags, std::string_view message);

// UID EXPUNGE <set> (UIDPLUS): removes the listed UIDs only.
NetResult<std::monostate> uid_expunge(Client& client, std::string_view set);

// LOGOUT; the answer's BYE is expected.
NetResult<std::monostate> logout(Client& client);

}  // namespace velmora::net::imap
