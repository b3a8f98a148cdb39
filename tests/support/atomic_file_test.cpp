/*
 * Exercises atomic file replacement, unique temporary names and bounded reading of regular files
 * against a real temporary folder. Each replace test writes an old file, provokes one failure (a
 * directory in the way, a missing or read-only folder, a size limit, a failing flush) and then
 * checks three things: the error or failed step, that the old content survives, and that no
 * temporary file is left. The scoped fault helpers FileSizeLimit and FlushFault apply only inside
 * their braces, so later calls in the same test run normally. names_in supplies the sorted
 * listings used to compare folders before and after.
 */
#include "support/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testkit/file_faults.hpp"
#include "testkit/planted_files.hpp"
#include "testkit/testkit.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Lists the names in a folder, sorted so that two listings compare equal whatever order the
// directory iterator returns.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path final_path = dir / "state.json";
  write_file(final_path, "old");
  write_file(dir / "state.tmp", "leftover of an earlier crash");

  ASSERT_FALSE(write_file_atomic(final_path, "new content", dir / "state.tmp"));
  EXPECT_EQ(read_file(final_path), "new content");
  ASSERT_FALSE(write_file_atomic(final_path, "", unique_temp_path(final_path)));
  EXPECT_EQ(read_file(final_path), "");
  ASSERT_FALSE(write_file_atomic(dir / "fresh.json", "x", unique_temp_path(dir / "fresh.json")));
  // The only names left are the two finals: state.tmp was renamed onto state.json by the first
  // write, and the unique temporaries were consumed the same way.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh.json", "state.json"}));
}

TEST(AtomicFile, FailedWriteKeepsOldFileAndRemovesItsTemporary) {
  TempDir dir;
  const std::string big(4096, 'x');
  struct Case {
    const char* name;
    std::function<void(const fs::path& final_path, fs::path& temp)> setup;
    std::errc expected;
    bool skip_as_root = false;
  };
  const std::vector<Case> cases = {
      {"temporary path is a directory",
       [](const fs::path& final_path, fs::path& temp) {
         temp = final_path.parent_path() / "state.tmp";
         fs::create_directory(temp);
         write_file(temp / "keep", "inside");
       },
       std::errc::is_a_directory},
      {"final path is a non-empty directory",
       [](const fs::path& final_path, fs::path& temp) {
         fs::remove(final_path);
         fs::create_directory(final_path);
         write_file(final_path / "keep", "inside");
         temp = final_path.parent_path() / "state.tmp";
       },
       std::errc::is_a_directory},
      {"directory missing",
       [](const fs::path& final_path, fs::path& temp) {
         temp = final_path.parent_path() / "missing" / "state.tmp";
       },
       std::errc::no_such_file_or_directory},
      {"read-only directory",
       [](const fs::path& final_path, fs::path& temp) {
         fs::permissions(final_path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         temp = final_path.parent_path() / "state.tmp";
       },
       std::errc::permission_denied, /*skip_as_root=*/true},
  };
  for (const auto& c : cases) {
    // Root ignores the read-only bits, so the permission case would succeed and its expected error
    // could not be checked.
    if (c.skip_as_root && geteuid() == 0) continue;  // root ignores permission bits
    TempDir d;
    const fs::path final_path = d / "state.json";
    write_file(final_path, "old");
    fs::path temp;
    c.setup(final_path, temp);
    const auto before = names_in(d.path());
    // 4096 bytes, so the size-limit fault further down is hit part-way through a write.
    const std::error_code ec = write_file_atomic(final_path, big, temp);
    // Restores write access before inspecting, so that the read-only case can still be listed,
    // read and removed with its TempDir.
    fs::permissions(d.path(), fs::perms::owner_all);
    EXPECT_TRUE(ec == c.expected) << c.name << ": " << ec.message();
    // An unchanged listing proves the failed call removed any temporary file it created and
    // touched nothing else.
    EXPECT_EQ(names_in(d.path()), before) << c.name;
    // The final path is either still the old regular file or the non-empty directory set up by the
    // second case; either way its content must be intact.
    if (fs::is_regular_file(final_path)) {
      EXPECT_EQ(read_file(final_path), "old") << c.name;
    } else {
      EXPECT_EQ(read_file(final_path / "keep"), "inside") << c.name;
    }
    if (fs::is_directory(temp)) {
      EXPECT_EQ(read_file(temp / "keep"), "inside") << c.name;
    }
  }

  // The write itself fails part-way: the partial temporary file goes.
  const fs::path final_path = dir / "state.json";
  write_file(final_path, "old");
  std::error_code ec;
  {
    // With a 100-byte limit the 4096-byte write fails with file_too_large; the closing brace lifts
    // the limit before the checks below.
    FileSizeLimit limit(100);
    ec = write_file_atomic(final_path, big, dir / "state.tmp");
  }
  EXPECT_TRUE(ec == std::errc::file_too_large) << ec.message();
  EXPECT_EQ(read_file(final_path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

  // A temporary equal to the final path is refused as invalid_argument before anything is written,
  // so "old" stays.
  EXPECT_TRUE(write_file_atomic(final_path, "x", final_path) == std::errc::invalid_argument);
  EXPECT_EQ(read_file(final_path), "old");
}

// The exclusive form never writes through a path that exists already (it may
// be another writer's temporary file), and names the step that failed.
TEST(AtomicFile, ExclusiveReplaceNamesTheFailedStep) {
  TempDir dir;
  const fs::path final_path = dir / "contacts.json";
  write_file(final_path, "old");
  write_file(dir / "taken.tmp", "someone else's");

  // The exclusive mode must not open an existing path, so this fails at the create step and leaves
  // the other writer's file as it was.
  auto failed = replace_file(final_path, "new", dir / "taken.tmp", TempCreate::exclusive);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, ReplaceStep::create);
  EXPECT_TRUE(failed->error == std::errc::file_exists) << failed->error.message();
  EXPECT_EQ(read_file(dir / "taken.tmp"), "someone else's");
  EXPECT_EQ(read_file(final_path), "old");

  {
    // A 1-byte limit lets "new" (3 bytes) be created but not written, so the failure is reported
    // at the write step.
    FileSizeLimit limit(1);
    failed = replace_file(final_path, "new", dir / "fresh.tmp", TempCreate::exclusive);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, ReplaceStep::write);

  fs::create_directory(dir / "busy");
  write_file(dir / "busy" / "keep", "inside");
  // Creating and writing busy.tmp succeed, and renaming a file onto a non-empty directory fails,
  // so the step is replace.
  failed = replace_file(dir / "busy", "new", dir / "busy.tmp", TempCreate::exclusive);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, ReplaceStep::replace);
  // busy.tmp and fresh.tmp are both gone, so each failed exclusive call removed its own temporary;
  // taken.tmp, which belonged to someone else, remains.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "contacts.json", "taken.tmp"}));

  EXPECT_FALSE(replace_file(final_path, "new", dir / "fresh.tmp", TempCreate::exclusive));
  EXPECT_EQ(read_file(final_path), "new");
}

TEST(AtomicFile, UniqueTempPathSitsBesideTheFinalFile) {
  const fs::path final_path = fs::path("/data/dir") / "contacts.json";
  const fs::path a = unique_temp_path(final_path);
  EXPECT_EQ(a.parent_path(), final_path.parent_path());
  const std::string name = a.filename().string();
  // "contacts.json." is 14 characters, then a 36-character UUID and ".tmp", giving 54.
  ASSERT_EQ(name.size(), std::string("contacts.json.").size() + 36 + 4) << a;
  EXPECT_EQ(name.substr(0, 14), "contacts.json.") << a;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << a;
  // Index 28 is position 14 inside the UUID, the version digit, which is '4' for a random UUID.
  EXPECT_EQ(name[14 + 14], '4') << a;  // the version digit of the UUID
  EXPECT_NE(a, unique_temp_path(final_path));
}

// Whatever sits at the name, the read answers at once with the step and the
// error; a file is read only when it is a regular file within the limit.
TEST(AtomicFile, ReadsOnlyARegularFileWithinItsLimit) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  write_file(dir / "empty", "");
  fs::create_directory(dir / "sub");
  testkit::plant(dir / "fifo", testkit::Planted::fifo, "");
  testkit::plant(dir / "link", testkit::Planted::link, "0123456789");
  testkit::plant(dir / "sparse", testkit::Planted::oversize, "", (1u << 30) + 1);
  struct Case {
    std::string name;
    std::uint64_t limit;
    // Empty means the read must succeed; otherwise the step at which it must fail.
    std::optional<ReadStep> step;  // none: success
    std::error_code error;
    std::string content;
    FileLinks links = FileLinks::refuse;
  };
  const auto errc = [](std::errc e) { return std::make_error_code(e); };
  const std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"ten", 10, {}, {}, "0123456789"},
      {"ten", no_limit, {}, {}, "0123456789"},
      {"ten", 9, ReadStep::inspect, errc(std::errc::file_too_large), "untouched"},
      {"empty", 0, {}, {}, ""},
      {"missing", 10, ReadStep::open, errc(std::errc::no_such_file_or_directory), "untouched"},
      {"sub", 10, ReadStep::inspect, errc(std::errc::is_a_directory), "untouched"},
      {"fifo", 10, ReadStep::inspect, FileError::not_regular, "untouched"},
      {"/dev/null", 10, ReadStep::inspect, FileError::not_regular, "untouched"},
      {"link", 10, ReadStep::open, errc(std::errc::too_many_symbolic_link_levels), "untouched"},
      {"link", 10, {}, {}, "0123456789", FileLinks::follow},
      {"fifo", 10, ReadStep::inspect, FileError::not_regular, "untouched", FileLinks::follow},
      // Refused by its size before a byte is read.
      {"sparse", 1u << 30, ReadStep::inspect, errc(std::errc::file_too_large), "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.limit));
    // Names starting with '/' are absolute paths such as /dev/null; the others are planted inside
    // the temporary folder.
    const fs::path path = c.name.front() == '/' ? fs::path(c.name) : dir / c.name;
    std::string out = "untouched";
    // The read runs under returns_promptly, so a read that blocks (for example opening the FIFO)
    // fails the test instead of hanging it; the outer optional is empty if the call did not
    // return, and the inner one holds the failure.
    const auto failure = testkit::returns_promptly(
        [&] { return read_regular_file(path, c.limit, out, c.links); }, path);
    ASSERT_TRUE(failure) << "the read did not return";
    if (c.step) {
      ASSERT_TRUE(*failure);
      EXPECT_EQ((*failure)->step, *c.step);
      // Compares default error conditions, so the custom FileError::not_regular and the std::errc
      // codes can be checked against one another.
      const auto same = [](std::error_code a, std::error_code b) {
        return a.default_error_condition() == b.default_error_condition();
      };
      EXPECT_TRUE(same((*failure)->error, c.error)) << (*failure)->error.message();
      // read_file_limited must report the same error as read_regular_file for every failing case.
      EXPECT_TRUE(same(read_file_limited(path, c.limit, out, c.links), c.error));
    } else {
      EXPECT_FALSE(*failure) << (*failure)->error.message();
    }
    // On failure the output string must still hold "untouched", so a refused read writes nothing
    // into it.
    EXPECT_EQ(out, c.content);
  }
  EXPECT_EQ(make_error_code(FileError::not_regular).message(), "not a regular file");
}

// A flush (or close) that fails is told apart from a failed write; either way
// the temporary file goes and the old file stays.
TEST(AtomicFile, AFailedFlushIsItsOwnStep) {
  TempDir dir;
  const fs::path final_path = dir / "state.json";
  write_file(final_path, "old");
  // Both the truncating and the exclusive creation modes must report a flush failure the same way.
  for (TempCreate create : {TempCreate::truncate, TempCreate::exclusive}) {
    std::optional<ReplaceFailure> failed;
    {
      // The injected EIO hits only the flush, so the create and write steps before it succeed and
      // the failure is attributed to the flush step.
      testing::FlushFault fault(EIO);
      failed = replace_file(final_path, "new", dir / "state.tmp", create);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, ReplaceStep::flush);
    EXPECT_TRUE(failed->error == std::errc::io_error) << failed->error.message();
    EXPECT_EQ(read_file(final_path), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  }
  // With the fault gone an exclusive replace through state.tmp succeeds, which also shows the
  // failed runs removed that name.
  EXPECT_FALSE(replace_file(final_path, "new", dir / "state.tmp", TempCreate::exclusive));
  EXPECT_EQ(read_file(final_path), "new");
}

}  // namespace
}  // namespace velmora
