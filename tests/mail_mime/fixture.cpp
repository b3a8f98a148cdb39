/*
 * Test helpers that read fixture files as raw bytes from the MAIL_MIME_FIXTURES folder and compare
 * rendered JSON with golden files, rewriting them when the environment asks. Two RAII guards
 * change process-wide state, the TZ variable and the English language flag, and restore the
 * previous value when destroyed.
 */
#include <gtest/gtest.h>

#include "mail_mime/fixture.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "ui_language/ui_language.hpp"

namespace velmora::mail_mime::testing {

std::string read_fixture(const std::string& name) {
  // Binary mode passes CRLF fixtures to the parser unchanged. A missing file throws, since this
  // helper returns a string and cannot report an assertion.
  std::ifstream in(std::string(MAIL_MIME_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

::testing::AssertionResult matches_golden(const json::Json& actual, const std::string& name) {
  const std::string path = std::string(MAIL_MIME_FIXTURES) + "/" + name;
  const char* write = std::getenv("VELMORA_WRITE_GOLDEN");
  // Only the exact value "1" rewrites the file. The result is then a success, so a rewriting run
  // never fails on the comparison.
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary) << actual.dump(2, ' ', false) << "\n";
    return ::testing::AssertionSuccess() << "written " << path;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "missing golden file " << path;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  auto parsed = json::parse_strict(buffer.str());
  if (std::holds_alternative<json::ParseError>(parsed)) {
    return ::testing::AssertionFailure() << "golden file " << path << " is not JSON";
  }
  const json::Json& expected = std::get<json::Json>(parsed);
  // The golden text must parse strictly. An unparsable file is reported separately from a
  // mismatch.
  if (json::strict_equal(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "differs from " << name << "\nexpected: " << expected.dump(2)
         << "\nactual:   " << actual.dump(2);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // The old TZ is remembered, so the destructor can restore it, or unset TZ if there was none.
  if (const char* old = std::getenv("TZ")) {
    previous_ = old;
    had_previous_ = true;
  }
  setenv("TZ", tz, 1);
  // tzset makes the C library reread TZ immediately.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_previous_) {
    setenv("TZ", previous_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// exchange sets the flag and returns its old value in one atomic step, so nested guards unwind
// back to the original setting.
ScopedEnglish::ScopedEnglish() : previous_(ui_language::UI_LANGUAGE_ENGLISH.exchange(true)) {}
ScopedEnglish::~ScopedEnglish() { ui_language::UI_LANGUAGE_ENGLISH.store(previous_); }

}  // namespace velmora::mail_mime::testing
