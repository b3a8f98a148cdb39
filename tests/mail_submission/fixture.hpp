#pragma once
// A mail database in the application data folder of a test App, with the
// account, outbox and draft rows the submission tests need, and a way to call
// an asynchronous command body and wait for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "platform/fake/fake_services.hpp"
#include "mail_store/fixture.hpp"

namespace velmora::mail_submission::testing {

using json::Json;
using mail_store::testing::kAccount;

inline core::Window compose_window() { return {"compose", "velmora://localhost/index.html"}; }

// "ok <compact JSON>" or "error <text>".
inline std::string printed(const core::Answer& a) {
  return a.ok() ? "ok " + json::write_ordered(a.value()) : "error " + a.error();
}

class SubmissionTest : public mail_store::testing::StoreTest {
 protected:
  void SetUp() override {
    app_ = std::make_unique<core::App>(
        core::AppServices{.folders = &folders_, .credentials = &credentials_});
    StoreTest::SetUp();
    // The App's data folder holds the database the tests write through db_.
    db_.close();
    path_ = folders_.app_data_dir() / "mail.sqlite3";
    auto opened = mail_store::open_mail_store(path_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(opened).value();
  }
  void TearDown() override {
    app_.reset();
    StoreTest::TearDown();
  }

  // Runs an asynchronous body with a Reply and waits for the answer.
  template <class Body>
  std::string call(Body body) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    core::Reply reply("command", [promise](core::Answer a) { promise->set_value(printed(a)); });
    body(*app_, reply);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return future.get();
  }

  void put_outbox(const std::string& id, const std::string& status,
                  const std::string& fingerprint) {
    sql("INSERT OR REPLACE INTO outbox(id,account,fingerprint,status) VALUES('" + id + "','" +
        kAccount + "','" + fingerprint + "','" + status + "')");
  }

  static Json draft(const std::string& id, const std::string& body = "Hello") {
    return Json{{"id", id},
                {"account", kAccount},
                {"folder", "drafts"},
                {"subject", "Hi"},
                {"body", Json::array({body})},
                {"recipients", Json::array({Json{{"email", "x@example.test"}}})}};
  }

  testkit::TempDir app_dir_;
  platform::fake::FakeFolders folders_{app_dir_.path()};
  platform::fake::MemoryCredentialStore credentials_;
  std::unique_ptr<core::App> app_;
};

}  // namespace velmora::mail_submission::testing
