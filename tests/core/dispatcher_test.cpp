// Argument reading, name matching and answering of the dispatcher, on probe
// commands (for argument types no landed command uses yet) and on the real table.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/command_harness.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora {
namespace {

using core::Reply;
using json::Json;
using json::OrderedJson;
using testing::CommandHarness;

// A harness whose dispatcher also has probe commands that record their calls.
struct ProbeHarness : CommandHarness {
  // Counts body executions, so tests can show a body never ran when reading its arguments failed.
  std::atomic<int> body_runs{0};

  // Sync probes answer before invoke_handler returns; async probes receive a Reply and answer
  // through it.
  ProbeHarness() {
    using core::arg::key;
    // Takes App, Window and a required 64-bit unsigned "generation", and answers it unchanged.
    dispatcher.sync(
        "probe_generation",
        [this](core::App&, core::Window, std::uint64_t generation) -> Result<OrderedJson> {
          ++body_runs;
          return OrderedJson(generation);
        },
        core::arg::app, core::arg::window, key<std::uint64_t>("generation"));
    // The optional keys map both absence and null to nullopt. The output uses OrderedJson, so its
    // keys print in insertion order; the argument key "retrySupported" is echoed as "retry".
    dispatcher.sync(
        "probe_status",
        [this](std::string run_id, std::optional<std::string> error,
               std::optional<bool> retry) -> Result<OrderedJson> {
          ++body_runs;
          OrderedJson out = OrderedJson::object();
          out["runId"] = run_id;
          out["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
          out["retry"] = retry ? OrderedJson(*retry) : OrderedJson(nullptr);
          return out;
        },
        key<std::string>("runId"), key<std::optional<std::string>>("error"),
        key<std::optional<bool>>("retrySupported"));
    dispatcher.async(
        "probe_async",
        [this](std::uint64_t generation, Reply reply) {
          ++body_runs;
          // The answer is generation + 1, so a correct async answer can be told apart from an
          // echo.
          reply.ok(OrderedJson(generation + 1));
        },
        key<std::uint64_t>("generation"));
    // The body's own error text, used to show that body errors pass through without being
    // translated.
    dispatcher.sync("probe_fail", []() -> Status { return fail("Nie wyszło."); });
    dispatcher.sync(
        "probe_limit",
        [](std::optional<std::uint32_t> limit) -> Result<OrderedJson> {
          return limit ? OrderedJson(*limit) : OrderedJson("none");
        },
        key<std::optional<std::uint32_t>>("limit"));
    dispatcher.sync(
        "probe_list",
        [](std::vector<Json> items) -> Result<OrderedJson> { return OrderedJson(items.size()); },
        key<std::vector<Json>>("messages"));
    // Both raw probes return the text as RawJson, which the answer carries verbatim.
    dispatcher.sync(
        "probe_raw", [](std::string text) -> Result<core::RawJson> { return core::RawJson{text}; },
        key<std::string>("text"));
    dispatcher.async(
        "probe_raw_async", [](std::string text, Reply reply) { reply(core::RawJson{text}); },
        key<std::string>("text"));
  }
};

TEST(Dispatcher, ReadsAnOptional32BitUnsignedAndAListOfValues) {
  ProbeHarness h;
  const std::string limit = "error invalid args `limit` for command `probe_limit`: ";
  EXPECT_EQ(h.call("probe_limit", "{}"), R"(ok "none")");
  EXPECT_EQ(h.call("probe_limit", R"({"limit":null})"), R"(ok "none")");
  EXPECT_EQ(h.call("probe_limit", R"({"limit":0})"), "ok 0");
  // 4,294,967,295 is 2^32 − 1, the largest u32; one more is refused as out of range.
  EXPECT_EQ(h.call("probe_limit", R"({"limit":4294967295})"), "ok 4294967295");
  EXPECT_EQ(h.call("probe_limit", R"({"limit":4294967296})"),
            limit + "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(h.call("probe_limit", R"({"limit":-1})"),
            limit + "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(h.call("probe_limit", R"({"limit":2.5})"),
            limit + "invalid type: floating point `2.5`, expected u32");

  EXPECT_EQ(h.call("probe_list", R"({"messages":[]})"), "ok 0");
  // Items of any JSON type are accepted and counted, so the answer is 3.
  EXPECT_EQ(h.call("probe_list", R"({"messages":[1,null,{"a":[]}]})"), "ok 3");
  EXPECT_EQ(h.call("probe_list", R"({"messages":{}})"),
            "error invalid args `messages` for command `probe_list`: invalid type: map, "
            "expected a sequence");
  EXPECT_EQ(h.call("probe_list", R"({"messages":null})"),
            "error invalid args `messages` for command `probe_list`: invalid type: null, "
            "expected a sequence");
}

TEST(Dispatcher, PreWrittenJsonTextTravelsVerbatim) {
  ProbeHarness h;
  // The text is not rewritten: spacing and key order stay as the body wrote them.
  const std::string text = R"({"b": 1,"a":[ ]})";
  // Both the sync and the async path must carry the raw text unchanged.
  for (const char* name : {"probe_raw", "probe_raw_async"}) {
    std::optional<core::Answer> answer;
    std::mutex m;
    std::condition_variable cv;
    // invoke_handler is called directly to inspect the Answer. The wait allows up to 10 s because
    // the async answer arrives on another thread.
    ASSERT_TRUE(h.dispatcher.invoke_handler(
        core::Call{name, Json{{"text", text}}, testing::main_window(), [&](core::Answer a) {
                     std::lock_guard g(m);
                     answer.emplace(std::move(a));
                     cv.notify_all();
                   }}));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->ok()) << name;
    ASSERT_NE(answer->raw(), nullptr) << name;
    EXPECT_EQ(*answer->raw(), text) << name;
    // When raw text is carried, the ordinary value is null.
    EXPECT_TRUE(answer->value().is_null()) << name;
  }
  // An ordinary value carries no text.
  core::Answer plain(OrderedJson(3));
  EXPECT_EQ(plain.raw(), nullptr);
}

TEST(Dispatcher, ReadsA64BitUnsignedOrAnswersTheFrameworkError) {
  const std::string prefix = "error invalid args `generation` for command `probe_generation`: ";
  struct Case {
    const char* args;
    std::string answer;
  } cases[] = {
      {R"({"generation":7})", "ok 7"},
      {R"({"generation":18446744073709551615})", "ok 18446744073709551615"},
      {R"({"generation":0,"extra":"x","generation2":-5})", "ok 0"},  // extra members ignored
      {R"({})", prefix + "command probe_generation missing required key generation"},
      {R"({"Generation":1})", prefix + "command probe_generation missing required key generation"},
      {R"({"generation":null})", prefix + "invalid type: null, expected u64"},
      {R"({"generation":-1})", prefix + "invalid value: integer `-1`, expected u64"},
      {R"({"generation":1.5})", prefix + "invalid type: floating point `1.5`, expected u64"},
      {R"({"generation":1e3})", prefix + "invalid type: floating point `1000.0`, expected u64"},
      {R"({"generation":"3"})", prefix + "invalid type: string \"3\", expected u64"},
      {R"({"generation":true})", prefix + "invalid type: boolean `true`, expected u64"},
      {R"({"generation":[3]})", prefix + "invalid type: sequence, expected u64"},
      {R"({"generation":18446744073709551616})",
       prefix + "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
  };
  for (const auto& c : cases) {
    // A fresh harness per case, so body_runs counts only that case's call.
    ProbeHarness h;
    const std::string answer = h.call("probe_generation", c.args);
    EXPECT_EQ(answer, c.answer) << c.args;
    // The body runs only when every argument was read; on any argument error it never runs.
    EXPECT_EQ(h.body_runs.load(), answer.starts_with("ok") ? 1 : 0) << c.args;
  }
}

TEST(Dispatcher, OptionalArgumentsAcceptAbsenceAndNullButNotAWrongType) {
  ProbeHarness h;
  // Three successful calls follow and the wrong-type call is refused, so body_runs ends at 3.
  EXPECT_EQ(h.call("probe_status", R"({"runId":"r"})"),
            R"(ok {"runId":"r","error":null,"retry":null})");
  EXPECT_EQ(h.call("probe_status", R"({"runId":"r","error":null,"retrySupported":null})"),
            R"(ok {"runId":"r","error":null,"retry":null})");
  EXPECT_EQ(h.call("probe_status", R"({"runId":"r","error":"x","retrySupported":false})"),
            R"(ok {"runId":"r","error":"x","retry":false})");
  EXPECT_EQ(h.call("probe_status", R"({"runId":"r","retrySupported":"yes"})"),
            "error invalid args `retrySupported` for command `probe_status`: invalid type: "
            "string \"yes\", expected a boolean");
  // The refused call with "yes" did not reach the body.
  EXPECT_EQ(h.body_runs.load(), 3);
}

TEST(Dispatcher, TheFirstFailingArgumentInTableOrderDecides) {
  ProbeHarness h;
  // runId is read first: its error wins over the later ones, which are not read.
  EXPECT_EQ(h.call("probe_status", R"({"runId":5,"error":7,"retrySupported":"x"})"),
            "error invalid args `runId` for command `probe_status`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(h.call("probe_status", R"({"runId":"r","error":7,"retrySupported":"x"})"),
            "error invalid args `error` for command `probe_status`: invalid type: integer `7`, "
            "expected a string");
  // Neither call reached the body.
  EXPECT_EQ(h.body_runs.load(), 0);
}

TEST(Dispatcher, OnlyTheExactNameIsHandled) {
  ProbeHarness h;
  for (const char* name : {"Read_pins", "READ_PINS", "read_pins ", " read_pins", "read_pin",
                           "read_pinss", "read_pins\n", ""}) {
    EXPECT_EQ(h.call(name), "not handled") << name;
  }
  // Built with length 10, so the trailing NUL is part of the name and the match fails.
  EXPECT_EQ(h.call(std::string("read_pins\0", 10)), "not handled");
  EXPECT_EQ(h.call("read_pins"), "ok null");
  EXPECT_EQ(core::command_not_found_text("Read_pins"), "command Read_pins not found");
}

TEST(Dispatcher, ArgumentErrorsAreEnglishWhileBodyErrorsComeFromTheBody) {
  ProbeHarness h;
  // Argument errors stay in English even with Polish selected; only body errors follow the
  // language.
  ASSERT_TRUE(ui_language::set_ui_language_flag("pl").ok());
  EXPECT_EQ(h.call("save_pins", "{}"),
            "error invalid args `pins` for command `save_pins`: command save_pins missing "
            "required key pins");
  EXPECT_EQ(h.call("save_pins", R"({"pins":{}})"), "error Nieprawidłowy format przypiętych");
  EXPECT_EQ(h.call("probe_fail"), "error Nie wyszło.");
  ASSERT_TRUE(ui_language::set_ui_language_flag("en").ok());
  EXPECT_EQ(h.call("save_pins", R"({"pins":{}})"), "error Invalid pinned items format");
}

TEST(Dispatcher, SyncCommandsAnswerBeforeInvokeHandlerReturns) {
  ProbeHarness h;
  std::optional<std::string> answer;
  ASSERT_TRUE(h.dispatcher.invoke_handler(
      core::Call{"probe_generation", Json{{"generation", 4}}, testing::main_window(),
                 [&answer](core::Answer a) { answer = testing::print_answer(a); }}));
  EXPECT_EQ(answer, "ok 4");
}

TEST(Dispatcher, AsyncCommandsReadTheirArgumentsInTheTask) {
  ProbeHarness h;
  EXPECT_EQ(h.call("probe_async", R"({"generation":41})"), "ok 42");
  // The bad argument is reported by the task, and the body does not run; only the first call is
  // counted.
  EXPECT_EQ(h.call("probe_async", R"({"generation":"41"})"),
            "error invalid args `generation` for command `probe_async`: invalid type: string "
            "\"41\", expected u64");
  EXPECT_EQ(h.body_runs.load(), 1);
}

TEST(Dispatcher, TwoAsyncCallsRunAtTheSameTime) {
  ProbeHarness h;
  // Each body waits until both have started: they only finish if they overlap.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  h.dispatcher.async("probe_meet", [&](Reply reply) {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // Each body waits up to 10 s for the other to start. Run one after the other, the first would
    // time out and answer false.
    const bool met = cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; });
    reply.ok(met);
  });
  std::string first, second;
  std::thread t([&] { first = h.call("probe_meet"); });
  second = h.call("probe_meet");
  t.join();
  EXPECT_EQ(first, "ok true");
  EXPECT_EQ(second, "ok true");
}

TEST(Dispatcher, AnAsyncBodyThatNeverAnswersStillEndsTheCall) {
  ProbeHarness h;
  h.dispatcher.async("probe_forget", [](Reply) {});
  h.dispatcher.async("probe_throw", [](Reply) { throw std::runtime_error("boom"); });
  h.dispatcher.async("probe_twice", [](Reply reply) {
    reply.ok(1);
    reply.ok(2);
  });
  // A body that never replies or that throws still ends the call with the did-not-complete text.
  EXPECT_EQ(h.call("probe_forget"), "error command probe_forget did not complete");
  EXPECT_EQ(h.call("probe_throw"), "error command probe_throw did not complete");
  // Only the first reply is delivered; the second is dropped.
  EXPECT_EQ(h.call("probe_twice"), "ok 1");
}

TEST(Dispatcher, AThrowingSyncBodyPoisonsStorageLockForTheStateFileCommands) {
  ProbeHarness h;
  h.dispatcher.sync(
      "probe_crash_holding_lock",
      [](core::StorageLock& lock) -> Status {
        // The guard is still held as the exception leaves the body, which leaves the shared
        // StorageLock poisoned.
        auto guard = lock.lock();
        throw std::runtime_error("boom");
      },
      core::arg::lock);
  h.write_data_file("pins.json", R"([{"id":"a","kind":"mail"}])");
  h.write_data_file("contacts.json", "[]");
  EXPECT_EQ(h.call("probe_crash_holding_lock"),
            "error command probe_crash_holding_lock did not complete");

  const std::string poisoned = "error poisoned lock: another task failed inside";
  // Switching to Polish shows the poisoned-lock text is never translated.
  ASSERT_TRUE(ui_language::set_ui_language_flag("pl").ok());  // the text is never translated
  EXPECT_EQ(h.call("read_pins"), poisoned);
  EXPECT_EQ(h.call("save_pins", R"({"pins":[]})"), poisoned);
  EXPECT_EQ(h.call("read_state"), poisoned);
  EXPECT_EQ(h.call("save_state", R"({"state":{"messages":[]}})"), poisoned);
  EXPECT_EQ(h.call("read_contacts"), poisoned);
  EXPECT_EQ(h.call("save_contacts", R"({"contacts":[1]})"), poisoned);
  // No refused command changed a file or created a new one in the data folder.
  EXPECT_EQ(h.read_data_file("pins.json"), R"([{"id":"a","kind":"mail"}])");
  EXPECT_EQ(h.read_data_file("contacts.json"), "[]");
  EXPECT_EQ(h.data_dir_names(), (std::vector<std::string>{"contacts.json", "pins.json"}));
}

TEST(Dispatcher, ARoleWhoseStateIsNotRegisteredIsAnArgumentError) {
  testkit::TempDir temp;
  platform::fake::FakeFolders folders(temp.path());
  // The App has folders but no registered StorageLock state, so the lock argument of read_pins
  // cannot be supplied.
  core::App app(core::AppServices{.folders = &folders});
  core::Dispatcher d(app);
  lib::register_commands(d);
  std::optional<std::string> answer;
  d.invoke_handler(core::Call{"read_pins", Json::object(), testing::main_window(),
                              [&](core::Answer a) { answer = testing::print_answer(a); }});
  // The missing state is reported as an argument error that names the field and the command.
  EXPECT_EQ(answer, "error state not managed for field `lock` on command `read_pins`");
}

}  // namespace
}  // namespace velmora
