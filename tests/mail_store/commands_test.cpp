/*
 * Exercises the mail-store commands against the temporary store that the StoreTest fixture sets
 * up. The read test stores one account and one server message. It then checks that the text answer
 * equals the ordered JSON write of the value answer, and that the pooled variant hands the same
 * text to its callback through a Runtime. It also checks that an unresolved folder, or a directory
 * in the database's place, gives fixed error texts. The draft import test checks the null answer,
 * the stored drafts folder and the refusal of an unknown account.
 */
#include <gtest/gtest.h>

#include <future>

#include "fixture.hpp"
#include "mail_store/commands.hpp"

namespace velmora::mail_store {
namespace {

using json::Json;
using testing::kAccount;
using testing::StoreTest;

TEST_F(StoreTest, ReadRealMailAnswersTheSnapshot) {
  add_account();
  ASSERT_TRUE(upsert_message(db_, server_record("m1", "INBOX", 1, 1)).ok());
  db_.close();

  auto text = read_real_mail(path_);
  ASSERT_TRUE(text.ok()) << text.error();
  auto value = read_real_mail_value(path_);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(json::write_ordered(*value), *text);
  EXPECT_EQ((*value)["accounts"][0]["provider"], "Example Mail");
  EXPECT_EQ((*value)["messages"][0]["id"], "m1");

  // Off the calling thread, answered when done.
  Runtime runtime;
  std::promise<Result<std::string>> answer;
  start_read_real_mail(runtime, Result<std::filesystem::path>(path_.parent_path()),
                       [&](Result<std::string> r) { answer.set_value(std::move(r)); });
  // Blocks until the callback has set the promise, so the test waits for work done off the calling
  // thread.
  auto pooled = answer.get_future().get();
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(*pooled, *text);

  std::promise<Result<std::string>> unresolved;
  start_read_real_mail(runtime, Result<std::filesystem::path>(fail("no folder")),
                       [&](Result<std::string> r) { unresolved.set_value(std::move(r)); });
  EXPECT_EQ(unresolved.get_future().get().error(), "Could not locate the mail directory.");

  // A folder in the file's place: the open's own text.
  testkit::TempDir other;
  std::filesystem::create_directories(other / "mail.sqlite3");
  EXPECT_EQ(read_real_mail(other / "mail.sqlite3").error(),
            "Could not read or write the local mail database.");
}

TEST_F(StoreTest, ImportRealDraftsAnswersNull) {
  add_account();
  PoisonMutex gate;
  auto answer =
      import_real_drafts(gate, path_, kAccount, {Json{{"id", "d1"}, {"subject", "Szkic"}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_EQ(query("SELECT json_extract(payload,'$.folder') FROM messages WHERE id='d1'"), "drafts");
  auto refused = import_real_drafts(gate, path_, "live:nobody", {});
  EXPECT_EQ(refused.error(), "The account is not connected. Open Add account.");
}

}  // namespace
}  // namespace velmora::mail_store
