#include "support/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/file_faults.hpp"
#include "testkit/testkit.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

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
    if (c.skip_as_root && geteuid() == 0) continue;  // root ignores permission bits
    TempDir d;
    const fs::path final_path = d / "state.json";
    write_file(final_path, "old");
    fs::path temp;
    c.setup(final_path, temp);
    const auto before = names_in(d.path());
    const std::error_code ec = write_file_atomic(final_path, big, temp);
    fs::permissions(d.path(), fs::perms::owner_all);
    EXPECT_TRUE(ec == c.expected) << c.name << ": " << ec.message();
    EXPECT_EQ(names_in(d.path()), before) << c.name;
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
    FileSizeLimit limit(100);
    ec = write_file_atomic(final_path, big, dir / "state.tmp");
  }
  EXPECT_TRUE(ec == std::errc::file_too_large) << ec.message();
  EXPECT_EQ(read_file(final_path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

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

  auto failed = replace_file(final_path, "new", dir / "taken.tmp", TempCreate::exclusive);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, ReplaceStep::create);
  EXPECT_TRUE(failed->error == std::errc::file_exists) << failed->error.message();
  EXPECT_EQ(read_file(dir / "taken.tmp"), "someone else's");
  EXPECT_EQ(read_file(final_path), "old");

  {
    FileSizeLimit limit(1);
    failed = replace_file(final_path, "new", dir / "fresh.tmp", TempCreate::exclusive);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, ReplaceStep::write);

  fs::create_directory(dir / "busy");
  write_file(dir / "busy" / "keep", "inside");
  failed = replace_file(dir / "busy", "new", dir / "busy.tmp", TempCreate::exclusive);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, ReplaceStep::replace);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "contacts.json", "taken.tmp"}));

  EXPECT_FALSE(replace_file(final_path, "new", dir / "fresh.tmp", TempCreate::exclusive));
  EXPECT_EQ(read_file(final_path), "new");
}

TEST(AtomicFile, UniqueTempPathSitsBesideTheFinalFile) {
  const fs::path final_path = fs::path("/data/dir") / "contacts.json";
  const fs::path a = unique_temp_path(final_path);
  EXPECT_EQ(a.parent_path(), final_path.parent_path());
  const std::string name = a.filename().string();
  ASSERT_EQ(name.size(), std::string("contacts.json.").size() + 36 + 4) << a;
  EXPECT_EQ(name.substr(0, 14), "contacts.json.") << a;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << a;
  EXPECT_EQ(name[14 + 14], '4') << a;  // the version digit of the UUID
  EXPECT_NE(a, unique_temp_path(final_path));
}

TEST(AtomicFile, ReadFileLimited) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  write_file(dir / "empty", "");
  fs::create_directory(dir / "sub");
  struct Case {
    const char* name;
    std::size_t limit;
    std::optional<std::errc> expected;  // none: success
    std::string content;
  };
  const std::vector<Case> cases = {
      {"ten", 10, {}, "0123456789"},
      {"ten", 1 << 20, {}, "0123456789"},
      {"ten", 9, std::errc::file_too_large, "untouched"},
      {"empty", 0, {}, ""},
      {"missing", 10, std::errc::no_such_file_or_directory, "untouched"},
      {"sub", 10, std::errc::is_a_directory, "untouched"},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    const std::error_code ec = read_file_limited(dir / c.name, c.limit, out);
    if (c.expected) {
      EXPECT_TRUE(ec == *c.expected) << c.name << " " << c.limit << ": " << ec.message();
    } else {
      EXPECT_FALSE(ec) << c.name << " " << c.limit << ": " << ec.message();
    }
    EXPECT_EQ(out, c.content) << c.name << " " << c.limit;
  }
}

}  // namespace
}  // namespace velmora
