// The outgoing builder: its rules in order, the Message-ID, a build → parse
// round trip, and attempts to smuggle header lines through the mail's texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "mail_mime/body.hpp"
#include "mail_mime/fixture.hpp"
#include "mail_mime/outgoing.hpp"
#include "mail_mime/summary.hpp"
#include "support/crypto.hpp"
#include "testkit/testkit.hpp"

namespace velmora::mail_mime {
namespace {

using testing::ScopedEnglish;

// The sender account given to the builder in most cases; the text after its @ becomes the
// Message-ID's domain, as the Message-ID test checks.
constexpr const char* kAccount = "jan@example.pl";

// The accepted baseline: each case copies it and changes one field, so a refusal can be traced to
// that field's rule, and its id is what the Message-ID hash is taken of.
Json valid_mail() {
  return Json{{"id", "6f1c2d3e-0000-4000-8000-000000000001"},
              {"account", "acc-1"},
              {"subject", "Hello"},
              {"recipients", {{{"email", "ewa@example.pl"}, {"name", "Ewa"}}}},
              {"body", {"Hi Ewa"}}};
}

// Sizes are in decoded bytes: 3000 bytes of fill become a base64 text of 4 * ceil(3000 / 3) = 4000
// characters after the comma.
std::string data_url(const std::string& type, std::size_t bytes, char fill = 'a') {
  return "data:" + type + ";base64," + crypto::base64_encode(std::string(bytes, fill));
}

// An empty string means the mail was built, which is how AcceptedEdges checks acceptance;
// ScopedEnglish makes the refusal texts English only while this call runs.
std::string refusal(const Json& mail, const std::string& account = kAccount) {
  ScopedEnglish english;
  Result<BuiltMessage> built = build_outgoing_message(mail, account);
  return built.ok() ? "" : built.error();
}

// A failed build is recorded as a test failure, but a default BuiltMessage is still returned so
// the caller's later checks report instead of crashing.
BuiltMessage built_of(const Json& mail) {
  Result<BuiltMessage> built = build_outgoing_message(mail, kAccount);
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
  return built.ok() ? *built : BuiltMessage{};
}

// The message as the receiving side of this program reads it back.
Json read_back(const BuiltMessage& built) {
  // Only the header block, up to and including the blank line that ends it, goes to the summary
  // builder; the full bytes are used afterwards for the body.
  const std::string headers = built.bytes.substr(0, built.bytes.find("\r\n\r\n") + 4);
  // The account id matches the baseline's "account" field, so the record reads as one of that
  // account's messages.
  Result<Json> record = build_message_summary(headers, "acc-1", "sent", "Sent", 1, 1,
                                              MessageTime{0, 0}, false, false, 0);
  EXPECT_TRUE(record.ok());
  if (!record.ok()) return Json();
  Json r = *record;
  std::optional<MessageTime> time;
  // Fills the body, html and attachments of the record from the complete message; the time
  // returned through the last argument is not checked here.
  Status rendered = render_message_body(r, built.bytes, time);
  EXPECT_TRUE(rendered.ok()) << (rendered.ok() ? "" : rendered.error());
  return r;
}

// Names of the top-level header lines as written (continuations skipped), sorted.
std::vector<std::string> top_header_names(const std::string& bytes) {
  std::vector<std::string> names;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t eol = bytes.find("\r\n", pos);
    const std::string line = bytes.substr(pos, eol - pos);
    pos = eol + 2;
    // The first empty line ends the top-level header block, so headers inside body parts are never
    // counted.
    if (line.empty()) break;
    // A line starting with a space or tab continues the previous header after folding, so it names
    // no header of its own.
    if (line[0] == ' ' || line[0] == '\t') continue;
    std::string name = line.substr(0, line.find(':'));
    // Lowercased so that the comparison ignores the case in which the builder spells each name.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  // Sorted so that the expected lists need not follow the order in which the builder writes the
  // headers.
  std::sort(names.begin(), names.end());
  return names;
}

// Parsers drop the white space around a header value, line breaks included.
std::string trimmed(std::string s) {
  // For an all-blank string the first erase empties it; find_last_not_of then gives npos, plus one
  // wraps to zero, and the second erase removes nothing.
  const char* space = " \t\r\n";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

// Each case expects the first refusal the builder gives, and several carry two faults on purpose,
// so the texts also fix the order of the checks: an empty id with a sender lacking @ is refused
// for the id.
TEST(OutgoingMessage, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string account;
    std::string text;
  };
  // Exactly 100 distinct addresses, the most a message may have, so one more entry anywhere goes
  // over the limit.
  const auto hundred = [](const std::string& prefix) {
    Json list = Json::array();
    for (int i = 0; i < 100; ++i) list.push_back({{"email", prefix + std::to_string(i) + "@x.pl"}});
    return list;
  };
  const std::vector<Case> cases = {
      {"id missing", [](Json& m) { m.erase("id"); }, kAccount, "Invalid sending ID."},
      {"id empty", [](Json& m) { m["id"] = ""; }, kAccount, "Invalid sending ID."},
      {"id number", [](Json& m) { m["id"] = 5; }, kAccount, "Invalid sending ID."},
      {"id 201 bytes", [](Json& m) { m["id"] = std::string(201, 'i'); }, kAccount,
       "Invalid sending ID."},
      {"id before sender", [](Json& m) { m["id"] = ""; }, "no-at-sign", "Invalid sending ID."},
      {"sender without @, before recipients", [](Json& m) { m["recipients"] = Json::array(); },
       "no-at-sign", "Invalid sender address."},
      {"sender not a mailbox", [](Json&) {}, "jan@@example.pl", "Invalid sender address."},
      {"sender with a space", [](Json&) {}, "jan kowalski@example.pl", "Invalid sender address."},
      {"recipients missing", [](Json& m) { m.erase("recipients"); }, kAccount,
       "Choose a message recipient."},
      {"recipients not a list", [](Json& m) { m["recipients"] = "ewa@example.pl"; }, kAccount,
       "Choose a message recipient."},
      {"recipients empty", [](Json& m) { m["recipients"] = Json::array(); }, kAccount,
       "The message must have between 1 and 100 recipients."},
      {"101 recipients",
       [&](Json& m) {
         // One hundred plus one is 101, a single recipient over the limit.
         m["recipients"] = hundred("t");
         m["recipients"].push_back({{"email", "x@x.pl"}});
       },
       kAccount, "The message must have between 1 and 100 recipients."},
      {"recipient without email", [](Json& m) { m["recipients"][0].erase("email"); }, kAccount,
       "Invalid recipient address."},
      {"recipient with CRLF",
       [](Json& m) { m["recipients"][0]["email"] = "ewa@example.pl\r\nBcc: x@y.pl"; }, kAccount,
       "Invalid recipient address."},
      {"recipient not an object", [](Json& m) { m["recipients"][0] = "ewa@example.pl"; }, kAccount,
       "Invalid recipient address."},
      {"100 + 1 cc, before the cc entries are read",
       [&](Json& m) {
         // One hundred recipients plus one cc entry go over the total before the malformed cc
         // address is read, so the count is checked first.
         m["recipients"] = hundred("t");
         m["cc"] = Json::array({{{"email", "broken"}}});
       },
       kAccount, "Too many message recipients."},
      {"bad cc",
       [](Json& m) {
         // A domain-less address in cc is refused with the same text as a bad To address.
         m["cc"] = Json::array({{{"email", "a@"}}});
       },
       kAccount, "Invalid recipient address."},
      {"inReplyTo empty", [](Json& m) { m["inReplyTo"] = ""; }, kAccount,
       "Invalid reply header. Open the reply again."},
      {"inReplyTo with a space", [](Json& m) { m["inReplyTo"] = "<a b@c>"; }, kAccount,
       "Invalid reply header. Open the reply again."},
      {"inReplyTo a list", [](Json& m) { m["inReplyTo"] = Json::array({"<a@b>"}); }, kAccount,
       "Invalid reply header. Open the reply again."},
      {"references not a list", [](Json& m) { m["references"] = "<a@b>"; }, kAccount,
       "Invalid conversation headers. Open the reply again."},
      {"references 101 repeats",
       [](Json& m) { m["references"] = Json(std::vector<std::string>(101, "<a@b>")); }, kAccount,
       "Invalid conversation headers. Open the reply again."},
      {"reference invalid",
       [](Json& m) {
         // One malformed id among valid ones refuses the whole list.
         m["references"] = Json::array({"<a@b>", "<@b>"});
       },
       kAccount, "Invalid conversation headers. Open the reply again."},
      {"references over 65,536 bytes",
       [](Json& m) {
         // Each entry is "<", its number, 990 letters and "@x>": 995 bytes for numbers 0 to 9 and
         // 996 for 10 to 65, so 66 entries make 9,950 + 55,776 = 65,726 bytes, just over 65,536,
         // while every entry stays valid and distinct.
         Json refs = Json::array();
         for (int i = 0; i < 66; ++i) {
           refs.push_back("<" + std::to_string(i) + std::string(990, 'r') + "@x>");
         }
         m["references"] = refs;
       },
       kAccount, "Invalid conversation headers. Open the reply again."},
      {"body missing", [](Json& m) { m.erase("body"); }, kAccount, "Add a message body."},
      {"body a string", [](Json& m) { m["body"] = "text"; }, kAccount, "Add a message body."},
      {"body too long",
       [](Json& m) {
         // The two lines hold 1,999,999 characters between them, which the builder refuses.
         m["body"] = Json::array({std::string(1'000'000, 'a'), std::string(999'999, 'b')});
       },
       kAccount, "The message body is too long."},
      {"blank body",
       [](Json& m) {
         // Empty and space-only lines both count as blank.
         m["body"] = Json::array({"", "  "});
       },
       kAccount, "Add a message body or an attachment."},
      {"numbers only",
       [](Json& m) {
         // Non-string entries carry no text, so a body of numbers alone is blank; the round trip
         // test shows such entries are skipped.
         m["body"] = Json::array({1, 2});
       },
       kAccount, "Add a message body or an attachment."},
      {"blank body, empty attachment list",
       [](Json& m) {
         m["body"] = Json::array({" "});
         // An empty attachment list does not count as an attachment.
         m["attachments"] = Json::array();
       },
       kAccount, "Add a message body or an attachment."},
      {"101 attachments",
       [](Json& m) {
         // The count is refused for 101 entries even though each is a valid empty data URL.
         m["attachments"] = Json(std::vector<Json>(101, Json{{"data", "data:;base64,"}}));
       },
       kAccount, "Too many attachments."},
      {"demo attachment",
       [](Json& m) {
         m["attachments"] = Json::array({{{"data", {{"demo", true}}}}});
       },
       kAccount, "A demo attachment cannot be sent. Add a real file."},
      {"no comma",
       [](Json& m) {
         // Without a comma the data URL has no payload to read.
         m["attachments"] = Json::array({{{"data", "data:text/plain"}}});
       },
       kAccount, "Invalid attachment."},
      {"bad base64",
       [](Json& m) {
         // Two base64 characters without padding are not a whole four-character group, and are
         // refused.
         m["attachments"] = Json::array({{{"data", "data:text/plain;base64,YQ"}}});
       },
       kAccount, "Invalid attachment."},
      {"base64 with a line break",
       [](Json& m) {
         // The base64 text must be one unbroken run; a line break inside it is refused.
         m["attachments"] = Json::array({{{"data", "data:text/plain;base64,YWFh\nYWFh"}}});
       },
       kAccount, "Invalid attachment."},
      {"10 MB then 6 MB",
       [](Json& m) {
         // 10 MiB plus 6 MiB is 16 MiB, over the 15 MiB total, and this refusal wins over the demo
         // entry that follows, so entries are checked in order and the total is refused once it is
         // exceeded.
         m["attachments"] = Json::array({{{"data", data_url("application/zip", 10 * 1024 * 1024)}},
                                         {{"data", data_url("application/zip", 6 * 1024 * 1024)}},
                                         {{"data", {{"demo", true}}}}});
       },
       kAccount, "The total attachment size must not exceed 15 MB."},
      {"formatted over 25 MB",
       [](Json& m) {
         // 15 MiB of data is within the attachment limit (AcceptedEdges accepts it), and alone
         // encodes to 20,971,520 base64 characters; a two-million-character name then carries the
         // formatted message past 25 MB, so that limit is measured on the output.
         m["attachments"] =
             Json::array({{{"name", std::string(2'000'000, ' ')},
                           {"data", data_url("application/zip", 15 * 1024 * 1024)}}});
       },
       kAccount, "The message exceeds 25 MB."},
  };
  for (const Case& c : cases) {
    Json mail = valid_mail();
    c.change(mail);
    EXPECT_EQ(refusal(mail, c.account), c.text) << c.what;
  }
  // Polish by default.
  Json mail = valid_mail();
  // Without ScopedEnglish the same refusal comes in the default language.
  mail.erase("recipients");
  Result<BuiltMessage> pl = build_outgoing_message(mail, kAccount);
  ASSERT_FALSE(pl.ok());
  EXPECT_EQ(pl.error(), "Wybierz odbiorcę wiadomości.");
}

// Values just inside each limit of the refusal test; each must build.
TEST(OutgoingMessage, AcceptedEdges) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"id of 200 bytes", [](Json& m) { m["id"] = std::string(200, 'i'); }},
      {"100 recipients and an empty cc list",
       [](Json& m) {
         // Exactly 100 recipients with an empty cc list stays at the limit, since the empty list
         // adds none.
         m["recipients"] = Json::array();
         for (int i = 0; i < 100; ++i)
           m["recipients"].push_back({{"email", "t" + std::to_string(i) + "@x.pl"}});
         m["cc"] = Json::array();
       }},
      {"cc not a list is ignored", [](Json& m) { m["cc"] = "whatever"; }},
      {"inReplyTo null", [](Json& m) { m["inReplyTo"] = nullptr; }},
      {"shortest reply id", [](Json& m) { m["inReplyTo"] = "<a@b>"; }},
      {"references null", [](Json& m) { m["references"] = nullptr; }},
      {"blank body with an attachment",
       [](Json& m) {
         // A blank body is allowed once any attachment is present, even one with no type and no
         // data.
         m["body"] = Json::array({"", "  "});
         m["attachments"] = Json::array({{{"data", "data:;base64,"}}});
       }},
      {"attachments not a list mean none", [](Json& m) { m["attachments"] = "x"; }},
      {"15 MiB exactly",
       [](Json& m) {
         // 15 * 1024 * 1024 = 15,728,640 decoded bytes is accepted, so the total limit is
         // inclusive and counted in MiB.
         m["attachments"] =
             Json::array({{{"data", data_url("application/zip", 15 * 1024 * 1024)}}});
       }},
  };
  for (const Case& c : cases) {
    Json mail = valid_mail();
    c.change(mail);
    EXPECT_EQ(refusal(mail), "") << c.what;
  }
}

// The Message-ID is "<quon-", the SHA-256 hex of the mail's id, "@" and the sender's domain, so
// building the same mail again gives the same id.
TEST(OutgoingMessage, MessageIdDependsOnIdAndAccountDomainOnly) {
  Json mail = valid_mail();
  const BuiltMessage first = built_of(mail);
  EXPECT_EQ(first.message_id,
            "<quon-" + crypto::sha256_hex("6f1c2d3e-0000-4000-8000-000000000001") + "@example.pl>");
  // Changing the subject leaves the Message-ID unchanged.
  mail["subject"] = "Other";
  EXPECT_EQ(built_of(mail).message_id, first.message_id);
  mail["id"] = "other";
  EXPECT_EQ(built_of(mail).message_id, "<quon-" + crypto::sha256_hex("other") + "@example.pl>");
  Result<BuiltMessage> other_domain = build_outgoing_message(mail, "jan@poczta.example.com");
  ASSERT_TRUE(other_domain.ok());
  EXPECT_EQ(other_domain->message_id,
            "<quon-" + crypto::sha256_hex("other") + "@poczta.example.com>");
  // With two @ signs the domain is the text between the first and the second; an address without @
  // gives no domain.
  EXPECT_EQ(address_domain("a@b@c"), "b");
  EXPECT_EQ(address_domain("nothing"), std::nullopt);
}

TEST(OutgoingMessage, BuildThenParseRoundTrip) {
  ScopedEnglish english;  // placeholders stay Polish whatever the language
  Json mail = valid_mail();
  // Non-ASCII letters, a dash, quotes and a comma all have to be encoded and come back unchanged.
  mail["subject"] = "Zażółć gęślą jaźń — \"cytat\", przecinek";
  // The comma and quotes in the first name must be quoted so the list still splits into three; the
  // numeric name 7 is dropped and reads back as null.
  mail["recipients"] = {{{"email", "ewa@example.pl"}, {"name", "Kot, Ewa \"Kicia\""}},
                        {{"email", "adam@example.pl"}, {"name", 7}},
                        {{"email", "ola@example.pl"}, {"name", "Żaneta Ólska"}}};
  // An empty display name also reads back as null.
  mail["cc"] = {{{"email", "szef@example.pl"}, {"name", ""}}};
  mail["inReplyTo"] = "<parent@example.pl>";
  // The repeated root id is written but read back only once.
  mail["references"] = {"<root@example.pl>", "<parent@example.pl>", "<root@example.pl>"};
  // A 1,500-character line is longer than the 998 a mail line may have, so the body must be
  // encoded, yet it reads back whole.
  const std::string long_line(1500, 'w');
  // Body entries are joined with blank lines, the number 42 is skipped and the inner line break
  // comes back as CRLF, as the body check below shows.
  mail["body"] = {"Cześć,", 42, "druga linia\nz łamaniem", long_line};
  // The four cases are a named PDF, a part with neither name nor type, data lacking the "data:"
  // prefix, and a type containing spaces.
  mail["attachments"] = {
      {{"name", "raport ł.pdf"}, {"data", data_url("application/pdf", 3000, 'p')}},
      {{"data", "data:;base64," + crypto::base64_encode("bez typu")}},
      {{"name", "notes.txt"},
       {"data", "text/plain;charset=utf-8;base64," + crypto::base64_encode("tekst")}},
      {{"name", "x.bin"}, {"data", "data:not a type;base64,AAEC"}},
  };
  const BuiltMessage built = built_of(mail);
  // The envelope sender is the account, and the envelope recipients are To then Cc, in order.
  EXPECT_EQ(built.envelope_from, kAccount);
  EXPECT_EQ(built.envelope_to, (std::vector<std::string>{"ewa@example.pl", "adam@example.pl",
                                                         "ola@example.pl", "szef@example.pl"}));
  // Every line ends in CRLF and none is longer than SMTP allows.
  for (std::size_t pos = 0; pos < built.bytes.size();) {
    const std::size_t eol = built.bytes.find("\r\n", pos);
    // A message whose last line lacks CRLF stops the loop here instead of running off the end.
    ASSERT_NE(eol, std::string::npos);
    EXPECT_LE(eol - pos, 998u);
    EXPECT_EQ(built.bytes.substr(pos, eol - pos).find('\n'), std::string::npos);
    pos = eol + 2;
  }
  // In-Reply-To and References appear only because this mail sets them; no other header is
  // written.
  EXPECT_EQ(
      top_header_names(built.bytes),
      (std::vector<std::string>{"cc", "content-type", "date", "from", "in-reply-to", "message-id",
                                "mime-version", "references", "subject", "to"}));

  const Json r = read_back(built);
  EXPECT_EQ(r["subject"], mail["subject"]);
  EXPECT_EQ(r["email"], kAccount);
  EXPECT_EQ(r["recipients"], (Json{{{"email", "ewa@example.pl"}, {"name", "Kot, Ewa \"Kicia\""}},
                                   {{"email", "adam@example.pl"}, {"name", nullptr}},
                                   {{"email", "ola@example.pl"}, {"name", "Żaneta Ólska"}}}));
  EXPECT_EQ(r["cc"], (Json{{{"email", "szef@example.pl"}, {"name", nullptr}}}));
  EXPECT_EQ(r["remote"]["messageId"], built.message_id);
  EXPECT_EQ(r["inReplyTo"], "<parent@example.pl>");
  // The repeated root id is dropped on reading, leaving two entries.
  EXPECT_EQ(r["references"], (Json{"<root@example.pl>", "<parent@example.pl>"}));
  EXPECT_TRUE(r["sentAt"].is_string());
  // The blank-line joins and the 1,500-character line survive encoding and decoding.
  EXPECT_EQ(r["body"][0], "Cześć,\r\n\r\ndruga linia\r\nz łamaniem\r\n\r\n" + long_line);
  EXPECT_EQ(r["html"], nullptr);
  ASSERT_EQ(r["attachments"].size(), 4u);
  EXPECT_EQ(r["attachments"][0]["name"], "raport ł.pdf");
  EXPECT_EQ(r["attachments"][0]["type"], "pdf");
  // The read-back data URL says application/octet-stream although the part was sent as
  // application/pdf.
  EXPECT_EQ(r["attachments"][0]["data"], "data:application/octet-stream;base64," +
                                             crypto::base64_encode(std::string(3000, 'p')));
  // A part with no name is given a placeholder name when read.
  EXPECT_EQ(r["attachments"][1]["name"], "załącznik");
  EXPECT_EQ(r["attachments"][2]["name"], "notes.txt");
  EXPECT_EQ(r["attachments"][3]["name"], "x.bin");

  // The parts carry the types the data URLs gave (or octet-stream).
  EXPECT_NE(built.bytes.find("Content-Type: application/pdf;"), std::string::npos);
  // The Content-Type is folded onto tab-led lines, and the plain name needs no quotes.
  EXPECT_NE(built.bytes.find("Content-Type: text/plain;\r\n\tcharset=utf-8;\r\n\tname=notes.txt"),
            std::string::npos);
  // No NUL byte reaches the output.
  EXPECT_EQ(std::count(built.bytes.begin(), built.bytes.end(), '\0'), 0);
  // Counts every occurrence, starting each search one byte after the last hit.
  const auto octets = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = built.bytes.find(needle); p != std::string::npos;
         p = built.bytes.find(needle, p + 1))
      ++n;
    return n;
  };
  // Two parts fall back to application/octet-stream: the one with an empty type and the one whose
  // type has spaces.
  EXPECT_EQ(octets("Content-Type: application/octet-stream;"), 2u);
  // The text part is written as UTF-8 text.
  EXPECT_NE(built.bytes.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
}

TEST(OutgoingMessage, SubjectPlaceholderAndBlankTextPart) {
  ScopedEnglish english;
  Json mail = valid_mail();
  // With no subject the reader shows its placeholder, while the builder writes the Subject header
  // with an empty value, as the second half checks.
  mail.erase("subject");
  // A space-only body is accepted thanks to the attachment; the reader marks its text part as
  // empty.
  mail["body"] = Json::array({"   "});
  mail["attachments"] = {{{"name", "a.txt"}, {"data", "data:text/plain;base64,YQ=="}}};
  const Json r = read_back(built_of(mail));
  EXPECT_EQ(r["subject"], "(bez tematu)");
  EXPECT_EQ(r["uiFallbacks"]["text"], "empty");

  mail["subject"] = "";
  const BuiltMessage built = built_of(mail);
  // parse_header_block reads the whole message bytes and returns its header fields.
  Result<HeaderFields> fields = parse_header_block(built.bytes);
  ASSERT_TRUE(fields.ok());
  const HeaderField* subject = first_header(*fields, "Subject");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(subject->value, "");
}

// Reads a built message's Subject and To back with Python's email package, an
// independent parser: each line is "subject", then one "name|address" a line.
std::vector<std::string> python_read_back(const std::string& bytes) {
  testkit::TempDir dir;
  const auto file = dir.path() / "message.eml";
  testkit::write_file(file, bytes);
  // The script prints the decoded subject, then each To address as display name, "|" and address,
  // one per line.
  const std::string script =
      "import sys, email, email.policy, email.utils\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "print(str(m['subject']))\n"
      "for a in m['to'].addresses: print(a.display_name + '|' + a.addr_spec)\n";
  testkit::write_file(dir.path() / "read.py", script);
  const std::string command =
      "python3 '" + (dir.path() / "read.py").string() + "' '" + file.string() + "'";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  // If the process cannot start the result is empty, which fails the caller's comparison.
  if (pipe == nullptr) return lines;
  char buffer[4096];
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  // Splits on "\n" and keeps a last line without a newline; a trailing newline adds no empty entry
  // because the loop stops at the end.
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t eol = out.find('\n', pos);
    lines.push_back(out.substr(pos, eol - pos));
    pos = eol == std::string::npos ? out.size() : eol + 1;
  }
  return lines;
}

// Text that merely looks like MIME encoded words must be encoded by the builder itself, so that no
// reader decodes what the user typed.
TEST(OutgoingMessage, TextThatLooksEncodedArrivesAsTyped) {
  const std::vector<std::string> typed = {
      "=?utf-8?q?Invoice=0ABcc:_boss@example.pl?=",
      "Evil =?utf-8?q?=3Cevil=40attacker=2Eexample=3E?=",
      "=?UTF-8?B?RXZpbCA8ZXZpbEBhdHRhY2tlci5leGFtcGxlPg==?=",
      "Zażółć =?iso-8859-2?q?g=EA=B6l=B1?= " + std::string(80, 'x'),
  };
  for (const std::string& text : typed) {
    SCOPED_TRACE(text);
    Json mail = valid_mail();
    mail["subject"] = text;
    // The second name, with a comma and quotes, checks that the first name's handling does not
    // break the address list apart.
    mail["recipients"] = {{{"email", "ewa@example.pl"}, {"name", text}},
                          {{"email", "ola@example.pl"}, {"name", "Ola, \"Kot\""}}};
    const BuiltMessage built = built_of(mail);
    // Our own reader and an independent one both see the typed text.
    const Json r = read_back(built);
    EXPECT_EQ(r["subject"], text);
    ASSERT_EQ(r["recipients"].size(), 2u);
    EXPECT_EQ(r["recipients"][0], (Json{{"email", "ewa@example.pl"}, {"name", text}}));
    EXPECT_EQ(r["recipients"][1], (Json{{"email", "ola@example.pl"}, {"name", "Ola, \"Kot\""}}));
    EXPECT_EQ(
        python_read_back(built.bytes),
        (std::vector<std::string>{text, text + "|ewa@example.pl", "Ola, \"Kot\"|ola@example.pl"}));
  }
  // Line breaks typed into a display name arrive as spaces, readable by a
  // strict parser.
  Json mail = valid_mail();
  // The CRLF inside the name arrives as a single space.
  mail["recipients"] = {{{"email", "ewa@example.pl"}, {"name", "Ewa\r\nKowalska"}}};
  const std::vector<std::string> lines = python_read_back(built_of(mail).bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Ewa Kowalska|ewa@example.pl");
}

// Each text goes into the subject, a To name, a Cc name with an extra CRLF and an attachment name,
// and must stay inside the header it was put in.
TEST(OutgoingMessage, HeaderInjectionAttemptsStayInsideTheirHeaders) {
  const std::vector<std::string> attacks = {
      "Hi\r\nBcc: evil@x.pl",
      "Hi\nBcc: evil@x.pl",
      "Hi\rBcc: evil@x.pl",
      "\r\n\r\nInjected body",
      "Zażółć\r\nBcc: evil@x.pl\r\n",
      std::string(150, 'x') + "\r\nBcc: evil@x.pl",
      "a\r\n Bcc: evil@x.pl",
      "nul\0Bcc: evil@x.pl",
      "x\r\nContent-Type: text/html\r\n\r\n<script>",
  };
  for (const std::string& attack : attacks) {
    SCOPED_TRACE(attack);
    Json mail = valid_mail();
    mail["subject"] = attack;
    mail["recipients"] = {{{"email", "ewa@example.pl"}, {"name", attack}}};
    mail["cc"] = {{{"email", "ola@example.pl"}, {"name", attack + "\r\n"}}};
    mail["attachments"] = {{{"name", attack}, {"data", "data:application/zip;base64,UEs="}}};
    const BuiltMessage built = built_of(mail);

    // No line anywhere in the message starts a header the builder did not write.
    for (std::size_t pos = 0; pos < built.bytes.size();) {
      const std::size_t eol = built.bytes.find("\r\n", pos);
      std::string line = built.bytes.substr(pos, eol - pos);
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // rfind with position 0 checks only whether the line starts with the prefix.
      EXPECT_NE(line.rfind("bcc:", 0), 0u) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos);
      pos = eol + 2;
    }
    // Exactly the headers the builder writes for this mail, so no text produced an extra one.
    EXPECT_EQ(top_header_names(built.bytes),
              (std::vector<std::string>{"cc", "content-type", "date", "from", "message-id",
                                        "mime-version", "subject", "to"}));

    // The texts come back whole, NUL dropped and each run of line breaks one
    // space (strict parsers refuse an address header with encoded breaks).
    std::string expected = attack;
    std::erase(expected, '\0');
    std::string folded;
    bool in_break = false;
    for (char c : expected) {
      const bool line_break = c == '\r' || c == '\n';
      if (!line_break) folded += c;
      if (line_break && !in_break) folded += ' ';
      in_break = line_break;
    }
    const Json r = read_back(built);
    EXPECT_EQ(r["subject"], trimmed(folded));
    EXPECT_EQ(r["recipients"][0]["name"], trimmed(folded));
    // The Cc name's extra CRLF folds to a trailing space, which trimming removes, so it matches
    // the others.
    EXPECT_EQ(r["cc"][0]["name"], trimmed(folded));
    ASSERT_EQ(r["recipients"].size(), 1u);
    EXPECT_EQ(r["recipients"][0]["email"], "ewa@example.pl");
    ASSERT_EQ(r["cc"].size(), 1u);
    EXPECT_EQ(r["cc"][0]["email"], "ola@example.pl");
    ASSERT_EQ(r["attachments"].size(), 1u);
    // The zip part's data reads back whole under application/octet-stream.
    EXPECT_EQ(r["attachments"][0]["data"], "data:application/octet-stream;base64,UEs=");
    // The attachment name instead drops control bytes, DEL, "/" and "\" outright, so a line break
    // disappears rather than becoming a space.
    std::string cleaned;
    for (char c : expected) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != '/' && c != '\\') cleaned += c;
    }
    EXPECT_EQ(r["attachments"][0]["name"], cleaned);
    // The body stays the baseline's text whatever went into the headers.
    EXPECT_EQ(r["body"][0], "Hi Ewa");
  }
}

}  // namespace
}  // namespace velmora::mail_mime
