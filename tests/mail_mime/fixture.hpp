#pragma once
// Helpers of the message-content tests: fixture files, golden records, the
// time zone and the language flag.

#include <string>

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace velmora::mail_mime::testing {

std::string read_fixture(const std::string& name);

// Compares `actual` with the golden JSON file `name` in the fixture folder.
// With VELMORA_WRITE_GOLDEN=1 in the environment the file is (re)written
// instead, for review before it is kept.
::testing::AssertionResult matches_golden(const json::Json& actual, const std::string& name);

// Sets the process time zone (POSIX TZ text) for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string previous_;
  bool had_previous_ = false;
};

// Switches the language flag to English for the life of the object.
class ScopedEnglish {
 public:
  ScopedEnglish();
  ~ScopedEnglish();
  ScopedEnglish(const ScopedEnglish&) = delete;
  ScopedEnglish& operator=(const ScopedEnglish&) = delete;

 private:
  bool previous_;
};

}  // namespace velmora::mail_mime::testing
