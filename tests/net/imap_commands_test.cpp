// Each IMAP command the program sends, as a transcript against a scripted
// server on loopback: the exact client lines (tags, quoting, literals) and what
// the function makes of the server's answers, a NO or BAD among them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "net/imap_commands.hpp"
#include "testkit/scripted_server.hpp"

namespace velmora::net::imap {
namespace {

using velmora::testing::ScriptedServer;
using velmora::testing::ServerTls;
using velmora::testing::Transcript;
using velmora::testing::TranscriptStep;

// Runs `body` on a signed-in-free connection to a server that follows
// `steps`, then checks that the client sent exactly the lines written.
void talk(std::vector<TranscriptStep> steps, const std::function<void(Client&)>& body) {
  // The greeting goes out before any command and read_greeting consumes it, so the first command
  // in every transcript carries tag V1 and later ones count up from there.
  Transcript transcript("* OK scripted", std::move(steps));
  ScriptedServer server(ServerTls::none, transcript.script());
  Client client(velmora::testing::connect_plain(server.port()));
  ASSERT_FALSE(failed(client.read_greeting()));
  body(client);
  // An ASSERT inside body returns only from the lambda, so the transcript comparison below still
  // runs and reports any expected client line that was never sent.
  client.close();
  EXPECT_THAT(transcript.differences(), ::testing::IsEmpty());
}

// A NO or BAD completion comes back as a failed result of kind rejected, not as a reply to
// inspect. ASSERT_TRUE stops the helper before error_of is read from a success.
template <class T>
void expect_rejected(const NetResult<T>& result) {
  ASSERT_TRUE(failed(result));
  EXPECT_EQ(error_of(result).kind, NetErrorKind::rejected);
}

// The user name holds a quote, so it is sent quoted with a backslash escape. The 8-bit password
// goes as a literal whose {10} counts bytes: z and a, plus four two-byte letters. Its data line is
// sent only after the server's "+". The second password has just a backslash, which is doubled
// inside quotes.
TEST(ImapCommands, LoginQuotesTheUserAndSendsAnEightBitPasswordAsALiteral) {
  talk({{"V1 LOGIN \"a\\\"b\" {10}", "+ go\r\n"},
        {"zażółć", "V1 OK signed in\r\n"},
        {"V2 LOGIN \"a\" \"p\\\\w\"", "V2 NO [AUTHENTICATIONFAILED] no\r\n"}},
       [](Client& client) {
         EXPECT_FALSE(failed(login(client, "a\"b", "zażółć")));
         expect_rejected(login(client, "a", "p\\w"));
       });
}

// Names come from the untagged CAPABILITY line and then from the completion's bracketed code,
// uppercased. UIDPLUS appears in both sources but is kept once, which gives three entries.
TEST(ImapCommands, CapabilityJoinsTheUntaggedListAndTheCompletionCode) {
  talk({{"V1 CAPABILITY",
         "* CAPABILITY IMAP4rev1 uidplus\r\nV1 OK [CAPABILITY MOVE UIDPLUS] ok\r\n"},
        {"V2 CAPABILITY", "V2 BAD no\r\n"}},
       [](Client& client) {
         auto caps = capability(client);
         ASSERT_FALSE(failed(caps));
         EXPECT_EQ(std::get<0>(caps), (std::vector<std::string>{"IMAP4REV1", "UIDPLUS", "MOVE"}));
         expect_rejected(capability(client));
       });
}

// Lines that do not form a LIST entry, the LSUB line and "* LIST broken", are skipped without
// failing the command, which leaves 2 entries. A NIL delimiter becomes an empty string, and the
// {8} literal name is read across the line break.
TEST(ImapCommands, ListReadsFlagsDelimitersAndLiteralNames) {
  talk({{"V1 LIST \"\" \"*\"",
         "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n"
         "* LIST (\\Noselect) NIL {8}\r\nWys\xc5\x82"
         "ane\r\n"
         "* LSUB () \"/\" Other\r\n"
         "* LIST broken\r\n"
         "V1 OK listed\r\n"},
        {"V2 LIST \"\" \"*\"", "V2 NO not now\r\n"}},
       [](Client& client) {
         auto entries = list(client, "", "*");
         ASSERT_FALSE(failed(entries));
         const auto& e = std::get<0>(entries);
         ASSERT_EQ(e.size(), 2u);
         EXPECT_EQ(e[0].attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
         EXPECT_EQ(e[0].delimiter, "/");
         EXPECT_EQ(e[0].name, "Sent Items");
         EXPECT_EQ(e[1].delimiter, "");
         EXPECT_EQ(e[1].name, "Wysłane");
         expect_rejected(list(client, "", "*"));
       });
}

// Each row runs on a fresh connection, so every command is tagged V1. Absent UIDVALIDITY, UIDNEXT
// or EXISTS responses leave those fields nullopt. read_only follows the completion's READ-ONLY or
// READ-WRITE code.
TEST(ImapCommands, SelectAndExamineReadTheMailboxState) {
  struct Row {
    bool examine;
    std::string mailbox;
    std::string client;
    std::vector<std::string> continuation;  // a literal name: its data line
    std::string answer;
    // The braces in the rows fill uid_validity, uid_next, exists and read_only, in the order the
    // checks below compare them.
    MailboxStatus expected;
  };
  const Row rows[] = {
      {false,
       "INBOX",
       "V1 SELECT \"INBOX\"",
       {},
       "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] v\r\n* OK [UIDNEXT 9] n\r\nV1 OK [READ-WRITE] done\r\n",
       {42, 9, 3, false}},
      {true,
       "Arch\"i\\ve",
       "V1 EXAMINE \"Arch\\\"i\\\\ve\"",
       {},
       "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\nV1 OK [READ-ONLY] done\r\n",
       {7, std::nullopt, 0, true}},
      {true,
       "Kosz\xc3\xb3",
       "V1 EXAMINE {6}",
       {"Kosz\xc3\xb3"},
       "V1 OK [READ-ONLY] done\r\n",
       {std::nullopt, std::nullopt, std::nullopt, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.client);
    std::vector<TranscriptStep> steps;
    // A name that needs a literal takes two steps: the command line ending in {n}, answered by
    // "+", then the name bytes on their own line, answered by the completion.
    if (row.continuation.empty()) {
      steps.push_back({row.client, row.answer});
    } else {
      steps.push_back({row.client, "+ go\r\n"});
      steps.push_back({row.continuation.front(), row.answer});
    }
    talk(steps, [&](Client& client) {
      auto status = row.examine ? examine(client, row.mailbox) : select(client, row.mailbox);
      ASSERT_FALSE(failed(status)) << error_of(status).detail;
      const MailboxStatus& s = std::get<0>(status);
      EXPECT_EQ(s.uid_validity, row.expected.uid_validity);
      EXPECT_EQ(s.uid_next, row.expected.uid_next);
      EXPECT_EQ(s.exists, row.expected.exists);
      EXPECT_EQ(s.read_only, row.expected.read_only);
    });
  }
  // A NO with a NONEXISTENT code becomes a rejected failure, not an empty status.
  talk({{"V1 SELECT \"Nope\"", "V1 NO [NONEXISTENT] no such mailbox\r\n"}},
       [](Client& client) { expect_rejected(select(client, "Nope")); });
}

// UIDs from every SEARCH line are joined in order, giving 3, 1 and then 7, while the EXISTS line
// between them is ignored. An empty SEARCH yields an empty list. A non-number token such as "x" is
// a protocol error, not a partial result. The header value is quoted with its quote escaped, and
// empty criteria are left out of the command line.
TEST(ImapCommands, UidSearchCollectsTheUidsOfEverySearchResponse) {
  talk({{"V1 UID SEARCH ALL", "* SEARCH 3 1\r\n* 4 EXISTS\r\n* SEARCH 7\r\nV1 OK done\r\n"},
        {"V2 UID SEARCH UID 5:* HEADER Message-ID \"<a\\\"b@x>\"", "* SEARCH\r\nV2 OK done\r\n"},
        {"V3 UID SEARCH HEADER Message-ID \"<c@x>\"", "* SEARCH 2 x\r\nV3 OK done\r\n"},
        {"V4 UID SEARCH UNSEEN", "V4 BAD bad\r\n"}},
       [](Client& client) {
         auto all = uid_search(client, "ALL");
         ASSERT_FALSE(failed(all));
         EXPECT_EQ(std::get<0>(all), (std::vector<std::uint32_t>{3, 1, 7}));
         auto none = uid_search(client, "UID 5:*", HeaderKey{"Message-ID", "<a\"b@x>"});
         ASSERT_FALSE(failed(none));
         EXPECT_TRUE(std::get<0>(none).empty());
         auto broken = uid_search(client, "", HeaderKey{"Message-ID", "<c@x>"});
         ASSERT_TRUE(failed(broken));
         EXPECT_EQ(error_of(broken).kind, NetErrorKind::protocol);
         expect_rejected(uid_search(client, "UNSEEN"));
       });
}

// Both FETCH lines become items, even the one without a UID, which gives 2. find_uid looks items
// up by UID, so 9, which no response names, is absent. The EXPUNGE line is skipped. The {12}
// literal keeps its trailing CRLF in the header text.
TEST(ImapCommands, UidFetchReadsLiteralItemsAndSkipsOtherData) {
  talk({{"V1 UID FETCH 4,9 (UID FLAGS BODY.PEEK[HEADER])",
         "* 2 FETCH (UID 4 FLAGS (\\Seen) BODY[HEADER] {12}\r\nSubject: x\r\n)\r\n"
         "* 3 EXPUNGE\r\n"
         "* 5 FETCH (FLAGS ())\r\n"
         "V1 OK done\r\n"},
        {"V2 UID FETCH 4 (UID FLAGS)", "V2 NO gone\r\n"}},
       [](Client& client) {
         auto fetched = uid_fetch(client, "4,9", "(UID FLAGS BODY.PEEK[HEADER])");
         ASSERT_FALSE(failed(fetched));
         const auto& items = std::get<0>(fetched);
         ASSERT_EQ(items.size(), 2u);
         const FetchData* four = find_uid(items, 4);
         ASSERT_NE(four, nullptr);
         EXPECT_EQ(four->find("BODY[HEADER]")->text, "Subject: x\r\n");
         EXPECT_EQ(find_uid(items, 9), nullptr);
         expect_rejected(uid_fetch(client, "4", "(UID FLAGS)"));
       });
}

// An announced {5} against max_literal 4 fails the whole command as too_long instead of cutting
// the body short.
TEST(ImapCommands, UidFetchKeepsTheLiteralCap) {
  Limits limits;
  limits.max_literal = 4;
  talk({{"V1 UID FETCH 1 (BODY.PEEK[])", "* 1 FETCH (UID 1 BODY[] {5}\r\nhello)\r\nV1 OK\r\n"}},
       [&](Client& client) {
         auto fetched = uid_fetch(client, "1", "(BODY.PEEK[])", limits);
         ASSERT_TRUE(failed(fetched));
         EXPECT_EQ(error_of(fetched).kind, NetErrorKind::too_long);
       });
}

// add maps to +FLAGS.SILENT and remove to -FLAGS.SILENT, so the server is told to send no untagged
// FETCH back.
TEST(ImapCommands, UidStoreAddsOrRemovesOneFlagSilently) {
  talk({{"V1 UID STORE 7 +FLAGS.SILENT (\\Deleted)", "V1 OK stored\r\n"},
        {"V2 UID STORE 7 -FLAGS.SILENT (\\Flagged)", "V2 NO read-only\r\n"}},
       [](Client& client) {
         EXPECT_FALSE(failed(uid_store(client, "7", FlagChange::add, "\\Deleted")));
         expect_rejected(uid_store(client, "7", FlagChange::remove, "\\Flagged"));
       });
}

// COPYUID may arrive untagged or on the completion, and its name is matched without regard to
// case. When it arrives twice, both copies must agree. A missing, conflicting or malformed code
// still lets the move succeed: only the optional is empty.
TEST(ImapCommands, UidMoveReadsOneAgreeingCopyUid) {
  struct Row {
    std::string answer;  // to "V1 UID MOVE 7 "Trash""
    std::optional<CopyUid> expected;
  };
  const CopyUid five_seven_twelve{5, "7", "12"};
  // Rows with nullopt cover a disagreeing pair, a UIDVALIDITY or UID of 0, three or five values
  // where four are expected, a value one past the 32-bit maximum, APPENDUID instead of COPYUID, no
  // code at all, and an 8-bit byte in the untagged text.
  const Row rows[] = {
      {"* OK [COPYUID 5 7 12] Moved\r\n* 1 EXPUNGE\r\nV1 OK Move completed\r\n", five_seven_twelve},
      {"V1 OK [copyuid 5 7 12] moved\r\n", five_seven_twelve},
      {"* OK [HIGHESTMODSEQ 9] x\r\n* OK [COPYUID 5 7 12] y\r\nV1 OK done\r\n", five_seven_twelve},
      {"* OK [COPYUID 5 7 12] a\r\nV1 OK [COPYUID 5 7 12] b\r\n", five_seven_twelve},
      {"V1 OK [COPYUID 5 7:8 12:13] done\r\n", CopyUid{5, "7:8", "12:13"}},
      {"* OK [COPYUID 5 7 12] a\r\nV1 OK [COPYUID 5 7 13] b\r\n", std::nullopt},
      {"V1 OK [COPYUID 0 7 12] done\r\n", std::nullopt},
      {"V1 OK [COPYUID 5 7 0] done\r\n", std::nullopt},
      {"V1 OK [COPYUID 5 7 12 13] done\r\n", std::nullopt},
      {"V1 OK [COPYUID 5 7] done\r\n", std::nullopt},
      {"V1 OK [COPYUID 5 7 4294967296] done\r\n", std::nullopt},
      // A plain number may carry one leading "+"; a range or list may not.
      {"V1 OK [COPYUID +5 +7 +12] done\r\n", five_seven_twelve},
      {"* OK [COPYUID 5 +7 12] a\r\nV1 OK [COPYUID 5 7 +12] b\r\n", five_seven_twelve},
      {"V1 OK [COPYUID 5 +7:8 12:13] done\r\n", std::nullopt},
      {"V1 OK [COPYUID +0 7 12] done\r\n", std::nullopt},
      {"V1 OK [COPYUID 5 7 ++12] done\r\n", std::nullopt},
      {"V1 OK [COPYUID 5 7 +4294967296] done\r\n", std::nullopt},
      {"V1 OK [APPENDUID 5 12] done\r\n", std::nullopt},
      {"V1 OK Move completed\r\n", std::nullopt},
      {"* OK [COPYUID 5 7 12] \xff\r\nV1 OK done\r\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    talk({{"V1 UID MOVE 7 \"Trash\"", row.answer}}, [&](Client& client) {
      auto moved = uid_move(client, "7", "Trash");
      ASSERT_FALSE(failed(moved));
      const auto& copy = std::get<0>(moved);
      ASSERT_EQ(copy.has_value(), row.expected.has_value());
      if (!copy) return;
      EXPECT_EQ(copy->uid_validity, row.expected->uid_validity);
      EXPECT_EQ(copy->source, row.expected->source);
      EXPECT_EQ(copy->destination, row.expected->destination);
    });
  }
  // A destination name with 8-bit bytes goes as a 6-byte literal. The NO that arrives after the
  // literal still maps to rejected.
  talk({{"V1 UID MOVE 7 {6}", "+ go\r\n"}, {"Kosz\xc3\xb3", "V1 NO [CANNOT] no MOVE here\r\n"}},
       [](Client& client) { expect_rejected(uid_move(client, "7", "Kosz\xc3\xb3")); });
}

// The message goes as a literal after "+", and its {5} counts bytes. APPENDUID gives uid_validity
// and the UID set as text. Without it the optional is empty, but the append still succeeds. On the
// third command the server answers NO instead of "+", so the transcript holds no data line for it.
TEST(ImapCommands, AppendSendsTheMessageAsALiteralAndReadsAppendUid) {
  talk({{"V1 APPEND \"Sent\" (\\Seen) {5}", "+ go\r\n"},
        {"hello", "V1 OK [APPENDUID 38505 3955] done\r\n"},
        {"V2 APPEND \"Sent\" (\\Seen) {3}", "+ go\r\n"},
        {"abc", "V2 OK done\r\n"},
        {"V3 APPEND \"Sent\" (\\Seen) {3}", "V3 NO [OVERQUOTA] full\r\n"}},
       [](Client& client) {
         auto first = append(client, "Sent", "(\\Seen)", "hello");
         ASSERT_FALSE(failed(first));
         ASSERT_TRUE(std::get<0>(first));
         EXPECT_EQ(std::get<0>(first)->uid_validity, 38505u);
         EXPECT_EQ(std::get<0>(first)->uids, "3955");
         auto second = append(client, "Sent", "(\\Seen)", "abc");
         ASSERT_FALSE(failed(second));
         EXPECT_FALSE(std::get<0>(second));
         // Refused before the literal: the message is never sent.
         expect_rejected(append(client, "Sent", "(\\Seen)", "xyz"));
       });
}

// The untagged EXPUNGE line is ignored, a BAD completion maps to rejected, and LOGOUT succeeds
// even though a BYE comes before its OK.
TEST(ImapCommands, UidExpungeAndLogout) {
  talk({{"V1 UID EXPUNGE 7", "* 3 EXPUNGE\r\nV1 OK expunged\r\n"},
        {"V2 UID EXPUNGE 8", "V2 BAD no UIDPLUS\r\n"},
        {"V3 LOGOUT", "* BYE bye\r\nV3 OK done\r\n"}},
       [](Client& client) {
         EXPECT_FALSE(failed(uid_expunge(client, "7")));
         expect_rejected(uid_expunge(client, "8"));
         EXPECT_FALSE(failed(logout(client)));
       });
}

}  // namespace
}  // namespace velmora::net::imap
