#pragma once
// The program from its first instruction to the running event loop: single
// instance, the shared states, the command dispatcher, the application context
// (built on a thread with an 8 MiB stack), the setup step and the second-launch
// callback. The desktop framework is reached through `Shell` (and the App's
// Host), so all of it runs against the test doubles too.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/text.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

inline constexpr std::string_view kBackgroundFlag = "--background";
inline constexpr int kStartFailureStatus = 101;

// True when any argument, the program path included, is exactly "--background".
bool has_background_flag(const std::vector<std::string>& args);

// Builds the application context from the embedded assets.
using ContextBuilder = std::function<config::AppContext(const config::AssetSet&)>;

// Arguments and working directory of a second launch (the program path first).
using SecondInstanceFn = std::function<void(std::vector<std::string> args, std::string cwd)>;

// What start-up needs of the desktop framework besides the Host.
class Shell {
 public:
  virtual ~Shell() = default;

  struct Election {
    enum class Outcome { primary, handed_over, failed };
    Outcome outcome = Outcome::primary;
    std::string error;  // failed only
  };
  // Makes this process the only one of the user, or hands its arguments to the
  // one that runs. `callback` later runs on the event-loop thread for each
  // second launch.
  virtual Election register_single_instance(SecondInstanceFn callback) = 0;
  // Links that a page would open in a new window go to the system's handler.
  virtual void register_opener() = 0;
  // Initialises the window system, the local origin and the command bridge
  // with the application context; afterwards the Host can create windows.
  virtual Status build(const config::AppContext& context, Dispatcher& dispatcher) = 0;
  // Runs the event loop until the exit call; answers its exit status.
  virtual int run_event_loop() = 0;
};

// Steps of modules that plug into start-up; each may be left empty.
struct StartupSteps {
  // Changes the built context before the setup step; only test builds of the
  // program set it (to start without a "main" window record, for example).
  std::function<void(config::AppContext&)> adjust_context;
  // Builds the application context in place of the program's own builder;
  // only test builds of the program set it.
  ContextBuilder build_context;
  std::function<Status(App&)> register_updater;
  std::function<Status(App&)> setup_desktop;
  std::function<void(App&)> load_update_preferences;
  // The splash. Without one, start-up shows the main window itself.
  std::function<Status(App&)> open_startup_window;
  // True when start-up is still under way and the splash took the request.
  std::function<bool(App&)> show_startup_window;
  std::function<Status(App&)> show_main_window;
  // Where a verified update goes; only test builds of the program have one
  // (the Linux build hands updates to nobody).
  platform::UpdateInstaller* update_installer = nullptr;
};

// Registers the shared states, in their fixed order.
void register_shared_states(App& app);

// The setup step, on the event-loop thread, once.
Status setup_app(App& app, const config::AppContext& context, const std::vector<std::string>& args,
                 const StartupSteps& steps);

// The single-instance callback.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd,
                        const StartupSteps& steps);

// Shows, restores, fits and focuses the main window.
Status show_main_window(App& app);

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it. The error is one line: the reason the thread could not
// start, or the failure (an exception) of the builder inside it.
Result<config::AppContext> create_app_context(const config::AssetSet& assets,
                                              const ContextBuilder& build = {});

// The whole start: answers the process's exit status (0 after the orderly exit,
// 101 after a start-up failure, whose text has gone to the standard error
// stream).
int run(Shell& shell, App& app, const config::AssetSet& assets,
        const std::vector<std::string>& args, const StartupSteps& steps = {});

namespace texts {
inline constexpr BiText kMainWindowMissing{"Brak konfiguracji głównego okna Velmory.",
                                           "Velmora's main window configuration is missing."};
inline constexpr BiText kCouldNotStart{"Nie udało się uruchomić Velmora",
                                       "Could not start Velmora"};
}  // namespace texts

}  // namespace velmora::lib
