#pragma once
// Drives the real dispatcher the way the shell will: a command name, a JSON
// argument object and a (fake) calling window in, the printed answer out.
//
//   CommandHarness h;
//   h.call("save_pins", R"({"pins":[]})")   == "ok null"
//   h.call("read_pins ")                    == "not handled"
//   h.call("save_pins", "{}")               == "error invalid args `pins` ..."

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "lib/command_table.hpp"
#include "core/dispatcher.hpp"
#include "core/storage_lock.hpp"
#include "mail_engine/engine_gate.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/recording_host.hpp"
#include "support/json.hpp"
#include "testkit/testkit.hpp"

namespace velmora::testing {

// A recording host whose windows can be fitted: each reads as a plain window
// on the primary monitor, and fitting changes its bounds.
class FittingHost : public platform::fake::RecordingHost {
 public:
  std::optional<platform::WindowState> window_state(const std::string& label) override {
    auto w = window(label);
    if (!w) return std::nullopt;
    platform::WindowState state;
    state.outer = w->bounds;
    state.inner_width = w->bounds.width;
    state.inner_height = w->bounds.height;
    state.monitor = monitors().front();
    return state;
  }
  bool set_window_min_inner_size(const std::string& label, int, int) override {
    return has_window(label);
  }
  bool set_window_inner_size(const std::string& label, int width, int height) override {
    auto w = window(label);
    return w && set_window_bounds(label, {w->bounds.x, w->bounds.y, width, height});
  }
  bool set_window_position(const std::string& label, int x, int y) override {
    auto w = window(label);
    return w && set_window_bounds(label, {x, y, w->bounds.width, w->bounds.height});
  }
};

// A fitting host that also has a notification-area icon with a tooltip. The
// thread that made it stands for the event loop: sync commands called from the
// test run there, async ones on the runtime's workers.
class TrayHost : public FittingHost {
 public:
  bool in_event_loop() const override { return std::this_thread::get_id() == loop_thread_; }
  bool set_tray_tooltip(const std::string& id, const std::string& text) override {
    std::lock_guard guard(mutex_);
    if (!tray_icon_ || id != "velmra-tray") return false;
    tooltip_ = text;
    return true;
  }
  void set_tray_icon(bool present) {
    std::lock_guard guard(mutex_);
    tray_icon_ = present;
  }
  std::string tooltip() const {
    std::lock_guard guard(mutex_);
    return tooltip_;
  }

 private:
  mutable std::mutex mutex_;
  const std::thread::id loop_thread_ = std::this_thread::get_id();
  bool tray_icon_ = true;
  std::string tooltip_;
};

inline core::Window main_window() { return {"main", "velmora://localhost/index.html"}; }

// Prints an answer: "ok <compact JSON>" (pre-written JSON text as it stands)
// or "error <text>".
inline std::string print_answer(const core::Answer& a) {
  if (!a.ok()) return "error " + a.error();
  return "ok " + (a.raw() ? *a.raw() : json::write_ordered(a.value()));
}

class CommandHarness {
 public:
  // `with_update_installer`: the program can hand a verified update to the
  // system (the recording installer); without it, as on a plain Linux build,
  // it cannot.
  explicit CommandHarness(std::vector<std::string> system_languages = {"en-US"},
                          bool with_update_installer = false)
      : folders(temp.path()),
        languages(std::move(system_languages)),
        app(core::AppServices{
            .host = &host,
            .folders = &folders,
            .system_languages = &languages,
            .update_installer = with_update_installer ? &update_installer : nullptr}),
        dispatcher(app) {
    app.manage(std::make_shared<core::StorageLock>());
    app.manage(std::make_shared<mail_engine::EngineGate>());
    lib::register_commands(dispatcher);
  }

  // Calls `name` and waits for its answer: "ok ...", "error ...", or
  // "not handled" when the dispatcher does not know the name (then no answer
  // may ever arrive).
  std::string call(const std::string& name, const std::string& args = "{}",
                   core::Window window = main_window()) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto answers = std::make_shared<std::atomic<int>>(0);
    core::Call c{name, json::Json::parse(args), std::move(window),
                 [promise, answers](core::Answer a) {
                   if ((*answers)++ == 0) promise->set_value(print_answer(a));
                 }};
    if (!dispatcher.invoke_handler(std::move(c))) return "not handled";
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return "no answer";
    }
    return future.get();
  }

  std::filesystem::path data_dir() { return folders.app_data_dir(); }
  std::filesystem::path data_file(const std::string& name) { return data_dir() / name; }
  void write_data_file(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(data_dir());
    testkit::write_file(data_file(name), bytes);
  }
  std::string read_data_file(const std::string& name) {
    return testkit::read_file(data_file(name));
  }
  // Names in the data directory, sorted.
  std::vector<std::string> data_dir_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testkit::TempDir temp;
  TrayHost host;
  platform::fake::FakeFolders folders;
  platform::fake::FakeSystemLanguages languages;
  platform::fake::RecordingUpdateInstaller update_installer;
  core::App app;  // after the services: its tasks end before they go
  core::Dispatcher dispatcher;
};

}  // namespace velmora::testing
