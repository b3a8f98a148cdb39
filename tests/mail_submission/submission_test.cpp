// The outbox decision, the submission state, the active-submission count and
// the guards shared by the submission and recovery commands.

#include <gtest/gtest.h>

#include <limits>

#include "mail_submission/commands.hpp"
#include "mail_submission/fingerprint.hpp"
#include "mail_submission/submission.hpp"
#include "mail_submission/fixture.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_submission {
namespace {

using json::Json;
using testing::compose_window;
using testing::kAccount;
using testing::SubmissionTest;

// 64-character fingerprints; the cases only need them to be equal or different.
const std::string kFp(64, 'a');
const std::string kOtherFp(64, 'b');
// The refusal shared by the "sending" and "unknown" outbox rows.
const std::string kUncertain =
    "Cannot confirm the previous sending result. Check Sent in your provider's mail service. The "
    "same message will not be sent again automatically.";

class Submission : public SubmissionTest {};

// check_outbox_entry gives an empty optional to go ahead, a stored record to return instead of
// sending, or an error.
TEST_F(Submission, OutboxDecision) {
  add_account();
  // The Sent record that the accepted row returns.
  ASSERT_TRUE(mail_store::upsert_message(
      db_, Json{{"id", "acc"}, {"account", kAccount}, {"folder", "sent"}}));
  put_outbox("sending-row", "sending", kFp);
  put_outbox("unknown-row", "unknown", kFp);
  put_outbox("acc", "accepted", kFp);
  put_outbox("failed-row", "failed", kFp);

  // No outbox row: the send may go ahead.
  auto none = check_outbox_entry(db_, "new", kFp);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(check_outbox_entry(db_, "sending-row", kFp).error(), kUncertain);
  EXPECT_EQ(check_outbox_entry(db_, "unknown-row", kFp).error(), kUncertain);
  auto accepted = check_outbox_entry(db_, "acc", kFp);
  ASSERT_TRUE(accepted && accepted->has_value());
  EXPECT_EQ((**accepted)["folder"], "sent");
  EXPECT_EQ(check_outbox_entry(db_, "acc", kOtherFp).error(),
            "This message has already been sent with different content. Compose a new message.");
  // A failed row does not hold on to its content: even a different fingerprint goes ahead.
  auto failed = check_outbox_entry(db_, "failed-row", kOtherFp);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->has_value());
}

// read_submission_row combines the outbox status with the in-process active flag.
TEST_F(Submission, StateMapping) {
  add_account();
  put_outbox("s", "sending", kFp);
  put_outbox("u", "unknown", kFp);
  put_outbox("a", "accepted", kFp);
  put_outbox("f", "failed", kFp);
  struct Case {
    std::string id;
    bool active;
    std::string state;
  } cases[] = {{"none", false, "none"}, {"none", true, "sending"}, {"f", false, "failed"},
               {"f", true, "sending"},  {"a", false, "accepted"},  {"a", true, "accepted"},
               {"s", false, "unknown"}, {"s", true, "sending"},    {"u", false, "unknown"}};
  // Active turns "none", "failed" and "sending" into "sending", but "accepted" stays. An inactive
  // "sending" row reads as "unknown".
  for (const auto& c : cases) {
    // With no fingerprint given, matches_content stays empty in every case.
    auto state = read_submission_row(db_, c.id, std::nullopt, c.active);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->state, c.state) << c.id << " " << c.active;
    EXPECT_EQ(state->active, c.active);
    EXPECT_FALSE(state->matches_content.has_value());
  }
  // matches_content is set only when a fingerprint is given and a row exists: "a" with kFp gives
  // true, with kOtherFp false, and "none" leaves it empty.
  EXPECT_EQ(*read_submission_row(db_, "a", kFp, false)->matches_content, true);
  EXPECT_EQ(*read_submission_row(db_, "a", kOtherFp, false)->matches_content, false);
  EXPECT_FALSE(read_submission_row(db_, "none", kFp, false)->matches_content.has_value());
  // write_ordered fixes the key order to state, active, draftStored, matchesContent.
  EXPECT_EQ(json::write_ordered(read_submission_row(db_, "a", kFp, false)->to_json()),
            R"({"state":"accepted","active":false,"draftStored":false,"matchesContent":true})");
}

// Only d1 qualifies. Trash, a pending move, a tombstone or a missing account each clear
// draft_stored.
TEST_F(Submission, DraftStoredOnlyForAnEditableDraftOfAConnectedAccount) {
  add_account();
  ASSERT_TRUE(mail_store::upsert_message(db_, draft("d1")));
  EXPECT_TRUE(read_submission_row(db_, "d1", std::nullopt, false)->draft_stored);

  Json in_trash = draft("d2");
  in_trash["folder"] = "trash";
  ASSERT_TRUE(mail_store::upsert_message(db_, in_trash));
  EXPECT_FALSE(read_submission_row(db_, "d2", std::nullopt, false)->draft_stored);

  Json moving = draft("d3");
  // A pendingMove field, even an empty object, is enough to disqualify the draft.
  moving["pendingMove"] = Json::object();
  ASSERT_TRUE(mail_store::upsert_message(db_, moving));
  EXPECT_FALSE(read_submission_row(db_, "d3", std::nullopt, false)->draft_stored);

  ASSERT_TRUE(mail_store::upsert_message(db_, draft("d4")));
  sql("INSERT INTO local_draft_tombstones(id,account) VALUES('d4','" + std::string(kAccount) +
      "')");
  EXPECT_FALSE(read_submission_row(db_, "d4", std::nullopt, false)->draft_stored);

  // With the accounts gone, the same d1 that passed above no longer counts.
  sql("DELETE FROM accounts");
  EXPECT_FALSE(read_submission_row(db_, "d1", std::nullopt, false)->draft_stored);
}

// Active submissions are per-id counters in a process-wide map that is guarded by a lock.
TEST_F(Submission, ActiveCountsAndTheirLimit) {
  // The fixture's address makes the id unique, so the shared map cannot mix it up with other
  // tests.
  const std::string id = "count-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  // count() is checked before operator[] so that reading never inserts a zero entry.
  auto is_active = [&]() {
    auto guard = active_submission_map().lock();
    return guard->count(id) ? (*guard)[id] : 0u;
  };
  {
    auto first = track_active_submission(id);
    auto second = track_active_submission(id);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(is_active(), 2u);
    // Trace: two tracks give 2, and releasing the moved handle gives 1. Releasing it again changes
    // nothing. Leaving the scope destroys `second`, giving 0, and the moved-from `first` subtracts
    // nothing.
    ActiveSubmission moved = std::move(*first);
    moved.release();
    moved.release();  // once only
    EXPECT_EQ(is_active(), 1u);
  }
  EXPECT_EQ(is_active(), 0u);

  {
    // Forces the counter to its maximum to reach the overflow case.
    auto guard = active_submission_map().lock();
    (*guard)[id] = std::numeric_limits<std::uint64_t>::max();
  }
  // Refused rather than wrapped: the counter keeps its maximum.
  EXPECT_EQ(track_active_submission(id).error(), "Too many submission attempts for this message.");
  EXPECT_EQ(is_active(), std::numeric_limits<std::uint64_t>::max());
  // Removes the entry so the shared map is left without this test's id.
  active_submission_map().lock()->erase(id);
}

TEST_F(Submission, Guards) {
  const std::string wrong = "Check submission results in a Velmora window.";
  // Both the window label and its URL are checked. A known scheme with the tray label fails, the
  // main label with an https URL fails, and a missing URL has its own text.
  EXPECT_TRUE(check_message_window({"main", "velmora://localhost/index.html"}));
  EXPECT_TRUE(check_message_window(compose_window()));
  EXPECT_EQ(check_message_window({"tray-menu", "velmora://localhost/tray.html"}).error(), wrong);
  EXPECT_EQ(check_message_window({"main", "https://example.com/"}).error(), wrong);
  EXPECT_EQ(check_message_window({"main", std::nullopt}).error(),
            "Cannot verify the message window.");

  const std::string invalid = "Invalid message identifier.";
  // Up to 512 characters are accepted; 513 are refused, as is an empty id.
  EXPECT_TRUE(check_message_id(std::string(512, 'x')));
  EXPECT_EQ(check_message_id(std::string(513, 'x')).error(), invalid);
  EXPECT_EQ(check_message_id("").error(), invalid);
  // Newline, DEL and the two-byte U+0085 are refused, while the two-byte U+00A0 and ż pass. Both
  // pairs start with byte 0xC2, so the check tells them apart by the decoded character.
  EXPECT_EQ(check_message_id("a\nb").error(), invalid);
  EXPECT_EQ(check_message_id("a\x7f").error(), invalid);
  EXPECT_EQ(check_message_id("a\xc2\x85").error(), invalid);  // U+0085
  EXPECT_TRUE(check_message_id("a\xc2\xa0\xc5\xbc"));         // U+00A0, ż

  // Returns the compared message's account when its id matches. A non-object counts as another
  // message, and an empty account has its own refusal.
  EXPECT_EQ(*check_compared_message("m", Json{{"id", "m"}, {"account", "a"}}), "a");
  EXPECT_EQ(check_compared_message("m", Json{{"id", "n"}, {"account", "a"}}).error(),
            "The content being compared belongs to another message.");
  EXPECT_EQ(check_compared_message("m", Json::array()).error(),
            "The content being compared belongs to another message.");
  EXPECT_EQ(check_compared_message("m", Json{{"id", "m"}, {"account", ""}}).error(),
            "The message being compared has no account.");
}

// Replies are "ok " plus the JSON state, or "error " plus the text.
TEST_F(Submission, ReadMessageSubmissionCommand) {
  add_account();
  Json mail = draft("m1");
  auto fingerprint = content_fingerprint(kAccount, mail);
  put_outbox("m1", "accepted", *fingerprint);

  auto ask = [&](const std::string& id, std::optional<Json> compared, core::Window window) {
    return call([&](core::App& app, core::Reply reply) {
      read_message_submission(app, window, id, compared, reply);
    });
  };
  EXPECT_EQ(ask("m1", mail, compose_window()),
            R"(ok {"state":"accepted","active":false,"draftStored":false,"matchesContent":true})");
  EXPECT_EQ(ask("m1", std::nullopt, compose_window()),
            R"(ok {"state":"accepted","active":false,"draftStored":false,"matchesContent":null})");
  {
    // m2 has no outbox row, yet while this handle lives it reads as active "sending"; it is
    // released at the closing brace.
    auto counted = track_active_submission("m2");
    EXPECT_EQ(ask("m2", std::nullopt, compose_window()),
              R"(ok {"state":"sending","active":true,"draftStored":false,"matchesContent":null})");
  }
  // The compared draft has id "other", not m1.
  EXPECT_EQ(ask("m1", draft("other"), compose_window()),
            "error The content being compared belongs to another message.");
  EXPECT_EQ(ask("m1", std::nullopt, {"mail-notification", "velmora://localhost/notification.html"}),
            "error Check submission results in a Velmora window.");
}

// Reading a state from a database file that does not exist fails and leaves no file behind.
TEST_F(Submission, ReadingCreatesNoDatabase) {
  testkit::TempDir empty;
  const auto path = empty.path() / "mail.sqlite3";
  EXPECT_EQ(read_submission_state(path, "m1", std::nullopt).error(),
            "Could not read or write the local mail database.");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velmora::mail_submission
