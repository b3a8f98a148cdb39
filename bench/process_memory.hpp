#pragma once
// The process's own memory figures, for the benchmarks that report them.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace velmora::bench {

// A "Vm…:" line of /proc/self/status, in KiB; nothing when there is no such line.
inline std::optional<std::uint64_t> vm_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

// Sets VmHWM back to the current resident size; false when that is refused.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace velmora::bench
