#pragma once
// The IMAP protocol layer: a command writer that quotes or sends as literals
// every name and secret it is given, a response parser with caps on line,
// literal and answer sizes, and a client that runs one tagged command at a time.
//
// Nothing here knows about accounts or user texts; callers map the NetError
// kinds and the NO/BAD completions to their own texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_stream.hpp"

namespace velmora::net::imap {

// Literal caps for the commands that fetch mail: a whole message, and one
// message's header block.
inline constexpr std::size_t kMessageLiteralLimit = 26'214'400;  // 25 MiB
inline constexpr std::size_t kHeaderLiteralLimit = 262'144;      // 256 KiB

// What one command's answer may hold. The defaults suit commands whose answers
// are small (greeting, LOGIN, LIST, SELECT); fetches and searches raise them.
struct Limits {
  std::size_t max_line = 65'536;       // one line (between literals), without CRLF
  std::size_t max_literal = 65'536;    // one literal
  std::size_t max_total = 33'554'432;  // every line and literal of the answer together
  std::size_t max_depth = 64;          // nesting of parenthesised lists
};

// One parsed token: an atom (numbers and NIL-free words included), a string
// (quoted or literal, already unescaped), NIL or a parenthesised list.
struct Value {
  enum class Kind { atom, string, nil, list };
  Kind kind = Kind::atom;
  std::string text;          // atom or string content
  std::vector<Value> items;  // list members
  bool literal = false;      // the string came as a literal

  bool is_list() const { return kind == Kind::list; }
  bool is_nil() const { return kind == Kind::nil; }
  // An atom equal to `name` without regard to ASCII letter case.
  bool atom_is(std::string_view name) const;
  // An astring: a string or an atom; nullopt for NIL and lists.
  std::optional<std::string_view> string() const;
  // An atom of decimal digits within range.
  std::optional<std::uint32_t> number32() const;
  std::optional<std::uint64_t> number64() const;
};

enum class Status { none, ok, no, bad, preauth, bye };

struct ResponseCode {
  std::string name;         // upper case: "UIDVALIDITY", "APPENDUID", ...
  std::vector<Value> args;  // the tokens after the name (empty when they do not parse)
  std::string raw;          // the text after the name, as sent
};

struct Response {
  enum class Kind { untagged, tagged, continuation };
  Kind kind = Kind::untagged;
  std::string tag;                      // tagged responses only
  Status status = Status::none;         // status responses (OK/NO/BAD/PREAUTH/BYE)
  std::optional<ResponseCode> code;     // "[...]" after the status
  std::string text;                     // human text of a status or continuation
  std::optional<std::uint32_t> number;  // "* 12 EXISTS", "* 3 FETCH ..."
  std::string name;                     // data keyword, upper case: "LIST", "FETCH", "SEARCH", ...
  std::vector<Value> data;              // the tokens after the keyword
};

// Reads one response with its literals. `budget` holds the bytes the answer
// may still take and is lowered by what is read; running out is too_long.
NetResult<Response> read_response(Stream& stream, const Limits& limits, std::size_t& budget);

// Builds one command. Every argument that comes from outside the program (a
// mailbox name, a user name, a password, a header value) goes through astring()
// or secret(); atom() is for text the program fixes itself (numbers, sequence
// sets, item lists).
class Command {
 public:
  explicit Command(std::string verb);
  ~Command();
  Command(Command&&) noexcept = default;
  Command& operator=(Command&&) noexcept = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& atom(std::string_view text);
  // A quoted string, or a literal when the text holds bytes above 127.
  // CR, LF and NUL refuse the command.
  Command& astring(std::string_view text);
  // Like astring(); the command's buffers are overwritten after use.
  Command& secret(std::string_view text);
  // Always a literal (message data); NUL refuses the command.
  Command& literal(std::string_view bytes);

  // The wire form in pieces: each piece but the last ends with a literal's
  // announcement and waits for the server's continuation. refused when an
  // argument cannot be sent.
  NetResult<std::vector<std::string>> segments(std::string_view tag) const;
  bool sensitive() const { return sensitive_; }
  const std::string& verb() const { return verb_; }

 private:
  enum class PartKind { atom, astring, literal };
  struct Part {
    PartKind kind;
    std::string data;
  };
  std::string verb_;
  std::vector<Part> parts_;
  bool sensitive_ = false;
};

// The quoted-string form: backslashes doubled, then double quotes escaped.
std::string quote(std::string_view text);

struct Reply {
  std::vector<Response> untagged;
  Response completion;  // the tagged response
  bool ok() const { return completion.status == Status::ok; }
};

// One IMAP connection: commands run one at a time, each with its own tag.
// After a NetError the connection is left broken and refuses further commands.
class Client {
 public:
  explicit Client(std::unique_ptr<Stream> stream);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // The server's first line, unparsed.
  NetResult<std::string> read_greeting(std::size_t max_line = 65'536);
  // Sends the command and reads its answer. A NO or BAD completion is a
  // normal Reply; require_ok() turns it into a `rejected` error.
  NetResult<Reply> run(const Command& command, const Limits& limits = {});
  bool broken() const { return broken_ || !stream_; }
  void close();

 private:
  NetResult<Response> next(const Limits& limits, std::size_t& budget);
  std::unique_ptr<Stream> stream_;
  unsigned counter_ = 0;
  bool broken_ = false;
};

NetResult<Reply> require_ok(NetResult<Reply> reply);

// ---------------------------------------------------------------- readers

// A response code's number: "[UIDVALIDITY 3857529045]" → 3857529045. Looks at
// the completion and every untagged status response.
std::optional<std::uint32_t> code_number(const Reply& reply, std::string_view code);
std::optional<std::uint32_t> code_number(const Response& response, std::string_view code);

struct AppendUid {
  std::uint32_t uid_validity = 0;
  std::string uids;  // a UID set
};
struct CopyUid {
  std::uint32_t uid_validity = 0;
  std::string source;       // UID set
  std::string destination;  // UID set
};
std::optional<AppendUid> append_uid(const Response& response);
// The one COPYUID of an answer: it may come in the completion or (UID MOVE) in
// an untagged OK. A single number may carry a leading "+", which is dropped.
// Nothing when a COPYUID is malformed, two disagree, or a status text of the
// answer is not valid UTF-8.
std::optional<CopyUid> copy_uid(const Reply& reply);

// From a "[CAPABILITY ...]" code or an untagged CAPABILITY response, upper case.
std::vector<std::string> capabilities(const Response& response);

// Expands "1,4:6,9" into its numbers in order; nullopt for a malformed set, a
// zero, a "*" or more than `max_count` numbers.
std::optional<std::vector<std::uint32_t>> expand_uid_set(std::string_view set,
                                                         std::size_t max_count);

struct ListEntry {
  std::vector<std::string> attributes;  // as sent, e.g. "\\HasNoChildren", "\\Sent"
  std::string delimiter;                // "" for NIL
  std::string name;                     // as sent (no decoding)
};
std::optional<ListEntry> list_entry(const Response& response);

// "* SEARCH 1 5 9" → {1, 5, 9}; nullopt for another response or a bad number.
std::optional<std::vector<std::uint32_t>> search_numbers(const Response& response);

struct FetchItem {
  std::string name;  // upper case: "UID", "FLAGS", "BODY[HEADER]", ...
  Value value;
};
struct FetchData {
  std::uint32_t sequence = 0;
  std::vector<FetchItem> items;
  const Value* find(std::string_view name) const;  // without regard to case
  // A body section's data, asked for whole ("BODY.PEEK[HEADER]") or from its
  // first octet ("BODY.PEEK[HEADER]<0.262144>"): the server names it
  // "BODY[HEADER]" or "BODY[HEADER]<0>", and may send fewer octets than asked.
  // An item of another origin is other data and is not answered.
  const Value* section(std::string_view name) const;
  std::optional<std::uint32_t> uid() const;
};
// "* 12 FETCH (UID 7 FLAGS (\Seen) ...)"; nullopt for anything else.
std::optional<FetchData> fetch_data(const Response& response);

}  // namespace velmora::net::imap
