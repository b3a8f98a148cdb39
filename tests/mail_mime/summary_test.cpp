// List rows from header blocks, thread fields and the shared small parsers.

#include <gtest/gtest.h>

#include "mail_mime/fixture.hpp"
#include "mail_mime/summary.hpp"
#include "mail_mime/texts.hpp"
#include "support/crypto.hpp"

namespace velmora::mail_mime {
namespace {

using testing::matches_golden;
using testing::read_fixture;
using testing::ScopedEnglish;
using testing::ScopedTimeZone;

// 2003-07-01 02:44:25 -07:00
const MessageTime kInternal{1057052665, -7 * 3600};

// Builds a list row for the given headers with fixed account "acc-1", folder "inbox", mailbox
// "INBOX", UID validity 7, UID 42 and size 1234, so each test varies only the headers and, when
// given, the time. On failure it records the error text and returns an empty Json, so the caller
// still gets a value to compare.
Json summary_of(const std::string& headers, const MessageTime& time = kInternal) {
  Result<Json> record =
      build_message_summary(headers, "acc-1", "inbox", "INBOX", 7, 42, time, true, false, 1234);
  // The error text is read only when the result failed, so a successful result is never asked for
  // its error.
  EXPECT_TRUE(record.ok()) << (record.ok() ? "" : record.error());
  return record.ok() ? *record : Json();
}

// Parses a header block for tests that call the thread and id readers directly; a parse failure is
// recorded and an empty field set is returned.
HeaderFields fields_of(const std::string& headers) {
  Result<HeaderFields> fields = parse_header_block(headers);
  EXPECT_TRUE(fields.ok());
  return fields.ok() ? *fields : HeaderFields{};
}

// The zone is pinned to UTC because the row's local "date" and "time" fields depend on the process
// time zone and would otherwise differ between machines.
TEST(MessageSummary, GoldenListRowFromAFullHeaderBlock) {
  ScopedTimeZone tz("UTC");
  EXPECT_TRUE(
      matches_golden(summary_of(read_fixture("plain_simple.eml")), "plain_simple.summary.json"));
}

TEST(MessageSummary, EightBitHeadersAndEncodedCommas) {
  ScopedTimeZone tz("UTC");
  // The fixture mixes raw UTF-8 header bytes with raw single-byte legacy bytes, so both the UTF-8
  // path and the windows-1250 fallback are exercised in one row.
  const Json row = summary_of(read_fixture("headers_8bit.eml"));
  // Raw UTF-8 stays UTF-8; raw legacy bytes are read as windows-1250.
  EXPECT_EQ(row["sender"], "Paweł Zięba");
  // Initials come from the first letters of the first two words of the display name: "Paweł Zięba"
  // gives "PZ".
  EXPECT_EQ(row["initials"], "PZ");
  EXPECT_EQ(row["subject"], "Zgłoszenie nr 5");
  // An encoded word that decodes to a comma is still one display name.
  ASSERT_EQ(row["recipients"].size(), 1u);
  // The display name holds a comma only after decoding, and the list is still split into a single
  // recipient, so decoding happens after the addresses are separated.
  EXPECT_EQ(row["recipients"][0], (Json{{"email", "jan@example.pl"}, {"name", "Kowalski, Jan"}}));
}

// The table pins how missing or blank values are replaced. A missing sender becomes "Nieznany
// nadawca" with initials "NN" and the flag sender:true. A blank or missing subject becomes "(bez
// tematu)" with subject:true. An empty quoted name falls back to the address, and "J" is taken
// from its first character. "Ala  Ma   Kota" keeps its inner spaces but gives initials "AM".
// "łukasz ßmidt" gives "ŁSS" because uppercasing ß yields two letters. A decoded subject of "
// Hello " is kept as it is, and only raw white space counts as blank.
TEST(MessageSummary, SenderSubjectAndInitialsFallbacks) {
  ScopedTimeZone tz("UTC");
  struct Case {
    std::string headers;
    std::string sender, email, initials, subject;
    // When not null, the whole uiFallbacks object is compared, so a row may carry no key beyond
    // those listed.
    Json fallbacks;  // null: no uiFallbacks key
  };
  const std::vector<Case> cases = {
      {"Subject: Hi\n\n", "Nieznany nadawca", "", "NN", "Hi", Json{{"sender", true}}},
      {"From: jan@example.pl\nSubject: Hi\n\n", "jan@example.pl", "jan@example.pl", "J", "Hi",
       nullptr},
      {"From: \"\" <jan@example.pl>\nSubject: Hi\n\n", "jan@example.pl", "jan@example.pl", "J",
       "Hi", nullptr},
      {"From: Ala  Ma   Kota <a@x.pl>\nSubject: Hi\n\n", "Ala  Ma   Kota", "a@x.pl", "AM", "Hi",
       nullptr},
      {"From: =?utf-8?q?=C5=82ukasz_=C3=9Fmidt?= <l@x.pl>\n\n", "łukasz ßmidt", "l@x.pl", "ŁSS",
       "(bez tematu)", Json{{"subject", true}}},
      {"From: a@x.pl\nSubject:    \n\n", "a@x.pl", "a@x.pl", "A", "(bez tematu)",
       Json{{"subject", true}}},
      {"Subject: =?utf-8?q?_Hello_?=\n\n", "Nieznany nadawca", "", "NN", " Hello ",
       Json{{"sender", true}}},
      {"From: Grupa: g@x.pl;\nSubject: x\n\n", "g@x.pl", "g@x.pl", "G", "x", nullptr},
      {"From: ,,,\nSubject: x\n\n", "Nieznany nadawca", "", "NN", "x", Json{{"sender", true}}},
  };
  for (const Case& c : cases) {
    // All cases share one loop, so the header text is attached to any failure to show which case
    // broke.
    SCOPED_TRACE(c.headers);
    const Json row = summary_of(c.headers);
    EXPECT_EQ(row["sender"], c.sender);
    EXPECT_EQ(row["email"], c.email);
    EXPECT_EQ(row["initials"], c.initials);
    EXPECT_EQ(row["subject"], c.subject);
    // A row with no fallback must omit the key entirely, not carry an empty object.
    if (c.fallbacks.is_null()) {
      EXPECT_FALSE(row.contains("uiFallbacks"));
    } else {
      EXPECT_EQ(row["uiFallbacks"], c.fallbacks);
    }
  }
}

// The id is "remote:", then the account, then the SHA-256 hex of the mailbox name, then UID
// validity and UID, all joined by colons. Here validity 7 and UID 42 end it in ":7:42". Changing
// the validity or the mailbox name gives a different id.
TEST(MessageSummary, IdAndServerReference) {
  ScopedTimeZone tz("UTC");
  const Json row = summary_of("From: a@x.pl\n\n");
  const std::string digest = crypto::sha256_hex("INBOX");
  EXPECT_EQ(row["id"], "remote:acc-1:" + digest + ":7:42");
  // The row's "remote" object records server facts: UID validity 7 and size 1234 from summary_of's
  // arguments, and loaded:false.
  EXPECT_EQ(row["remote"]["uidValidity"], 7);
  EXPECT_EQ(row["remote"]["size"], 1234);
  EXPECT_EQ(row["remote"]["loaded"], false);
  EXPECT_EQ(remote_message_id("acc-1", "INBOX", 8, 42), "remote:acc-1:" + digest + ":8:42");
  // Only the mailbox name differs from the row's inputs, so a different digest alone must make the
  // ids differ.
  EXPECT_NE(remote_message_id("acc-1", "Sent", 7, 42), row["id"]);
}

// An empty header block is the one input that makes build_message_summary fail. Its message is
// Polish by default, and after ScopedEnglish read_conversation_headers reports the English form.
TEST(MessageSummary, UnreadableHeaderBlockIsTheOnlyFailure) {
  Result<Json> pl =
      build_message_summary("", "a", "inbox", "INBOX", 1, 1, kInternal, false, false, 0);
  ASSERT_FALSE(pl.ok());
  EXPECT_EQ(pl.error(), "Nie można odczytać nagłówka wiadomości.");
  ScopedEnglish english;
  Json record = {{"sentAt", "keep"}};
  std::optional<MessageTime> time;
  // A line without a colon makes the block unreadable, so the refresh must fail before touching
  // the record.
  Status refreshed = read_conversation_headers(record, "no colon here\n\n", time);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "Cannot read the message header.");
  // A failed refresh must leave the stored record exactly as it was, including keys the refresh
  // would otherwise rewrite.
  EXPECT_EQ(record, (Json{{"sentAt", "keep"}}));
}

// Each raw value is used both as the sender's display name and as the subject, so the address-list
// decoder and the subject decoder must give the same text.
TEST(MessageSummary, EncodedWordsLoseNoTextAndAreDecodedOnce) {
  ScopedTimeZone tz("UTC");
  struct Case {
    std::string raw;       // as it stands in the header
    std::string expected;  // the subject, and the sender's name before "<a@example.pl>"
  };
  const std::vector<Case> cases = {
      // Padded base64 words of one charset: nothing after the first is lost,
      // and the white space between adjacent words goes.
      {"=?utf-8?B?SGVsbG8=?= =?utf-8?B?V29ybGQ=?=", "HelloWorld"},
      {"=?UTF-8?B?WmfFgm9zemVuaWUg?=\r\n =?UTF-8?B?bnIg?= =?utf-8?b?NQ==?=", "Zgłoszenie nr 5"},
      // A character split between two words of one charset.
      {"=?utf-8?B?xQ==?= =?utf-8?B?gg==?=", "ł"},
      // Raw UTF-8 inside a word labelled otherwise, and beside a word.
      {"=?iso-8859-1?Q?J\xc3\xbcrgen?=", "Jürgen"},
      {"J\xc3\xbcrgen =?iso-8859-2?q?M=FCller?=", "Jürgen Müller"},
      // Words of different charsets and plain text between words.
      {"=?iso-8859-2?q?=A3?= =?utf-8?q?=C3=B3d=C5=BA?=", "Łódź"},
      {"=?utf-8?q?a?= b =?utf-8?q?c?=", "a b c"},
      // Not encoded words: left as they stand.
      {"=?utf-8?x?abc?= and =?", "=?utf-8?x?abc?= and =?"},
  };
  for (const Case& c : cases) {
    const Json row = summary_of("From: " + c.raw + " <a@example.pl>\nSubject: " + c.raw + "\n\n");
    EXPECT_EQ(row["subject"], c.expected) << c.raw;
    EXPECT_EQ(row["sender"], c.expected) << c.raw;
  }
}

// A Date is either read in full or ignored. When ignored, sentAt falls back to the server arrival
// time kInternal, written with its own -07:00 offset. Worked cases: "10:00 -0130" is 11:30Z. "cst"
// (-06) gives 16:00Z. "EDT" (-04) gives 14:00Z. The two-digit years "24" and "99" read as 2024 and
// 1999.
TEST(ThreadHeaders, DatesAreReadWhollyOrNotAtAll) {
  ScopedTimeZone tz("UTC");
  struct Case {
    std::string date;
    std::string sent_at;  // empty: unreadable, the server's arrival time stands
  };
  // This is kInternal formatted with its offset kept, which is what sentAt holds when no Date
  // reads.
  const std::string arrival = "2003-07-01T02:44:25-07:00";
  const std::vector<Case> cases = {
      {"Mon, 1 Jan 2024 10:00:00 +0000", "2024-01-01T10:00:00Z"},
      {"1 Jan 2024 10:00 -0130", "2024-01-01T11:30:00Z"},
      // Obsolete syntax: comments inside, zone names in any case, short years.
      {"Mon, 1 Jan 2024 10:00 (comment) +0000", "2024-01-01T10:00:00Z"},
      {"Mon (day) , 1 (d) Jan 2024 10 (h) : 00 : 00 cst", "2024-01-01T16:00:00Z"},
      {"Mon, 1 jan 24 10:00:00 EDT", "2024-01-01T14:00:00Z"},
      {"Fri, 1 Jan 99 10:00:00 GMT", "1999-01-01T10:00:00Z"},
      {"Mon, 1 Jan 2024 10:00:00 +0000 (UTC)", "2024-01-01T10:00:00Z"},
      {"Mon, 1 Jan 2024 10:00:00 +0100 CET", "2024-01-01T09:00:00Z"},
      // A time or zone that does not read: the whole date is unreadable.
      {"Mon, 1 Jan 2024 25:99:00 +0000", ""},
      {"Mon, 1 Jan 2024 nonsense", ""},
      {"Mon, 1 Jan 2024", ""},
      {"Mon, 1 Jan 2024 10:00:00", ""},
      {"Mon, 31 Feb 2024 10:00:00 +0000", ""},
      {"Mon, 1 Jan 2024 10:00:00 +0000 trailing words here", ""},
      {"Mon, 1 Jan 2024 10:00:00 +0000 (unclosed", ""},
  };
  for (const Case& c : cases) {
    const Json row = summary_of("Date: " + c.date + "\n\n");
    // An empty expectation means the Date was rejected, and then the arrival time must stand
    // unchanged.
    EXPECT_EQ(row["sentAt"], c.sent_at.empty() ? arrival : c.sent_at) << c.date;
  }
}

TEST(ThreadHeaders, DateHeaderDecidesAndEndsInZ) {
  ScopedTimeZone tz("XST-02");  // two hours east of UTC, no tz database needed
  // The +1000 offset is removed: 10:52:37 minus ten hours gives 00:52:37Z. The local date and time
  // in a zone two hours east are 2003-07-01 and 02:52, so sentAt is UTC while "date" and "time"
  // follow the process zone.
  const Json row = summary_of("Date: Tue, 1 Jul 2003 10:52:37 +1000\n\n");
  EXPECT_EQ(row["sentAt"], "2003-07-01T00:52:37Z");
  EXPECT_EQ(row["date"], "2003-07-01");
  EXPECT_EQ(row["time"], "02:52");
  // A readable Date marks the row with thread version 1.
  EXPECT_EQ(row["remote"]["threadVersion"], 1);
}

// A Date value of exactly `bytes` bytes: a valid date padded with a comment.
std::string padded_date(std::size_t bytes) {
  // This prefix is 32 bytes, so the comment takes bytes - 33 'c' characters plus ")". For 1025
  // that is 992 'c's, and the total is exactly 1025. The argument must be at least 33, or the
  // size_t subtraction wraps.
  const std::string date = "Tue, 1 Jul 2003 10:52:37 +1000 (";
  return date + std::string(bytes - date.size() - 1, 'c') + ")";
}

// Three inputs give no usable Date: no header, an unparseable value, and a valid date padded to
// 1025 bytes. In each, sentAt keeps the internal time's -07:00 offset, while "date" and "time" are
// shown in UTC: 02:44 at -07:00 is 09:44.
TEST(ThreadHeaders, InternalDateKeepsItsOffsetWithoutAUsableDate) {
  ScopedTimeZone tz("UTC");
  const std::vector<std::string> dates = {"", "Date: nonsense\n",
                                          "Date: " + padded_date(1025) + "\n"};
  for (const std::string& date : dates) {
    const Json row = summary_of(date + "Subject: x\n\n");
    EXPECT_EQ(row["sentAt"], "2003-07-01T02:44:25-07:00") << date.substr(0, 40);
    EXPECT_EQ(row["date"], "2003-07-01");
    EXPECT_EQ(row["time"], "09:44");
  }
  // 1,024 bytes are still read.
  EXPECT_EQ(summary_of("Date: " + padded_date(1024) + "\n\n")["sentAt"], "2003-07-01T00:52:37Z");
}

// With no time given, a refresh keeps the stored sentAt, date and time. It still rewrites the
// thread fields: inReplyTo is removed because the header is absent, references becomes an empty
// array, and messageId becomes "".
TEST(ThreadHeaders, RefreshWithoutAnyTimeKeepsStoredValues) {
  Json record = {{"sentAt", "2020-01-02T03:04:05Z"},
                 {"date", "2020-01-02"},
                 {"time", "03:04"},
                 {"inReplyTo", "<old@x>"},
                 {"remote", {{"uid", 5}}}};
  std::optional<MessageTime> none;
  ASSERT_TRUE(read_conversation_headers(record, "Subject: x\n\n", none).ok());
  EXPECT_EQ(record["sentAt"], "2020-01-02T03:04:05Z");
  EXPECT_EQ(record["time"], "03:04");
  EXPECT_FALSE(record.contains("inReplyTo"));
  EXPECT_EQ(record["references"], Json::array());
  EXPECT_EQ(record["remote"]["threadVersion"], 1);
  EXPECT_EQ(record["remote"]["messageId"], "");

  // Once the stored sentAt is not a readable RFC 3339 time, the same refresh removes threadVersion
  // instead of setting it to 1.
  record["sentAt"] = "yesterday";
  ASSERT_TRUE(read_conversation_headers(record, "Subject: x\n\n", none).ok());
  EXPECT_FALSE(record["remote"].contains("threadVersion"));

  // A record with no "remote" object gets one created to hold the message id.
  Json without_remote = Json::object();
  ASSERT_TRUE(read_conversation_headers(without_remote, "Message-ID: <a@b>\n\n", none).ok());
  EXPECT_EQ(without_remote["remote"]["messageId"], "<a@b>");
}

// Message-ID yields an id only when exactly one distinct valid id is present. Two ids on one line
// or in two headers give "", a repeat of the same id still counts as one, and an id without "@"
// gives "".
TEST(ThreadHeaders, MessageIdNeedsExactlyOneValidId) {
  struct Case {
    std::string headers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Message-ID: <a@b>\n", "<a@b>"},
      {"Message-ID: <a@b> <c@d>\n", ""},
      {"Message-ID: <a@b>\nMessage-ID: <c@d>\n", ""},
      {"Message-ID: <a@b>\nMessage-ID: <a@b>\n", "<a@b>"},
      {"Message-ID: <no-at-sign>\n", ""},
  };
  for (const Case& c : cases) {
    Json record = Json::object();
    std::optional<MessageTime> none;
    read_thread_headers(record, fields_of(c.headers + "\n"), none);
    EXPECT_EQ(record["remote"]["messageId"], c.expected) << c.headers;
  }
}

// The list keeps the first id plus the last 99, 100 in all. With ids 0..149 the kept tail starts
// at 150 - 99 = 51, so ids[1] is <id51@x>.
TEST(MessageIdList, CapsRepeatsAndInvalidIds) {
  // 150 distinct ids: the first and the last 99 remain.
  std::string refs = "References:";
  for (int i = 0; i < 150; ++i) refs += " <id" + std::to_string(i) + "@x>";
  std::vector<std::string> ids = read_message_id_list(fields_of(refs + "\n\n"), "references");
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "<id0@x>");
  EXPECT_EQ(ids[1], "<id51@x>");
  EXPECT_EQ(ids.back(), "<id149@x>");

  // Values adding up to more than 65,536 bytes drop everything.
  const std::string first = "References: <ok@x>\n";
  // The first value "<ok@x>" is 6 bytes and this one is 1 + 65527 + 3 = 65531 bytes, 65537
  // together, one byte over the 65,536 limit.
  std::string second = "References: <" + std::string(65'537 - 7 - 3, 'a') + "@x>\n";
  // The field name is given here as "References" and above as "references", and both find the
  // header.
  EXPECT_EQ(read_message_id_list(fields_of(first + "\n"), "References").size(), 1u);
  EXPECT_TRUE(read_message_id_list(fields_of(first + second + "\n"), "References").empty());

  // In-Reply-To: the last valid id wins.
  Json record = Json::object();
  std::optional<MessageTime> none;
  // "<bad>" has no "@", so it is skipped, and the last valid id "<b@x>" is kept.
  read_thread_headers(record, fields_of("In-Reply-To: <a@x> <b@x> <bad>\n\n"), none);
  EXPECT_EQ(record["inReplyTo"], "<b@x>");
}

// A valid id is enclosed in angle brackets and holds exactly one "@" with text on both sides. It
// contains no space, DEL, non-ASCII byte or extra bracket. Its total length, brackets included, is
// at most 998 bytes: 994 'a's give 998 and pass, 995 give 999 and fail.
TEST(MessageIdList, ValidityRule) {
  for (const char* good : {"<a@b>", "<x.y+z@example.pl>", "<!#$%@~~>"}) {
    EXPECT_TRUE(is_valid_message_id(good)) << good;
  }
  const std::string longest = "<" + std::string(994, 'a') + "@b>";
  EXPECT_EQ(longest.size(), 998u);
  EXPECT_TRUE(is_valid_message_id(longest));
  for (const std::string& bad :
       {std::string("<ab>"), std::string("<@ab>"), std::string("<ab@>"), std::string("<a@b@c>"),
        std::string("<a b@c>"), std::string("a@b"), std::string("<a@>>"), std::string("<a<@b>"),
        std::string("<@>"), std::string("<a\x7f@b>"), std::string("<ł@b>"),
        "<" + std::string(995, 'a') + "@b>"}) {
    EXPECT_FALSE(is_valid_message_id(bad)) << bad;
  }
}

// Groups are flattened into their members, and a member without a display name has a null name. An
// empty or unreadable list yields an empty array, not an error.
TEST(AddressList, GroupsAndUnreadableLists) {
  EXPECT_EQ(parse_address_list("G: a@x, \"B\" <b@x>;, c@x"),
            (Json{{{"email", "a@x"}, {"name", nullptr}},
                  {{"email", "b@x"}, {"name", "B"}},
                  {{"email", "c@x"}, {"name", nullptr}}}));
  EXPECT_EQ(parse_address_list(""), Json::array());
  EXPECT_EQ(parse_address_list("<<<>>>"), Json::array());
  // A "=?" that starts no encoded word stays as it stands, in a name and in an
  // address.
  EXPECT_EQ(parse_address_list("\"Q=?\" <a=?b@x.pl>, c=?d@x.pl"),
            (Json{{{"email", "a=?b@x.pl"}, {"name", "Q=?"}},
                  {{"email", "c=?d@x.pl"}, {"name", nullptr}}}));
}

// Lists as mailers write them, lawful or not, read as GMime's loose reader
// reads them (the program read them through it before it read lists itself),
// with the items of an unclosed stretch kept apart.
TEST(AddressList, LooseReadings) {
  // Each row is read into "name <email>" text so whole lists compare in one string.
  struct Case {
    std::string raw;
    std::string read;  // "name <email>" entries, "<email>" without a name
  };
  const std::vector<Case> cases = {
      {"Nowak, Anna <a@x.pl>, \"Kowalski, Jan\" <k@x.pl>",
       "Nowak, Anna <a@x.pl>, Kowalski, Jan <k@x.pl>"},
      {"\"x\", \"y\" <a@b.pl>", "x, y <a@b.pl>"},
      {"Jan K. Nowak <j@x.pl>, Jan (IT) Nowak <i@x.pl>, a@b.pl (Jan Nowak)",
       "Jan K. Nowak <j@x.pl>, Jan (IT) Nowak <i@x.pl>, Jan Nowak <a@b.pl>"},
      {"user@example.com <user@example.com>", "user@example.com <user@example.com>"},
      {"<<a@x.pl>>, second@example.org>, <third@example.net, fourth@example.net>",
       "<a@x.pl>, <second@example.org>, <third@example.net>, <fourth@example.net>"},
      {"<@relay.example,@b.example:c@d.example>", "<c@d.example>"},
      {"a@[192.0.2.1], b@[1\"2]", "<a@[192.0.2.1]>, <b@[1\"2]>"},
      {"Ann <a@xn--bcher-kva.example>", "Ann <a@bücher.example>"},
      {"\"a\\\"b\" <c@d.pl>", "a\"b <c@d.pl>"},
      {"x y, z@w.pl, a.b, , a@b.pl c@d.pl", "<z@w.pl>, <a.b>, <a@b.pl>, <c@d.pl>"},
      // Groups stand for their members, down to eight groups deep.
      {"undisclosed-recipients:;, G: H: a@x.pl; b@x.pl;, c@x.pl", "<a@x.pl>, <b@x.pl>, <c@x.pl>"},
      {"g1: g2: g3: g4: g5: g6: g7: g8: a@x.pl, g9: b@x.pl;;;;;;;;;, c@x.pl", "<a@x.pl>, <c@x.pl>"},
      // A quote, comment or bracket the value never closes.
      {"\"Jan Kowalski <j@x.pl>", "Jan Kowalski <j@x.pl>"},
      {"j@x.pl (Jan, k@x.pl", "<j@x.pl>, <k@x.pl>"},
      {"Jan (x <p@x.pl>, Anna (1+1=?) Lewandowska <k@x.pl>", "Anna (1+1=?) Lewandowska <k@x.pl>"},
  };
  // An entry with a non-string name, such as null, is printed as "<email>" alone, which is how the
  // expected texts mark entries without a name.
  for (const Case& c : cases) {
    std::string read;
    for (const Json& entry : parse_address_list(c.raw)) {
      if (!read.empty()) read += ", ";
      if (entry["name"].is_string()) read += entry["name"].get<std::string>() + " ";
      read += "<" + entry["email"].get<std::string>() + ">";
    }
    EXPECT_EQ(read, c.read) << c.raw;
  }
}

// Only a "text" marker of "empty" or "html-unavailable" is copied from the old record. Other keys
// such as sender, other text values and a non-object uiFallbacks are ignored. Keys already on the
// fresh record stay, and a carried marker is added beside them.
TEST(UiFallbacks, OnlyBodyMarkersAreCarried) {
  for (const char* marker : {"empty", "html-unavailable"}) {
    Json fresh = {{"id", "x"}};
    carry_ui_fallbacks(fresh, Json{{"uiFallbacks", {{"text", marker}, {"sender", true}}}});
    EXPECT_EQ(fresh["uiFallbacks"], (Json{{"text", marker}}));
  }
  Json fresh = {{"uiFallbacks", {{"subject", true}}}};
  carry_ui_fallbacks(fresh, Json{{"uiFallbacks", {{"text", "other"}}}});
  carry_ui_fallbacks(fresh, Json{{"uiFallbacks", "empty"}});
  EXPECT_EQ(fresh["uiFallbacks"], (Json{{"subject", true}}));
  carry_ui_fallbacks(fresh, Json{{"uiFallbacks", {{"text", "empty"}}}});
  EXPECT_EQ(fresh["uiFallbacks"], (Json{{"subject", true}, {"text", "empty"}}));
}

// A zero offset is written as "Z" and any other offset as ±HH:MM: 09:44:25 UTC at +05:30 is
// 15:14:25+05:30. The parser accepts a lowercase "z", a fraction and second 60, and checks leap
// years, so 2024-02-29 reads and 2023-02-29 does not. It rejects a missing offset, a space in
// place of "T", month 13 and a five-digit year.
TEST(Rfc3339, FormatAndParse) {
  EXPECT_EQ(format_rfc3339({0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339({1057052665, 5 * 3600 + 30 * 60}), "2003-07-01T15:14:25+05:30");
  EXPECT_EQ(parse_rfc3339("2003-07-01T02:44:25-07:00"), (MessageTime{1057052665, -25200}));
  EXPECT_TRUE(parse_rfc3339("2024-02-29T23:59:60.123z"));
  for (const char* bad : {"2023-02-29T00:00:00Z", "2003-07-01T02:44:25", "2003-07-01 02:44Z",
                          "2003-13-01T00:00:00Z", "+10000-01-01T00:00:00Z", "yesterday", ""}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::mail_mime
