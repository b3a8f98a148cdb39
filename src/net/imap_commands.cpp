/*
 * Each public function here builds one Command, runs it through the Client with run_ok so that NO
 * and BAD completions become errors, and then reads what its caller needs from the Reply. done()
 * keeps only success or failure. collect() passes each untagged response to a reader such as
 * list_entry or fetch_data and keeps what the reader yields. open_mailbox serves both SELECT and
 * EXAMINE. The UID commands act on the mailbox that an earlier select or examine opened on the
 * same client.
 */
#include "net/imap_commands.hpp"

#include <algorithm>
#include <type_traits>

namespace velmora::net::imap {

namespace {

// The command with NO and BAD as `rejected`.
NetResult<Reply> run_ok(Client& client, const Command& command, const Limits& limits = {}) {
  // A NetError from run passes through unchanged; require_ok adds the rejected case for NO and BAD
  // completions.
  return require_ok(client.run(command, limits));
}

// The untagged data and the completion text are dropped, leaving only success or the error.
NetResult<std::monostate> done(NetResult<Reply> reply) {
  if (failed(reply)) return error_of(reply);
  return std::monostate{};
}

// What `read` makes of each untagged response of the answer, where it makes
// something of it.
template <class Read>
auto collect(NetResult<Reply> reply, Read read)
    -> NetResult<std::vector<typename std::invoke_result_t<Read, const Response&>::value_type>> {
  using Item = typename std::invoke_result_t<Read, const Response&>::value_type;
  if (failed(reply)) return error_of(reply);
  std::vector<Item> out;
  // The item type comes from the reader's optional result, so list_entry gives a vector of
  // ListEntry. Responses for which the reader returns nullopt are skipped silently, unlike in
  // uid_search, where a bad SEARCH line fails the call.
  for (const Response& response : std::get<0>(reply).untagged) {
    if (auto item = read(response)) out.push_back(std::move(*item));
  }
  return out;
}

// The set goes out as an unquoted atom, so callers must pass a sequence set they built themselves,
// such as "7" or "1:5,9".
Command uid_command(std::string_view verb, std::string_view set) {
  Command command("UID");
  command.atom(verb).atom(set);
  return command;
}

NetResult<MailboxStatus> open_mailbox(Client& client, const char* verb, std::string_view mailbox) {
  Command command(verb);
  command.astring(mailbox);
  auto reply = run_ok(client, command);
  if (failed(reply)) return error_of(reply);
  const Reply& r = std::get<0>(reply);
  MailboxStatus status;
  // UIDVALIDITY and UIDNEXT are taken from a response code on the completion or on any untagged
  // status line, whichever carries it; each stays nullopt when absent.
  status.uid_validity = code_number(r, "UIDVALIDITY");
  status.uid_next = code_number(r, "UIDNEXT");
  // When several EXISTS lines arrive, the last one wins: "* 3 EXISTS" followed by "* 4 EXISTS"
  // gives 4.
  for (const Response& u : r.untagged) {
    if (u.number && u.name == "EXISTS") status.exists = *u.number;
  }
  // Only the completion's code is checked, so EXAMINE reports read_only only when the server's
  // tagged OK carries [READ-ONLY].
  status.read_only = r.completion.code && r.completion.code->name == "READ-ONLY";
  return status;
}

}  // namespace

NetResult<std::monostate> login(Client& client, std::string_view user, std::string_view password) {
  Command command("LOGIN");
  // The password goes through secret(), which marks the command sensitive so that its buffers are
  // overwritten after use.
  command.astring(user).secret(password);
  return done(run_ok(client, command));
}

NetResult<std::vector<std::string>> capability(Client& client, const Limits& limits) {
  auto reply = run_ok(client, Command("CAPABILITY"), limits);
  if (failed(reply)) return error_of(reply);
  const Reply& r = std::get<0>(reply);
  std::vector<std::string> out;
  auto add = [&out](const Response& response) {
    for (std::string& name : capabilities(response)) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
  };
  // Untagged CAPABILITY lines are read first, then the completion's [CAPABILITY] code. The find
  // keeps only the first copy of each name, so a name listed in both places appears once, in the
  // position where it was first seen.
  for (const Response& response : r.untagged) add(response);
  add(r.completion);
  return out;
}

NetResult<std::vector<ListEntry>> list(Client& client, std::string_view reference,
                                       std::string_view pattern, const Limits& limits) {
  Command command("LIST");
  // Both arguments are quoted, so wildcards reach the server as quoted strings, as in LIST "" "*".
  command.astring(reference).astring(pattern);
  return collect(run_ok(client, command, limits), list_entry);
}

NetResult<MailboxStatus> select(Client& client, std::string_view mailbox) {
  return open_mailbox(client, "SELECT", mailbox);
}

NetResult<MailboxStatus> examine(Client& client, std::string_view mailbox) {
  return open_mailbox(client, "EXAMINE", mailbox);
}

NetResult<std::vector<std::uint32_t>> uid_search(Client& client, std::string_view keys,
                                                 std::optional<HeaderKey> header,
                                                 const Limits& limits) {
  Command command("UID");
  command.atom("SEARCH");
  // An empty keys string is left out so that "UID SEARCH HEADER ..." stays well formed; with no
  // keys and no header the command is a bare UID SEARCH.
  if (!keys.empty()) command.atom(keys);
  // The field is sent as an atom and must be text the program picks; only the value is quoted.
  if (header) command.atom("HEADER").atom(header->field).astring(header->value);
  auto reply = run_ok(client, command, limits);
  if (failed(reply)) return error_of(reply);
  std::vector<std::uint32_t> out;
  for (const Response& response : std::get<0>(reply).untagged) {
    // Other untagged data, such as an EXISTS arriving in the middle of the answer, is skipped.
    if (response.kind != Response::Kind::untagged || response.name != "SEARCH") continue;
    auto numbers = search_numbers(response);
    // One unparsable SEARCH line fails the whole call, and the UIDs already gathered are
    // discarded.
    if (!numbers) return NetError{NetErrorKind::protocol, "a SEARCH response that lists no UIDs"};
    // UIDs from several SEARCH lines are appended in arrival order, and duplicates are kept.
    out.insert(out.end(), numbers->begin(), numbers->end());
  }
  return out;
}

NetResult<std::vector<FetchData>> uid_fetch(Client& client, std::string_view set,
                                            std::string_view items, const Limits& limits) {
  Command command = uid_command("FETCH", set);
  // items is sent as one atom, for example "(UID FLAGS BODY.PEEK[HEADER])"; callers that fetch
  // bodies pass raised limits.
  command.atom(items);
  return collect(run_ok(client, command, limits), fetch_data);
}

const FetchData* find_uid(const std::vector<FetchData>& fetched, std::uint32_t uid) {
  for (const FetchData& data : fetched) {
    // The first match wins. An entry without a UID never matches, because an empty optional
    // compares unequal to any number.
    if (data.uid() == uid) return &data;
  }
  return nullptr;
}

NetResult<std::monostate> uid_store(Client& client, std::string_view set, FlagChange change,
                                    std::string_view flag) {
  Command command = uid_command("STORE", set);
  command.atom(change == FlagChange::add ? "+FLAGS.SILENT" : "-FLAGS.SILENT");
  // The flag is wrapped in parentheses and sent unquoted, so it must be a flag name such as \Seen.
  // .SILENT asks the server not to echo the new flags.
  command.atom("(" + std::string(flag) + ")");
  return done(run_ok(client, command));
}

NetResult<std::optional<CopyUid>> uid_move(Client& client, std::string_view set,
                                           std::string_view mailbox) {
  Command command = uid_command("MOVE", set);
  command.astring(mailbox);
  auto reply = run_ok(client, command);
  if (failed(reply)) return error_of(reply);
  // A missing or unusable COPYUID gives nullopt, which counts as success rather than an error.
  return copy_uid(std::get<0>(reply));
}

NetResult<std::optional<AppendUid>> append(Client& client, std::string_view mailbox,
                                           std::string_view flags, std::string_view message) {
  Command command("APPEND");
  // The message always goes as a literal, so the client waits for the server's continuation before
  // sending its bytes.
  command.astring(mailbox).atom(flags).literal(message);
  auto reply = run_ok(client, command);
  if (failed(reply)) return error_of(reply);
  // Only the completion is searched for APPENDUID, unlike uid_move, which also accepts one in an
  // untagged OK.
  return append_uid(std::get<0>(reply).completion);
}

NetResult<std::monostate> uid_expunge(Client& client, std::string_view set) {
  return done(run_ok(client, uid_command("EXPUNGE", set)));
}

// The untagged BYE is gathered like any other untagged response; only the tagged completion
// decides success.
NetResult<std::monostate> logout(Client& client) { return done(run_ok(client, Command("LOGOUT"))); }

}  // namespace velmora::net::imap
