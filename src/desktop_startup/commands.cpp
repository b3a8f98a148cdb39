/*
 * Checks the label of the calling window before each start-up command runs, then passes the
 * command on to the start-up record functions. The status read is open to the main window and the
 * splash, a report only to the main window, and a retry or completion only to the splash.
 * Completion runs as a blocking task, and its outcome becomes the command's reply.
 */
#include "desktop_startup/commands.hpp"

#include <initializer_list>

#include "ui_language/ui_language.hpp"

namespace velmora::desktop_startup {

namespace {

using ui_language::text;

// The label comparison is exact and case-sensitive; an empty list matches nothing.
bool window_is(const core::Window& window, std::initializer_list<std::string_view> labels) {
  for (auto label : labels) {
    if (window.label == label) return true;
  }
  return false;
}

}  // namespace

Result<OrderedJson> read_startup_status(core::App& app, core::Window window) {
  if (!window_is(window, {"main", "splash"})) return fail(text(texts::kWrongWindow));
  return current_startup_status(app);
}

Result<OrderedJson> report_startup_status(core::App& app, core::Window window, std::string run_id,
                                          StartupPhase phase, std::optional<std::string> error,
                                          std::optional<bool> retry_supported) {
  if (!window_is(window, {"main"})) return fail(text(texts::kWrongWindow));
  return record_startup_report(app, run_id, phase, error, retry_supported);
}

Result<OrderedJson> retry_startup_splash(core::App& app, core::Window window, std::string run_id) {
  if (!window_is(window, {"splash"})) return fail(text(texts::kWrongWindow));
  return retry_startup(app, run_id);
}

// Answers only through reply. run_id and reply are captured by value, so the task and its
// continuation own their own copies.
void complete_startup_splash_command(core::App& app, core::Window window, std::string run_id,
                                     core::Reply reply) {
  if (!window_is(window, {"splash"})) {
    reply.fail(text(texts::kWrongWindow));
    return;
  }
  // The hand-over waits for the event loop: keep it off the async pool.
  app.runtime().blocking_then(
      [&app, run_id] { return complete_startup_splash(app, run_id); },
      [reply](std::optional<Status> status) {
        // No status means the blocking task gave no result, and the caller gets the generic
        // incomplete-command text naming this command.
        if (!status) {
          reply.fail(core::command_incomplete_text("complete_startup_splash"));
        } else if (!status->ok()) {
          reply.fail(status->error());
        } else {
          reply.ok(nullptr);
        }
      });
}

}  // namespace velmora::desktop_startup

namespace velmora::core {

// Accepts exactly the five names that phase_from_name knows, and the error text lists all five.
std::variant<desktop_startup::StartupPhase, std::string>
ArgConverter<desktop_startup::StartupPhase>::convert(const Json& v) {
  if (!v.is_string()) return invalid_type_reason(v, "a start-up phase");
  const auto& name = v.get_ref<const std::string&>();
  if (auto phase = desktop_startup::phase_from_name(name)) return *phase;
  return "unknown variant `" + name +
         "`, expected one of `settings`, `mailboxes`, `messages`, `ready`, `error`";
}

}  // namespace velmora::core
