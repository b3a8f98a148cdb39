#pragma once
// What another process can leave at a file's name before the program reads
// it, and a guard that the read comes back instead of waiting for good.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "testkit/testkit.hpp"

namespace velmora::testkit {

enum class Planted { fifo, link, directory, oversize };

inline const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::fifo:
      return "a FIFO";
    case Planted::link:
      return "a symbolic link";
    case Planted::directory:
      return "a directory";
    case Planted::oversize:
      return "an over-size file";
  }
  return "?";
}

// Puts `kind` at `path`, replacing what was there: a FIFO; a symbolic link to a
// file beside it holding `valid` (so a reader that followed it would succeed);
// a directory; or a regular file of `size` bytes (sparse, so any size is cheap).
inline void plant(const std::filesystem::path& path, Planted kind, const std::string& valid,
                  std::uint64_t size = 0) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove_all(path);
  switch (kind) {
    case Planted::fifo:
      ::mkfifo(path.c_str(), 0600);
      break;
    case Planted::link: {
      auto target = path;
      target += ".target";
      write_file(target, valid);
      std::filesystem::create_symlink(target, path);
      break;
    }
    case Planted::directory:
      std::filesystem::create_directory(path);
      break;
    case Planted::oversize:
      write_file(path, valid);
      std::filesystem::resize_file(path, size);
      break;
  }
}

// Runs `read` on its own thread and answers its result, or none when it has
// not returned within 10 s. Then a writer opens and closes `fifo`, which ends a
// read that waits for one, so the thread can still be joined.
template <class F>
auto returns_promptly(F read, const std::filesystem::path& fifo)
    -> std::optional<decltype(read())> {
  auto pending = std::async(std::launch::async, std::move(read));
  if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return pending.get();
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  pending.wait();
  return std::nullopt;
}

}  // namespace velmora::testkit
