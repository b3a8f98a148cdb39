#pragma once
// Fault injection for file writes that works for any user, root included.

#include <cerrno>
#include <csignal>
#include <sys/resource.h>

#include "support/atomic_file.hpp"

namespace velmora::testing {

// While it lives, writing a file beyond `bytes` fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// While it lives, the flush of every temporary file of the state-file writer
// fails with `error` (by default EIO, as a failing disk answers).
class FlushFault {
 public:
  explicit FlushFault(int error = EIO) { set_flush_fault_for_testing(error); }
  ~FlushFault() { set_flush_fault_for_testing(0); }
  FlushFault(const FlushFault&) = delete;
  FlushFault& operator=(const FlushFault&) = delete;
};

}  // namespace velmora::testing
