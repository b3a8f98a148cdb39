#pragma once
// Whether the program is saving its windows before quitting. The exit flow sets
// it while it runs; window openers refuse to open or bring forward windows then.

#include <atomic>

#include "core/app.hpp"

namespace velmora::core {

struct ExitFlag {
  std::atomic<bool> exiting{false};
};

inline bool is_app_exiting(App& app) {
  auto* flag = app.try_state<ExitFlag>();
  return flag && flag->exiting.load();
}

}  // namespace velmora::core
