// Single instance: the private folder, the election, and the hand-over of a
// second launch's arguments to the first copy.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/gtk/single_instance.hpp"
#include "testkit/testkit.hpp"

namespace velmora::shell::gtk {
namespace {

TEST(PrivateFolder, CreatedPrivateAndRefusedWhenOpenToOthers) {
  testkit::TempDir dir;
  std::string error;
  const auto folder = dir.path() / "velmora";
  ASSERT_TRUE(ensure_private_folder(folder, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(ensure_private_folder(folder, &error));
  EXPECT_NE(error.find("not a private folder"), std::string::npos);

  // A link to a private folder is not the folder.
  const auto real = dir.path() / "real";
  ASSERT_TRUE(ensure_private_folder(real, &error));
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  EXPECT_FALSE(ensure_private_folder(dir.path() / "link", &error));
}

TEST(SingleInstance, TheSecondCopyHandsItsArgumentsOver) {
  testkit::TempDir dir;
  std::vector<std::vector<std::string>> received;
  std::vector<std::string> cwds;
  SingleInstance first;
  auto outcome = first.start(
      {"velmora"},
      [&](std::vector<std::string> args, std::string cwd) {
        received.push_back(std::move(args));
        cwds.push_back(std::move(cwd));
      },
      dir.path() / "velmora");
  ASSERT_EQ(outcome.role, SingleInstance::Role::primary) << outcome.error;

  // The second copy is another process in life; here it is another thread,
  // while this one runs the first copy's main loop.
  std::atomic<int> handed{-1};
  std::string handed_error;
  std::thread second_copy([&] {
    SingleInstance second;
    auto outcome = second.start({"/usr/bin/velmora", "--background", "zażółć"}, nullptr,
                                dir.path() / "velmora");
    handed_error = outcome.error;
    handed = static_cast<int>(outcome.role);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((received.empty() || handed < 0) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  second_copy.join();
  EXPECT_EQ(handed, static_cast<int>(SingleInstance::Role::handed_over)) << handed_error;
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (std::vector<std::string>{"/usr/bin/velmora", "--background", "zażółć"}));
  EXPECT_FALSE(cwds[0].empty());
}

TEST(SingleInstance, ALockWithNobodyListeningFailsInsteadOfStartingASecondCopy) {
  testkit::TempDir dir;
  const auto folder = dir.path() / "velmora";
  std::string error;
  ASSERT_TRUE(ensure_private_folder(folder, &error));
  // Hold the lock the way a running copy would, without its socket.
  const int fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  SingleInstance late;
  auto outcome = late.start({"velmora"}, nullptr, folder);
  EXPECT_EQ(outcome.role, SingleInstance::Role::failed);
  EXPECT_NE(outcome.error.find("cannot reach the running copy"), std::string::npos)
      << outcome.error;
  ::close(fd);
  // The lock is free again: this copy becomes the first.
  SingleInstance next;
  EXPECT_EQ(next.start({"velmora"}, nullptr, folder).role, SingleInstance::Role::primary);
}

}  // namespace
}  // namespace velmora::shell::gtk
