/*
 * Builds a gtest fixture that wires a core::App to a recording host, fake folders rooted in a temp
 * directory, RecordingAutostart and a fake quiet service. It also registers the shared ManualClock
 * as DesktopTimers and the library commands on a Dispatcher. Helpers call commands as a page
 * would, write the settings file, run desktop setup and read emitted events. Members are
 * initialised in declaration order, so temp, host and the services exist before app takes their
 * addresses and before dispatcher takes app. The constructor sets the English UI flag and the
 * destructor clears it.
 */
#pragma once
// The desktop shell against the recording host: an App with a data folder, a
// start-with-the-system service that logs its calls, the manual clock as the
// desktop timers, and the real command table.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "desktop_runtime/runtime.hpp"
#include "core/app.hpp"
#include "testkit/command_harness.hpp"
#include "lib/command_table.hpp"
#include "core/dispatcher.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/recording_host.hpp"
#include "support/clock.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::testing {

// Fake Autostart that appends "query", "enable" or "disable" to log on each call, so tests can
// check which calls happened and in what order.
class RecordingAutostart : public platform::Autostart {
 public:
  bool is_enabled(std::string* error) override {
    log.push_back("query");
    // fail_query makes the query fail with an error text and leaves enabled untouched.
    if (fail_query) {
      *error = "the entry cannot be read";
      return false;
    }
    return enabled;
  }
  bool enable(std::string* error) override { return change(true, error); }
  bool disable(std::string* error) override { return change(false, error); }

  std::vector<std::string> log;
  bool enabled = false;
  bool fail_query = false;
  // Outcomes of the next enable/disable calls (then: success).
  std::deque<bool> change_results;

 private:
  // Queued outcomes are used once each, in FIFO order; with an empty queue the change succeeds. A
  // refused change leaves enabled as it was. For example, change_results {false} makes the first
  // enable fail and a second one succeed.
  bool change(bool on, std::string* error) {
    log.push_back(on ? "enable" : "disable");
    bool ok = true;
    if (!change_results.empty()) {
      ok = change_results.front();
      change_results.pop_front();
    }
    if (!ok) {
      *error = "the session refused";
      return false;
    }
    enabled = on;
    return true;
  }
};

// A recording host whose windows can be fitted.
class DesktopHost : public FittingHost {};

// `HostT`: a DesktopHost, or a test's own variant of it.
template <class HostT = DesktopHost>
class DesktopTestWith : public ::testing::Test {
 protected:
  DesktopTestWith()
      : folders(temp.path()),
        app(core::AppServices{
            .host = &host, .folders = &folders, .autostart = &autostart, .quiet = &quiet}),
        dispatcher(app) {
    ui_language::UI_LANGUAGE_ENGLISH = true;
    app.manage(
        std::make_shared<desktop_runtime::DesktopTimers>(desktop_runtime::DesktopTimers{clock}));
    lib::register_commands(dispatcher);
  }
  ~DesktopTestWith() override { ui_language::UI_LANGUAGE_ENGLISH = false; }

  // Calls a command from `window` and waits for its printed answer.
  std::string call(const std::string& name, const std::string& args = "{}",
                   const std::string& window = "main",
                   const std::string& url = "velmora://localhost/index.html") {
    // The promise and the counter are shared with the answer callback, so they outlive this frame
    // if the answer comes late. Only the first answer sets the promise, because a second set_value
    // would throw std::future_error.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<std::atomic<int>>(0);
    core::Call c{name, json::Json::parse(args), core::Window{window, url},
                 [promise, answered](core::Answer a) {
                   if ((*answered)++ == 0) promise->set_value(print_answer(a));
                 }};
    // A false result means no handler took the call; it is reported as a string so tests compare
    // it like any other answer.
    if (!dispatcher.invoke_handler(std::move(c))) return "not handled";
    // Waits at most 20 seconds, so a command that never answers yields "no answer" instead of
    // hanging the test.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
    return future.get();
  }

  // Sits in the fake app data directory, which lies under the temp folder.
  std::filesystem::path settings_file() { return folders.app_data_dir() / "desktop-settings.json"; }
  void write_settings_file(const std::string& text) {
    std::filesystem::create_directories(folders.app_data_dir());
    testkit::write_file(settings_file(), text);
  }

  Status setup(std::vector<std::string> args = {"velmora"},
               desktop_runtime::DesktopNeighbours hooks = {}) {
    desktop_runtime::SetupOptions options;
    options.args = std::move(args);
    options.neighbours = std::move(hooks);
    return desktop_runtime::setup_desktop(app, std::move(options));
  }
  // Dereferences try_state's result without a check, so call it only after setup has stored a
  // RuntimeState.
  desktop_runtime::RuntimeState& runtime() {
    return *app.try_state<desktop_runtime::RuntimeState>();
  }

  // Events of one name: (target, payload) pairs.
  std::vector<std::pair<std::string, json::Json>> events(const std::string& name) {
    std::vector<std::pair<std::string, json::Json>> out;
    for (const auto& e : host.events_named(name)) out.emplace_back(e.target, e.payload);
    return out;
  }

  testkit::TempDir temp;
  HostT host;
  platform::fake::FakeFolders folders;
  RecordingAutostart autostart;
  platform::fake::FakeQuiet quiet;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  core::App app;
  core::Dispatcher dispatcher;
};

using DesktopTest = DesktopTestWith<>;

}  // namespace velmora::testing
