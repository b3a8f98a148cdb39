#pragma once
// The desktop shell on GTK 3 and WebKitGTK: windows with web views, the local
// origin velmora://localhost served from the embedded assets, the command
// bridge and events, the shell's own window and event commands with their
// per-window grants, downloads, single instance and the event loop.
//
// Every Host call may come from any thread; the work itself runs on the GTK
// main thread (a call from another thread waits for it there).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "core/dispatcher.hpp"
#include "lib/startup.hpp"
#include "shell/gtk/answer_stream.hpp"
#include "shell/gtk/event_hub.hpp"
#include "shell/gtk/policy.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/tray_icon.hpp"
#include "platform/host.hpp"
#include "platform/services.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace velmora::shell::gtk {

// The shell implements the platform's interfaces; their types are its vocabulary.
using namespace platform;  // NOLINT(google-build-using-namespace)

class GtkShell final : public Host, public lib::Shell {
 public:
  struct Options {
    std::vector<std::string> args;  // this process's arguments, program path first
    bool automation = false;        // started for tests: WebDriver may drive it
    Folders* folders = nullptr;     // data, cache and downloads folders
  };

  explicit GtkShell(Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // lib::Shell
  Election register_single_instance(lib::SecondInstanceFn callback) override;
  void register_opener() override;
  Status build(const config::AppContext& context, core::Dispatcher& dispatcher) override;
  int run_event_loop() override;

  // Host
  bool create_window(const WindowSpec& request, std::string* error) override;
  bool has_window(const std::string& label) override;
  bool show_window(const std::string& label) override;
  bool hide_window(const std::string& label) override;
  bool focus_window(const std::string& label) override;
  bool destroy_window(const std::string& label) override;
  bool set_window_bounds(const std::string& label, const Rect& bounds) override;
  std::optional<Rect> window_bounds(const std::string& label) override;
  bool is_window_visible(const std::string& label) override;
  bool set_window_title(const std::string& label, const std::string& title) override;
  std::optional<std::string> window_url(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override;
  void emit_all(const std::string& event, const nlohmann::json& payload) override;
  void post(std::function<void()> task) override;
  std::vector<Monitor> monitors() override;
  std::optional<Rect> tray_rect() override;
  bool set_tray_tooltip(const std::string& id, const std::string& text) override;
  bool create_tray_icon(const TrayIconOptions& icon, std::string* error) override;
  bool tray_icon_shown() override;
  bool minimize_window(const std::string& label) override;
  std::optional<bool> window_has_focus(const std::string& label) override;
  bool on_focus_lost(const std::string& label, std::function<void()> handler) override;
  std::optional<WindowState> window_state(const std::string& label) override;
  bool set_window_min_inner_size(const std::string& label, int width, int height) override;
  bool set_window_inner_size(const std::string& label, int width, int height) override;
  bool set_window_position(const std::string& label, int x, int y) override;
  bool restore_window(const std::string& label) override;
  bool on_window_event(const std::string& label, std::function<void(WindowEvent)> handler) override;
  bool on_close_requested(const std::string& label, std::function<bool()> handler) override;
  bool page_crashed(const std::string& label) override;
  bool in_event_loop() const override;
  void exit(int code) override;

  struct Win;

 private:
  friend struct ShellCallbacks;
  friend struct WindowCallbacks;
  friend struct BridgeCallbacks;

  // Runs f on the main thread and answers its value (a default value when the
  // event loop has ended).
  template <class F>
  auto on_main(F f) -> decltype(f());
  bool enqueue(std::function<void()> task);
  void drain();

  Win* find(const std::string& label);
  Win* find_view(const void* view);
  bool do_create(const WindowSpec& request, std::string* error);
  // Start-up: pages of windows created hidden wait until the windows on screen
  // have drawn their first frame (or a short time has passed).
  void hold_start_up_load(Win& win, const std::string& uri);
  void load_held_page(const std::string& label);
  void release_start_up_loads_when_drawn();
  void release_start_up_loads();
  void deliver(Win& win, const std::string& event, const nlohmann::json& payload);
  void emit_on_main(const std::string& label, const std::string& event,
                    const nlohmann::json& payload);
  void window_gone(Win* win);
  void open_externally(const std::string& uri);

  // The bridge.
  void handle_message(Win& win, const nlohmann::json& message, core::AnswerFn answer);
  core::Answer framework_call(Win& win, const std::string& key, const nlohmann::json& args);
  // Answers fetched by their page with a token (answer_route.cpp).
  struct ServedAnswer;
  void serve_answer(WebKitURISchemeRequest* request, std::string_view token);
  void answer_progress(std::uint64_t id, bool last);

  Options options_;
  std::thread::id main_thread_;
  Origins origins_;
  std::optional<config::AppContext> context_;
  core::Dispatcher* dispatcher_ = nullptr;
  SingleInstance single_instance_;
  bool opener_ = false;

  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>> windows_;  // main thread only
  std::unique_ptr<TrayIcon> tray_;                       // main thread only
  std::string tray_id_;
  EventHub hub_;                                                   // main thread only
  AnswerTokens answer_tokens_;                                     // main thread only
  std::map<std::uint64_t, std::unique_ptr<ServedAnswer>> served_;  // main thread only
  std::uint64_t served_serial_ = 0;
  bool start_up_ = true;                                         // main thread only
  std::vector<std::pair<std::string, std::string>> held_loads_;  // label, page; main thread only
  unsigned held_check_ = 0, held_release_ = 0;                   // main thread only

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool queue_closed_ = false;
  bool drain_scheduled_ = false;

  std::atomic<bool> loop_running_{false};
  bool quit_requested_ = false;
  int exit_code_ = 0;
};

}  // namespace velmora::shell::gtk
