// The checks and conversions of the export sources: the calling window, the
// request id, the attachment choice, the deposit ids, the attachment data with
// its size boundaries, the file names, and the read-only database open.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_kivo/sources.hpp"
#include "mail_mime/body.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "support/crypto.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"
#ifdef VELMORA_SHELL_RULES
#include "shell/gtk/policy.hpp"
#endif

namespace velmora::mail_kivo {
namespace {

class English : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH = true; }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH = false; }
};

using Sources = English;

// Collapses a Status into "ok" or its error text, so each table case can compare one expected
// string for both success and refusal.
std::string error_or(const Status& s) { return s ? "ok" : s.error(); }

// Scheme and host match without regard to case, and query or fragment do not matter. Any explicit
// port is refused, even the https default 443. A label other than "main" is refused, and so is a
// foreign host. A missing URL gets its own message rather than the main-window one.
TEST_F(Sources, OnlyTheMainWindowOnTheLocalOriginWithoutAPort) {
  const std::string main_only = "Export to Kivo is only available in Velmora's main local window.";
  struct Case {
    std::optional<std::string> url;
    std::string label;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"velmora://localhost/index.html", "main", "ok"},
           {"VELMORA://LocalHost/index.html?x#y", "main", "ok"},
           {"https://velmora.localhost/", "main", "ok"},
           {"http://velmora.localhost", "main", "ok"},
           {"velmora://localhost/index.html", "compose", main_only},
           {"velmora://localhost:8080/index.html", "main", main_only},
           {"https://velmora.localhost:443/", "main", main_only},
           {"https://example.com/", "main", main_only},
           {"velmora://evil.test/", "main", main_only},
           {std::nullopt, "main", "Cannot verify the action source."},
       }) {
    // The URL, or "none" when absent, is streamed so that a failing case names itself.
    EXPECT_EQ(error_or(check_export_window(c.url, c.label)), c.want) << c.url.value_or("none");
  }
}

// Byte 6 of "00112233-4455-4677-…" is 0x46: the pairs run 00 11 22 33 44 55 46 77. Its high nibble
// is the version digit 4.
TEST_F(Sources, RequestIdsAreCanonicalVersionFourOnly) {
  auto id = parse_export_request_id("00112233-4455-4677-8899-aabbccddeeff");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x00);
  EXPECT_EQ((*id)[6], 0x46);
  EXPECT_EQ((*id)[15], 0xff);
  // The variant digit is not checked.
  EXPECT_TRUE(parse_export_request_id("00112233-4455-4677-0899-aabbccddeeff"));
  // The refused forms are uppercase hex, braces, no hyphens, version 3, a urn prefix, an
  // underscore separator, a misplaced hyphen, a non-hex digit and the empty string. Every one gets
  // the same message.
  for (const char* bad :
       {"00112233-4455-4677-8899-AABBCCDDEEFF", "{00112233-4455-4677-8899-aabbccddeeff}",
        "00112233445546778899aabbccddeeff", "00112233-4455-3677-8899-aabbccddeeff",
        "urn:uuid:00112233-4455-4677-8899-aabbccddeeff", "00112233-4455-4677-8899_aabbccddeeff",
        "0011223-34455-4677-8899-aabbccddeeff", "00112233-4455-4677-8899-aabbccddeefg", ""}) {
    auto refused = parse_export_request_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Invalid export identifier.") << bad;
  }
}

TEST_F(Sources, AttachmentChoiceIsSortedAndBounded) {
  // No choice passes through as an empty optional, not as an error.
  EXPECT_FALSE(check_attachment_indices(std::nullopt).value());
  EXPECT_EQ(*check_attachment_indices(std::vector<std::uint64_t>{3, 1}).value(),
            (std::vector<std::uint64_t>{1, 3}));
  std::vector<std::uint64_t> hundred;
  // This yields 100 distinct indices from 99 down to 0, which are accepted. Pushing 100 makes 101
  // entries, and that is refused below together with an empty list and a duplicate.
  for (std::uint64_t i = 0; i < 100; ++i) hundred.push_back(99 - i);
  EXPECT_TRUE(check_attachment_indices(hundred));
  hundred.push_back(100);
  for (const auto& bad :
       {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{2, 2}, hundred}) {
    auto refused = check_attachment_indices(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Select 1 to 100 different attachments.");
  }
}

TEST_F(Sources, DepositIdVectors) {
  const RequestId a = *parse_export_request_id("00112233-4455-4677-8899-aabbccddeeff");
  const RequestId b = *parse_export_request_id("f47ac10b-58cc-4372-a567-0e02b2c3d479");
  // Fixed expected outputs pin the derivation, so any change to it fails here. UINT64_MAX covers
  // the top of the index range.
  EXPECT_EQ(derive_deposit_id(a, 0), "01d3ab86-a925-4c57-be73-083a866949ec");
  EXPECT_EQ(derive_deposit_id(a, 1), "009d80a6-b2eb-433d-b147-ef89cb62b9d7");
  EXPECT_EQ(derive_deposit_id(a, UINT64_MAX), "7109ab18-e51d-4ed4-bc5d-5b28bf9d3233");
  EXPECT_EQ(derive_deposit_id(b, 5), "adb6388b-455c-4573-b1f5-da8f0de05a51");
  // Each derived id for indices 0 to 63 must parse as a canonical version-4 id. Character 19, the
  // UUID variant nibble, must be one of 8, 9, a or b.
  for (std::uint64_t index = 0; index < 64; ++index) {
    const std::string id = derive_deposit_id(b, index);
    EXPECT_TRUE(parse_export_request_id(id)) << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

Json entry_with(const std::string& data) { return Json{{"name", "a"}, {"data", data}}; }

// Reports a decode as "bytes N" on success or as its error text, so size and failure compare
// alike.
std::string decoded_or_error(const Json& entry, std::uint64_t limit) {
  auto bytes = decode_attachment_data(entry, limit);
  return bytes ? "bytes " + std::to_string(bytes->size()) : bytes.error();
}

TEST_F(Sources, AttachmentDataFormatsAndLimits) {
  const std::string format = "The attachment exceeds the vault limit or has an invalid format.";
  const std::string over =
      "The attachment exceeds the vault limit. The original remains in your mailbox.";
  struct Case {
    std::string data;
    std::uint64_t limit;
    std::string want;
  };
  // Two limits show in these cases. The base64 text may be no longer than the limit's own
  // encoding, which is 4 characters for 2 or 3 bytes. Longer text, a non-base64 header, or
  // uppercase DATA or BASE64 give the format message. Text within that length that decodes to too
  // many bytes gives the "over" message. Malformed base64, such as a space, a missing character or
  // set trailing bits, gives "Invalid attachment data."
  for (const Case& c : std::vector<Case>{
           {"data:;base64,", 0, "bytes 0"},
           {"data:application/pdf;base64,YWJj", 3, "bytes 3"},
           {"data:application/pdf;base64,YWJjZA==", 3, format},  // 8 > 4 characters
           {"data:;base64,YWJj", 2, over},                       // length passes, bytes do not
           {"data:;base64,YWI=", 2, "bytes 2"},
           {"data:text/plain,abc", 10, format},
           {"DATA:;base64,YWJj", 10, format},
           {"data:;BASE64,YWJj", 10, format},
           {"no comma at all", 10, "Invalid attachment data."},
           {"data:;base64,YW J", 10, "Invalid attachment data."},
           {"data:;base64,YWJ", 10, "Invalid attachment data."},
           {"data:;base64,YR==", 10, "Invalid attachment data."},  // trailing bits set
       }) {
    EXPECT_EQ(decoded_or_error(entry_with(c.data), c.limit), c.want) << c.data;
  }
  // A missing "data" field and a non-string "data" both count as missing data.
  EXPECT_EQ(decoded_or_error(Json{{"name", "a"}}, 10),
            "The downloaded attachment data is missing.");
  EXPECT_EQ(decoded_or_error(Json{{"data", 5}}, 10), "The downloaded attachment data is missing.");
}

TEST_F(Sources, AttachmentSizeBoundaryAtTwentyFiveMiB) {
  // The limit is 26214400 bytes. Since 26214400 = 3·8738133 + 1, it encodes to 8738134 base64
  // groups.
  const std::uint64_t limit = kMaxListedAttachmentBytes;
  auto url_of = [](std::size_t n) {
    return "data:application/octet-stream;base64," + crypto::base64_encode(std::string(n, 'x'));
  };
  EXPECT_EQ(decoded_or_error(entry_with(url_of(limit)), limit), "bytes 26214400");
  const std::string over =
      "The attachment exceeds the vault limit. The original remains in your mailbox.";
  // Limit + 1 and limit + 2 still fit in 8738134 groups, since 26214402 = 3·8738134. They pass the
  // length check and fail on the decoded size. Limit + 3 needs 8738135 groups and fails on length,
  // with the format message.
  EXPECT_EQ(decoded_or_error(entry_with(url_of(limit + 1)), limit), over);
  EXPECT_EQ(decoded_or_error(entry_with(url_of(limit + 2)), limit), over);
  EXPECT_EQ(decoded_or_error(entry_with(url_of(limit + 3)), limit),
            "The attachment exceeds the vault limit or has an invalid format.");
}

TEST_F(Sources, FileNamesAreCleanedWithTheirDefaults) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Slashes, backslashes, C0 and C1 controls and direction controls are removed. Ordinary spaces
  // inside a name are kept. Names left empty, only whitespace, or only dots fall back to the
  // default. Leading dots are stripped.
  for (const Case& c : std::vector<Case>{
           {"report.pdf", "report.pdf"},
           {"a/b\\c\x01\x7f.txt", "abc.txt"},
           {"\xc2\x85x\xc2\x9f", "x"},  // C1 controls go too
           {"  spaced  ", "  spaced  "},
           {"", "załącznik"},
           {" \t\n ", "załącznik"},
           {"\xc2\xa0\xe3\x80\x80", "załącznik"},  // Unicode spaces only
           {"\x01\x02//", "załącznik"},
           {".", "załącznik"},
           {"..", "załącznik"},
           {"/../", "załącznik"},
           {"...", "załącznik"},
           {"..hidden", "hidden"},
           // Direction controls would make the name read otherwise than the
           // file the vault keeps: "invoice<RLO>fdp.desktop" reads "…pdf".
           {"invoice\u202efdp.desktop", "invoicefdp.desktop"},
           {"\u2067a\u2069\u200e\u200f\u061cb\u202a\u202c", "ab"},
           {"\u202e", "załącznik"},
       }) {
    EXPECT_EQ(sanitize_file_name(c.text, kDefaultAttachmentName), c.want) << c.text;
  }
  // Cut before the character that would pass 240 bytes.
  EXPECT_EQ(sanitize_file_name(std::string(239, 'a') + "ż", "d"), std::string(239, 'a'));
  EXPECT_EQ(sanitize_file_name(std::string(238, 'a') + "żb", "d"), std::string(238, 'a') + "ż");

  // The subject is cleaned like a file name and ".eml" is appended after the 240-byte cut: 300 's'
  // become 240 's' plus ".eml". A non-string or absent subject uses the default. A zero-width
  // space is removed first, which exposes a leading dot that is then stripped.
  EXPECT_EQ(message_file_name(Json{{"subject", "Raport: Q3/Q4"}}), "Raport: Q3Q4.eml");
  EXPECT_EQ(message_file_name(Json{{"subject", 7}}), "wiadomość.eml");
  EXPECT_EQ(message_file_name(Json::object()), "wiadomość.eml");
  EXPECT_EQ(message_file_name(Json{{"subject", "\u200b.profile"}}), "profile.eml");
  EXPECT_EQ(message_file_name(Json{{"subject", std::string(300, 's')}}),
            std::string(240, 's') + ".eml");
  // A null name falls back to the attachment default.
  EXPECT_EQ(attachment_file_name(Json{{"name", nullptr}}), "załącznik");
}

// The stored name and the vault's name lose the characters that the card and
// the download lose (controls and invisible format characters), and the vault
// never gets a name hidden behind a leading dot.
TEST_F(Sources, InvisibleCharactersReachNeitherTheStoredNorTheVaultName) {
  struct Case {
    std::string header, stored, exported;
  };
  const std::vector<Case> cases = {
      {"\u200b\u200b", "załącznik", "załącznik"},
      {"\u202e.pdf", ".pdf", "pdf"},
      {"a\u200bb.pdf", "ab.pdf", "ab.pdf"},
      {"invoice\u202efdp.desktop", "invoicefdp.desktop", "invoicefdp.desktop"},
      {"faktura ż.pdf", "faktura ż.pdf", "faktura ż.pdf"},
      // Soft hyphen, Arabic number sign, invisible plus, byte-order mark,
      // interlinear annotation terminator.
      {"\u00ad\u0600x\u2064\ufeff\ufffb.txt", "x.txt", "x.txt"},
      {"...", "...", "załącznik"},
      // A format character above the basic plane stays, as on the page.
      {"\U000e0001a.txt", "\U000e0001a.txt", "\U000e0001a.txt"},
  };
  for (const Case& c : cases) {
    const std::string stored = mail_mime::clean_attachment_name(c.header);
    EXPECT_EQ(stored, c.stored) << c.header;
    EXPECT_EQ(attachment_file_name(Json{{"name", stored}}), c.exported) << c.header;
  }
}

// A long attachment name keeps its extension at every cut it meets: the name
// stored from the message header (240 characters), the download's name (200
// bytes) and the name the vault receives (240 bytes).
TEST_F(Sources, LongAttachmentNamesKeepTheirExtensionAtEveryCut) {
  struct Case {
    std::string stem;  // 300 characters before ".pdf"
    std::string stored, downloaded, exported;
  };
  // Repeats a piece count times. For "ż" the count is in characters, each 2 bytes in UTF-8.
  const auto times = [](std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
  };
  // A 300-character stem is cut before ".pdf" each time. Storage keeps 236 characters. The
  // download keeps 196 bytes, which is 196 'n' or 98 'ż'. The vault keeps 236 bytes, which is 236
  // 'n' or 118 'ż'.
  const std::vector<Case> cases = {
      {times("n", 300), times("n", 236) + ".pdf", times("n", 196) + ".pdf",
       times("n", 236) + ".pdf"},
      {times("ż", 300), times("ż", 236) + ".pdf", times("ż", 98) + ".pdf",
       times("ż", 118) + ".pdf"},
  };
  for (const Case& c : cases) {
    // The name arrives through the extended filename* parameter with a utf-8 charset, so the
    // non-ASCII stem is read from the header as UTF-8.
    const std::string raw =
        "From: a@x.pl\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename*=utf-8''" +
        c.stem + ".pdf\r\n\r\n%PDF\r\n--b--\r\n";
    Json record = Json::object();
    std::optional<mail_mime::MessageTime> time;
    // Rendering fills record["attachments"], whose single entry's name is the stored form checked
    // next.
    ASSERT_TRUE(mail_mime::render_message_body(record, raw, time));
    ASSERT_EQ(record["attachments"].size(), 1u);
    const Json& entry = record["attachments"][0];
    EXPECT_EQ(entry["name"], c.stored);
#ifdef VELMORA_SHELL_RULES
    // The download-name check is built only with the shell rules, whose header is included under
    // the same macro.
    EXPECT_EQ(shell::gtk::safe_download_name(entry["name"].get<std::string>()), c.downloaded);
#endif
    EXPECT_EQ(attachment_file_name(entry), c.exported);
  }
}

// The read-only open needs no other connection on a WAL database: the last
// writer's close removed its -wal and -shm files.
TEST_F(Sources, ReadOnlyOpenOfAClosedWalDatabase) {
  testkit::TempDir dir;
  const auto path = dir / "mail.sqlite3";
  {
    // The store is opened for writing in an inner scope, so it is closed before the read-only open
    // below.
    auto db = mail_store::open_mail_store(path);
    ASSERT_TRUE(db);
    Json record = {{"id", "local:1"}, {"account", "acc"}, {"subject", "s"}};
    ASSERT_TRUE(mail_store::upsert_message(*db, record));
  }
  ASSERT_FALSE(std::filesystem::exists(dir / "mail.sqlite3-wal"));
  SourceContext context;
  context.db_path = path;
  // The read-only open must find the stored row even though no writer is connected and no -wal
  // file exists.
  auto db = open_mail_store_read_only(context);
  ASSERT_TRUE(db) << db.error();
  auto record = mail_store::read_message_payload(*db, "local:1");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["subject"], "s");

  SourceContext missing;
  missing.db_path = dir / "absent" / "mail.sqlite3";
  // A path in a directory that does not exist is refused, and the read-only open must not create
  // the directory.
  auto refused = open_mail_store_read_only(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not read or write the local mail database.");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  SourceContext unlocated;
  // When db_path already holds a Failure, its text is returned unchanged instead of the database
  // message.
  unlocated.db_path = Failure{"Could not locate the mail directory."};
  EXPECT_EQ(open_mail_store_read_only(unlocated).error(), "Could not locate the mail directory.");
}

}  // namespace
}  // namespace velmora::mail_kivo
