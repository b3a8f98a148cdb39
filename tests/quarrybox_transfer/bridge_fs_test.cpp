// The file-system primitives against real directories, links, FIFOs and another
// process holding a lock.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "bridge_fs.hpp"
#include "fixture.hpp"
#include "testkit/testkit.hpp"

namespace quarrybox::transfer {
namespace {

using K = TransferErrorKind;
using quarrybox::testing::names_in;
using velmora::testkit::TempDir;
using velmora::testkit::write_file;

// Reports whether any entry name in dir starts with ".pending-"; rfind at position 0 is a
// starts-with test, so a name that only contains the prefix further in does not count.
bool has_pending(const fs::path& dir) {
  for (const std::string& n : names_in(dir))
    if (n.rfind(".pending-", 0) == 0) return true;
  return false;
}

// The root is taken from LOCALAPPDATA, else XDG_DATA_HOME, else HOME with ".local/share", with
// "Orrisfield/KivoBridge/v1" appended; the test sets and unsets the variables itself, so each
// expectation follows the changes made just before it.
TEST(BridgeRoot, ComesFromLocalAppDataElseTheXdgDataHome) {
  ::setenv("LOCALAPPDATA", "/data/local", 1);
  EXPECT_EQ(*bridge_root(), fs::path("/data/local/Orrisfield/KivoBridge/v1"));
  ::setenv("LOCALAPPDATA", "relative", 1);
  // A relative LOCALAPPDATA still yields a root, but the chain check refuses it as Path, as it
  // does any relative path.
  EXPECT_EQ(check_directory_chain(*bridge_root()).error(), K::Path);
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(*bridge_root(), fs::path("/xdg/Orrisfield/KivoBridge/v1"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*bridge_root(), fs::path("/home/u/.local/share/Orrisfield/KivoBridge/v1"));
  ::unsetenv("HOME");
  // With none of the three variables set no root can be formed, and bridge_root itself fails with
  // Path.
  EXPECT_EQ(bridge_root().error(), K::Path);
}

// Builds one real chain real/a/b/c, a directory link to real, a regular file and a FIFO side by
// side, then runs each primitive against every kind of entry.
TEST(DirectoryChain, RefusesLinksSpecialsAndFilesAnywhereUpTheChain) {
  TempDir t;
  fs::create_directories(t / "real/a/b/c");
  fs::create_directory_symlink(t / "real", t / "link");
  write_file(t / "file", "x");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  // A clean chain is accepted and returned in canonical form, so the comparison uses fs::canonical
  // of the same path.
  EXPECT_EQ(*check_directory_chain(t / "real/a/b/c"), fs::canonical(t / "real/a/b/c"));
  EXPECT_EQ(check_directory_chain(t / "link/a/b/c").error(), K::Path);  // three levels up
  EXPECT_EQ(check_directory_chain(t / "link").error(), K::Path);
  EXPECT_EQ(check_directory_chain(t / "file").error(), K::Path);
  EXPECT_EQ(check_directory_chain(t / "fifo").error(), K::Path);
  // A missing component is Io, not Path: Path is kept for entries that exist but are of the wrong
  // kind, or for a relative path.
  EXPECT_EQ(check_directory_chain(t / "missing/x").error(), K::Io);
  EXPECT_EQ(check_directory_chain("real/a").error(), K::Path);

  // ensure_directory refuses the link before creating anything, so nothing appears at real/new
  // through it.
  EXPECT_EQ(ensure_directory(t / "link/new").error(), K::Path);
  EXPECT_FALSE(fs::exists(t / "real/new"));
  ASSERT_TRUE(ensure_directory(t / "n1/n2/n3").ok());
  EXPECT_TRUE(fs::is_directory(t / "n1/n2/n3"));
  // Repeating the call on an existing chain succeeds, so callers may call it freely.
  EXPECT_TRUE(ensure_directory(t / "n1/n2/n3").ok());

  // probe_path answers false for absence and true for a directory, while an existing link or FIFO
  // is an error rather than a yes or no.
  EXPECT_FALSE(*probe_path(t / "absent"));
  EXPECT_TRUE(*probe_path(t / "real"));
  EXPECT_EQ(probe_path(t / "link").error(), K::Path);
  EXPECT_EQ(probe_path(t / "fifo").error(), K::Path);
  EXPECT_EQ(read_plain_metadata(t / "fifo").error(), K::Path);
  EXPECT_EQ(read_plain_metadata(t / "absent").error(), K::Io);
  // The regular file holds the single byte "x", so its size reads as 1.
  EXPECT_EQ(read_plain_metadata(t / "file")->size, 1u);
}

// Processes that make the same missing chain at once all succeed: a directory
// another one made in between is no failure.
TEST(DirectoryChain, ConcurrentEnsureDirectorySucceedsEverywhere) {
  TempDir t;
  const fs::path deep = t / "a/b/c/d/e/f";
  std::vector<pid_t> pids;
  // Eight forked children race on the same six-level chain; each exits with 0 only if
  // ensure_directory succeeded.
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(ensure_directory(deep).ok() ? 0 : 1);
    pids.push_back(pid);
  }
  // The parent reaps every child and requires a normal exit with status 0 from each one.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST(LockDirectory, ExcludesEveryOtherHolderAndNeverWaits) {
  TempDir t;
  // A missing directory is Io; a .LOCK that is itself a directory, or a symlink even to a target
  // that does not exist, is Path.
  EXPECT_EQ(lock_directory(t / "missing").error(), K::Io);
  fs::create_directories(t / "d/.LOCK");
  EXPECT_EQ(lock_directory(t / "d").error(), K::Path);
  fs::create_directories(t / "e");
  fs::create_symlink(t / "elsewhere", t / "e/.LOCK");
  EXPECT_EQ(lock_directory(t / "e").error(), K::Path);

  fs::create_directories(t / "q");
  // A leftover regular .LOCK with content is reused as the lock file.
  write_file(t / "q/.LOCK", "left by someone");
  {
    // first holds the lock until the end of this block; a second attempt on the same directory
    // from the same process answers Busy rather than sharing or waiting.
    auto first = lock_directory(t / "q");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(lock_directory(t / "q").error(), K::Busy);  // same process, another open
  }
  // Taking and releasing the lock leaves the contents of .LOCK as they were.
  EXPECT_EQ(velmora::testkit::read_file(t / "q/.LOCK"), "left by someone");
  {
    // PeerLock makes another process hold the lock; its destructor at the end of the block waits
    // for that process to exit, which frees the lock for the next call.
    quarrybox::testing::PeerLock other(t / "q");
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(lock_directory(t / "q").error(), K::Busy);
  }
  EXPECT_TRUE(lock_directory(t / "q").ok());  // the other process has gone
}

// The limit is inclusive: ten bytes pass with limit 10 and give Limit at 9.
TEST(ReadBounded, StopsAtTheLimitAndRefusesLinksAndFifos) {
  TempDir t;
  write_file(t / "ten", std::string(10, 'a'));
  fs::create_symlink(t / "ten", t / "link");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_directory(t / "dir");
  EXPECT_EQ(read_bounded(t / "ten", 10)->size(), 10u);
  EXPECT_EQ(read_bounded(t / "ten", 9).error(), K::Limit);
  EXPECT_EQ(read_bounded(t / "missing", 10).error(), K::Io);
  EXPECT_EQ(read_bounded(t / "link", 10).error(), K::Path);
  EXPECT_EQ(read_bounded(t / "fifo", 10).error(), K::Path);  // and does not block
  EXPECT_EQ(read_bounded(t / "dir", 10).error(), K::Path);
  // The root directory is refused like any other directory.
  EXPECT_EQ(read_bounded("/", 10).error(), K::Path);
}

// Besides .LOCK, d ends up with four two-byte .bin files and three one-byte others: 7 entries and
// 4*2+3 = 11 bytes; both bounds of list_files are inclusive, so 7 and 11 pass while 6 entries or
// 10 bytes give Limit.
TEST(ListFiles, CountsEveryEntryButTheLockAndReturnsOnlyTheExtension) {
  TempDir t;
  const fs::path d = t / "d";
  fs::create_directories(d);
  write_file(d / ".LOCK", std::string(1000, 'l'));
  // A directory holding only .LOCK reports zero entries and zero bytes, although .LOCK holds 1000
  // bytes.
  EXPECT_EQ(directory_usage(d)->entry_count, 0u);
  EXPECT_EQ(directory_usage(d)->total_bytes, 0u);
  for (const char* n : {"c.bin", "a.bin", "d.bin", "b.bin"}) write_file(d / n, "12");
  write_file(d / "x.BIN", "1");
  write_file(d / "a.done", "1");
  write_file(d / ".pending-x", "1");
  // Only names ending in the exact lower-case extension are returned, sorted by name; x.BIN,
  // a.done and .pending-x count against the bounds but are not listed.
  auto files = list_files(d, "bin", 7, 11);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, (std::vector<fs::path>{d / "a.bin", d / "b.bin", d / "c.bin", d / "d.bin"}));
  EXPECT_EQ(list_files(d, "bin", 6, 100).error(), K::Limit);  // seven entries
  EXPECT_EQ(list_files(d, "bin", 7, 10).error(), K::Limit);   // eleven bytes
  EXPECT_EQ(directory_usage(d)->entry_count, 7u);
  EXPECT_EQ(directory_usage(d)->total_bytes, 11u);
  fs::create_directory(d / "sub");
  // One subdirectory among the entries turns both list_files and directory_usage into Path.
  EXPECT_EQ(list_files(d, "bin", 100, 100).error(), K::Path);
  EXPECT_EQ(directory_usage(d).error(), K::Path);
}

TEST(WriteNewFile, WritesOnceAndCountsIdenticalContentAsWritten) {
  TempDir t;
  const fs::path f = t / "f.bin";
  // The first write creates the file; a repeat with the same bytes succeeds, while other bytes
  // give Conflict and keep the first content.
  ASSERT_TRUE(write_new_file(f, "content", 100).ok());
  EXPECT_EQ(velmora::testkit::read_file(f), "content");
  EXPECT_TRUE(write_new_file(f, "content", 100).ok());
  EXPECT_EQ(write_new_file(f, "other", 100).error(), K::Conflict);
  EXPECT_EQ(velmora::testkit::read_file(f), "content");
  // No temporary file is left beside f.bin after these writes.
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"f.bin"});
  // "too long" is eight bytes, over the limit of 3, so the write is Limit.
  EXPECT_EQ(write_new_file(t / "g", "too long", 3).error(), K::Limit);
  fs::create_directory_symlink(t.path(), t / "link");
  // A directory link in the parent path is refused as Path.
  EXPECT_EQ(write_new_file(t / "link/h", "x", 10).error(), K::Path);
}

// A write that fails half-way (here: the file-size limit of the process) removes
// its own temporary file, which would otherwise count against the limits for good.
TEST(WriteNewFile, FailedWriteLeavesNoPendingFile) {
  TempDir t;
  // Runs in a forked child so the lowered file-size limit does not touch the test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // With SIGXFSZ ignored, writing past the limit fails with an error instead of killing the
    // child, so write_new_file must report Io; the 100000-byte payload is under its own limit of
    // 200000, so Limit cannot be the outcome.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = write_new_file(t / "big", std::string(100000, 'x'), 200000);
    ::_exit(!r.ok() && r.error() == K::Io ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The temporary file must be gone, leaving the directory empty.
  EXPECT_TRUE(names_in(t.path()).empty());
}

// Several processes race for one name: with equal bytes every one succeeds; with
// different bytes one wins whole and the others fail; no temporary file remains.
TEST(WriteNewFile, RaceBetweenProcesses) {
  // Runs the race twice: once with the same bytes in every process, once with a distinct letter
  // per process.
  for (bool same : {true, false}) {
    SCOPED_TRACE(same);
    TempDir t;
    const fs::path f = t / "race.packet";
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::string data(300000, same ? 'x' : static_cast<char>('a' + i));
        // Exit code 0 means success, 1 an expected loser (Conflict or Io), 2 any other error kind,
        // which fails the test.
        auto r = write_new_file(f, data, 1000000);
        ::_exit(r.ok() ? 0 : r.error() == K::Conflict || r.error() == K::Io ? 1 : 2);
      }
      pids.push_back(pid);
    }
    int succeeded = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 2);
      if (WEXITSTATUS(status) == 0) ++succeeded;
    }
    const std::string content = velmora::testkit::read_file(f);
    ASSERT_EQ(content.size(), 300000u);
    // Every byte of the surviving file equals the first, so one writer's content arrived whole,
    // not a mix.
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
    // Equal contents let all six succeed; different contents allow exactly one.
    EXPECT_EQ(succeeded, same ? 6 : 1);
    EXPECT_FALSE(has_pending(t.path()));
  }
}

// A directory exchanged for a link to an outside folder between its check and its
// use: every primitive ends in Path, and nothing is read from, made in or written
// to the outside folder; the real directory keeps no half-written file either.
TEST(DirectoryChain, DirectorySwappedAfterTheCheckIsPathAndNothingLeavesIt) {
  struct Case {
    const char* name;
    std::function<TransferErrorKind(const fs::path&)> run;
  };
  // Maps a success to Io so that a primitive that wrongly succeeds still fails the Path
  // expectation.
  auto kind = [](const auto& result) { return result.ok() ? K::Io : result.error(); };
  const Case cases[] = {
      {"check_directory_chain", [&](const fs::path& d) { return kind(check_directory_chain(d)); }},
      {"ensure_directory", [&](const fs::path& d) { return kind(ensure_directory(d)); }},
      {"lock_directory", [&](const fs::path& d) { return kind(lock_directory(d)); }},
      {"read_bounded", [&](const fs::path& d) { return kind(read_bounded(d / "f.bin", 100)); }},
      {"directory_usage", [&](const fs::path& d) { return kind(directory_usage(d)); }},
      {"list_files", [&](const fs::path& d) { return kind(list_files(d, "bin", 10, 100)); }},
      {"write_new_file",
       [&](const fs::path& d) { return kind(write_new_file(d / "new.bin", "planted", 100)); }},
      {"write_new_file over an existing file",
       [&](const fs::path& d) { return kind(write_new_file(d / "f.bin", "inside", 100)); }},
      {"directory made on the way",
       [&](const fs::path& d) { return kind(ensure_directory(d / "made")); }},
  };
  // Each case gets a fresh tree, target with f.bin "inside" beside an outside folder with f.bin
  // "outside", and the swap fires when the primitive reports it checked the directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path d = t / "bridge/outbox/target";
    fs::create_directories(d);
    fs::create_directories(t / "outside");
    write_file(d / "f.bin", "inside");
    write_file(t / "outside/f.bin", "outside");
    // For this case the exchanged directory is the one ensure_directory creates below d, so the
    // swap hits a component made during the call.
    const bool deeper = std::string_view(c.name) == "directory made on the way";
    quarrybox::testing::SwapAfterCheck swap(deeper ? d / "made" : d, t / "outside");
    EXPECT_EQ(c.run(d), K::Path);
    EXPECT_TRUE(swap.swapped());
    const fs::path real = swap.moved();
    // The outside folder must still hold only its own unchanged f.bin.
    EXPECT_EQ(names_in(t / "outside"), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(velmora::testkit::read_file(t / "outside/f.bin"), "outside");
    // The real directory, wherever the exchange left it, must hold no pending file and no new.bin.
    EXPECT_FALSE(has_pending(real));
    EXPECT_FALSE(fs::exists(real / "new.bin"));
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesOnlyLowerCaseKeys) {
  // Each byte becomes two lower-case hex digits, and empty input gives empty output.
  EXPECT_EQ(hex_encode(std::string("\x00\x0a\xff", 3)), "000aff");
  EXPECT_EQ(hex_encode(""), "");
  const std::string good(64, 'a');
  // A key must be exactly 64 hex digits and decodes to 32 bytes.
  EXPECT_EQ(decode_hex_key(good)->view(), std::string(32, '\xaa'));
  // One digit short, one too many, an upper-case digit or a non-hex character each give Invalid.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "A", std::string(63, 'a') + "g"})
    EXPECT_EQ(decode_hex_key(bad).error(), K::Invalid) << bad;
}

}  // namespace
}  // namespace quarrybox::transfer
