// EngineGate, SendGate and the engine command frames: ordering, the
// interrupted text, events and answers, with fake bodies on the real runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testkit/command_harness.hpp"
#include "mail_engine/commands.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_store/database.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The runtime's English text for a body that threw; tests build the expected answer as "error "
// plus this, so it has to match the engine's wording exactly.
const std::string kInterruptedText = "The mail operation was interrupted.";

// Collects answers of Reply handles and waits for them.
class Answers {
 public:
  // The callback captures this, so an Answers object must outlive every Reply it hands out; each
  // answer is printed to text, stored under the mutex and all waiters are woken.
  core::Reply reply(const std::string& command = "probe") {
    return core::Reply(command, [this](core::Answer a) {
      std::lock_guard g(m_);
      got_.push_back(testing::print_answer(a));
      cv_.notify_all();
    });
  }
  // Waits until `n` answers arrived; returns them in arrival order.
  std::vector<std::string> wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    // The predicate covers spurious wakeups; on timeout wait_for returns anyway, so the caller
    // gets fewer than n entries and its equality check fails instead of hanging the test.
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    // The copy is taken while the lock is still held, so answers arriving afterwards do not change
    // the returned vector.
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Bounds the wait to ten seconds, turning a lost answer into the failed Result "no answer" rather
// than a blocked test; get() is reached once, as a future can be read only once.
template <class T>
Result<T> wait_result(std::future<Result<T>>& f) {
  if (f.wait_for(10s) != std::future_status::ready) return fail("no answer");
  return f.get();
}

// Each test gets a fresh harness h and a private EngineGate gate, distinct from the process gate
// returned by managed_gate(); release_ is one promise per test, so the fixture holds a gate at
// most once per test.
class EngineTasks : public ::testing::Test {
 protected:
  // English is forced so error answers compare against the English texts, and TearDown clears the
  // flag so no later test inherits it.
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }

  // Holds the gate with a gated task until release() is called.
  void hold_gate(const EngineGate& gate) {
    // Shared ownership keeps the promise alive inside the task body, which runs on a runtime
    // thread and may outlive this call's stack frame.
    auto entered = std::make_shared<std::promise<void>>();
    auto done_entered = entered->get_future();
    // The body signals entry and then parks on release_; release_.get_future() is called inside
    // it, and a second call would throw, which is why only one hold per test works.
    run_engine_task<Json>(
        h.app.runtime(), gate,
        [this, entered]() -> Result<Json> {
          entered->set_value();
          release_.get_future().wait();
          return Json(nullptr);
        },
        [](Result<Json>) {});
    // Returning only once the body is inside means the gate is really taken, so callers can check
    // busy() or queueing without a race.
    ASSERT_EQ(done_entered.wait_for(10s), std::future_status::ready);
  }
  // Hands the parked body its value so it returns and frees the gate; a promise takes a single
  // value, so this runs once per test.
  void release() { release_.set_value(); }

  // The process's gate, as the table's commands reach it.
  EngineGate& managed_gate() { return *h.app.try_state<EngineGate>(); }

  // Counts the host's events with this exact name; tests use it to see that a change event follows
  // only a successful body.
  std::size_t changed_events() { return h.host.events_named("quon:real-mail-changed").size(); }

  testing::CommandHarness h;
  // Tests that call run_engine_task directly use this gate, so they never contend with the process
  // gate held by hold_gate(managed_gate()).
  EngineGate gate;
  std::promise<void> release_;
};

TEST_F(EngineTasks, GatedBodiesNeverOverlapAndUngatedOnesDoNotWait) {
  // inside is how many bodies run now, most the highest value seen, finished the number of
  // completion callbacks.
  std::atomic<int> inside{0}, most{0}, finished{0};
  constexpr int kTasks = 6;
  for (int i = 0; i < kTasks; ++i) {
    run_engine_task<int>(
        h.app.runtime(), gate,
        [&]() -> Result<int> {
          // If two gated bodies ran together, the second to enter would see now of at least 2 and
          // most would keep it.
          int now = ++inside;
          most = std::max(most.load(), now);
          // The sleep widens each body's window so an overlap, if the gate allowed one, would show
          // up in most.
          std::this_thread::sleep_for(15ms);
          --inside;
          return 1;
        },
        [&](Result<int>) { ++finished; });
  }
  // Polls up to 500 × 10 ms, five seconds, for all six completion callbacks.
  for (int i = 0; i < 500 && finished < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(most.load(), 1);

  // With the private gate held, the ungated task below must still answer; if it waited on the
  // gate, wait_result would give "no answer" after ten seconds.
  hold_gate(gate);
  EXPECT_TRUE(gate.busy());
  std::promise<Result<int>> ungated;
  auto answer = ungated.get_future();
  run_ungated_task<int>(
      h.app.runtime(), []() -> Result<int> { return 7; },
      [&](Result<int> r) { ungated.set_value(std::move(r)); });
  EXPECT_EQ(*wait_result(answer), 7);
  release();
}

TEST_F(EngineTasks, AThrowingBodyIsInterruptedAndTheNextTakerClearsTheMark) {
  // Runs once per UI language, checking that the interrupted text follows the flag set before the
  // task starts.
  for (bool english : {true, false}) {
    ui_language::UI_LANGUAGE_ENGLISH.store(english);
    std::promise<Result<int>> thrown;
    auto first = thrown.get_future();
    run_engine_task<int>(
        h.app.runtime(), gate, []() -> Result<int> { throw std::runtime_error("boom"); },
        [&](Result<int> r) { thrown.set_value(std::move(r)); });
    auto r = wait_result(first);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), english ? kInterruptedText : "Operacja pocztowa została przerwana.");
    {
      // try_lock succeeds because the thrown task has already released the lock; the braces drop
      // this probe before the next task needs the lock, which would otherwise wait on it.
      auto probe = gate.mutex().try_lock();
      ASSERT_TRUE(probe.owns());
      EXPECT_TRUE(probe.guard.poisoned());
    }
    std::promise<Result<int>> next;
    auto second = next.get_future();
    // The next task to take the gate runs normally and, as the probe after it shows, clears the
    // poisoned mark.
    run_engine_task<int>(
        h.app.runtime(), gate, []() -> Result<int> { return 2; },
        [&](Result<int> r2) { next.set_value(std::move(r2)); });
    EXPECT_EQ(*wait_result(second), 2);
    // This probe lives to the end of the loop body, so it is released before the next language's
    // task takes the gate.
    auto probe = gate.mutex().try_lock();
    ASSERT_TRUE(probe.owns());
    EXPECT_FALSE(probe.guard.poisoned());
  }
}

TEST_F(EngineTasks, EngineCommandsEmitOnlyAfterSuccessAndBeforeTheAnswer) {
  Answers answers;
  // The body gets the path of the mail database and, at that moment, no change event has been
  // emitted yet.
  run_engine_command(
      h.app, &gate,
      [&](const std::filesystem::path& path) -> Result<Json> {
        EXPECT_EQ(path.filename(), "mail.sqlite3");
        EXPECT_EQ(changed_events(), 0u);
        return Json{{"ok", true}};
      },
      answers.reply());
  EXPECT_EQ(answers.wait(1), (std::vector<std::string>{R"(ok {"ok":true})"}));
  // The event is already counted when the answer arrives, so it is emitted after the body and by
  // the time of the answer.
  EXPECT_EQ(changed_events(), 1u);

  // A null gate is allowed; the body's failure is answered with its own text and emits no event.
  run_engine_command(
      h.app, nullptr, [](const std::filesystem::path&) -> Result<Json> { return fail("Nope."); },
      answers.reply());
  // A throwing gated body answers the interrupted text instead of escaping.
  run_engine_command(
      h.app, &gate,
      [](const std::filesystem::path&) -> Result<Json> { throw std::logic_error("x"); },
      answers.reply());
  // The two failures run independently, one ungated, so their answers may arrive in either order
  // and are matched with std::count.
  auto got = answers.wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::count(got.begin(), got.end(), "error Nope."));
  EXPECT_TRUE(std::count(got.begin(), got.end(), "error " + kInterruptedText));
  // Still one: neither failure added an event.
  EXPECT_EQ(changed_events(), 1u);
}

TEST_F(EngineTasks, WithoutTheMailDirectoryNothingStarts) {
  // A relative folder path is refused as the mail directory, so the command answers an error
  // before starting its body.
  platform::fake::FakeFolders relative("not/absolute");
  core::App app(core::AppServices{.host = &h.host, .folders = &relative});
  Answers answers;
  bool ran = false;
  run_engine_command(
      app, &gate,
      [&](const std::filesystem::path&) -> Result<Json> {
        ran = true;
        return Json(nullptr);
      },
      answers.reply());
  EXPECT_EQ(answers.wait(1),
            (std::vector<std::string>{"error Could not locate the mail directory."}));
  EXPECT_FALSE(ran);
}

// ---------------------------------------------------------------- sending

// A stand-in for the active-submission count: tokens count one per send.
struct Submissions {
  std::mutex m;
  std::map<std::string, int> active;
  // Each live token counts one send for its id; the destructor decrements under the owner's lock
  // and erases the entry at zero, so count() reports 0 instead of a stale key.
  struct Token {
    Submissions* owner = nullptr;
    std::string id;
    Token(Submissions* o, std::string i) : owner(o), id(std::move(i)) {}
    // Moving nulls the source's owner, so exactly one destructor decrements for each track() call;
    // the id is copied.
    Token(Token&& other) noexcept : owner(std::exchange(other.owner, nullptr)), id(other.id) {}
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (!owner) return;
      std::lock_guard g(owner->m);
      if (--owner->active[id] == 0) owner->active.erase(id);
    }
  };
  // The count rises under the lock before the token exists, so a send counts as active from the
  // moment it is tracked.
  Result<Token> track(const std::string& id) {
    std::lock_guard g(m);
    ++active[id];
    return Token(this, id);
  }
  // An absent id counts 0, matching the erase done at zero.
  int count(const std::string& id) {
    std::lock_guard g(m);
    auto it = active.find(id);
    return it == active.end() ? 0 : it->second;
  }
};

// An id that is a number, or a mail that is not an object, answers "Missing sending ID."; a
// failing tracker answers its own text; in all three cases submit never runs and no event is
// emitted.
TEST_F(EngineTasks, ASendNeedsATextIdAndPassesTheCountersTextOn) {
  Submissions subs;
  Answers answers;
  std::atomic<int> submitted{0};
  auto submit = [&](core::App&, const std::filesystem::path&, const std::string&,
                    const Json&) -> Result<Json> {
    ++submitted;
    return Json::object();
  };
  auto track = [&](const std::string& id) { return subs.track(id); };
  run_send_task(h.app, "acc", Json{{"id", 5}}, track, submit, answers.reply());
  run_send_task(h.app, "acc", Json("text"), track, submit, answers.reply());
  run_send_task(
      h.app, "acc", Json{{"id", "m1"}},
      [](const std::string&) -> Result<Submissions::Token> { return fail("Too many."); }, submit,
      answers.reply());
  EXPECT_EQ(answers.wait(3),
            (std::vector<std::string>{"error Missing sending ID.", "error Missing sending ID.",
                                      "error Too many."}));
  EXPECT_EQ(submitted.load(), 0);
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(EngineTasks, SendsRunOneAtATimeInArrivalOrderAndWhileTheGateIsHeld) {
  // The process gate stays held throughout, so every send below runs without it.
  hold_gate(managed_gate());  // a long synchronisation
  Submissions subs;
  Answers answers;
  std::mutex order_m;
  std::vector<std::string> order;
  std::promise<void> first_entered, let_first_go;
  auto first_go = let_first_go.get_future().share();
  std::atomic<int> inside{0}, most{0};
  // exchange makes only the first "first" call park; the second send with the same id goes
  // straight through.
  std::atomic<bool> first_seen{false};
  // The pipeline receives the mail database path, the account and the whole mail object, whose id
  // is read from "id".
  auto submit = [&](core::App&, const std::filesystem::path& path, const std::string& account,
                    const Json& mail) -> Result<Json> {
    int now = ++inside;
    most = std::max(most.load(), now);
    EXPECT_EQ(path.filename(), "mail.sqlite3");
    EXPECT_EQ(account, "acc");
    const std::string id = mail["id"];
    {
      std::lock_guard g(order_m);
      order.push_back(id);
    }
    if (id == "first" && !first_seen.exchange(true)) {
      first_entered.set_value();
      first_go.wait();
    }
    // inside is lowered before the throw below, so the counter stays balanced for the send after
    // "boom".
    --inside;
    if (id == "boom") throw std::runtime_error("panic in the pipeline");
    return Json{{"sent", id}};
  };
  auto track = [&](const std::string& id) { return subs.track(id); };
  run_send_task(h.app, "acc", Json{{"id", "first"}}, track, submit, answers.reply());
  // Waiting until the first body is parked fixes the order in which the next two sends join the
  // queue.
  ASSERT_EQ(first_entered.get_future().wait_for(10s), std::future_status::ready);
  run_send_task(h.app, "acc", Json{{"id", "boom"}}, track, submit, answers.reply());
  run_send_task(h.app, "acc", Json{{"id", "first"}}, track, submit, answers.reply());
  // Queued sends already count as active, without occupying a thread.
  for (int i = 0; i < 200 && send_gate(h.app).waiting() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(send_gate(h.app).waiting(), 2u);
  // Tracking happens on arrival, before the send gate: "first" counts 2 (one running, one queued)
  // and "boom" 1.
  EXPECT_EQ(subs.count("first"), 2);
  EXPECT_EQ(subs.count("boom"), 1);
  let_first_go.set_value();

  auto got = answers.wait(3);
  // Sorting puts "error …" before both "ok …" answers, since 'e' sorts before 'o'.
  std::sort(got.begin(), got.end());  // answers may overtake each other; the bodies may not
  EXPECT_EQ(got, (std::vector<std::string>{"error " + kInterruptedText, R"(ok {"sent":"first"})",
                                           R"(ok {"sent":"first"})"}));
  // Bodies ran in arrival order, and most of 1 shows no two ran at once.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "boom", "first"}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(subs.count("first"), 0);
  EXPECT_EQ(subs.count("boom"), 0);
  // Two events for the two successful sends; the thrown one added none.
  EXPECT_EQ(changed_events(), 2u);
  EXPECT_TRUE(managed_gate().busy());  // all of it happened while the gate was held
  release();
}

TEST_F(EngineTasks, ASendWithoutTheMailDirectoryReleasesEverything) {
  platform::fake::FakeFolders relative("not/absolute");
  core::App app(core::AppServices{.host = &h.host, .folders = &relative});
  Submissions subs;
  Answers answers;
  auto track = [&](const std::string& id) { return subs.track(id); };
  auto submit = [](core::App&, const std::filesystem::path&, const std::string&,
                   const Json&) -> Result<Json> { return Json::object(); };
  // Both sends fail on the mail directory, yet each releases its token and leaves nothing queued,
  // as the counts below show.
  run_send_task(app, "acc", Json{{"id", "x"}}, track, submit, answers.reply());
  run_send_task(app, "acc", Json{{"id", "x"}}, track, submit, answers.reply());
  EXPECT_EQ(answers.wait(2),
            (std::vector<std::string>{"error Could not locate the mail directory.",
                                      "error Could not locate the mail directory."}));
  EXPECT_EQ(subs.count("x"), 0);
  EXPECT_EQ(send_gate(app).waiting(), 0u);
}

// ---------------------------------------------------------------- commands

class EngineCommands : public EngineTasks {
 protected:
  void SetUp() override {
    EngineTasks::SetUp();
    // The store file lives where the harness's commands look for mail.sqlite3, and one account
    // "acc" is inserted so commands that need an account find it.
    auto db = mail_store::open_mail_store(h.data_file("mail.sqlite3"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(mail_store::execute(
        *db,
        R"(INSERT INTO accounts(id,email,setup) VALUES('acc','ala@example.com','{"email":"ala@example.com","provider":"Example","source":"manual","incoming":[{"protocol":"imap","hostname":"imap.example.com","port":993,"username":"ala","authentication":"password"}],"outgoing":{"protocol":"smtp","hostname":"smtp.example.com","port":465,"username":"ala","authentication":"password"}}'))"));
  }
  // A draft record in the drafts folder with no remote part; only the id varies between drafts.
  static std::string draft(const std::string& id) {
    return R"({"id":")" + id +
           R"(","account":"acc","folder":"drafts","remote":null,"subject":"Draft","date":"2024-05-01","time":"10:00"})";
  }
};

TEST_F(EngineCommands, DraftSaveIsUngatedAndAnswersNull) {
  // Saving a draft does not take the process gate: both answers arrive while it is held.
  hold_gate(managed_gate());
  Answers answers;
  save_real_draft(h.app, Json::parse(draft("d1")), answers.reply());
  // A mail that is not an object has no draft id and answers "Missing draft ID." without an event.
  save_real_draft(h.app, Json("just text"), answers.reply());
  auto got = answers.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::count(got.begin(), got.end(), "ok null"));
  EXPECT_TRUE(std::count(got.begin(), got.end(), "error Missing draft ID."));
  EXPECT_EQ(changed_events(), 1u);
  release();
  // The saved draft appears in the mailbox read through the table.
  EXPECT_EQ(h.call("read_real_mail").find(R"("id":"d1")") != std::string::npos, true);
}

TEST_F(EngineCommands, DraftImportAndMailboxReadThroughTheTable) {
  EXPECT_EQ(h.call("import_real_drafts",
                   R"({"accountId":"acc","messages":[)" + draft("d2") + "," + draft("d3") + "]}"),
            "ok null");
  EXPECT_EQ(changed_events(), 1u);
  // Argument decoding rejects messages given as a map before the command runs, so the event count
  // stays at one.
  EXPECT_EQ(h.call("import_real_drafts", R"({"accountId":"acc","messages":{}})"),
            "error invalid args `messages` for command `import_real_drafts`: invalid type: map, "
            "expected a sequence");
  const std::string mailbox = h.call("read_real_mail");
  ASSERT_TRUE(mailbox.starts_with(R"(ok {"accounts":[{"id":"acc")")) << mailbox;
  EXPECT_NE(mailbox.find(R"("id":"d2")"), std::string::npos);
  EXPECT_NE(mailbox.find(R"("id":"d3")"), std::string::npos);
  EXPECT_EQ(changed_events(), 1u);  // reading changes nothing
}

TEST_F(EngineCommands, AGatedCommandWaitsForTheProcessGate) {
  hold_gate(managed_gate());
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  // Dispatching through invoke_handler returns at once, letting the test watch the answer wait on
  // the held process gate.
  ASSERT_TRUE(h.dispatcher.invoke_handler(core::Call{
      "import_real_drafts", Json::parse(R"({"accountId":"acc","messages":[)" + draft("d4") + "]}"),
      testing::main_window(),
      [answer](core::Answer a) { answer->set_value(testing::print_answer(a)); }}));
  // No answer within 300 ms and no event show the gated command is still waiting.
  EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(changed_events(), 0u);
  release();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "ok null");
  EXPECT_EQ(changed_events(), 1u);
}

TEST_F(EngineCommands, AFailedSyncAnswersItsTextWithoutEvents) {
  // An unknown account answers the account text; limits of -1 and 4294967296, one above the u32
  // maximum 4294967295, fail argument decoding.
  EXPECT_EQ(h.call("sync_real_mail", R"({"accountId":"nobody"})"),
            "error The account is not connected. Open Add account.");
  EXPECT_EQ(h.call("sync_real_mail", R"({"accountId":"acc","limit":-1})"),
            "error invalid args `limit` for command `sync_real_mail`: invalid value: integer "
            "`-1`, expected u32");
  EXPECT_EQ(h.call("sync_real_mail", R"({"accountId":"acc","limit":4294967296})"),
            "error invalid args `limit` for command `sync_real_mail`: invalid value: integer "
            "`4294967296`, expected u32");
  // No credential store in this harness: the password read fails.
  EXPECT_EQ(h.call("sync_real_mail", R"({"accountId":"acc","folder":null,"limit":null})"),
            "error The system credential store is unavailable.");
  // No host event of any kind was emitted by these failed syncs.
  EXPECT_TRUE(h.host.events().empty());
}

}  // namespace
}  // namespace velmora::mail_engine
