/*
 * Command bodies that need the caller's window: each passes the window's label to the exit code,
 * and the reader turns "no waiting request" into JSON null.
 */
#include "desktop_runtime/commands.hpp"

#include "desktop_runtime/exit.hpp"

namespace velmora::desktop_runtime {

Status confirm_app_exit(core::App& app, core::Window window, std::string request_id) {
  return confirm_exit(app, window.label, request_id);
}

Result<OrderedJson> read_app_exit_request(core::App& app, core::Window window) {
  if (auto id = exit_request_for(app, window.label)) return OrderedJson(*id);
  return OrderedJson(nullptr);
}

}  // namespace velmora::desktop_runtime
