// The IMAP response parser and command writer on in-memory bytes: what the
// server sends is fixed text here, so every token form and every cap can be
// shown exactly.

#include <gtest/gtest.h>

#include "net/imap.hpp"

namespace velmora::net::imap {
namespace {

// Serves fixed bytes as a stream and records what is written.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string input) : in_(std::move(input)) {}
  // Returns the line without its LF or the CR just before it, and max applies to that stripped
  // length. When no LF remains, leftover bytes longer than max count as too_long and anything else
  // as closed, so truncated input ends as closed.
  NetResult<std::string> read_line(std::size_t max) override {
    auto nl = in_.find('\n', pos_);
    if (nl == std::string::npos) {
      if (in_.size() - pos_ > max) return NetError{NetErrorKind::too_long, "line"};
      return NetError{NetErrorKind::closed, "end"};
    }
    std::size_t end = nl;
    // The end > pos_ test stops an empty line at the start of the input from reading in_[-1].
    if (end > pos_ && in_[end - 1] == '\r') --end;
    if (end - pos_ > max) return NetError{NetErrorKind::too_long, "line"};
    std::string line = in_.substr(pos_, end - pos_);
    pos_ = nl + 1;
    return line;
  }
  // Fails as closed, consuming nothing, when fewer than n bytes remain.
  NetResult<std::string> read_exact(std::size_t n) override {
    if (in_.size() - pos_ < n) return NetError{NetErrorKind::closed, "end"};
    std::string out = in_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Every write succeeds and is appended to written, so tests can compare the exact bytes sent,
  // literal segments included.
  NetResult<std::monostate> write_all(std::string_view data) override {
    written.append(data);
    return std::monostate{};
  }
  void close() override {}
  std::string written;

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

// Each call starts read_response with a fresh budget of max_total, so the whole-answer cap applies
// to this one response only.
NetResult<Response> parse(const std::string& wire, const Limits& limits = {}) {
  MemoryStream s(wire);
  std::size_t budget = limits.max_total;
  return read_response(s, limits, budget);
}

// A parse failure is reported as a non-fatal test failure naming the wire text, and an empty
// Response is returned so the test can go on.
Response parsed(const std::string& wire) {
  auto r = parse(wire);
  EXPECT_FALSE(failed(r)) << wire << ": " << (failed(r) ? error_of(r).detail : "");
  return failed(r) ? Response{} : std::get<0>(r);
}

// Status words are matched without regard to case ("ok"). 3857529045 still fits the 32-bit
// code_number. A NO whose bracket never closes still parses, but it carries no code.
TEST(ImapParser, StatusResponsesWithCodes) {
  auto select = parsed("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n");
  EXPECT_EQ(select.kind, Response::Kind::untagged);
  EXPECT_EQ(select.status, Status::ok);
  EXPECT_EQ(code_number(select, "UIDVALIDITY"), 3857529045u);
  EXPECT_EQ(select.text, "UIDs valid");

  auto tagged = parsed("V7 ok [READ-WRITE] SELECT completed\r\n");
  EXPECT_EQ(tagged.kind, Response::Kind::tagged);
  EXPECT_EQ(tagged.tag, "V7");
  EXPECT_EQ(tagged.status, Status::ok);
  ASSERT_TRUE(tagged.code);
  EXPECT_EQ(tagged.code->name, "READ-WRITE");

  auto append = parsed("V3 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  auto au = append_uid(append);
  ASSERT_TRUE(au);
  EXPECT_EQ(au->uid_validity, 38505u);
  EXPECT_EQ(au->uids, "3955");

  // The reply is built by hand: copy_uid searches the untagged responses as well as the
  // completion, and here the code sits only on the untagged line.
  Reply move;
  move.untagged.push_back(parsed("* OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n"));
  move.completion = parsed("V4 OK MOVE completed\r\n");
  auto cu = copy_uid(move);
  ASSERT_TRUE(cu);
  EXPECT_EQ(cu->uid_validity, 38505u);
  // "304,319:320" expands to 304, 319 and 320. The second argument caps how many UIDs the
  // expansion may produce.
  EXPECT_EQ(expand_uid_set(cu->source, 10), (std::vector<std::uint32_t>{304, 319, 320}));
  EXPECT_EQ(expand_uid_set(cu->destination, 10), (std::vector<std::uint32_t>{3956, 3957, 3958}));

  // Capabilities come from a CAPABILITY code or an untagged CAPABILITY line alike, and both are
  // uppercased ("literal+" becomes "LITERAL+").
  auto greeting =
      parsed("* OK [CAPABILITY IMAP4rev1 SASL-IR literal+ AUTH=PLAIN] Dovecot ready.\r\n");
  EXPECT_EQ(capabilities(greeting),
            (std::vector<std::string>{"IMAP4REV1", "SASL-IR", "LITERAL+", "AUTH=PLAIN"}));
  auto caps = parsed("* CAPABILITY IMAP4rev1 MOVE\r\n");
  EXPECT_EQ(capabilities(caps), (std::vector<std::string>{"IMAP4REV1", "MOVE"}));

  // A parenthesised code argument is one list value whose three items include \*.
  auto flags = parsed("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n");
  ASSERT_TRUE(flags.code);
  ASSERT_EQ(flags.code->args.size(), 1u);
  EXPECT_EQ(flags.code->args[0].items.size(), 3u);

  auto bye = parsed("* BYE Server shutting down\r\n");
  EXPECT_EQ(bye.status, Status::bye);
  auto cont = parsed("+ Ready for literal data\r\n");
  EXPECT_EQ(cont.kind, Response::Kind::continuation);
  EXPECT_EQ(cont.text, "Ready for literal data");
  auto no_code = parsed("V2 NO [brackets never closed\r\n");
  EXPECT_EQ(no_code.status, Status::no);
  EXPECT_FALSE(no_code.code);
}

TEST(ImapParser, ListEntriesInEveryNameForm) {
  auto atom = list_entry(parsed("* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n"));
  ASSERT_TRUE(atom);
  EXPECT_EQ(atom->attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(atom->delimiter, "/");
  EXPECT_EQ(atom->name, "Sent");

  // Inside quotes, backslash-quote and double backslash unescape to " and \.
  auto quoted = list_entry(parsed("* LIST () \".\" \"Sent \\\"Items\\\" \\\\ x\"\r\n"));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->name, "Sent \"Items\" \\ x");

  // A literal name continues the response on the next line.
  auto literal = list_entry(parsed("* LIST (\\Noselect) NIL {8}\r\nWysłane\r\n"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->delimiter, "");
  EXPECT_EQ(literal->name, "Wysłane");
  EXPECT_EQ(literal->attributes, (std::vector<std::string>{"\\Noselect"}));

  // Brackets inside a quoted name are plain text, not a response code.
  auto gmail = list_entry(parsed("* LIST (\\HasNoChildren \\All) \"/\" \"[Gmail]/All Mail\"\r\n"));
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->name, "[Gmail]/All Mail");

  // A LIST without its attribute list, or an LSUB line, yields no entry.
  EXPECT_FALSE(list_entry(parsed("* LIST \"/\" Sent\r\n")));
  EXPECT_FALSE(list_entry(parsed("* LSUB () \"/\" Sent\r\n")));
}

// Item and flag lookups ignore case. The {26} literal (11 + 13 + 2 bytes) ends its line, and
// parsing resumes on the next line at " BODYSTRUCTURE". Nested lists are reached through items, so
// items[0].items[2].items[1] is the charset value. NIL is a value of its own. A UID with no value,
// or a response that is not a FETCH, gives no data.
TEST(ImapParser, FetchItemsWithSectionsLiteralsAndNestedLists) {
  auto r = parsed(
      "* 12 FETCH (UID 4827313 FLAGS (\\Seen $Forwarded) INTERNALDATE \"17-Jul-1996 02:44:25 "
      "-0700\" "
      "RFC822.SIZE 44827 BODY[HEADER.FIELDS (FROM SUBJECT)] {26}\r\n"
      "From: a@b\r\nSubject: hi\r\n\r\n"
      " BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 3 1) "
      "\"mixed\") "
      "BODY[]<0> NIL)\r\n");
  EXPECT_EQ(r.number, 12u);
  EXPECT_EQ(r.name, "FETCH");
  auto data = fetch_data(r);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->sequence, 12u);
  EXPECT_EQ(data->uid(), 4827313u);
  const Value* flags = data->find("flags");
  ASSERT_TRUE(flags && flags->is_list());
  EXPECT_TRUE(flags->items[1].atom_is("$forwarded"));
  EXPECT_EQ(data->find("INTERNALDATE")->text, "17-Jul-1996 02:44:25 -0700");
  EXPECT_EQ(data->find("RFC822.SIZE")->number64(), 44827u);
  const Value* header = data->find("body[header.fields (from subject)]");
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->literal);
  EXPECT_EQ(header->text, "From: a@b\r\nSubject: hi\r\n\r\n");
  const Value* structure = data->find("BODYSTRUCTURE");
  ASSERT_TRUE(structure && structure->is_list());
  EXPECT_EQ(structure->items[0].items[2].items[1].text, "utf-8");
  EXPECT_TRUE(data->find("BODY[]<0>")->is_nil());

  EXPECT_FALSE(fetch_data(parsed("* 3 FETCH (UID)\r\n")));
  EXPECT_FALSE(fetch_data(parsed("* 3 EXISTS\r\n")));
}

// A section asked for from its first octet ("BODY.PEEK[HEADER]<0.262144>")
// comes back named with that origin, or without it, and may be shorter than
// asked; data of another origin is not the section's start.
TEST(ImapParser, PartialSectionsAreFoundUnderTheirOrigin) {
  struct Row {
    const char* wire;
    const char* header;  // nullptr: no header section in the answer
  };
  for (const Row& row : {
           // The origin may be written with leading zeros ("<00>"), the section name may be
           // lowercase, and a quoted string counts as section data just as a literal does.
           Row{"* 1 FETCH (UID 7 BODY[HEADER]<0> {11}\r\nSubject: \r\n)\r\n", "Subject: \r\n"},
           Row{"* 1 FETCH (UID 7 body[header]<00> \"A: b\")\r\n", "A: b"},
           Row{"* 1 FETCH (UID 7 BODY[HEADER] {4}\r\nA: b)\r\n", "A: b"},
           Row{"* 1 FETCH (BODY[HEADER]<0> NIL UID 7)\r\n", nullptr},
           Row{"* 1 FETCH (UID 7 BODY[HEADER]<5> {4}\r\nA: b)\r\n", nullptr},
           Row{"* 1 FETCH (UID 7 BODY[HEADER]<> {4}\r\nA: b)\r\n", nullptr},
           Row{"* 1 FETCH (UID 7 BODY[HEADER]<0.4> {4}\r\nA: b)\r\n", nullptr},
           Row{"* 1 FETCH (UID 7 BODY[HEADER.FIELDS (TO)] {4}\r\nA: b)\r\n", nullptr},
       }) {
    auto data = fetch_data(parsed(row.wire));
    ASSERT_TRUE(data) << row.wire;
    const Value* header = data->section("BODY[HEADER]");
    // A NIL section and a missing one both mean no header, so either is accepted.
    if (!row.header) {
      EXPECT_TRUE(!header || header->is_nil()) << row.wire;
      continue;
    }
    ASSERT_TRUE(header) << row.wire;
    EXPECT_EQ(header->text, row.header) << row.wire;
  }
}

// A trailing parenthesised MODSEQ group is skipped. A non-number or a value past 32 bits rejects
// the whole line rather than that one token.
TEST(ImapParser, SearchNumbersAndUidSets) {
  EXPECT_EQ(search_numbers(parsed("* SEARCH 2 84 882\r\n")),
            (std::vector<std::uint32_t>{2, 84, 882}));
  EXPECT_EQ(search_numbers(parsed("* SEARCH\r\n")), std::vector<std::uint32_t>{});
  EXPECT_EQ(search_numbers(parsed("* SEARCH 1 3 (MODSEQ 917162500)\r\n")),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_FALSE(search_numbers(parsed("* SEARCH 1 x\r\n")));
  EXPECT_FALSE(search_numbers(parsed("* SEARCH 4294967296\r\n")));

  // A range may run downward, so 5:3 gives 5, 4, 3. Empty input, 0, a trailing comma, a missing
  // range start, *, letters and values past 32 bits all fail.
  EXPECT_EQ(expand_uid_set("5:3,9", 10), (std::vector<std::uint32_t>{5, 4, 3, 9}));
  for (const char* bad : {"", "0", "1,", ":3", "1:*", "a", "1:4294967296"}) {
    EXPECT_FALSE(expand_uid_set(bad, 10)) << bad;
  }
  // The cap counts produced UIDs: 1:10 makes exactly 10 and passes, while 1:11 makes 11 and fails.
  EXPECT_FALSE(expand_uid_set("1:11", 10));
  EXPECT_TRUE(expand_uid_set("1:10", 10));
}

// Each input fails as protocol: an empty line, a tag alone, an unknown status word, an empty
// untagged line, an unclosed list or quote, a space inside a literal size, an unclosed section
// bracket, and a stray ")".
TEST(ImapParser, RefusesMalformedResponses) {
  for (const char* wire :
       {"\r\n", "V1\r\n", "V1 MAYBE done\r\n", "* \r\n", "* LIST (\\Sent \"/\" Sent\r\n",
        "* LIST () \"/\" \"Sent\r\n", "* 1 FETCH (BODY[] {5 }\r\nhello)\r\n",
        "* 1 FETCH (BODY[HEADER)\r\n", "* LIST () ) x\r\n"}) {
    auto r = parse(wire);
    ASSERT_TRUE(failed(r)) << wire;
    EXPECT_EQ(error_of(r).kind, NetErrorKind::protocol) << wire;
  }
}

TEST(ImapParser, CapsLinesLiteralsDepthAndTheWholeAnswer) {
  Limits small;
  small.max_line = 40;
  small.max_literal = 10;
  small.max_depth = 3;

  // 105 characters exceed max_line 40, so the line fails as too_long.
  auto long_line = parse("* OK " + std::string(100, 'x') + "\r\n", small);
  ASSERT_TRUE(failed(long_line));
  EXPECT_EQ(error_of(long_line).kind, NetErrorKind::too_long);

  // The announced size alone refuses the literal: nothing of it is read.
  auto big = parse("* 1 FETCH (BODY[] {11}\r\n", small);
  ASSERT_TRUE(failed(big));
  EXPECT_EQ(error_of(big).kind, NetErrorKind::too_long);
  // A size at the 64-bit maximum also fails as too_long, and one beyond 64 bits still fails
  // instead of wrapping to a small number.
  auto huge = parse("* 1 FETCH (BODY[] {18446744073709551615}\r\n", small);
  ASSERT_TRUE(failed(huge));
  EXPECT_EQ(error_of(huge).kind, NetErrorKind::too_long);
  auto overflow = parse("* 1 FETCH (BODY[] {99999999999999999999999}\r\n", small);
  ASSERT_TRUE(failed(overflow));

  // A literal of exactly max_literal bytes is accepted, so the cap is inclusive.
  auto fits = parse("* 1 FETCH (BODY[] {10}\r\n0123456789)\r\n", small);
  ASSERT_FALSE(failed(fits));

  // max_depth 3 allows three nested lists. A fourth level fails as protocol, not too_long.
  auto deep = parse("* X ((((a))))\r\n", small);
  ASSERT_TRUE(failed(deep));
  EXPECT_EQ(error_of(deep).kind, NetErrorKind::protocol);
  EXPECT_FALSE(failed(parse("* X (((a)))\r\n", small)));

  // The budget covers every line and literal of one answer.
  MemoryStream s("* 1 EXISTS\r\n* 2 EXISTS\r\n");
  // The same budget variable is passed to both calls and shrinks as lines are read: the first line
  // fits within 20, and the second no longer does.
  std::size_t budget = 20;
  Limits limits;
  EXPECT_FALSE(failed(read_response(s, limits, budget)));
  auto second = read_response(s, limits, budget);
  ASSERT_TRUE(failed(second));
  EXPECT_EQ(error_of(second).kind, NetErrorKind::too_long);
}

// segments splits the wire text at each literal. A segment ends with {n}, and the next segment
// begins with the literal's bytes, so the client can wait for "+" in between. In these cases
// astring quotes even plain words, and an empty string becomes "".
TEST(ImapCommand, QuotesSendsLiteralsAndRefusesLineBreaks) {
  Command list("LIST");
  list.astring("").astring("*");
  auto wire = list.segments("V1");
  ASSERT_FALSE(failed(wire));
  EXPECT_EQ(std::get<0>(wire), std::vector<std::string>{"V1 LIST \"\" \"*\"\r\n"});

  Command login("LOGIN");
  login.astring("user@example.test").secret("p\"a\\ss ł");
  auto parts = login.segments("V2");
  ASSERT_FALSE(failed(parts));
  // 8-bit text cannot be a quoted string: it goes as a literal.
  EXPECT_EQ(std::get<0>(parts),
            (std::vector<std::string>{"V2 LOGIN \"user@example.test\" {9}\r\n", "p\"a\\ss ł\r\n"}));
  // secret marks the command as sensitive. The {9} counts the 8-bit letter as two bytes.
  EXPECT_TRUE(login.sensitive());

  Command select("SELECT");
  select.astring("Sent \"old\" \\ x");
  EXPECT_EQ(std::get<0>(select.segments("V3")).front(),
            "V3 SELECT \"Sent \\\"old\\\" \\\\ x\"\r\n");

  Command append("APPEND");
  // atom is written as given, without quotes. The literal is 20 bytes, and the CRLF that ends the
  // command follows it, so the last segment ends with two CRLFs.
  append.astring("Sent").atom("(\\Seen)").literal("Subject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(std::get<0>(append.segments("V4")),
            (std::vector<std::string>{"V4 APPEND \"Sent\" (\\Seen) {20}\r\n",
                                      "Subject: x\r\n\r\nbody\r\n\r\n"}));

  // CR, LF or NUL in a secret refuses the command as refused. NUL in a literal and a CRLF in an
  // atom also fail, so a second command line such as "V9 LOGOUT" is never produced.
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Command c("LOGIN");
    c.astring("user").secret(bad);
    auto r = c.segments("V5");
    ASSERT_TRUE(failed(r));
    EXPECT_EQ(error_of(r).kind, NetErrorKind::refused);
  }
  Command nul("APPEND");
  nul.astring("INBOX").literal(std::string("a\0b", 3));
  EXPECT_TRUE(failed(nul.segments("V6")));
  Command atom("UID FETCH");
  atom.atom("1\r\nV9 LOGOUT");
  EXPECT_TRUE(failed(atom.segments("V7")));
}

TEST(ImapClient, WaitsForTheContinuationBeforeALiteral) {
  auto stream = std::make_unique<MemoryStream>(
      "* OK ready\r\n"
      "+ go ahead\r\n"
      "V1 OK LOGIN completed\r\n"
      "* 1 EXISTS\r\n"
      "V2 NO [NONEXISTENT] No such mailbox\r\n"
      "V9 OK wrong tag\r\n");
  MemoryStream* raw = stream.get();
  Client client(std::move(stream));
  // The greeting must be read first. Otherwise "* OK ready" would be the first line run reads.
  ASSERT_FALSE(failed(client.read_greeting()));

  Command login("LOGIN");
  login.astring("u").secret("zażółć");
  // run writes up to the literal, reads "+ go ahead", then sends the literal and the closing CRLF,
  // which is exactly what written records.
  auto reply = client.run(login);
  ASSERT_FALSE(failed(reply)) << error_of(reply).detail;
  EXPECT_TRUE(std::get<0>(reply).ok());
  EXPECT_EQ(raw->written, "V1 LOGIN \"u\" {10}\r\nzażółć\r\n");

  Command select("SELECT");
  select.astring("Nope");
  // A NO completion comes back as a reply whose ok() is false, and the untagged EXISTS before it
  // is kept. require_ok turns that reply into a rejected failure.
  auto no = client.run(select);
  ASSERT_FALSE(failed(no));
  EXPECT_FALSE(std::get<0>(no).ok());
  EXPECT_EQ(std::get<0>(no).untagged.size(), 1u);
  auto rejected = require_ok(std::move(no));
  ASSERT_TRUE(failed(rejected));
  EXPECT_EQ(error_of(rejected).kind, NetErrorKind::rejected);

  // A completion for a tag we never sent breaks the connection for good.
  auto wrong = client.run(Command("NOOP"));
  ASSERT_TRUE(failed(wrong));
  EXPECT_EQ(error_of(wrong).kind, NetErrorKind::protocol);
  // Once broken, the client fails a later run as well.
  EXPECT_TRUE(client.broken());
  EXPECT_TRUE(failed(client.run(Command("NOOP"))));
}

TEST(ImapClient, ARefusalBeforeTheLiteralEndsTheCommand) {
  // The server answers NO where a "+" was expected. run returns that NO as the reply, writes only
  // the first segment, and leaves the connection usable. The {6} counts the 8-bit letter as two
  // bytes.
  auto stream = std::make_unique<MemoryStream>("V1 NO [AUTHENTICATIONFAILED] no\r\n");
  MemoryStream* raw = stream.get();
  Client client(std::move(stream));
  Command login("LOGIN");
  login.astring("u").secret("hasło");
  auto reply = client.run(login);
  ASSERT_FALSE(failed(reply));
  EXPECT_EQ(std::get<0>(reply).completion.status, Status::no);
  // The literal itself was never sent.
  EXPECT_EQ(raw->written, "V1 LOGIN \"u\" {6}\r\n");
  EXPECT_FALSE(client.broken());
}

}  // namespace
}  // namespace velmora::net::imap
