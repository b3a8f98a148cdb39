// The new-mail sound through a real PulseAudio server with a null sink: what
// the program plays must reach the sink's monitor as audible samples; a second
// sound while the first plays is "busy"; a missing server is a failure. The
// server is the kit's (MAILENV_PULSE_SERVER) or one named by PULSE_SERVER.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "mail_popup/new_mail_sound.hpp"
#include "platform/linux/pulse_sound.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace velmora {
namespace {

using platform::Sound;
using std::chrono::milliseconds;

std::string sound_server() {
  if (const char* given = std::getenv("PULSE_SERVER"); given && *given) return given;
  if (auto kit = testkit::load_mailenv()) return kit->get("MAILENV_PULSE_SERVER");
  return {};
}

// Records the null sink's monitor into `file` until stopped.
class Recorder {
 public:
  explicit Recorder(const std::filesystem::path& file) {
    std::string path = file.string();
    const char* argv[] = {"parec",          "-d",           "velmora_null.monitor", "--raw",
                          "--format=s16le", "--rate=44100", "--channels=1",         path.c_str(),
                          nullptr};
    posix_spawnp(&pid_, "parec", nullptr, nullptr, const_cast<char**>(argv), environ);
  }
  ~Recorder() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

int peak_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  int peak = 0;
  char pair[2];
  while (in.read(pair, 2)) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pair[0]) |
                                                  static_cast<std::uint8_t>(pair[1]) << 8);
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak;
}

TEST(PulseSound, TheChimeReachesTheNullSinkAndASecondOneIsBusy) {
  const std::string server = sound_server();
  if (server.empty())
    GTEST_SKIP() << "no PulseAudio server: neither PULSE_SERVER nor the kit's MAILENV_PULSE_SERVER "
                    "is set (tests/servers/pulse.sh starts one)";
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  testkit::TempDir dir;
  const auto recording = dir / "monitor.raw";
  Recorder recorder(recording);
  ASSERT_TRUE(recorder.running());
  // The monitor delivers only what is played after the recorder is connected.
  std::this_thread::sleep_for(milliseconds(1000));

  platform::linux_desktop::PulseSound sound;
  std::string error;
  ASSERT_EQ(sound.play_wav(mail_popup::new_mail_sound(), &error), Sound::Outcome::started) << error;
  EXPECT_EQ(sound.play_wav(mail_popup::new_mail_sound(), &error), Sound::Outcome::busy);
  std::this_thread::sleep_for(milliseconds(2600));
  recorder.stop();
  EXPECT_GT(peak_of(recording), 4000) << "the chime was heard on the sink's monitor";
  // Free again once the first sound has ended (its last samples drain from the buffer).
  Sound::Outcome again = Sound::Outcome::busy;
  for (int i = 0; i < 40 && again == Sound::Outcome::busy; ++i) {
    again = sound.play_wav(mail_popup::new_mail_sound(), &error);
    if (again == Sound::Outcome::busy) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(again, Sound::Outcome::started) << error;
}

TEST(PulseSound, NoServerIsAFailureWithTheReason) {
  testkit::TempDir dir;
  const std::string missing = "unix:" + (dir / "no-such-socket").string();
  ::setenv("PULSE_SERVER", missing.c_str(), 1);
  platform::linux_desktop::PulseSound sound;
  std::string error;
  EXPECT_EQ(sound.play_wav(mail_popup::new_mail_sound(), &error), Sound::Outcome::failed);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(sound.play_wav(mail_popup::new_mail_sound(), &error), Sound::Outcome::failed)
      << "a failed start does not leave the player busy";
  const std::uint8_t not_wav[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
  EXPECT_EQ(sound.play_wav(not_wav, &error), Sound::Outcome::failed);
}

}  // namespace
}  // namespace velmora
