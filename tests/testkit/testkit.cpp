/*
 * Shared test helpers: a uniquely named temporary directory, whole-file reads and writes, thread
 * names taken from /proc, and the test-server kit settings parsed from the file that $MAILENV_ENV
 * names.
 */
#include "testkit/testkit.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::testkit {

TempDir::TempDir() {
  std::random_device rd;
  // Each name comes from two random_device draws. create_directory fails on a path that already
  // exists, so a collision costs one attempt, and 100 failures throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("velmora-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

namespace {

std::string comm_of(const std::filesystem::path& task) {
  std::string comm = read_file(task / "comm");
  // The kernel ends comm with a newline, which is stripped here so names compare exactly.
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

std::string this_thread_name() { return comm_of("/proc/thread-self"); }

bool thread_running(std::string_view name) {
  // Scans all threads again every 10 ms, 500 times, which gives about 5 s in total.
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
      if (comm_of(task.path()) == name) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string MailEnv::get(const std::string& key) const {
  auto it = vars.find(key);
  return it == vars.end() ? std::string() : it->second;
}

// std::stoi throws when the key is absent, because get then returns "".
int MailEnv::imaps_port() const { return std::stoi(get("MAILENV_IMAPS_PORT")); }
int MailEnv::submissions_port() const { return std::stoi(get("MAILENV_SUBMISSIONS_PORT")); }
int MailEnv::https_port() const { return std::stoi(get("MAILENV_HTTPS_PORT")); }

std::optional<MailEnv> load_mailenv() {
  const char* file = std::getenv("MAILENV_ENV");
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  MailEnv env;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // For example, "export MAILENV_USER='x'" loses its prefix, splits at the first '=', and stores
    // key MAILENV_USER with value x. Quotes are removed only when both ends carry the same one.
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    env.vars[line.substr(0, eq)] = value;
  }
  // A file with no IMAPS port counts as no kit at all.
  if (env.get("MAILENV_IMAPS_PORT").empty()) return std::nullopt;
  return env;
}

}  // namespace velmora::testkit
