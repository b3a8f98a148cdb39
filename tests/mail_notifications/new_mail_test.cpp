// New-mail detection: the Inbox watermark on a real database, the popup entry's
// cleaning and limits, its JSON forms and the merging of summaries.

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "mail_notifications/new_mail.hpp"
#include "mail_store/fixture.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_notifications {
namespace {

using json::Json;
using mail_store::testing::kAccount;

// This is an image data: URL that normalize_popup_message keeps as an avatar, unlike the remote
// URL and the shorter data:image URL tried below.
constexpr std::string_view kPng =
    "data:image/"
    "png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// Builds a popup entry with time "10:00" and no avatar; sender, email, subject and the contact
// flag vary per test.
PopupMessage entry(std::string id, std::string sender, std::string email = "",
                   std::string subject = "Hi", bool contact = false) {
  return PopupMessage{std::move(id), std::move(sender), std::move(email), std::move(subject),
                      "10:00",       contact,           std::nullopt};
}

// The UI language is a global flag, so each test switches it to English and restores the default
// afterwards, where placeholders are Polish, to keep tests independent.
class PopupText : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }
};

// Runs of white space, NBSP-like spaces and controls become one space, and the result is trimmed.
// Invisible characters are removed. The limit counts UTF-16 units. With limit 3, "ab cd" fits "ab
// " but the trailing space is then trimmed. An emoji takes two units, so at limit 3 only one fits,
// and at limit 2 "a" plus an emoji does not.
TEST_F(PopupText, CleaningCollapsesSeparatorsDropsInvisiblesAndCountsUtf16Units) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"  Ala\t\n Nowak  ", 96, "Ala Nowak"},
      {"\xC2\xA0"
       "a\xE2\x80\x83"
       "b\xE3\x80\x80",
       96, "a b"},  // NBSP, EM SPACE, ideographic
      {"a\xE2\x80\x8B"
       "b\xEF\xBB\xBF"
       "c\xE2\x80\xAE",
       96, "abc"},  // ZWSP, BOM, RLO vanish
      {"a\x01\x7F\xC2\x85"
       "b",
       96, "a b"},  // controls separate
      {std::string(100, 'x'), 96, std::string(96, 'x')},
      {"ab cd", 3, "ab"},  // the space fits, "c" does not; the space goes
      {"ab cd", 2, "ab"},  // no room for the space
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3, "\xF0\x9F\x98\x80"},  // an emoji is two units
      {"a\xF0\x9F\x98\x80", 2, "a"},
      {"", 10, ""},
      {" \t ", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_popup_text(c.in, c.limit), c.out) << c.in;
}

// A blank sender is replaced by the trimmed email, or by a placeholder in the current UI language
// when the email is blank too.
TEST_F(PopupText, NormalisingFillsPlaceholdersAndRefusesBadIdsTimesAndAvatars) {
  PopupMessage e = normalize_popup_message(entry("remote:a:1", " \t", "", "  "));
  EXPECT_EQ(e.sender, "Unknown sender");
  EXPECT_EQ(e.subject, "(no subject)");
  EXPECT_EQ(e.id, "remote:a:1");
  EXPECT_EQ(normalize_popup_message(entry("x", "", " ala@example.com ")).sender, "ala@example.com");
  ui_language::UI_LANGUAGE_ENGLISH.store(false);
  EXPECT_EQ(normalize_popup_message(entry("x", "", "", "")).sender, "Nieznany nadawca");
  EXPECT_EQ(normalize_popup_message(entry("x", "", "", "")).subject, "(bez tematu)");
  ui_language::UI_LANGUAGE_ENGLISH.store(true);

  // Ids containing white space, zero-width characters or controls, or longer than 256 bytes, are
  // replaced by "". Exactly 256 bytes is accepted.
  const std::vector<std::string> bad_ids = {"has space", "tab\there", std::string(257, 'i'),
                                            "zw\xE2\x80\x8Bsp", "ctl\x7F"};
  for (const std::string& bad : bad_ids) {
    EXPECT_EQ(normalize_popup_message(entry(bad, "A")).id, "") << bad;
  }
  EXPECT_EQ(normalize_popup_message(entry(std::string(256, 'i'), "A")).id, std::string(256, 'i'));

  const std::regex hhmm("^([01][0-9]|2[0-3]):[0-5][0-9]$");
  // Malformed times are replaced by some valid HH:MM; only the form is checked here, since the
  // value put in is not shown.
  for (const char* t : {"9:42", "24:00", "12:60", "12.30", "", "12:300"}) {
    PopupMessage p = entry("x", "A");
    p.time = t;
    std::string got = normalize_popup_message(p).time;
    EXPECT_TRUE(std::regex_match(got, hhmm)) << t << " -> " << got;
  }
  PopupMessage kept = entry("x", "A");
  kept.time = "09:42";
  EXPECT_EQ(normalize_popup_message(kept).time, "09:42");

  // Only an image data: URL stays.
  kept.avatar = std::string(kPng);
  EXPECT_EQ(normalize_popup_message(kept).avatar, kept.avatar);
  kept.avatar = "https://example.com/a.png";
  // A remote URL is dropped, and so is a data:image URL with only "AAAA" as payload, so the check
  // goes beyond the "data:image/" prefix.
  EXPECT_FALSE(normalize_popup_message(kept).avatar);
  kept.avatar = "data:image/png;base64,AAAA";
  EXPECT_FALSE(normalize_popup_message(kept).avatar);
}

TEST_F(PopupText, JsonFormsReadObjectsAndArraysAndRefuseStrangers) {
  PopupMessage e = entry("id1", "Ala", "ala@example.com", "Hi", true);
  // An absent avatar produces no "avatar" key at all, and the keys come out in this fixed order.
  EXPECT_EQ(
      serialize_popup_message(e),
      R"({"id":"id1","sender":"Ala","email":"ala@example.com","subject":"Hi","time":"10:00","contact":true})");
  e.avatar = "data:x";
  // The value form carries the avatar through unchecked, so "data:x" survives a round trip even
  // though normalisation would drop it.
  EXPECT_EQ(popup_message_from_value(Json(popup_message_to_value(e))), e);

  // An object needs the five string fields and may add a boolean "contact" and an "avatar" that
  // may be null. Unknown keys, wrong types or a missing field are refused. An array holds 5 to 7
  // items in field order, with contact and avatar last, and a bare string is refused.
  auto read = [](const char* text) { return popup_message_from_value(Json::parse(text)); };
  EXPECT_TRUE(read(R"({"id":"a","sender":"b","email":"c","subject":"d","time":"e"})"));
  EXPECT_TRUE(
      read(R"({"id":"a","sender":"b","email":"c","subject":"d","time":"e","avatar":null})"));
  EXPECT_TRUE(read(R"(["a","b","c","d","e"])"));
  EXPECT_EQ(read(R"(["a","b","c","d","e",true,"data:x"])")->avatar, "data:x");
  for (const char* bad :
       {R"({"id":"a","sender":"b","email":"c","subject":"d","time":"e","x":1})",
        R"({"id":"a","sender":"b","email":"c","subject":"d"})",
        R"({"id":1,"sender":"b","email":"c","subject":"d","time":"e"})",
        R"({"id":"a","sender":"b","email":"c","subject":"d","time":"e","contact":1})",
        R"(["a","b","c","d"])", R"(["a","b","c","d","e",false,null,1])", R"("text")"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

// Contacts come first, then the others in input order. An entry repeating an earlier id, an email
// that matches case-insensitively, or, with no email, the same sender name in another case is
// dropped. Only three remain: "2/Ewa", "3/Ola again" and "/jan" are duplicates, and "5/Ida" and
// "6/Kai" fall outside the three.
TEST_F(PopupText, ListsPutContactsFirstAndKeepOneEntryPerIdAndSender) {
  auto list = finalize_popup_list(
      {entry("1", "Ola", "ola@x.test"), entry("2", "Ala", "ala@x.test", "Hi", true),
       entry("3", "Ola again", "OLA@x.test"), entry("2", "Ewa", "ewa@x.test"), entry("", "Jan"),
       entry("", "jan"), entry("5", "Ida", "ida@x.test"), entry("6", "Kai", "kai@x.test")});
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id + "/" + e.sender);
  EXPECT_EQ(ids, (std::vector<std::string>{"2/Ala", "1/Ola", "/Jan"}));
}

// newCount must be a positive integer, so a float, a negative or a string yields count 0.
TEST_F(PopupText, SummariesFromAnswersAndMerges) {
  auto take = [](const char* text) { return take_new_mail_summary(Json::parse(text)); };
  for (const char* none : {R"({})", R"({"newCount":0})", R"({"newCount":2.0})",
                           R"({"newCount":-1})", R"({"newCount":"2"})"}) {
    EXPECT_EQ(take(none).count, 0u) << none;
  }
  // The list entry with the extra key "x" and the number 7 are discarded, the array entry "b" is
  // kept, and newMessage "n" is placed after it.
  auto s = take(
      R"({"newCount":4,"newMessage":{"id":"n","sender":"New","email":"","subject":"S","time":"10:00"},
                    "newMessages":[{"id":"a","sender":"A","email":"","subject":"S","time":"10:00","x":1},
                                   ["b","B","","S","10:00"], 7]})");
  EXPECT_EQ(s.count, 4u);
  ASSERT_TRUE(s.newest);
  EXPECT_EQ(s.newest->id, "n");
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].id, "b");
  EXPECT_EQ(s.messages[1].id, "n");

  NewMailSummary into = s;
  // Merging an empty summary changes neither the count nor the list.
  merge_popup_messages(into, NewMailSummary{});
  EXPECT_EQ(into.count, 4u);
  EXPECT_EQ(into.messages.size(), 2u);
  NewMailSummary more{{entry("c", "C"), entry("d", "D")},
                      entry("c", "C"),
                      std::numeric_limits<std::uint64_t>::max()};
  merge_popup_messages(into, more);
  EXPECT_EQ(into.count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(into.newest->id, "c");
  // The merged list is capped at three, with the newer summary's entries ahead of the older ones.
  ASSERT_EQ(into.messages.size(), 3u);
  EXPECT_EQ(into.messages[0].id, "c");
  EXPECT_EQ(into.messages[2].id, "b");
}

// ---------------------------------------------------------------- the check

class Watermarks : public mail_store::testing::StoreTest {
 protected:
  // Stores an Inbox server record under id "remote:<uid>" with UID validity 7; the unread flag and
  // the folder are what decide whether a counted message is also shown.
  void store(std::uint32_t uid, const std::string& sender, const std::string& email,
             bool unread = true, const std::string& folder = "inbox") {
    Json r = server_record("remote:" + std::to_string(uid), "INBOX", 7, uid);
    r["sender"] = sender;
    r["email"] = email;
    r["subject"] = "Message " + std::to_string(uid);
    r["unread"] = unread;
    r["folder"] = folder;
    // ASSERT in a void helper ends only this helper, so the calling test goes on after a failed
    // upsert.
    ASSERT_TRUE(mail_store::upsert_message(db_, r).ok());
  }
  NewMailSummary check(const std::vector<std::uint32_t>& all,
                       const std::vector<std::uint32_t>& unseen, std::uint32_t validity = 7,
                       const std::string& mailbox = "INBOX") {
    // Passes all server UIDs and the unseen ones for one mailbox and validity, and returns an
    // empty summary when the check fails.
    auto r = check_notification_watermarks(db_, kAccount, mailbox, validity, all, unseen);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : NewMailSummary{};
  }
  // Clearing both tables makes the next check a first check again, which only sets the mark.
  void reset_marks() {
    sql("DELETE FROM notification_watermarks");
    sql("DELETE FROM messages");
  }
  std::string watermark() {
    // Reads the mark as "validity/uid"; a single row is expected.
    return query("SELECT validity || '/' || uid FROM notification_watermarks");
  }
  void contacts(const std::string& text) {
    // The address book is read from contacts.json beside the database file.
    testkit::write_file(path_.parent_path() / "contacts.json", text);
  }
  static std::vector<std::string> senders(const NewMailSummary& s) {
    std::vector<std::string> out;
    // A "*" marks entries that matched the address book.
    for (const auto& e : s.messages) out.push_back(e.sender + (e.contact ? "*" : ""));
    return out;
  }
};

// The first check only sets the mark to the highest UID, 5, and reports nothing even though 5 is
// unseen. A new UID validity sets the mark again from scratch, here to 2, lower than the old 5.
TEST_F(Watermarks, TheFirstCheckAndANewValiditySeedOnly) {
  store(5, "A", "a@x.test");
  EXPECT_EQ(check({1, 5}, {5}).count, 0u);
  EXPECT_EQ(watermark(), "7/5");
  // Recreated on the server: nothing new, the highest UID even when lower.
  EXPECT_EQ(check({1, 2}, {1, 2}, 9).count, 0u);
  EXPECT_EQ(watermark(), "9/2");
  // Other folders are not looked at at all; any letter case of Inbox is.
  EXPECT_EQ(check({1, 2, 3}, {3}, 9, "Archive").count, 0u);
  EXPECT_EQ(watermark(), "9/2");
  // The Inbox is matched in any letter case, but the mailbox name as given keys the row, so
  // "Inbox" sets a second mark.
  EXPECT_EQ(check({1, 2, 3}, {3}, 9, "Inbox").count, 0u);  // another mailbox name: a new row
  EXPECT_EQ(query("SELECT COUNT(*) FROM notification_watermarks"), "2");
}

TEST_F(Watermarks, AnEmptyFolderSeedsZeroThenEveryUnseenMessageIsNew) {
  // An empty folder sets the mark at 0, so UID 1 is later counted as new.
  check({}, {});
  EXPECT_EQ(watermark(), "7/0");
  store(1, "A", "a@x.test");
  auto s = check({1}, {1});
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(senders(s), std::vector<std::string>{"A"});
  EXPECT_EQ(watermark(), "7/1");
  EXPECT_EQ(check({1}, {1}).count, 0u);  // reported once
}

TEST_F(Watermarks, OnlyUnseenAboveTheMarkAndNotMovedHereCount) {
  check({1, 2, 3}, {});
  for (std::uint32_t uid : {2u, 4u, 5u, 7u})
    store(uid, "S" + std::to_string(uid), "s" + std::to_string(uid) + "@x.test");
  // This record sits in the Inbox only through a local move by the user, so its UID 6 must not
  // count as new mail.
  Json moved = server_record("moved", "INBOX", 7, 6);
  moved["localMove"] = Json{{"mailbox", "inbox"}, {"uidValidity", 7}, {"uid", 6}};
  moved["unread"] = true;
  ASSERT_TRUE(mail_store::upsert_message(db_, moved).ok());
  // 2: unseen below the mark; 4: seen; 6: moved here by the user; 8: not stored yet.
  auto s = check({1, 2, 3, 4, 5, 6, 7, 8}, {2, 5, 6, 7, 8});
  EXPECT_EQ(s.count, 3u);  // 5, 7, 8
  EXPECT_EQ(senders(s), (std::vector<std::string>{"S7", "S5"}));
  ASSERT_TRUE(s.newest);
  EXPECT_EQ(s.newest->sender, "S7");
  EXPECT_EQ(watermark(), "7/8");
  // A mark above the server's highest UID stays.
  EXPECT_EQ(check({1, 2}, {}).count, 0u);
  EXPECT_EQ(watermark(), "7/8");
}

// Five messages from one sender give a count of 5 but one entry, the newest, remote:6.
TEST_F(Watermarks, OneEntryPerSenderContactsFirstAndAtMostThree) {
  check({1}, {});
  for (std::uint32_t uid = 2; uid <= 6; ++uid) store(uid, "Same", "same@x.test");
  auto same = check({1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 6});
  EXPECT_EQ(same.count, 5u);
  EXPECT_EQ(senders(same), std::vector<std::string>{"Same"});
  EXPECT_EQ(same.messages[0].id, "remote:6");
  EXPECT_EQ(same.newest->id, "remote:6");

  // Addresses are trimmed and matched case-insensitively, and the first entry for an address wins
  // over "Shadowed". A blank or missing name falls back to the stored sender, and an invalid
  // address is ignored.
  contacts(R"([{"email":" C1@X.test ","name":"Cee One"},{"email":"c2@x.test","name":"   "},
              {"email":"c3@x.test"},{"email":"c4@x.test","name":"Four"},
              {"email":"c1@x.test","name":"Shadowed"},{"email":"bad address@x.test","name":"No"}])");
  store(7, "Other", "o1@x.test");
  store(8, "c1", "c1@x.test");
  store(9, "Other two", "o2@x.test");
  store(10, "c2", "c2@x.test");
  // Contacts come first, newest first: c2 (UID 10), then Cee One (UID 8). Then come the others:
  // Other two (UID 9). "Other" (UID 7) falls outside the three.
  auto mixed = check({7, 8, 9, 10}, {7, 8, 9, 10});
  EXPECT_EQ(mixed.count, 4u);
  EXPECT_EQ(senders(mixed), (std::vector<std::string>{"c2*", "Cee One*", "Other two"}));

  for (std::uint32_t uid : {11u, 12u, 13u, 14u})
    store(uid, "x", "c" + std::to_string(uid - 10) + "@x.test");
  // Four contacts, newest first: UID 14 shows "Four", while 13 and 12 show the stored "x" because
  // c3 has no name and c2's name is blank. UID 11 is past the cap.
  auto four = check({11, 12, 13, 14}, {11, 12, 13, 14});
  EXPECT_EQ(four.count, 4u);
  EXPECT_EQ(senders(four), (std::vector<std::string>{"Four*", "x*", "x*"}));  // 14, 13, 12

  // Read or moved elsewhere meanwhile: counted, not shown.
  store(15, "Read", "r@x.test", false);
  store(16, "Gone", "g@x.test", true, "archive");
  // Both count as new, but an entry that is read or stored outside the Inbox is not shown, and
  // then there is no newest entry either.
  auto hidden = check({15, 16}, {15, 16});
  EXPECT_EQ(hidden.count, 2u);
  EXPECT_TRUE(hidden.messages.empty());
  EXPECT_FALSE(hidden.newest);
}

// A book that is not an array, text that is not JSON, and an array preceded by 2,097,152 spaces
// all leave every sender unmatched. Each round starts by clearing the marks so its first check
// sets them anew.
TEST_F(Watermarks, AnUnusableAddressBookMatchesNobody) {
  for (const std::string& book :
       {std::string(R"({"email":"c@x.test","name":"C"})"), std::string("not json"),
        "[" + std::string(2'097'152, ' ') + R"({"email":"c@x.test","name":"C"}])"}) {
    reset_marks();
    contacts(book);
    check({1}, {});
    store(2, "c", "c@x.test");
    auto s = check({1, 2}, {2});
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_FALSE(s.messages[0].contact) << book.substr(0, 40);
  }
}

}  // namespace
}  // namespace velmora::mail_notifications
