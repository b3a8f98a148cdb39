// Header text from outside: what lawful and unusual values read as, and a cost
// linear in its length for the shapes that make a reader of encoded words
// search from every word start to the end of the value, through the list row,
// the address lists and attachment names.
// Each value is 1 MiB; a quiet machine reads each in well under a second (see
// bench_mail_mime), and the bound leaves room for a loaded one while still
// failing a reader that is quadratic (minutes at this size).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "mail_mime/body.hpp"
#include "mail_mime/summary.hpp"
#include "support/utf8.hpp"

namespace velmora::mail_mime {
namespace {

constexpr std::size_t kValueBytes = 1 << 20;
constexpr double kBoundSeconds = 6.0;

std::string repeated(std::string_view piece, std::size_t bytes = kValueBytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

std::string repeated_numbered(std::string_view format, std::size_t bytes = kValueBytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += fmt::format(fmt::runtime(format), i);
  return out;
}

Json summary_of(const std::string& block) {
  Result<Json> row =
      build_message_summary(block, "acc", "inbox", "INBOX", 1, 1, MessageTime{}, true, false, 1);
  EXPECT_TRUE(row.ok());
  return row.ok() ? *row : Json::object();
}

Json attachments_of(const std::string& part_headers) {
  const std::string raw =
      "From: a@x.pl\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
      part_headers + "\r\n\r\nx\r\n--b--\r\n";
  Json record = Json::object();
  std::optional<MessageTime> time;
  Status status = render_message_body(record, raw, time);
  EXPECT_TRUE(status.ok());
  return record.value("attachments", Json::array());
}

std::string first_name(const Json& attachments) {
  return attachments.size() == 1 ? attachments[0].value("name", "") : std::string("(none)");
}

// An address list as "name <email>" entries, "<email>" where it has no name.
std::string entries_text(const Json& entries) {
  std::string out;
  for (const Json& entry : entries) {
    if (!out.empty()) out += ", ";
    if (entry["name"].is_string()) out += entry["name"].get<std::string>() + " ";
    out += "<" + entry["email"].get<std::string>() + ">";
  }
  return out;
}

// What each kind of header value reads as: lawful values that the linear
// reader must read as GMime's lenient reader always did, values with a "=?"
// that starts no word (never shown with anything standing in for it),
// addresses, which are never decoded, and lists whose structure no word
// start may swallow.
TEST(HeaderValues, ReadAsWrittenOrDecodedNeverAsAStandIn) {
  enum Kind { kSubject, kSenderName, kSenderAddress, kCc, kFileName };
  struct Case {
    Kind kind;
    std::string raw;  // the header value, or the part's parameters for kFileName
    std::string expected;
  };
  const std::string zolw = "żółw";
  const std::vector<Case> cases = {
      // Base64 that does not read strictly, in a complete word.
      {kSubject, "=?UTF-8?B?xbzDs8WCdx==?=", zolw},
      {kSubject, "=?UTF-8?B?xbzDs8WCdx==?= =?UTF-8?B?IGtvdA==?=", zolw + " kot"},
      {kSubject, "=?UTF-8?B?xbzDs8WCdx?=", zolw},
      {kSubject, "=?utf-8?b?YQ==YQ==?=", "aa"},
      {kSubject, "=?utf-8?b?YWJj ZGVm?=", "abcdef"},
      {kSenderName, "=?UTF-8?B?xbzDs8WCdx==?= <a@x.pl>", zolw},
      {kSenderName, "=?UTF-8?B?xbzDs8WCdx==?= =?UTF-8?B?IGtvdA==?= <a@x.pl>", zolw + " kot"},
      {kFileName, "attachment; filename=\"=?UTF-8?B?xbzDs8WCdx==?=\"", zolw},
      {kFileName, "attachment; filename=\"=?UTF-8?B?xbzDs8WCdx==?=.pdf\"", zolw + ".pdf"},
      // A "=?" that starts no word, alone and before a word.
      {kSubject, "1+1=? 2 =?utf-8?q?M=C3=BCller?=", "1+1=? 2 Müller"},
      {kSubject, "=?b =?utf-8?q?a?=", "=?b a"},
      {kSenderName, "\"a=?b\" <c@x.pl>", "a=?b"},
      {kFileName, "attachment; filename=\"a=?b.pdf\"", "a=?b.pdf"},
      {kFileName, "attachment; filename*0=\"a=?b\"; filename*1=\"c.pdf\"", "a=?bc.pdf"},
      {kFileName, "attachment; filename*=utf-8''a=?b.pdf", "a=?b.pdf"},
      {kFileName, "attachment; filename*0*=utf-8''a=?b; filename*1=\"c.pdf\"", "a=?bc.pdf"},
      {kFileName, "attachment; filename*=iso-8859-2''%A3=?d.pdf", "Ł=?d.pdf"},
      {kFileName, "inline; filename=?tf-8?B?abc.pdf", "?tf-8?B?abc.pdf"},
      {kFileName, "inline; filename=?tf-8?B?YWJj?=", "?tf-8?B?YWJj?="},
      // The stand-in's own text, written by a sender.
      {kSubject, "=?UTF-8?Q?=3D=3F?=", "=?"},
      {kSenderAddress, "a=?UTF-8?Q?=3D=3F?=b@example.org", "a=?UTF-8?Q?=3D=3F?=b@example.org"},
      {kSenderAddress, "Ann <a=?utf-8?q?=3d=3f?=b@example.org>",
       "a=?utf-8?q?=3d=3f?=b@example.org"},
      {kSenderAddress, "a=?b@x.pl", "a=?b@x.pl"},
      {kFileName, "attachment; filename*0=\"=?utf-8?q?x?=\"", "=?utf-8?q?x?="},
      // A word start never swallows the structure of a list: a display name
      // cut inside its encoded word, literal "=?" and "?=" in quoted strings,
      // local parts and parameters.
      {kCc, "jan@example.org (=?utf-8?q?Jan_K), =?utf-8?q?Anna?= <anna@example.org>",
       "=?utf-8?q?Jan_K <jan@example.org>, Anna <anna@example.org>"},
      {kSenderAddress, "=?utf-8?q?Jan_Kowalski <jan@example.org>, =?utf-8?q?Anna?= <anna@x.org>",
       "jan@example.org"},
      {kCc, "=?utf-8?b?SmFu <jan@example.org>, =?utf-8?b?QW5uYQ==?= <anna@example.org>",
       "=?utf-8?b?SmFu <jan@example.org>, Anna <anna@example.org>"},
      {kCc, "a=?b?q?c@example.org, d?=e@example.org", "<a=?b?q?c@example.org>, <d?=e@example.org>"},
      {kCc, "a=?b?q?c@example.org,d?=e@example.org", "<a=?b?q?c@example.org>, <d?=e@example.org>"},
      {kCc, "\"=?x?b?\" <a@example.org>, \"?=\" <b@example.org>",
       "=?x?b? <a@example.org>, ?= <b@example.org>"},
      {kSenderName, "=?x?b? <=?=@example.org>", "=?x?b?"},
      {kSenderAddress, "=?x?b? <=?=@example.org>", "=?=@example.org"},
      {kSubject, "=? =?x?b? =?Utf-8?B?Y2Fmw6l=?=  =?Utf-8?B?ICws?=", "=? =?x?b? café ,,"},
      {kFileName, "attachment; filename=\"=?x?Q?.pdf\"; size=1; creation-date=\"?=\"",
       "=?x?Q?.pdf"},
      // White space a sender left in a word is forgiven only where the word is
      // unmistakable; literal text that merely looks like one reads as written.
      {kSubject, "=?utf-8?q?Hello World?=!", "Hello World!"},
      {kSubject, "Q=? =?x?q? b?=c", "Q=? =?x?q? b?=c"},
      {kSubject, "=?= =?a?q?b what?=", "=?= =?a?q?b what?="},
      {kSenderName, "\"=?utf-8?q?Jan Kowalski?=\" <jan@x.pl>", "Jan Kowalski"},
      {kFileName, "attachment; filename=\"=?utf-8?q?a b.pdf?=\"", "a b.pdf"},
      {kFileName, "attachment; filename==?utf-8?q?document_(1).pdf?=", "document (1).pdf"},
      // Specials a sender left unencoded inside an encoded display name are
      // the name's text within its own item, never the list's structure.
      {kCc, "=?utf-8?q?Zesp=C3=B3=C5=82;_dzia=C5=82_IT?= <it@firma.pl>",
       "Zespół; dział IT <it@firma.pl>"},
      {kCc, "=?utf-8?q?=C5=BBaneta_<zanetka>?= <z@firma.pl>", "Żaneta <zanetka> <z@firma.pl>"},
      {kCc, "=?utf-8?q?J=C3=B3zef_(Dzia=C5=82_IT?= <j@firma.pl>, anna@firma.pl, ola@firma.pl",
       "Józef (Dział IT <j@firma.pl>, <anna@firma.pl>, <ola@firma.pl>"},
      {kCc, "=?utf-8?q?\\Jan\\?= <a@x.pl>, b@x.pl", "\\Jan\\ <a@x.pl>, <b@x.pl>"},
      {kSenderName, "=?utf-8?q?Jan_(IT)?= <jan@x.pl>", "Jan (IT)"},
      {kCc, "=?UTF-8?q?Fusheng=20Huang(=E9=BB=84=E5=AF=8C=E7=94=9F)?= <f@x.org>",
       "Fusheng Huang(黄富生) <f@x.org>"},
      {kSenderName, "=?UTF-8?Q? \"Marcin_Seku=C5=82a\" ?= <m@x.pl>", "\"Marcin Sekuła\""},
      {kSenderName, "=?ISO-8859-1?Q?\"Andr=E9_Almeida\"?= <a@x.org>", "\"André Almeida\""},
      {kSenderName, "=?utf-8?q?Jan Kowalski?= <jan@example.org>", "Jan Kowalski"},
      {kSubject, "=?UTF-8?B?\r\n xbzDs8WCdw==?=", zolw},
      {kFileName, "attachment; filename==?utf-8?q?raport;_wersja_2.pdf?=", "raport; wersja 2.pdf"},
      {kCc, "a@[1\"2], x.=?utf-8?q?y@example.org, z?=.w@example.org, c@[3\"4]",
       "<a@[1\"2]>, <x.=?utf-8?q?y@example.org>, <z?=.w@example.org>, <c@[3\"4]>"},
      // ...but a word holding a comma after an "@" would take in another
      // item: these are two addresses whose local parts hold "=?" and "?=".
      {kCc, "=?b?q?c@example.org, d?=e@example.org", "<=?b?q?c@example.org>, <d?=e@example.org>"},
      {kCc, "=?x?q?a <b?=@c.org>", "=?x?q?a <b?=@c.org>"},
      // Well-formed controls.
      {kSubject, "=?UTF-8?B?xbzDs8WCdw==?=", zolw},
      {kSubject, "=?iso-8859-2?Q?=A3=F3d=BC?=", "Łódź"},
      {kSenderName, "=?utf-8?q?Kowalski,_Jan?= <jan@x.pl>", "Kowalski, Jan"},
      {kSenderAddress, "=?utf-8?q?Jan?= <jan.nowak+tag@x.pl>", "jan.nowak+tag@x.pl"},
      {kFileName, "attachment; filename=\"=?utf-8?q?faktura_=C5=BC?=.pdf\"", "faktura ż.pdf"},
      {kFileName, "attachment; filename*=UTF-8''%C5%BC%C3%B3%C5%82w.pdf", zolw + ".pdf"},
      {kFileName, "attachment; filename*0*=UTF-8''%C5%BC; filename*1*=%C3%B3.pdf", "żó.pdf"},
  };
  for (const Case& c : cases) {
    std::string read;
    if (c.kind == kFileName) {
      read =
          first_name(attachments_of("Content-Type: application/octet-stream\r\n"
                                    "Content-Disposition: " +
                                    c.raw));
    } else if (c.kind == kSubject) {
      read = summary_of("From: a@x.pl\r\nSubject: " + c.raw + "\r\n\r\n")["subject"];
    } else if (c.kind == kCc) {
      read = entries_text(summary_of("From: a@x.pl\r\nCc: " + c.raw + "\r\n\r\n")["cc"]);
    } else {
      const Json row = summary_of("From: " + c.raw + "\r\nSubject: s\r\n\r\n");
      read = row[c.kind == kSenderName ? "sender" : "email"];
    }
    EXPECT_EQ(read, c.expected) << c.raw;
  }
}

TEST(HeaderCost, QuadraticShapesReadInLinearTime) {
  const std::string unended = repeated("=?a?q?x ");
  const std::string unended_tight = repeated("=?a?q?x");
  // Base64 word starts, each holding the next, their only end far away: a
  // word's text holds no word start, so only the last start makes a word (of
  // no text) and the rest shows as written.
  const std::string base64_nested = repeated("=?a?b?x=") + "?=";
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Case> cases = {
      {"subject of word starts that never end",
       [&] {
         EXPECT_EQ(summary_of("Subject: " + unended + "\r\n\r\n")["subject"],
                   std::string(utf8::trim(unended)));
       }},
      {"subject of word starts without white space",
       [&] {
         EXPECT_EQ(summary_of("Subject: " + unended_tight + "\r\n\r\n")["subject"], unended_tight);
       }},
      {"subject of base64 word starts nested in one word",
       [&] {
         EXPECT_EQ(summary_of("Subject: " + base64_nested + "\r\n\r\n")["subject"],
                   base64_nested.substr(0, base64_nested.size() - 10));
       }},
      {"subject of many adjacent words",
       [&] {
         const std::string subject =
             summary_of("Subject: " + repeated("=?utf-8?q?a=C5=82?= ") + "\r\n\r\n")["subject"];
         EXPECT_EQ(subject.substr(0, 9), "ałałał");
         EXPECT_EQ(subject.find(' '), std::string::npos);
       }},
      {"subject of words with text between them",
       [&] {
         const std::string subject =
             summary_of("Subject: " + repeated("=?utf-8?q?a?=x") + "\r\n\r\n")["subject"];
         EXPECT_EQ(subject.substr(0, 6), "axaxax");
       }},
      {"subject of words in alternating charsets",
       [&] {
         const std::string subject = summary_of(
             "Subject: " + repeated("=?utf-8?q?a?= =?iso-8859-2?q?=A3?= ") + "\r\n\r\n")["subject"];
         EXPECT_EQ(subject.substr(0, 9), "aŁaŁaŁ");
       }},
      {"sender name of word starts that never end",
       [&] {
         const Json row = summary_of("From: " + unended + "<a@example.pl>\r\n\r\n");
         EXPECT_EQ(row["email"], "a@example.pl");
         EXPECT_EQ(row["sender"], std::string(utf8::trim(unended)));
       }},
      {"long address list",
       [&] {
         const std::string list = repeated_numbered("a{}@example.pl, ");
         const Json row = summary_of("To: " + list + "\r\n\r\n");
         EXPECT_EQ(row["recipients"].size(),
                   static_cast<std::size_t>(std::count(list.begin(), list.end(), '@')));
       }},
      {"long address list of encoded names",
       [&] {
         const std::string list = repeated_numbered("=?utf-8?q?Adresat_=C5=81_{0}?= <a{0}@x.pl>, ");
         const Json row = summary_of("Cc: " + list + "\r\n\r\n");
         ASSERT_EQ(row["cc"].size(),
                   static_cast<std::size_t>(std::count(list.begin(), list.end(), '@')));
         EXPECT_EQ(row["cc"][1], (Json{{"email", "a1@x.pl"}, {"name", "Adresat Ł 1"}}));
       }},
      {"subject of words holding white space in unknown charsets",
       [&] {
         const std::string subject = repeated_numbered("=?x{}?q?a b?= ");
         EXPECT_EQ(summary_of("Subject: " + subject + "\r\n\r\n")["subject"],
                   std::string(utf8::trim(subject)));
       }},
      {"address list of encoded names with unencoded commas",
       [&] {
         const std::string list = repeated_numbered("=?utf-8?q?Nowak,_Anna_{0}?= <a{0}@x.pl>,");
         const Json row = summary_of("To: " + list + "\r\n\r\n");
         ASSERT_EQ(row["recipients"].size(),
                   static_cast<std::size_t>(std::count(list.begin(), list.end(), '@')));
         EXPECT_EQ(row["recipients"][1], (Json{{"email", "a1@x.pl"}, {"name", "Nowak, Anna 1"}}));
       }},
      {"attached message whose To list holds no address",
       [&] {
         const Json attachments = attachments_of(
             "Content-Type: message/rfc822\r\n\r\nFrom: a@x.pl\r\nTo: " + repeated("x y, ") +
             "\r\nSubject: s\r\n\r\nbody");
         EXPECT_EQ(attachments.size(), 1u);
       }},
      {"attachment name of word starts that never end",
       [&] {
         const std::string name =
             first_name(attachments_of("Content-Type: application/octet-stream\r\n"
                                       "Content-Disposition: attachment; filename=\"" +
                                       unended + "\""));
         EXPECT_EQ(name.substr(0, 16), "=?a?q?x =?a?q?x ");
       }},
      {"attachment name of many encoded words",
       [&] {
         const std::string name =
             first_name(attachments_of("Content-Type: application/octet-stream; name=\"" +
                                       repeated("=?utf-8?q?=C5=BC?= ") + "\""));
         EXPECT_EQ(name.substr(0, 6), "żżż");
       }},
      {"RFC 2231 attachment name of word starts",
       [&] {
         const std::string name =
             first_name(attachments_of("Content-Type: application/octet-stream\r\n"
                                       "Content-Disposition: attachment; filename*=utf-8''" +
                                       repeated("a=?") + ".pdf"));
         EXPECT_EQ(name.substr(0, 9), "a=?a=?a=?");
       }},
      {"address list of word starts in addresses",
       [&] {
         const std::string list = repeated_numbered("a=?{}@example.pl, ");
         const Json row = summary_of("Cc: " + list + "\r\n\r\n");
         ASSERT_EQ(row["cc"].size(),
                   static_cast<std::size_t>(std::count(list.begin(), list.end(), '@')));
         EXPECT_EQ(row["cc"][1]["email"], "a=?1@example.pl");
       }},
      {"attachment name in many RFC 2231 continuations",
       [&] {
         std::string header =
             "Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
             " filename*0*=utf-8''%C5%81";
         for (int i = 1; header.size() < kValueBytes; ++i) {
           header += fmt::format(";\r\n filename*{}*=%C5%81", i);
         }
         const std::string name = first_name(attachments_of(header + ".pdf"));
         EXPECT_EQ(name.substr(0, 6), "ŁŁŁ");
       }},
  };
  // GMime's own list reader starts over from every item without an address
  // and reads on to the end; every message it parses, attached ones too, used
  // to read its address headers so. Each list goes through the row and the
  // reader.
  for (const std::string item :
       {"\"x\", ", "x y, ", "(x), ", "g: ", "=?a?q?x, =?utf-8?q?(a;b)?=, "}) {
    cases.push_back({"address lists of \"" + item + "\" through the row and the reader", [item] {
                       const std::string list = repeated(item);
                       const std::string block = "From: a@x.pl\r\nTo: " + list + "\r\nCc: " + list +
                                                 "\r\nReply-To: " + list + "\r\nSubject: s\r\n\r\n";
                       const Json row = summary_of(block);
                       EXPECT_EQ(row["email"], "a@x.pl");
                       Json record = Json::object();
                       std::optional<MessageTime> time;
                       EXPECT_TRUE(render_message_body(record, block, time).ok());
                       EXPECT_EQ(record["replyTo"].size(), row["recipients"].size());
                     }});
  }
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    c.run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), kBoundSeconds) << c.name;
  }
}

}  // namespace
}  // namespace velmora::mail_mime
