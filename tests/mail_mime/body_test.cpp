// Rendering whole messages into records: the MIME walk, its caps, charsets,
// placeholders and the stored lists.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mail_mime/body.hpp"
#include "mail_mime/fixture.hpp"
#include "support/crypto.hpp"

namespace velmora::mail_mime {
namespace {

using testing::matches_golden;
using testing::read_fixture;
using testing::ScopedEnglish;
using testing::ScopedTimeZone;

// A record as the list row leaves it, rendered with `raw`.
Json rendered(const std::string& raw) {
  // The record is seeded the way the list row leaves it, with remote.loaded false, so a test can
  // see rendering set loaded to true and add renderVersion. A failed render still returns the
  // record, and the error text is attached to the failure.
  Json record = {{"id", "remote:a:x:1:1"}, {"remote", {{"uid", 1}, {"loaded", false}}}};
  std::optional<MessageTime> time;
  Status status = render_message_body(record, raw, time);
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error());
  return record;
}

// Only the status matters here, so an empty record is used. The helper returns the error text, or
// an empty string when rendering succeeds.
std::string failure_of(const std::string& raw) {
  Json record = Json::object();
  std::optional<MessageTime> time;
  Status status = render_message_body(record, raw, time);
  return status.ok() ? "" : status.error();
}

// Builds a minimal single-part message with LF line endings. The blank line between headers and
// body is what ends the header block.
std::string message(const std::string& content_type, const std::string& body) {
  return "From: a@x.pl\nSubject: t\nMIME-Version: 1.0\nContent-Type: " + content_type + "\n\n" +
         body;
}

// The time zone is pinned to UTC so any times in the golden records do not depend on the machine
// running the test.
TEST(RenderBody, GoldenRecords) {
  ScopedTimeZone tz("UTC");
  for (const char* name : {"plain_simple", "alternative_related", "nested_mixed", "inline_both"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(matches_golden(rendered(read_fixture(std::string(name) + ".eml")),
                               std::string(name) + ".rendered.json"));
  }
}

TEST(RenderBody, AlternativeYieldsTextAndHtml) {
  const Json r = rendered(read_fixture("alternative_related.eml"));
  // The text/plain alternative becomes the body with its CRLF kept, while the preview joins its
  // lines with a single space.
  EXPECT_EQ(r["body"], Json::array({"Zamówienie nr 17 zostało wysłane.\r\nDziękujemy!"}));
  EXPECT_EQ(r["preview"], "Zamówienie nr 17 zostało wysłane. Dziękujemy!");
  EXPECT_TRUE(r["html"].get<std::string>().find("<b>nr 17</b>") != std::string::npos);
  // The related part's images: by Content-ID, by Content-Location, and one
  // without either that is only an attachment.
  ASSERT_EQ(r["inlineImages"].size(), 2u);
  EXPECT_EQ(r["inlineImages"][0]["cid"], "logo@sklep");
  EXPECT_EQ(r["inlineImages"][0]["data"], "data:image/png;base64,iVBORw0KGgo=");
  // An image found only by Content-Location still counts as inline, with a null cid.
  EXPECT_EQ(r["inlineImages"][1]["cid"], nullptr);
  EXPECT_EQ(r["inlineImages"][1]["location"], "banner.gif");
  ASSERT_EQ(r["attachments"].size(), 1u);
  EXPECT_EQ(r["attachments"][0]["name"], "zdjecie.jpg");
  EXPECT_EQ(r["attachments"][0]["type"], "image");
  EXPECT_FALSE(r.contains("uiFallbacks"));
  EXPECT_EQ(r["remote"]["loaded"], true);
  EXPECT_EQ(r["remote"]["renderVersion"], 2);
}

TEST(RenderBody, HtmlOnlyIsRenderedAt100Columns) {
  const Json r = rendered(read_fixture("html_only.eml"));
  EXPECT_EQ(r["body"][0],
            "# Witaj żaku!\n\nTo jest **ważne** i *pilne*, a kod to `X-1`.\n\n* pierwszy\n* drugi"
            "\n\nZobacz ofertę[1].\n\n[1]: https://example.pl/oferta");
  EXPECT_NE(r["html"].get<std::string>().find("<script>"), std::string::npos);  // stored as is
  EXPECT_FALSE(r.contains("uiFallbacks"));

  // 30 + 1 + 69 is exactly 100 characters, so that run fills the first line. The following " c"
  // would make 102 characters, so "c" wraps to a line of its own.
  const std::string wide = "<p>" + std::string(30, 'a') + " " + std::string(69, 'b') + " c</p>";
  EXPECT_EQ(rendered(message("text/html", wide))["body"][0],
            std::string(30, 'a') + " " + std::string(69, 'b') + "\nc");
}

TEST(RenderBody, HtmlConversionFailureUsesTheSentence) {
  std::string deep;
  // 2000 nested divs make the HTML conversion fail. The record still gets the fixed sentence as
  // its body, a "html-unavailable" marker and the unchanged HTML.
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  const Json r = rendered(message("text/html", deep + "x"));
  EXPECT_EQ(r["body"][0], "Nie można przygotować podglądu tekstowego tej wiadomości HTML.");
  EXPECT_EQ(r["uiFallbacks"]["text"], "html-unavailable");
  EXPECT_EQ(r["html"], deep + "x");
}

TEST(RenderBody, OnlyAttachmentsGivesTheEmptyPlaceholder) {
  // The record is pre-seeded with a sender marker to show that rendering adds and removes only the
  // "text" key of uiFallbacks and keeps the others.
  Json record = {{"uiFallbacks", {{"sender", true}}}, {"remote", Json::object()}};
  std::optional<MessageTime> time;
  ASSERT_TRUE(render_message_body(record, read_fixture("attachments_only.eml"), time).ok());
  EXPECT_EQ(record["body"], Json::array({"Wiadomość nie zawiera treści tekstowej."}));
  EXPECT_EQ(record["preview"], "");
  EXPECT_EQ(record["html"], nullptr);
  // A payload of a few bytes rounds to "0.0 KB". With no HTML part, html is null.
  EXPECT_EQ(record["uiFallbacks"], (Json{{"sender", true}, {"text", "empty"}}));
  ASSERT_EQ(record["attachments"].size(), 1u);
  EXPECT_EQ(record["attachments"][0],
            (Json{{"name", "skan.pdf"},
                  {"size", "0.0 KB"},
                  {"type", "pdf"},
                  {"data", "data:application/octet-stream;base64,JVBERi0xLjQK"}}));

  // A later rendering with a real text body removes the marker.
  ASSERT_TRUE(render_message_body(record, message("text/plain", "Hej"), time).ok());
  EXPECT_EQ(record["uiFallbacks"], (Json{{"sender", true}}));
  EXPECT_EQ(record["body"], Json::array({"Hej"}));
}

TEST(RenderBody, BrokenAndMissingCharsets) {
  const Json r = rendered(read_fixture("broken_charsets.eml"));
  // The bytes of U+FFFD mark where a broken sequence was replaced. The other parts, with an
  // unknown, ASCII or missing charset, still decode to the same letters.
  EXPECT_EQ(r["body"][0],
            "nieznany: żółw\n\nzepsuty: a\xEF\xBF\xBD"
            "b\n\nascii: żółw\n\nbrak: żółw\n\nżółw");
}

TEST(RenderBody, NulCharactersAndLongTextsAreTrimmed) {
  // The length is given explicitly so the std::string keeps the embedded NULs, which the
  // char-pointer constructor would stop at.
  const Json r = rendered(message("text/plain; charset=utf-8", std::string("a\0b\0c", 5)));
  EXPECT_EQ(r["body"][0], "abc");

  // 2,000,000 characters of text are kept (characters, not bytes).
  std::string big;
  // 2,000,001 two-byte "ż" plus "tail" exceeds the cap. Keeping 2,000,000 characters gives
  // 4,000,000 bytes and drops the last "ż" and the tail.
  for (int i = 0; i < 2'000'001; ++i) big += "ż";
  const Json long_text = rendered(message("text/plain; charset=utf-8", big + "tail"));
  EXPECT_EQ(long_text["body"][0].get<std::string>().size(), 4'000'000u);
  EXPECT_EQ(long_text["preview"].get<std::string>().size(), 320u);  // 160 two-byte characters
}

TEST(RenderBody, InlineImagesAndAttachmentClasses) {
  const Json r = rendered(read_fixture("inline_both.eml"));
  // image/png with Content-ID and an attachment disposition: in both lists.
  ASSERT_EQ(r["inlineImages"].size(), 1u);
  // A part with no Content-Location stores location as null rather than omitting the key.
  EXPECT_EQ(r["inlineImages"][0], (Json{{"cid", "logo"},
                                        {"location", nullptr},
                                        {"data", "data:image/png;base64,iVBORw0KGgo="}}));
  ASSERT_EQ(r["attachments"].size(), 2u);
  EXPECT_EQ(r["attachments"][0]["name"], "logo.png");
  EXPECT_EQ(r["attachments"][0]["type"], "image");
  // image/bmp is not an inline image type: a plain file.
  EXPECT_EQ(r["attachments"][1], (Json{{"name", "załącznik"},
                                       {"size", "0.0 KB"},
                                       {"type", "file"},
                                       {"data", "data:application/octet-stream;base64,Qk0="}}));
}

TEST(RenderBody, ContentIdLengthLimit) {
  // Builds a related message with one text part and one PNG whose Content-ID has the given length.
  // The test shows 999 characters kept and 1000 refused.
  const auto with_cid = [](const std::string& cid) {
    return message(
        "multipart/related; boundary=B",
        "--B\nContent-Type: text/plain\n\nx\n--B\nContent-Type: image/png\nContent-ID: <" + cid +
            ">\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--B--\n");
  };
  const Json kept = rendered(with_cid(std::string(999, 'c')));
  ASSERT_EQ(kept["inlineImages"].size(), 1u);
  EXPECT_EQ(kept["inlineImages"][0]["cid"].get<std::string>().size(), 999u);
  const Json dropped = rendered(with_cid(std::string(1000, 'c')));
  EXPECT_EQ(dropped["inlineImages"], Json::array());
  ASSERT_EQ(dropped["attachments"].size(), 1u);  // then a plain image leaf
  EXPECT_EQ(dropped["attachments"][0]["type"], "image");
  EXPECT_EQ(dropped["attachments"][0]["data"], "data:image/png;base64,iVBORw0KGgo=");
}

TEST(RenderBody, AttachmentNamesAndSizes) {
  struct Case {
    std::string disposition;
    std::string expected;
  };
  // The 300-character names exceed the 240-character cap. 236 "ż" plus ".pdf" is exactly 240
  // characters (476 bytes), so the cap counts characters, not bytes.
  const std::string long_name(300, 'n');
  std::string long_z;  // 236 "ż", and 300 of them Q- or percent-encoded
  std::string long_z_q;
  std::string long_z_percent;
  for (int i = 0; i < 300; ++i) {
    if (i < 236) long_z += "ż";
    long_z_q += "=C5=BC";
    long_z_percent += "%C5%BC";
  }
  // Path separators are removed ("a/b\\c.txt" becomes "abc.txt"). A name left empty, or made of
  // control characters once decoded, falls back to the default name.
  const std::vector<Case> cases = {
      {"attachment; filename=\"a/b\\\\c.txt\"", "abc.txt"},
      {"attachment; filename=\"///\"", "załącznik"},
      {"attachment; filename=\"=?utf-8?q?=01=02/?=\"", "załącznik"},
      {"attachment; filename=\"" + long_name + "\"", std::string(240, 'n')},
      // A long name keeps its extension however it was written.
      {"attachment; filename=\"" + long_name + ".pdf\"", std::string(236, 'n') + ".pdf"},
      {"attachment; filename=\"=?utf-8?q?" + long_z_q + ".pdf?=\"", long_z + ".pdf"},
      {"attachment; filename*0*=utf-8''" + long_z_percent + ";\n filename*1*=.pdf",
       long_z + ".pdf"},
      {"attachment; filename*=utf-8''%C5%BC%C3%B3%C5%82w.txt", "żółw.txt"},
      {"attachment; filename=\"=?utf-8?b?xbzDs8WCdy50eHQ=?=\"", "żółw.txt"},
      // Adjacent padded base64 words: the extension is not lost.
      {"attachment; filename=\"=?utf-8?B?xbzDs8WCdw==?= =?utf-8?B?LnR4dA==?=\"", "żółw.txt"},
      {"attachment", "załącznik"},
  };
  // A text part comes first so the zip part is the only attachment. Each case changes only its
  // Content-Disposition.
  for (const Case& c : cases) {
    const Json r = rendered(message("multipart/mixed; boundary=B",
                                    "--B\nContent-Type: text/plain\n\nbody\n--B\nContent-Type: "
                                    "application/zip\nContent-Disposition: " +
                                        c.disposition + "\n\nPK\n--B--\n"));
    ASSERT_EQ(r["attachments"].size(), 1u) << c.disposition;
    EXPECT_EQ(r["attachments"][0]["name"], c.expected) << c.disposition;
  }
  // The size is bytes / 1024 with one decimal: 1536 gives 1.5, and 100 gives 0.098, which rounds
  // to 0.1. Even 10 MiB stays in KB.
  EXPECT_EQ(attachment_size_text(1536), "1.5 KB");
  EXPECT_EQ(attachment_size_text(100), "0.1 KB");
  EXPECT_EQ(attachment_size_text(0), "0.0 KB");
  EXPECT_EQ(attachment_size_text(10 * 1024 * 1024), "10240.0 KB");
}

TEST(FileNames, CutsKeepTheExtension) {
  struct Case {
    std::string name;
    std::size_t limit;
    NameLength unit;
    std::string expected;
  };
  const std::string x300(300, 'x');
  // A worked case: with a limit of 9 bytes, ".pdf" keeps 4 and the stem gets 5, giving "repor".
  // With 9 bytes for "żółw.txt", the stem gets 5 bytes; "żó" is 4, and adding "ł" would make 6, so
  // the result is "żó.txt".
  const std::vector<Case> cases = {
      {"report.pdf", 10, NameLength::Bytes, "report.pdf"},
      {"report.pdf", 9, NameLength::Bytes, "repor.pdf"},
      {x300 + ".pdf", 240, NameLength::Characters, std::string(236, 'x') + ".pdf"},
      // Characters or bytes: a two-byte letter is one character, and is never split.
      {"żółw.txt", 7, NameLength::Characters, "żół.txt"},
      {"żółw.txt", 9, NameLength::Bytes, "żó.txt"},
      {"żółw.txt", 10, NameLength::Bytes, "żół.txt"},
      // No extension to keep: a dot first, an extension over 32 bytes, or none.
      {".hidden-name", 4, NameLength::Bytes, ".hid"},
      {x300 + "." + std::string(40, 'e'), 200, NameLength::Bytes, std::string(200, 'x')},
      {x300, 240, NameLength::Characters, std::string(240, 'x')},
      // An extension that alone fills the limit is not kept.
      {"abcdef.pdf", 4, NameLength::Bytes, "abcd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_file_name(c.name, c.limit, c.unit), c.expected) << c.name << " " << c.limit;
  }
}

TEST(RenderBody, AnUnreadableContentTypeIsPlainText) {
  // Types with no slash, an empty major type or a space inside are treated as text/plain. The part
  // then becomes the body, not an attachment.
  for (const std::string type : {"<html>", "text", "/plain", "text/pl ain"}) {
    const Json r = rendered(message("multipart/mixed; boundary=B",
                                    "--B\nContent-Type: " + type + "\n\nthe body\n--B--\n"));
    EXPECT_EQ(r["attachments"].size(), 0u) << type;
    EXPECT_EQ(r["body"], Json::array({"the body"})) << type;
  }
}

TEST(RenderBody, NestedMixedCollectsEveryKindOfLeaf) {
  const Json r = rendered(read_fixture("nested_mixed.eml"));
  // Text parts found in the walk are joined with a blank line.
  EXPECT_EQ(r["body"][0], "Raport w załączniku.\n\nDruga część treści.");
  EXPECT_EQ(r["html"], "<p>Raport w <em>załączniku</em>.</p>");
  std::vector<std::string> names;
  // Names follow walk order. The two unnamed leaves get the default name, and the last one is the
  // embedded message.
  for (const Json& a : r["attachments"]) names.push_back(a["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Raport kwartalny ł.pdf", "załącznik", "notatka.txt",
                                             "załącznik"}));
  EXPECT_EQ(r["attachments"][0]["type"], "pdf");
  EXPECT_EQ(r["attachments"][0]["data"], "data:application/octet-stream;base64,JVBERi0xLjQK");
  // The embedded message is kept whole as a file.
  const std::string embedded =
      *crypto::base64_decode(r["attachments"][3]["data"].get<std::string>().substr(
          std::string("data:application/octet-stream;base64,").size()));
  EXPECT_NE(embedded.find("Subject: Stara wiadomość"), std::string::npos);
}

// Each level gets its own boundary b{i} so an inner delimiter never closes an outer part. The text
// leaf sits at depth `levels`. Closing delimiters are written innermost first; for example,
// nested(2) ends with --b1-- and then --b0--.
std::string nested(int levels) {
  std::string out = "From: a@x.pl\nMIME-Version: 1.0\n";
  for (int i = 0; i < levels; ++i) {
    out += fmt::format("Content-Type: multipart/mixed; boundary=b{}\n\n--b{}\n", i, i);
  }
  out += "Content-Type: text/plain\n\ndeep";
  for (int i = levels; i-- > 0;) out += fmt::format("\n--b{}--\n", i);
  return out;
}

TEST(RenderBody, ComplexityCaps) {
  // Twenty multipart levels put the text at depth 20: fine. One more is refused.
  EXPECT_EQ(rendered(nested(20))["body"][0], "deep");
  EXPECT_EQ(failure_of(nested(21)), "Wiadomość ma zbyt złożoną strukturę MIME.");
  {
    // The same refusal is produced in English while the guard holds the language flag, and the
    // flag is restored at the end of the block.
    ScopedEnglish english;
    EXPECT_EQ(failure_of(nested(21)), "The message MIME structure is too complex.");
  }

  // Builds one text part followed by `files` zip parts in a single multipart/mixed.
  const auto with_files = [](int files) {
    std::string body = "--B\nContent-Type: text/plain\n\nx\n";
    for (int i = 0; i < files; ++i) body += "--B\nContent-Type: application/zip\n\nPK\n";
    return message("multipart/mixed; boundary=B", body + "--B--\n");
  };
  // The count is checked as each part is entered: 101 collected parts pass,
  // a part entered after them does not.
  EXPECT_EQ(rendered(with_files(101))["attachments"].size(), 101u);
  // 101 zip parts render and 102 are refused, so the part cap falls between these two counts.
  EXPECT_EQ(failure_of(with_files(102)), "Wiadomość ma zbyt złożoną strukturę MIME.");

  // A failing walk leaves the thread fields written and nothing else.
  Json record = {{"body", {"old"}}};
  std::optional<MessageTime> time;
  ASSERT_FALSE(render_message_body(record, "Message-ID: <t@x>\n" + nested(21), time).ok());
  EXPECT_EQ(record["remote"]["messageId"], "<t@x>");
  EXPECT_EQ(record["body"], Json::array({"old"}));

  // Hundreds of thousands of levels are refused the same way, before the
  // parser builds them (bench/mail_mime measures how fast).
  record = {{"body", {"old"}}};
  ASSERT_EQ(render_message_body(record, "Message-ID: <t@x>\n" + nested(300'000), time).error(),
            "Wiadomość ma zbyt złożoną strukturę MIME.");
  EXPECT_EQ(record["remote"]["messageId"], "<t@x>");
  EXPECT_EQ(record["body"], Json::array({"old"}));
}

TEST(RenderBody, SizeCapIsCheckedBeforeParsing) {
  const std::string head = "From: a@x.pl\nContent-Type: text/plain\n\n";
  std::string at_cap = head + std::string(kMaxReceivedMessageBytes - head.size(), 'x');
  // 26,214,400 is 25 × 1024 × 1024, the "25 MB" named in the error. Exactly that many bytes is
  // accepted, and the body is then cut to 2,000,000 characters with a preview of 160.
  ASSERT_EQ(at_cap.size(), 26'214'400u);
  const Json r = rendered(at_cap);
  EXPECT_EQ(r["body"][0].get<std::string>().size(), 2'000'000u);
  EXPECT_EQ(r["preview"], std::string(160, 'x'));
  at_cap += 'x';
  Json record = {{"keep", true}};
  std::optional<MessageTime> time;
  Status status = render_message_body(record, at_cap, time);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Wiadomość przekracza obsługiwany rozmiar 25 MB.");
  // One byte over the cap is refused before parsing, so the record is unchanged, unlike the depth
  // refusal, which still writes thread fields. Empty input fails as unreadable MIME.
  EXPECT_EQ(record, (Json{{"keep", true}}));
  EXPECT_EQ(failure_of(""), "Nie udało się odczytać formatu MIME wiadomości.");
}

TEST(RenderBody, ReplyToAndThreadFields) {
  ScopedTimeZone tz("UTC");
  Json record = Json::object();
  // With no Date header, sentAt is taken from this time; its offset of -25200 seconds appears as
  // -07:00.
  std::optional<MessageTime> internal = MessageTime{1057052665, -25200};
  ASSERT_TRUE(render_message_body(record,
                                  "Reply-To: Biuro <b@x.pl>, G: c@x.pl;\nIn-Reply-To: <p@x>\n"
                                  "Content-Type: text/plain\n\nx",
                                  internal)
                  .ok());
  EXPECT_EQ(record["replyTo"], (Json{{{"email", "b@x.pl"}, {"name", "Biuro"}},
                                     {{"email", "c@x.pl"}, {"name", nullptr}}}));
  EXPECT_EQ(record["inReplyTo"], "<p@x>");
  EXPECT_EQ(record["sentAt"], "2003-07-01T02:44:25-07:00");
  // A message without Reply-To stores an empty array, not a missing key.
  EXPECT_EQ(rendered("Content-Type: text/plain\n\nx")["replyTo"], Json::array());
}

}  // namespace
}  // namespace velmora::mail_mime
