// Pins and mailbox state: round trips, every refusal with its exact text, and
// refused values leaving the stored file byte for byte as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/command_harness.hpp"
#include "testkit/file_faults.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora {
namespace {

using testing::CommandHarness;

// Fixture that sets the interface language to English before each test, so refusal texts can be
// compared with their English form. h is the harness whose data directory these tests read and
// write.
class StateFiles : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test if the flag is refused. Otherwise every text comparison
  // would fail later with a misleading difference.
  void SetUp() override { ASSERT_TRUE(ui_language::set_ui_language_flag("en").ok()); }
  CommandHarness h;
};

// Builds a JSON array of count distinct mail pins whose keys are already in sorted order, so the
// text equals the stored compact form. For example, pins_of(2) gives
// [{"id":"p0","kind":"mail"},{"id":"p1","kind":"mail"}] and pins_of(0) gives [].
std::string pins_of(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    // A comma goes before every element except the first, so no trailing comma appears.
    if (i) out += ",";
    out += R"({"id":"p)" + std::to_string(i) + R"(","kind":"mail"})";
  }
  return out + "]";
}

// Concatenates n copies of s; an n of 0 yields an empty string.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// With nothing saved, both reads answer ok null, and the data directory must still not exist
// afterwards.
TEST_F(StateFiles, NoFilesReadAsNull) {
  EXPECT_EQ(h.call("read_pins"), "ok null");
  EXPECT_EQ(h.call("read_state"), "ok null");
  EXPECT_FALSE(std::filesystem::exists(h.data_dir()));  // reading creates nothing
}

// Saving sorts each object's keys alphabetically, nested objects included, and drops the
// whitespace. Array order is kept, and unknown fields such as note survive.
TEST_F(StateFiles, PinsRoundTripInSortedCompactForm) {
  EXPECT_EQ(h.call("save_pins", R"({"pins":[{"kind":"mail","id":"m1"},
                                           {"kind":"contact","id":"c1","note":{"z":1,"a":[true]}}]})"),
            "ok null");
  const std::string stored =
      R"([{"id":"m1","kind":"mail"},{"id":"c1","kind":"contact","note":{"a":[true],"z":1}}])";
  // The file holds only the array, not the {"pins":...} wrapper that the command receives.
  EXPECT_EQ(h.read_data_file("pins.json"), stored);
  EXPECT_EQ(h.call("read_pins"), "ok " + stored);
  // Only pins.json is left in the directory, so the save leaves no temporary file behind.
  EXPECT_EQ(h.data_dir_names(), std::vector<std::string>{"pins.json"});
}

// Each case runs in a fresh harness seeded with an old pins file. An accepted save replaces that
// file; a refused one must leave its bytes untouched.
TEST_F(StateFiles, PinLimitsAndShapes) {
  // An id of these 200 letters is accepted, while the same id with one more x is refused in the
  // cases below.
  const std::string id200 = repeat("ł", 200);  // 400 bytes, 200 characters
  // Pairs a pins array text with whether save_pins should accept it. The cases cover the
  // 1000-entry limit, the id length, blank ids, the exact spelling of kind, missing or mistyped
  // fields and values that are not arrays.
  struct Case {
    std::string pins;
    bool accepted;
  } cases[] = {
      {pins_of(1000), true},
      {pins_of(1001), false},
      {"[]", true},
      {R"([{"id":")" + id200 + R"(","kind":"contact"}])", true},
      {R"([{"id":")" + id200 + R"(x","kind":"contact"}])", false},
      {R"([{"id":"   ","kind":"mail"}])", false},
      {R"([{"id":"\u3000\t\u2028","kind":"mail"}])", false},  // Unicode white space only
      {R"([{"id":" x ","kind":"mail"}])", true},
      {R"([{"id":"a","kind":"Mail"}])", false},
      {R"([{"id":"a","kind":"note"}])", false},
      {R"([{"id":"a"}])", false},
      {R"([{"kind":"mail"}])", false},
      {R"([{"id":7,"kind":"mail"}])", false},
      {R"([{"id":"","kind":"mail"}])", false},
      {R"([{"id":"a","kind":"mail"},"b"])", false},
      {R"({"id":"a","kind":"mail"})", false},
      {"null", false},
      {R"("pins")", false},
  };
  const std::string old = R"([{"id":"old","kind":"mail"}])";
  for (const auto& c : cases) {
    // A new harness per case keeps one case's stored file from feeding the next.
    CommandHarness fresh;
    fresh.write_data_file("pins.json", old);
    const std::string answer = fresh.call("save_pins", R"({"pins":)" + c.pins + "}");
    if (c.accepted) {
      // Messages show at most the first 80 characters, since some cases run to tens of kilobytes.
      EXPECT_EQ(answer, "ok null") << c.pins.substr(0, 80);
      // After an accepted save, reading returns exactly the text of the stored file.
      EXPECT_EQ(fresh.call("read_pins"), "ok " + fresh.read_data_file("pins.json"));
    } else {
      // Every refusal, whatever its cause, gives the same message.
      EXPECT_EQ(answer, "error Invalid pinned items format") << c.pins.substr(0, 80);
      EXPECT_EQ(fresh.read_data_file("pins.json"), old) << c.pins.substr(0, 80);
    }
    EXPECT_EQ(fresh.data_dir_names(), std::vector<std::string>{"pins.json"});
  }
}

// Files written straight into the data directory are checked on read with the same shape rules as
// saving. Parser errors come back with their own text.
TEST_F(StateFiles, StoredPinsAreCheckedWhenRead) {
  // Pairs raw file bytes with the full command answer. In the last case a repeated key is accepted
  // and the later value wins, as the expected ok text shows.
  struct Case {
    std::string file;
    std::string answer;
  } cases[] = {
      {pins_of(1001), "error Invalid pinned items format"},
      {R"({"pins":[]})", "error Invalid pinned items format"},
      {"[{]",
       "error [json.exception.parse_error.101] parse error at line 1, column 3: syntax "
       "error while parsing object key - unexpected ']'; expected string literal"},
      {"\xff[]", "error stream did not contain valid UTF-8"},
      // The reader would stop at the NUL; nothing may follow the value.
      {std::string("[]\0[{\"id\":\"a\",\"kind\":\"mail\"}]", 29),
       "error parse error at line 1, column 3: unexpected NUL byte"},
      {R"([{"id":"a","kind":"mail","id":"b"}])", R"(ok [{"id":"b","kind":"mail"}])"},
  };
  for (const auto& c : cases) {
    CommandHarness fresh;
    fresh.write_data_file("pins.json", c.file);
    EXPECT_EQ(fresh.call("read_pins"), c.answer) << c.file.substr(0, 60);
    // Whether the read succeeds or fails, the file is left byte for byte as written.
    EXPECT_EQ(fresh.read_data_file("pins.json"), c.file);
  }
}

// With the flag set to pl, each refusal text changes language, including the storage limit
// message.
TEST_F(StateFiles, TextsFollowTheLanguageFlag) {
  ASSERT_TRUE(ui_language::set_ui_language_flag("pl").ok());
  EXPECT_EQ(h.call("save_pins", R"({"pins":{}})"), "error Nieprawidłowy format przypiętych");
  EXPECT_EQ(h.call("save_state", R"({"state":[]})"), "error Nieprawidłowy format skrzynki");
  // An empty object has no messages key, so it counts as an invalid saved mailbox.
  h.write_data_file("mail-state.json", "{}");
  EXPECT_EQ(h.call("read_state"), "error Nieprawidłowy format zapisanej skrzynki");
  // The padding alone is 31,457,280 bytes (30 × 1024 × 1024), so the stored form, with its
  // surrounding keys, is over the limit.
  const std::string big =
      R"({"state":{"messages":[],"x":")" + std::string(31'457'280, 'a') + "\"}}";
  EXPECT_EQ(h.call("save_state", big),
            "error Przekroczono pojemność prototypowej skrzynki (30 MB)");
}

// Messages whose account starts with exactly "live:" are dropped before storing, even with nothing
// after the colon. Ids 6 and 7 show that the match is case sensitive and anchored at the start;
// missing or non-string accounts are kept.
TEST_F(StateFiles, SaveStateDropsMessagesOfLiveAccounts) {
  EXPECT_EQ(h.call("save_state", R"({"state":{"view":"inbox","messages":[
      {"id":1,"account":"live:abc"},
      {"id":2,"account":"local-1"},
      {"id":3,"account":"live:"},
      {"id":4},
      {"id":5,"account":5},
      {"id":6,"account":"Live:x"},
      {"id":7,"account":" live:x"}]}})"),
            "ok null");
  // The stored form is compact with keys sorted at every level, and the remaining messages keep
  // their relative order.
  const std::string stored =
      R"({"messages":[{"account":"local-1","id":2},{"id":4},{"account":5,"id":5},)"
      R"({"account":"Live:x","id":6},{"account":" live:x","id":7}],"view":"inbox"})";
  EXPECT_EQ(h.read_data_file("mail-state.json"), stored);
  EXPECT_EQ(h.call("read_state"), "ok " + stored);
}

TEST_F(StateFiles, MailStateLimitIsCheckedAfterLiveMessagesAreDropped) {
  // 30 × 1024 × 1024 bytes, the limit that the refusal text names as 30 MB.
  const std::size_t limit = 31'457'280;
  const std::string frame = R"({"messages":[],"pad":""})";
  // Padding sized so that frame plus pad is exactly limit bytes. The frame's key order already
  // matches the sorted stored form, so the stored size equals frame.size() + pad.size().
  const std::string pad(limit - frame.size(), 'x');
  // A live message of over 1000 bytes pushes the request past the limit but is dropped before the
  // size check.
  const std::string live = R"({"account":"live:1","body":")" + std::string(1000, 'y') + "\"}";

  // Exactly at the limit once the live message is gone: stored.
  EXPECT_EQ(
      h.call("save_state", R"({"state":{"messages":[)" + live + R"(],"pad":")" + pad + "\"}}"),
      "ok null");
  const std::string at_limit = h.read_data_file("mail-state.json");
  EXPECT_EQ(at_limit.size(), limit);

  // One byte more: refused, and the stored file stays as it was.
  EXPECT_EQ(h.call("save_state", R"({"state":{"messages":[],"pad":")" + pad + "x\"}}"),
            "error Mailbox storage limit exceeded (30 MB)");
  // The refused save leaves the earlier file, which sits exactly at the limit, unchanged.
  EXPECT_EQ(h.read_data_file("mail-state.json"), at_limit);
  EXPECT_EQ(h.data_dir_names(), std::vector<std::string>{"mail-state.json"});
}

// Refused saves of wrongly shaped states leave the old file as it is. The state must be an object
// whose messages key, spelled exactly, holds an array.
TEST_F(StateFiles, MailStateShapes) {
  const std::string old = R"({"messages":[{"id":1}]})";
  h.write_data_file("mail-state.json", old);
  for (const char* state : {R"([])", R"({"messages":{}})", R"({"Messages":[]})", R"(null)",
                            R"({"messages":null})", R"("x")"}) {
    EXPECT_EQ(h.call("save_state", std::string(R"({"state":)") + state + "}"),
              "error Invalid mailbox format")
        << state;
    EXPECT_EQ(h.read_data_file("mail-state.json"), old);
  }
  // Stored files of the wrong shape give a separate saved-mailbox text, distinct from the text for
  // a refused save.
  for (const char* stored : {R"([])", R"({"messages":{}})", R"(7)"}) {
    h.write_data_file("mail-state.json", stored);
    EXPECT_EQ(h.call("read_state"), "error Invalid saved mailbox format") << stored;
  }
  // Text after a valid value is a parse error, reported with the parser's own message.
  h.write_data_file("mail-state.json", R"({"messages":[]} x)");
  EXPECT_TRUE(h.call("read_state").starts_with("error [json.exception.parse_error.101]"));
}

TEST_F(StateFiles, FileSystemFailuresPassTheOperatingSystemTextOn) {
  // The application data directory cannot be created below a regular file.
  std::filesystem::create_directories(h.temp.path());
  // A regular file named appdata sits where the data directory would be created. The save
  // therefore fails, and the operating system's text is passed on.
  testkit::write_file(h.temp.path() / "appdata", "not a directory");
  EXPECT_EQ(h.call("save_pins", R"({"pins":[]})"), "error Not a directory (os error 20)");
  // With no pins file, read_pins still answers ok null, even though the directory cannot exist.
  EXPECT_EQ(h.call("read_pins"), "ok null");
}

TEST_F(StateFiles, AFailedWriteKeepsThePreviousFile) {
  h.write_data_file("pins.json", "[]");
  {
    testing::FileSizeLimit limit(16);
    // pins_of(3) is well over 16 bytes, so the write fails with the operating system's file-size
    // error.
    EXPECT_EQ(h.call("save_pins", "{\"pins\":" + pins_of(3) + "}"),
              "error File too large (os error 27)");
  }
  // After the failed save, the previous two-byte file is still in place.
  EXPECT_EQ(h.read_data_file("pins.json"), "[]");
  // A temporary file left by an earlier failure is simply replaced.
  h.write_data_file("pins.tmp", "junk");
  EXPECT_EQ(h.call("save_pins", "{\"pins\":" + pins_of(2) + "}"), "ok null");
  EXPECT_EQ(h.read_data_file("pins.json"), pins_of(2));
  EXPECT_EQ(h.data_dir_names(), std::vector<std::string>{"pins.json"});
}

}  // namespace
}  // namespace velmora
