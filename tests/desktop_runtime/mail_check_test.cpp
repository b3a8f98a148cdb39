// The background mail check against the recording host, with its
// synchronisation and its waits in the test's hands: the back-off after
// failed passes, merged wake-ups, the status the quick menu reads, the
// hand-over of new mail, and an exit that is cancelled.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "desktop_runtime/desktop_fixture.hpp"
#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/mail_check.hpp"
#include "mail_notifications/new_mail.hpp"
#include "mail_store/database.hpp"

namespace velmora {
namespace {

using desktop_runtime::MailCheckHooks;
using desktop_runtime::WakeChannel;
using std::chrono::milliseconds;
using Received = WakeChannel::Received;

class MailCheck : public testing::DesktopTest {
 protected:
  // The tray_menu_open hook reads menu_open each time it is called, so a test can set it after
  // SetUp. The NewMailDelivery receiver keeps only each summary's count, under the shared mutex,
  // because the loop calls it from its own thread.
  void SetUp() override {
    desktop_runtime::DesktopNeighbours hooks;
    hooks.tray_menu_open = [this](core::App&) { return menu_open; };
    ASSERT_TRUE(setup({"velmora"}, hooks).ok());
    app.manage(std::make_shared<mail_notifications::NewMailDelivery>(
        mail_notifications::NewMailDelivery{[this](mail_notifications::NewMailSummary s) {
          std::lock_guard lock(mutex);
          delivered.push_back(s.count);
        }}));
  }

  void add_accounts(std::initializer_list<const char*> ids) {
    // Accounts are written straight into the mail store in the app data folder. The id is also
    // used as the email, and setup is an empty JSON object. Any failed prepare, bind or run stops
    // the test through ASSERT_TRUE.
    auto db = mail_store::open_mail_store(folders.app_data_dir() / "mail.sqlite3");
    ASSERT_TRUE(db.ok());
    for (const char* id : ids) {
      auto insert = mail_store::Statement::prepare(
          *db, "INSERT INTO accounts(id,email,setup) VALUES(?1,?1,'{}')");
      ASSERT_TRUE(insert && insert->bind_text(1, id).run());
    }
  }

  // Hooks whose waits are answered by `waiter` (on the loop's thread) and
  // whose synchronisation is `sync`; the wall clock is the manual one.
  MailCheckHooks hooks(std::function<Received(WakeChannel&, milliseconds)> waiter) {
    MailCheckHooks h;
    // The id is recorded under the mutex before notify_all, so passes_reach in the cancelled-exit
    // test sees synced grow. The answer then comes from whichever sync function the test
    // installed.
    h.sync_account = [this](core::App&, const std::string& id) -> Result<json::OrderedJson> {
      {
        std::lock_guard lock(mutex);
        synced.push_back(id);
      }
      changed.notify_all();
      return sync(id);
    };
    // Every limit is logged before the waiter answers, including the final wait that closes the
    // channel, so wait_seconds sees the whole back-off sequence.
    h.wait = [this, waiter](WakeChannel& wake, milliseconds limit) {
      {
        std::lock_guard lock(mutex);
        waits.push_back(limit);
      }
      return waiter(wake, limit);
    };
    // The manual clock; the back-off test compares last_checked_at against its current time.
    h.clock = clock;
    return h;
  }

  // Runs the loop on this thread until a waiter closes the channel.
  void run(MailCheckHooks h) {
    desktop_runtime::run_mail_check_loop(app, runtime().check_wake, std::move(h));
  }

  // Waits that all pass without a wake-up; the channel closes at the wait
  // after `passes` passes, which ends the loop.
  static std::function<Received(WakeChannel&, milliseconds)> time_passes_for(int passes) {
    // The counter sits behind a shared_ptr so that copies of the std::function share one count.
    // With passes = 6, calls 1 to 6 time out and call 7 closes the channel: seven waits are logged
    // and six passes run.
    auto calls = std::make_shared<int>(0);
    return [calls, passes](WakeChannel& wake, milliseconds) {
      if (++*calls > passes) {
        wake.close();
        return Received::closed;
      }
      return Received::timed_out;
    };
  }

  // Integer division by 1000 turns each limit into whole seconds, so a limit under one second
  // would show as 0.
  std::vector<long> wait_seconds() {
    std::vector<long> out;
    for (auto w : waits) out.push_back(static_cast<long>(w.count() / 1000));
    return out;
  }

  // The default answer is an empty object for every account, which counts as a good pass that
  // carries no new mail.
  std::function<Result<json::OrderedJson>(const std::string&)> sync =
      [](const std::string&) -> Result<json::OrderedJson> { return json::OrderedJson::object(); };
  bool menu_open = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> synced;
  std::vector<milliseconds> waits;
  std::vector<std::uint64_t> delivered;
};

// check_wait maps consecutive failures to seconds. Zero gives the normal 120. One to four climb
// through 5, 15, 30 and 60. Five and above, up to the largest uint32, stay at 120.
TEST(MailCheckWait, FollowsTheFailureTable) {
  const std::vector<std::pair<std::uint32_t, long>> cases = {
      {0, 120}, {1, 5}, {2, 15}, {3, 30}, {4, 60}, {5, 120}, {6, 120}, {4294967295u, 120}};
  for (auto [failures, seconds] : cases)
    EXPECT_EQ(desktop_runtime::check_wait(failures).count(), seconds) << failures;
}

TEST_F(MailCheck, FailedPassesShortenTheWaitAndOneGoodPassRestoresIt) {
  add_accounts({"live:b", "live:a"});
  sync = [&](const std::string& id) -> Result<json::OrderedJson> {
    // Pass 1 to 4: "live:a" fails; pass 5 succeeds; pass 6 fails again.
    const std::size_t pass = waits.size();
    if (id == "live:a" && (pass <= 4 || pass == 6)) return fail("server refused " + id);
    return json::OrderedJson::object();
  };
  run(hooks(time_passes_for(6)));
  // The first 3 s wait comes before any pass. Four failed passes give 5, 15, 30 and 60. The good
  // fifth pass restores 120. The sixth pass fails again and gets 5, so the failure count started
  // over from one.
  EXPECT_EQ(wait_seconds(), (std::vector<long>{3, 5, 15, 30, 60, 120, 5}));
  // Six passes times two accounts makes twelve, even though live:a failed in five of the passes.
  ASSERT_EQ(synced.size(), 12u);
  // The accounts were inserted as b then a, yet a is synced first.
  EXPECT_EQ(synced[0], "live:a") << "accounts in ascending order";
  EXPECT_EQ(synced[1], "live:b") << "a failed account does not stop the others";
  // There is one error per failed pass, five in all, each sent to "*" with the failing account's
  // message.
  auto errors = events("velmra:sync-error");
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], std::make_pair(std::string("*"), json::Json("server refused live:a")));
  // The status reflects the sixth pass, which failed, so has_sync_error is still set and checking
  // has been cleared.
  auto status = runtime().check_status.lock();
  EXPECT_TRUE(status->has_sync_error);
  EXPECT_FALSE(status->checking);
  EXPECT_EQ(status->last_checked_at, clock->unix_millis());
}

TEST_F(MailCheck, SeveralRequestsWhileWaitingStartExactlyOnePass) {
  add_accounts({"live:a"});
  // With the quick menu reported open, the status events counted below are expected to be
  // addressed to "tray-menu".
  menu_open = true;
  int calls = 0;
  std::vector<std::string> answers;
  // The waiter runs on the loop's thread, so the requests at the second wait arrive while the loop
  // is waiting and not inside a pass.
  run(hooks([&](WakeChannel& wake, milliseconds) {
    ++calls;
    if (calls == 2) {
      for (int i = 0; i < 3; ++i)
        answers.push_back(desktop_runtime::request_mail_check(app).ok() ? "ok" : "failed");
      // requested stays set until a pass takes it; it is cleared again after the second pass.
      EXPECT_TRUE(runtime().check_status.lock()->requested);
      // A zero limit returns at once with whatever the three requests left; they merge into a
      // single wake-up, so one pass follows.
      return wake.wait_for(milliseconds(0));
    }
    if (calls == 3) {
      // Nothing was left over for another pass.
      EXPECT_EQ(wake.wait_for(milliseconds(0)), Received::timed_out);
      wake.close();
      return Received::closed;
    }
    return Received::timed_out;
  }));
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(synced.size(), 2u);
  EXPECT_FALSE(runtime().check_status.lock()->requested);
  // Before and after each of two passes, and once for the accepted request.
  EXPECT_EQ(events("velmra:tray-status-changed").size(), 5u);
  for (const auto& [target, payload] : events("velmra:tray-status-changed")) {
    EXPECT_EQ(target, "tray-menu");
    EXPECT_TRUE(payload.is_null());
  }
}

// The request is made from inside sync, while checking is true. It is accepted, but the running
// pass serves it, so the second wait finds nothing queued and only one sync happens.
TEST_F(MailCheck, ARequestDuringAPassIsServedByIt) {
  add_accounts({"live:a"});
  std::string during;
  sync = [&](const std::string&) -> Result<json::OrderedJson> {
    EXPECT_TRUE(runtime().check_status.lock()->checking);
    during = desktop_runtime::request_mail_check(app).ok() ? "ok" : "failed";
    return json::OrderedJson::object();
  };
  int calls = 0;
  run(hooks([&](WakeChannel& wake, milliseconds) {
    if (++calls == 2) {
      EXPECT_EQ(wake.wait_for(milliseconds(0)), Received::timed_out);
      wake.close();
      return Received::closed;
    }
    return Received::timed_out;
  }));
  EXPECT_EQ(during, "ok");
  EXPECT_EQ(synced.size(), 1u);
}

// live:a reports 2 and live:b 3, while live:c fails. The pass hands over one summary with 2 + 3 =
// 5, and the failed account does not hold the delivery back.
TEST_F(MailCheck, NewMailOfAllAccountsIsHandedOverOncePerPass) {
  add_accounts({"live:a", "live:b", "live:c"});
  sync = [](const std::string& id) -> Result<json::OrderedJson> {
    if (id == "live:c") return fail("offline");
    json::OrderedJson result = json::OrderedJson::object();
    result["newCount"] = id == "live:a" ? 2 : 3;
    return result;
  };
  run(hooks(time_passes_for(1)));
  EXPECT_EQ(delivered, (std::vector<std::uint64_t>{5}));
}

TEST_F(MailCheck, AnUnreadableDatabaseFailsEachPassWithoutTheEngine) {
  // A directory in the database's place cannot be opened as the store, so no account reaches sync.
  // Each pass still fails with the database message, and the waits climb 3, 5, 15 as they do for
  // two failed passes.
  std::filesystem::create_directories(folders.app_data_dir() / "mail.sqlite3");
  run(hooks(time_passes_for(2)));
  EXPECT_TRUE(synced.empty());
  auto errors = events("velmra:sync-error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].second, "Could not read or write the local mail database.");
  EXPECT_EQ(wait_seconds(), (std::vector<long>{3, 5, 15}));
}

TEST_F(MailCheck, RequestsAreRefusedDuringAnExitOrWithABrokenStatus) {
  host.add_window("main", "velmora://localhost/index.html", true);
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, false).ok());
  auto refused = desktop_runtime::request_mail_check(app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Velmora is closing.");
  // The refusal text follows ui_language::UI_LANGUAGE_ENGLISH. It is set back to true so that
  // later checks get the English text.
  ui_language::UI_LANGUAGE_ENGLISH = false;
  EXPECT_EQ(desktop_runtime::request_mail_check(app).error(), "Velmora jest zamykana.");
  ui_language::UI_LANGUAGE_ENGLISH = true;
  desktop_runtime::cancel_exit(app);
  // drain returning 0 shows that the three refused requests put nothing on the channel.
  EXPECT_EQ(runtime().check_wake->drain(), 0u) << "nothing was queued while refusing";

  // Throwing while the status guard is held leaves the status in the state that request_mail_check
  // answers with a generic "Cannot check mail." error.
  try {
    auto status = runtime().check_status.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(desktop_runtime::request_mail_check(app).error(), "Cannot check mail.");
}

TEST_F(MailCheck, PassesPauseWhileQuittingAndResumeWhenTheExitIsCancelled) {
  add_accounts({"live:a"});
  host.add_window("main", "velmora://localhost/index.html", true);
  MailCheckHooks h = hooks([](WakeChannel& wake, milliseconds) {
    return wake.wait_for(milliseconds(20));  // every wait is short here
  });
  // The loop runs on its own thread with 20 ms waits, so the test thread can drive the exit while
  // passes keep coming.
  std::thread loop([&] { run(h); });
  // This waits up to ten seconds on the condition variable that the sync hook notifies. It returns
  // false on timeout, so the assertions fail instead of hanging.
  auto passes_reach = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return synced.size() >= n; });
  };
  ASSERT_TRUE(passes_reach(1));
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, false).ok());
  std::string id = events("velmra:prepare-exit").at(0).second.get<std::string>();
  // The exit is confirmed through the command, using the request id that the prepare-exit event
  // carried; quitting is set only after this.
  ASSERT_EQ(call("confirm_app_exit", json::Json{{"requestId", id}}.dump()), "ok null");
  ASSERT_TRUE(runtime().quitting.load());
  std::this_thread::sleep_for(milliseconds(150));  // a pass that ran goes to the end
  std::size_t paused;
  {
    std::lock_guard lock(mutex);
    paused = synced.size();
  }
  // A second 150 ms window spans several 20 ms waits, yet synced must not grow while quitting is
  // set.
  std::this_thread::sleep_for(milliseconds(150));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(synced.size(), paused) << "no pass while the exit is final";
  }
  desktop_runtime::cancel_exit(app);
  EXPECT_TRUE(passes_reach(paused + 1)) << "the next pass runs after the cancel";
  // Closing the channel makes the next wait return closed, which ends the loop so that join can
  // return.
  runtime().check_wake->close();
  loop.join();
}

}  // namespace
}  // namespace velmora
