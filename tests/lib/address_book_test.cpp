// The address book: the optimistic save, the conflict rule (strict JSON
// equality), the 2 MiB limit on both sides, and files left untouched by every
// refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/command_harness.hpp"
#include "testkit/file_faults.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora {
namespace {

using testing::CommandHarness;

// Each test gets a new fixture and so a new harness. SetUp pins the interface language to English
// so the error texts below compare word for word; the last test switches to Polish itself.
class AddressBook : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ui_language::set_ui_language_flag("en").ok()); }
  // An empty `expected` leaves the "expectedContacts" key out altogether, which is not the same as
  // passing the text "null": save("[3]", "null") sends {"contacts":[3],"expectedContacts":null}.
  std::string save(const std::string& contacts, const std::string& expected = "") {
    std::string args = R"({"contacts":)" + contacts;
    if (!expected.empty()) args += R"(,"expectedContacts":)" + expected;
    return h.call("save_contacts", args + "}");
  }
  CommandHarness h;
};

// A contacts array whose compact form is exactly `size` bytes.
std::string contacts_of_size(std::size_t size) {
  // The frame is the 13-byte array with an empty name, so `size` must be at least 13. The name
  // gets the remaining bytes, e.g. size 20 gives seven 'n's.
  const std::string frame = R"([{"name":""}])";
  return R"([{"name":")" + std::string(size - frame.size(), 'n') + R"("}])";
}

// With no file, a read answers null. An expectation other than "[]" conflicts and reports an empty
// list, while "[]" matches the missing file and saves.
TEST_F(AddressBook, WithoutAFile) {
  EXPECT_EQ(h.call("read_contacts"), "ok null");
  EXPECT_EQ(save(R"([{"email":"a@x.pl"}])", R"([{"name":"B"}])"),
            R"(ok {"schemaVersion":1,"status":"conflict","contacts":[]})");
  // A refused save does not create the file.
  EXPECT_FALSE(std::filesystem::exists(h.data_file("contacts.json")));
  EXPECT_EQ(
      save(R"([{"name":"A","email":"a@x.pl"}])", "[]"),
      R"(ok {"schemaVersion":1,"status":"saved","contacts":[{"email":"a@x.pl","name":"A"}]})");
  // The file holds the compact form with keys in sorted order ("email" before "name"), not the
  // order they were sent in.
  EXPECT_EQ(h.read_data_file("contacts.json"), R"([{"email":"a@x.pl","name":"A"}])");
  EXPECT_EQ(h.call("read_contacts"), R"(ok [{"email":"a@x.pl","name":"A"}])");
  // Only the saved file is in the data directory, so the write left no temporary file behind.
  EXPECT_EQ(h.data_dir_names(), std::vector<std::string>{"contacts.json"});
}

TEST_F(AddressBook, NoExpectationSavesOverAnything) {
  h.write_data_file("contacts.json", R"([{"name":"Old"}])");
  // Only the outer array is checked, so entries need not be objects; with no expectation the
  // existing file is simply replaced.
  EXPECT_EQ(save("[1,2]"), R"(ok {"schemaVersion":1,"status":"saved","contacts":[1,2]})");
  EXPECT_EQ(save("[3]", "null"), R"(ok {"schemaVersion":1,"status":"saved","contacts":[3]})");
  EXPECT_EQ(h.read_data_file("contacts.json"), "[3]");
}

// Whitespace and key order do not matter. Number spelling, array order, letter case, extra keys
// and value types all make the values unequal.
TEST_F(AddressBook, ExpectationIsComparedAsJsonValues) {
  const std::string stored = R"([{"email":"a@x.pl","n":1,"tags":["x","y"]}])";
  struct Case {
    std::string expected;
    bool equal;
  } cases[] = {
      {R"([ { "tags" : ["x","y"], "n" : 1, "email" : "a@x.pl" } ])", true},
      {R"([{"email":"a@x.pl","n":1.0,"tags":["x","y"]}])", false},  // 1 and 1.0 differ
      {R"([{"email":"a@x.pl","n":1,"tags":["y","x"]}])", false},
      {R"([{"email":"A@x.pl","n":1,"tags":["x","y"]}])", false},
      {R"([{"email":"a@x.pl","n":1,"tags":["x","y"],"extra":null}])", false},
      {R"([{"email":"a@x.pl","n":"1","tags":["x","y"]}])", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own harness, so a case that saves cannot change the stored file the next
    // case is compared against.
    CommandHarness fresh;
    fresh.write_data_file("contacts.json", stored);
    const std::string answer = fresh.call(
        "save_contacts", R"({"contacts":["new"],"expectedContacts":)" + c.expected + "}");
    if (c.equal) {
      EXPECT_EQ(answer, R"(ok {"schemaVersion":1,"status":"saved","contacts":["new"]})");
      EXPECT_EQ(fresh.read_data_file("contacts.json"), R"(["new"])");
    } else {
      // A conflict leaves the file alone and answers with the stored list. `stored` is already
      // compact with sorted keys, so its text appears unchanged.
      EXPECT_EQ(answer, R"(ok {"schemaVersion":1,"status":"conflict","contacts":)" + stored + "}")
          << c.expected;
      EXPECT_EQ(fresh.read_data_file("contacts.json"), stored) << c.expected;
    }
  }
}

TEST_F(AddressBook, TwoWindowsSavingFromTheSameReadCannotBothWin) {
  h.write_data_file("contacts.json", R"([{"name":"A"}])");
  EXPECT_EQ(save(R"([{"name":"A"},{"name":"B"}])", R"([{"name":"A"}])"),
            R"(ok {"schemaVersion":1,"status":"saved","contacts":[{"name":"A"},{"name":"B"}]})");
  // The second window's expectation is stale: it gets the first one's list.
  EXPECT_EQ(save(R"([{"name":"A"},{"name":"C"}])", R"([{"name":"A"}])"),
            R"(ok {"schemaVersion":1,"status":"conflict","contacts":[{"name":"A"},{"name":"B"}]})");
  EXPECT_EQ(h.read_data_file("contacts.json"), R"([{"name":"A"},{"name":"B"}])");
}

TEST_F(AddressBook, SizeLimitOnBothSides) {
  const std::size_t limit = 2'097'152;
  // The echoed list is 2 MiB long, so only the 39-byte prefix "ok " plus the schema and status
  // fields is compared.
  EXPECT_EQ(save(contacts_of_size(limit)).substr(0, 39),
            R"(ok {"schemaVersion":1,"status":"saved",)");
  const std::string at_limit = h.read_data_file("contacts.json");
  EXPECT_EQ(at_limit.size(), limit);
  // The read answer is the 3 bytes "ok " followed by the stored file.
  EXPECT_EQ(h.call("read_contacts").size(), 3 + limit);

  // One byte over the limit is refused, both in the new list and in the expectation.
  EXPECT_EQ(save(contacts_of_size(limit + 1)), "error The address book exceeds the 2 MB limit.");
  EXPECT_EQ(save("[]", contacts_of_size(limit + 1)),
            "error The address book exceeds the 2 MB limit.");
  EXPECT_EQ(h.read_data_file("contacts.json"), at_limit);

  // A stored file above the limit blocks reading and every save.
  const std::string too_big = contacts_of_size(limit + 1);
  // Even a save with no expectation reads the stored file first, so an oversized file blocks it.
  h.write_data_file("contacts.json", too_big);
  EXPECT_EQ(h.call("read_contacts"), "error The address book exceeds the 2 MB limit.");
  EXPECT_EQ(save("[]"), "error The address book exceeds the 2 MB limit.");
  EXPECT_EQ(save("[]", "[]"), "error The address book exceeds the 2 MB limit.");
  EXPECT_EQ(h.read_data_file("contacts.json"), too_big);
}

TEST_F(AddressBook, ShapesAreCheckedBeforeTheStoredFileIsRead) {
  // The stored file is unusable, but a bad argument is answered first.
  h.write_data_file("contacts.json", contacts_of_size(2'097'153));
  // Argument shapes are checked before the oversized stored file is touched, so these answers are
  // format errors rather than the size error.
  EXPECT_EQ(save(R"({"name":"A"})"), "error Invalid address book format");
  EXPECT_EQ(save("[]", R"({"name":"A"})"), "error Invalid address book format");
  EXPECT_EQ(save("null"), "error Invalid address book format");
  // Leaving out `contacts` is caught by the command dispatcher, while a missing `expectedContacts`
  // is allowed.
  EXPECT_EQ(h.call("save_contacts", "{}"),
            "error invalid args `contacts` for command `save_contacts`: command save_contacts "
            "missing required key contacts");

  // Stored files that are not a JSON array: an object, truncated JSON, a string and a byte that is
  // not valid UTF-8. Each is reported and left unchanged.
  for (const char* stored : {R"({"name":"A"})", "[1,", "\"x\"", "\xff"}) {
    h.write_data_file("contacts.json", stored);
    EXPECT_EQ(h.call("read_contacts"), "error Invalid address book format") << stored;
    EXPECT_EQ(save("[]"), "error Invalid address book format") << stored;
    EXPECT_EQ(h.read_data_file("contacts.json"), stored);
  }

  std::filesystem::remove(h.data_file("contacts.json"));
  // A directory at the file's name gives the read error, not the format error.
  std::filesystem::create_directory(h.data_file("contacts.json"));
  EXPECT_EQ(h.call("read_contacts"), "error Could not read the address book.");
}

TEST_F(AddressBook, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
  h.write_data_file("contacts.json", "[]");
  {
    // While `limit` is in scope, the save of the 23-byte list is expected to fail.
    testing::FileSizeLimit limit(8);
    EXPECT_EQ(save(R"(["a long enough entry"])", "[]"), "error Could not save the address book.");
  }
  EXPECT_EQ(h.read_data_file("contacts.json"), "[]");
  // The previous file survives and no temporary file remains.
  EXPECT_EQ(h.data_dir_names(), std::vector<std::string>{"contacts.json"});

  ASSERT_TRUE(ui_language::set_ui_language_flag("pl").ok());
  {
    testing::FileSizeLimit limit(8);
    // The same failures answer in Polish once the language flag is "pl", including the size error
    // raised by the expectation alone.
    EXPECT_EQ(save(R"(["a long enough entry"])"), "error Nie można zapisać książki kontaktów.");
  }
  EXPECT_EQ(save(R"({})"), "error Nieprawidłowy format książki kontaktów");
  EXPECT_EQ(save("[]", contacts_of_size(2'097'153)),
            "error Książka kontaktów przekracza limit 2 MB.");
}

}  // namespace
}  // namespace velmora
