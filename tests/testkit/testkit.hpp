#pragma once
// Helpers shared by the tests.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::testkit {

// A fresh directory under the system temp folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

// Thread names as the system shows them: the calling thread's, and whether
// a thread of this process carries `name` (waiting up to 5 s for one that is
// just starting).
std::string this_thread_name();
bool thread_running(std::string_view name);

// The running test-server kit (tests/servers/mailenv.sh), read from the file
// named by $MAILENV_ENV. Integration tests call require_mailenv() first: it
// fails the test when the kit is not running, since those tests mean nothing
// without it.
struct MailEnv {
  std::map<std::string, std::string> vars;
  std::string get(const std::string& key) const;  // "" when absent
  std::string user() const { return get("MAILENV_USER"); }
  std::string password() const { return get("MAILENV_PASS"); }
  std::string user2() const { return get("MAILENV_USER2"); }
  std::string password2() const { return get("MAILENV_PASS2"); }
  int imaps_port() const;
  int submissions_port() const;
  int https_port() const;
  std::filesystem::path dir() const { return get("MAILENV_DIR"); }
};

std::optional<MailEnv> load_mailenv();

}  // namespace velmora::testkit

// Fails the current test (and returns from it) when the server kit is absent.
#define VELMORA_REQUIRE_MAILENV(var)                                        \
  auto var##_opt = ::velmora::testkit::load_mailenv();                      \
  if (!var##_opt) {                                                         \
    FAIL() << "test servers are not running: start them with scripts/test " \
              "(MAILENV_ENV must name the kit's env file)";                 \
  }                                                                         \
  [[maybe_unused]] const ::velmora::testkit::MailEnv& var = *var##_opt
