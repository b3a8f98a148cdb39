#include "lib/compose_window.hpp"

#include "core/exit_flag.hpp"
#include "ui_language/ui_language.hpp"
#include "window_bounds/window_bounds.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

platform::WindowSpec compose_window_request() {
  platform::WindowSpec request;
  request.label = kComposeLabel;
  request.page = kComposePage;
  request.title = ui_language::text(ui_language::window_title(kComposeLabel));
  request.width = 1100;
  request.height = 700;
  const auto min = window_bounds::minimum_window_size(kComposeLabel);
  request.min_width = static_cast<int>(min.width);
  request.min_height = static_cast<int>(min.height);
  request.visible = false;
  request.decorations = false;
  // The composer saves the draft before its window goes.
  request.page_confirms_close = true;
  return request;
}

Status open_compose_window(App& app) {
  if (is_app_exiting(app)) return fail(ui_language::text(texts::kSavingBeforeQuit));
  auto& host = app.host();
  const std::string label = kComposeLabel;
  if (host.has_window(label)) {
    // Brought forward as it is: not re-created, re-centred or reloaded, so a
    // message being written is not lost.
    if (auto state = host.window_state(label); state && state->minimized) {
      if (!host.restore_window(label)) return fail("failed to restore the window `compose`");
    }
    if (auto fitted = window_bounds::fit_window_to_monitors(app, label, false); !fitted.ok()) {
      return fitted;
    }
    if (!host.focus_window(label)) return fail("failed to focus the window `compose`");
    return {};
  }

  std::string error;
  if (!host.create_window(compose_window_request(), &error)) return fail(std::move(error));
  // Open on the monitor of the main window.
  if (host.has_window("main")) {
    if (auto main = host.window_state("main")) {
      if (!host.set_window_position(label, main->outer.x, main->outer.y)) {
        return fail("failed to move the window `compose`");
      }
    }
  }
  if (auto fitted = window_bounds::fit_window_to_monitors(app, label, true); !fitted.ok()) {
    return fitted;
  }
  window_bounds::watch_window_geometry(app, label);
  if (!host.show_window(label)) return fail("failed to show the window `compose`");
  if (!host.focus_window(label)) return fail("failed to focus the window `compose`");
  return {};
}

void open_compose(App& app, Reply reply) {
  // Window work waits for the event loop: keep it off the async pool.
  app.runtime().blocking_then([&app] { return open_compose_window(app); },
                              [reply](std::optional<Status> status) {
                                if (!status) {
                                  reply.fail(command_incomplete_text("open_compose"));
                                } else if (!status->ok()) {
                                  reply.fail(status->error());
                                } else {
                                  reply.ok(nullptr);
                                }
                              });
}

}  // namespace velmora::lib
