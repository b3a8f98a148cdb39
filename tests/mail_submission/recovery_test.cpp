// Recovery copies: the stored form, replacement, the refusal while a send of
// the id is registered, the size limit and the checks on reading.

#include <gtest/gtest.h>

#include "mail_submission/commands.hpp"
#include "mail_submission/fingerprint.hpp"
#include "mail_submission/fixture.hpp"
#include "mail_submission/recovery.hpp"
#include "mail_submission/submission.hpp"

namespace velmora::mail_submission {
namespace {

using json::Json;
using testing::compose_window;
using testing::kAccount;
using testing::SubmissionTest;

// Adds a reader for the raw stored payload, so tests can check the exact text that was written and
// not only what read_recovery_copy gives back.
class Recovery : public SubmissionTest {
 protected:
  std::string stored(const std::string& id) {
    // The size-limit test expects this to give an empty string when no row exists for the id.
    return query("SELECT payload FROM message_recoveries WHERE id='" + id + "'");
  }
};

// Fraction digits are added in groups of three, only as many as the nanoseconds need: 250,000,000
// ns prints as .250, 250,100,000 as .250100 and 7 as .000000007, while a whole second prints no
// fraction.
TEST(SavedAt, FractionDigitsAsTheTimeNeeds) {
  const std::int64_t s = 1714555812;  // 2024-05-01T09:30:12Z
  EXPECT_EQ(format_saved_at(s * 1'000'000'000), "2024-05-01T09:30:12+00:00");
  EXPECT_EQ(format_saved_at(s * 1'000'000'000 + 250'000'000), "2024-05-01T09:30:12.250+00:00");
  EXPECT_EQ(format_saved_at(s * 1'000'000'000 + 250'100'000), "2024-05-01T09:30:12.250100+00:00");
  EXPECT_EQ(format_saved_at(s * 1'000'000'000 + 7), "2024-05-01T09:30:12.000000007+00:00");
}

TEST_F(Recovery, StoredFormAndReplacement) {
  Json mail = draft("m1");
  mail["attachments"] =
      Json::array({Json{{"name", "a.txt"}, {"data", "data:text/plain;base64,eA=="}}});
  // The attachment's data URL is part of the copy, and the later read-back checks that it comes
  // back unchanged.
  ASSERT_TRUE(write_recovery_copy(db_, "m1", mail));
  const std::string first = stored("m1");
  EXPECT_TRUE(first.starts_with(R"({"schemaVersion":1,"id":"m1","mail":{"account":)")) << first;
  EXPECT_NE(first.find(R"(,"submission":{"state":"none","active":false,"draftStored":false,)"
                       R"("matchesContent":null},"savedAt":")"),
            std::string::npos)
      << first;
  EXPECT_TRUE(first.ends_with(R"(+00:00"})"));

  // An accepted send of the same content shows in the next copy, which
  // replaces the first.
  put_outbox("m1", "accepted", *content_fingerprint(kAccount, mail));
  mail["subject"] = "Second";
  ASSERT_TRUE(write_recovery_copy(db_, "m1", mail));
  // A count of one shows that the second write replaced the row instead of adding another.
  EXPECT_EQ(query("SELECT count(*) FROM message_recoveries"), "1");
  EXPECT_NE(stored("m1").find(
                R"("state":"accepted","active":false,"draftStored":false,"matchesContent":false)"),
            std::string::npos);
  auto back = read_recovery_copy(db_, "m1");
  ASSERT_TRUE(back && back->has_value()) << (back ? "" : back.error());
  EXPECT_EQ((**back)["subject"], "Second");
  EXPECT_EQ((**back)["attachments"][0]["data"], "data:text/plain;base64,eA==");
  // An id with no stored copy reads as success with no value, not as an error.
  EXPECT_FALSE(read_recovery_copy(db_, "absent")->has_value());
}

TEST_F(Recovery, RefusedWhileASendIsRegistered) {
  ASSERT_TRUE(write_recovery_copy(db_, "m1", draft("m1", "old")));
  const std::string before = stored("m1");
  {
    // The returned guard keeps m1 registered until the block ends. While it lives, the write is
    // refused and the stored payload stays exactly as it was.
    auto counted = track_active_submission("m1");
    ASSERT_TRUE(counted);
    EXPECT_EQ(write_recovery_copy(db_, "m1", draft("m1", "new")).error(),
              "Wait for the active submission to finish before closing the message.");
  }
  EXPECT_EQ(stored("m1"), before);
}

TEST_F(Recovery, SizeLimit) {
  Json mail = draft("big");
  // The attachment data alone is kRecoveryCopyLimit bytes, so the whole serialized copy goes over
  // the limit and no row is written.
  mail["attachments"] = Json::array({Json{{"data", std::string(kRecoveryCopyLimit, 'A')}}});
  EXPECT_EQ(write_recovery_copy(db_, "big", mail).error(),
            "The complete recovery copy exceeds the 24 MiB limit. Keep the window open.");
  EXPECT_EQ(stored("big"), "");
}

// The payloads are inserted directly, so the writer's checks do not apply, and each must be
// refused on reading with its own message. A schemaVersion of 1.0 is refused like 2, and a copy
// without mail counts as belonging to another message.
TEST_F(Recovery, StoredCopiesThatAreRefused) {
  const std::string mail = R"({"id":"m1","account":"a"})";
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {"not json", "The recovery copy is invalid. Do not replace it with a new draft."},
      {R"({"schemaVersion":2,"id":"m1","mail":)" + mail + "}",
       "The recovery copy belongs to another message or version."},
      {R"({"schemaVersion":1.0,"id":"m1","mail":)" + mail + "}",
       "The recovery copy belongs to another message or version."},
      {R"({"schemaVersion":1,"id":"m2","mail":)" + mail + "}",
       "The recovery copy belongs to another message or version."},
      {R"({"schemaVersion":1,"id":"m1","mail":{"id":"m2","account":"a"}})",
       "The content being compared belongs to another message."},
      {R"({"schemaVersion":1,"id":"m1","mail":{"id":"m1"}})",
       "The message being compared has no account."},
      {R"({"schemaVersion":1,"id":"m1"})",
       "The content being compared belongs to another message."},
  };
  for (const auto& c : cases) {
    // Clearing the table before each insert leaves exactly one m1 row per case.
    sql("DELETE FROM message_recoveries");
    auto stmt = mail_store::Statement::prepare(
        db_, "INSERT INTO message_recoveries(id,payload) VALUES('m1',?1)");
    stmt->bind_text(1, c.payload);
    ASSERT_TRUE(stmt->run());
    EXPECT_EQ(read_recovery_copy(db_, "m1").error(), c.error) << c.payload;
  }
}

TEST_F(Recovery, Commands) {
  auto save = [&](const std::string& id, const Json& mail) {
    return call([&](core::App& app, core::Reply reply) {
      save_message_recovery(app, compose_window(), id, mail, reply);
    });
  };
  auto read = [&](const std::string& id, core::Window window = compose_window()) {
    return call(
        [&](core::App& app, core::Reply reply) { read_message_recovery(app, window, id, reply); });
  };
  // Each command answers asynchronously, and call blocks until the reply arrives. Reading before
  // any save gives null.
  EXPECT_EQ(read("m1"), "ok null");
  EXPECT_EQ(save("m1", draft("m1")), "ok null");
  // After a save, the read returns the mail written with sorted keys.
  EXPECT_EQ(read("m1"), "ok " + json::write_sorted(draft("m1")));
  // Saving under id m1 a mail whose own id is m2 is refused.
  EXPECT_EQ(save("m1", draft("m2")),
            "error The content being compared belongs to another message.");
  // The same read from a window labelled splash is refused.
  EXPECT_EQ(read("m1", {"splash", "velmora://localhost/index.html"}),
            "error Check submission results in a Velmora window.");
  // An id containing a newline is rejected before the store is read.
  EXPECT_EQ(read("bad\nid"), "error Invalid message identifier.");
}

}  // namespace
}  // namespace velmora::mail_submission
