// New-mail delivery against the recording host and the manual clock: the
// 300-second queue of at most 32 batches, merging, the user's quiet state,
// the two settings, failures of the popup and of the sound, the exit, and
// the test commands of the settings page.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop_runtime/desktop_fixture.hpp"
#include "desktop_runtime/exit.hpp"
#include "mail_popup/delivery.hpp"
#include "mail_popup/new_mail_sound.hpp"

namespace velmora {
namespace {

using desktop_runtime::PendingNewMail;
using mail_popup::NewMailSummary;
using mail_popup::PopupMessage;
using platform::Sound;
using std::chrono::seconds;

// One recorded call of the show_popup hook: the total count, whether it was the settings-page
// preview, the listed entries and the single highlighted entry. Calls are kept in order in the
// shown vector.
struct Shown {
  std::uint64_t count;
  bool preview;
  std::vector<PopupMessage> messages;
  std::optional<PopupMessage> message;
};

// Builds a popup entry whose email and subject come from the sender and id, so a test can tell
// which entry reached the popup by its id alone; for example, entry("m3","Cy") has the subject
// "Subject m3".
PopupMessage entry(const std::string& id, const std::string& sender) {
  return PopupMessage{id, sender, sender + "@example.test", "Subject " + id, "10:15", false, {}};
}

// Builds a batch of count new messages with one listed entry, which is also its newest entry. The
// count need not match the list, so merged totals such as 1+2+4 can be checked separately from the
// entries.
NewMailSummary summary(std::uint64_t count, const std::string& id = "m1",
                       const std::string& sender = "Ada") {
  return NewMailSummary{{entry(id, sender)}, entry(id, sender), count};
}

class Delivery : public testing::DesktopTest {
 protected:
  // The hooks are managed before setup() and before delivery is registered, so delivery uses the
  // manual clock, the busy flag and the recording popup and sound rather than real ones.
  void SetUp() override {
    auto hooks = std::make_shared<mail_popup::DeliveryHooks>();
    hooks->clock = clock;
    // The quiet-state flag is atomic because the loop thread in the exit test reads it while the
    // test thread changes it.
    hooks->user_busy = [this](core::App&) { return busy.load(); };
    hooks->show_popup = [this](core::App&, std::uint64_t count, bool preview,
                               std::vector<PopupMessage> messages,
                               std::optional<PopupMessage> message) -> Status {
      std::lock_guard lock(mutex);
      // A non-empty popup_error makes every show fail with that text and record nothing, so a test
      // can switch popup failure on and off between turns.
      if (!popup_error.empty()) return fail(popup_error);
      shown.push_back(Shown{count, preview, std::move(messages), std::move(message)});
      return {};
    };
    hooks->play_sound = [this](core::App&, std::string*) {
      std::lock_guard lock(mutex);
      // Only a started sound raises the count; failed and busy outcomes are handed back without
      // counting.
      if (sound_outcome == Sound::Outcome::started) ++sounds;
      return sound_outcome;
    };
    app.manage(hooks);
    ASSERT_TRUE(setup().ok());
    mail_popup::register_new_mail_delivery(app);
  }

  void set(bool sound, bool notifications) {
    auto settings = runtime().settings.lock();
    settings->sound = sound;
    settings->notifications = notifications;
  }
  // Number of batches still waiting in the runtime's queue, read under its lock.
  std::size_t queued() { return runtime().pending_new_mail.lock()->size(); }
  mail_popup::DeliveryTurn turn() {
    // Runs exactly one delivery pass on the test thread. reported carries the "failure already
    // reported" flag from one turn to the next.
    return mail_popup::deliver_pending_new_mail(app, runtime(), reported);
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    // Collects the text of every desktop error event in emission order, and each event must be
    // sent to target "*".
    for (const auto& [target, payload] : events("velmra:desktop-error")) {
      EXPECT_EQ(target, "*");
      out.push_back(payload.get<std::string>());
    }
    return out;
  }
  std::size_t shown_count() {
    std::lock_guard lock(mutex);
    return shown.size();
  }

  std::atomic<bool> busy{false};
  bool reported = false;
  // Guards shown, popup_error, sound_outcome and sounds against hook calls made from the delivery
  // loop thread; shown_count() reads under it for the same reason.
  std::mutex mutex;
  std::vector<Shown> shown;
  std::string popup_error;
  Sound::Outcome sound_outcome = Sound::Outcome::started;
  int sounds = 0;
};

TEST(NewMailSound, IsTheStatedMonoPcmFile) {
  auto wav = mail_popup::new_mail_sound();
  // The file is a 44-byte WAV header followed by 163214 - 44 = 163170 bytes of samples, the size
  // checked in the data chunk below.
  ASSERT_EQ(wav.size(), 163214u);
  // Reads little-endian fields. The top byte is cast to unsigned first so that shifting it by 24
  // cannot overflow a signed int.
  auto u32 = [&](std::size_t at) {
    return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 |
           static_cast<std::uint32_t>(wav[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) { return wav[at] | wav[at + 1] << 8; };
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The RIFF size counts everything after its own 8 bytes: 163214 - 8 = 163206.
  EXPECT_EQ(u32(4), 163206u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);  // PCM
  EXPECT_EQ(u16(22), 1);  // mono
  EXPECT_EQ(u32(24), 44100u);
  // Byte rate is sample rate times block align, 44100 × 2 = 88200, where block align 2 is one
  // channel of 16-bit samples.
  EXPECT_EQ(u32(28), 88200u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32(40), 163170u);
  int peak = 0;
  // Reads each 16-bit sample after the header as signed, so the peak is the largest absolute
  // amplitude.
  for (std::size_t at = 44; at < wav.size(); at += 2)
    peak = std::max(peak, std::abs(static_cast<std::int16_t>(u16(at))));
  EXPECT_GT(peak, 8000) << "audible";
}

TEST(PruneNewMail, DropsExpiredThenTheOldestBeyondThirtyTwo) {
  // A fixed point on the steady clock keeps the times exact. Batch i is stamped t0+i, and its
  // count i doubles as its identity.
  const auto t0 = std::chrono::steady_clock::time_point(seconds(1000));
  std::deque<PendingNewMail> queue;
  for (int i = 0; i < 34; ++i)
    queue.push_back(PendingNewMail{{}, {}, std::uint64_t(i), t0 + seconds(i)});
  mail_popup::prune_pending_new_mail(queue,
                                     t0 + seconds(1));  // 0 and 1 expire (not later than now)
  // Counts 2 through 33 remain, exactly 32, so only expiry has acted so far.
  ASSERT_EQ(queue.size(), 32u);
  EXPECT_EQ(queue.front().count, 2u);
  queue.push_back(PendingNewMail{{}, {}, 99, t0 + seconds(500)});
  // At the same moment nothing more expires, and the added 33rd batch forces out the oldest, count
  // 2.
  mail_popup::prune_pending_new_mail(queue, t0 + seconds(1));
  ASSERT_EQ(queue.size(), 32u);
  EXPECT_EQ(queue.front().count, 3u) << "a 33rd batch pushes out the oldest";
  EXPECT_EQ(queue.back().count, 99u);
}

TEST_F(Delivery, NothingToAnnounceQueuesNothingAndWakesNobody) {
  // Drains wake-ups left over from setup, so the later drain counts only what this notify
  // produced.
  runtime().delivery_wake->drain();
  mail_notifications::notify_new_mail(app, NewMailSummary{});
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(runtime().delivery_wake->drain(), 0u);
  auto idle = turn();
  EXPECT_FALSE(idle.wait) << "an empty queue waits without a limit";
}

TEST_F(Delivery, BatchesWaitWhileTheUserIsBusyAndGoAsOneAnnouncement) {
  busy = true;
  // While the user is busy, three batches arrive; 10 s separate the first from the other two, so
  // their ages in the queue differ.
  mail_notifications::notify_new_mail(app, summary(1, "m1", "Ada"));
  clock->advance(seconds(10));
  mail_notifications::notify_new_mail(app, summary(2, "m2", "Bob"));
  mail_notifications::notify_new_mail(app, summary(4, "m3", "Cy"));
  EXPECT_EQ(runtime().delivery_wake->drain(), 1u) << "wake-ups merge into one";
  // A busy user keeps everything queued, and the turn asks to be called again after 1000 ms.
  auto waiting = turn();
  ASSERT_TRUE(waiting.wait);
  EXPECT_EQ(waiting.wait->count(), 1000) << "looks again every second";
  EXPECT_EQ(shown_count(), 0u);
  EXPECT_EQ(queued(), 3u);

  busy = false;
  // Once the user is quiet, a single turn merges all three batches: counts 1+2+4 give 7, the three
  // listed entries are joined, and one sound plays.
  turn();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].count, 7u);
  EXPECT_FALSE(shown[0].preview);
  ASSERT_TRUE(shown[0].message);
  EXPECT_EQ(shown[0].message->id, "m3") << "the newest batch's newest entry";
  EXPECT_EQ(shown[0].messages.size(), 3u);
  EXPECT_EQ(sounds, 1);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Delivery, ABatchExpiresAfterThreeHundredSecondsWithoutTrace) {
  busy = true;
  mail_notifications::notify_new_mail(app, summary(1));
  // At 299.6 s after queueing, 0.4 s of the batch's life is left, which caps the wait below the
  // usual one-second retry.
  clock->advance(seconds(299) + std::chrono::milliseconds(600));
  auto last = turn();
  ASSERT_TRUE(last.wait);
  EXPECT_EQ(last.wait->count(), 400) << "no longer than until the batch expires";
  // At exactly 300 s the batch expires. Even with the user free, the turn finds an empty queue,
  // announces nothing and reports nothing.
  clock->advance(std::chrono::milliseconds(400));
  busy = false;
  EXPECT_FALSE(turn().wait);
  EXPECT_EQ(shown_count(), 0u);
  EXPECT_EQ(sounds, 0);
  EXPECT_TRUE(errors().empty());
}

TEST_F(Delivery, TheSettingsChooseTheAnnouncement) {
  struct Case {
    bool sound, notifications;
    std::size_t popups;
    int sounds;
  };
  // Each case is (sound, notifications, expected popups, expected sounds): sound only plays
  // without a popup, notifications only show a popup without sound, and both do both.
  for (Case c : {Case{true, false, 0, 1}, Case{false, true, 1, 0}, Case{true, true, 1, 1}}) {
    // The recorded popups and the sound count carry over between loop iterations, so they are
    // reset for each case.
    shown.clear();
    sounds = 0;
    set(c.sound, c.notifications);
    mail_notifications::notify_new_mail(app, summary(1));
    turn();
    EXPECT_EQ(shown.size(), c.popups) << c.sound << c.notifications;
    EXPECT_EQ(sounds, c.sounds) << c.sound << c.notifications;
    EXPECT_EQ(queued(), 0u) << "announced batches leave the queue";
  }
}

TEST_F(Delivery, BothSettingsOffDropNewAndQueuedBatches) {
  busy = true;
  // Queued while the user is busy, this batch is dropped as soon as the next notification finds
  // both settings off.
  mail_notifications::notify_new_mail(app, summary(1));
  set(false, false);
  mail_notifications::notify_new_mail(app, summary(2));
  EXPECT_EQ(queued(), 0u) << "a new batch empties the queue at once";
  set(true, true);
  // Re-enabling lets this batch queue; switching both off again before the turn shows that the
  // turn itself also empties the queue.
  mail_notifications::notify_new_mail(app, summary(3));
  set(false, false);
  turn();
  EXPECT_EQ(queued(), 0u) << "and the next turn drops what was queued";
  EXPECT_EQ(sounds, 0);
}

TEST_F(Delivery, AFailingSoundIsReportedOnceAndRetriedOnlyWithoutThePopup) {
  set(true, false);
  // With notifications off, the sound is the only announcement, so a failing sound keeps the batch
  // queued and each turn asks to be retried.
  sound_outcome = Sound::Outcome::failed;
  mail_notifications::notify_new_mail(app, summary(1));
  for (int i = 0; i < 3; ++i) {
    // The three failing turns produce one error between them, because reported stays set after the
    // first.
    auto again = turn();
    EXPECT_TRUE(again.wait);
  }
  EXPECT_EQ(errors(), std::vector<std::string>{"Cannot play the sound. Check your audio device."});
  EXPECT_EQ(queued(), 1u);

  host.clear_events();
  set(true, true);
  // With the popup on, the popup alone announces the batch although the sound still fails, and the
  // failure in progress is not reported again.
  turn();
  EXPECT_EQ(shown_count(), 1u);
  EXPECT_TRUE(errors().empty()) << "the failure goes on: not reported again";
  EXPECT_EQ(queued(), 0u) << "the popup announced the batch";
  turn();  // a turn without error ends the failure
  // A fresh failure after a turn without error starts a new run and produces one new error.
  sound_outcome = Sound::Outcome::failed;
  mail_notifications::notify_new_mail(app, summary(1));
  turn();
  EXPECT_EQ(errors().size(), 1u) << "a new run of failures is reported again";
}

TEST_F(Delivery, ASoundStillPlayingIsNoFailure) {
  // A busy outcome means a sound is still playing. Delivery counts the batch as announced and
  // removes it without an error.
  sound_outcome = Sound::Outcome::busy;
  mail_notifications::notify_new_mail(app, summary(1));
  turn();
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(call("test_mail_sound"), "error Cannot play the sound. Check your audio device.")
      << "but the settings page's own test says it";
}

TEST_F(Delivery, APopupThatCannotStartKeepsTheBatchesAndPlaysNoSound) {
  // While the popup cannot start, the batch stays queued, no sound plays, and two failing turns
  // produce a single error.
  popup_error = "Cannot start the notification.";
  mail_notifications::notify_new_mail(app, summary(2));
  turn();
  turn();
  EXPECT_EQ(errors(), std::vector<std::string>{"Cannot start the notification."});
  EXPECT_EQ(sounds, 0);
  EXPECT_EQ(queued(), 1u);
  // Once the popup can start, the next turn shows the kept batch and plays the sound with it.
  popup_error.clear();
  turn();
  EXPECT_EQ(shown_count(), 1u);
  EXPECT_EQ(sounds, 1);
}

TEST_F(Delivery, BrokenLocksEndTheThreadWithTheirTexts) {
  // The guard is destroyed while unwinding from the exception. The next turn treats the queue lock
  // as broken, ends the thread and emits the first text.
  try {
    auto pending = runtime().pending_new_mail.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(turn().end);
  try {
    // The same happens for the settings lock, which has its own text; the errors arrive in the
    // order the turns ran.
    auto settings = runtime().settings.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(turn().end);
  EXPECT_EQ(errors(), (std::vector<std::string>{"Cannot prepare the mail notification.",
                                                "Cannot read notification settings."}));
}

TEST_F(Delivery, TheTestCommandsIgnoreTheQueueAndTheQuietState) {
  set(false, false);
  busy = true;
  // The preview command shows even with both settings off and the user busy, and it answers "ok
  // null".
  EXPECT_EQ(call("test_mail_notification"), "ok null");
  ASSERT_EQ(shown.size(), 1u);
  // The preview carries fixed sample content: a count of 8 with three listed messages. The first
  // message is from a contact and is also the highlighted one.
  EXPECT_EQ(shown[0].count, 8u);
  EXPECT_TRUE(shown[0].preview);
  ASSERT_EQ(shown[0].messages.size(), 3u);
  EXPECT_EQ(shown[0].messages[0].subject, "Re: Team meeting");
  EXPECT_TRUE(shown[0].messages[0].contact);
  EXPECT_FALSE(shown[0].messages[1].contact);
  EXPECT_EQ(shown[0].message, shown[0].messages[0]);
  EXPECT_EQ(sounds, 0) << "sound off: nothing plays";
  set(true, false);
  // With sound on, the preview plays the sound as well, and test_mail_sound plays it on its own;
  // each call adds one.
  EXPECT_EQ(call("test_mail_notification"), "ok null");
  EXPECT_EQ(sounds, 1);
  EXPECT_EQ(call("test_mail_sound"), "ok null");
  EXPECT_EQ(sounds, 2);
}

TEST_F(Delivery, TheThreadPausesWhileQuittingAndAnnouncesAgainAfterACancel) {
  // Adds a visible main window; the request id that prepare_exit sends is read back from the
  // velmra:prepare-exit event below.
  host.add_window("main", "velmora://localhost/index.html", true);
  // The real delivery loop runs on its own thread and is woken through the runtime's delivery
  // wake.
  std::thread loop([this] { mail_popup::deliver_new_mail_loop(app, runtime().delivery_wake); });
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, false).ok());
  mail_notifications::notify_new_mail(app, summary(1));
  EXPECT_EQ(queued(), 0u) << "dropped while the exit waits";
  const std::string id = events("velmra:prepare-exit").at(0).second.get<std::string>();
  // Confirming with that request id sets quitting, which cancel_exit then undoes.
  ASSERT_EQ(call("confirm_app_exit", json::Json{{"requestId", id}}.dump()), "ok null");
  ASSERT_TRUE(runtime().quitting.load());
  desktop_runtime::cancel_exit(app);
  mail_notifications::notify_new_mail(app, summary(1));
  // Polls for up to 500 × 10 ms = 5 s until the loop thread has shown a popup.
  for (int i = 0; i < 500 && shown_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown_count(), 1u) << "the thread outlived the cancelled exit";
  // Closing the wake lets the loop return, so that join does not block.
  runtime().delivery_wake->close();
  loop.join();
}

}  // namespace
}  // namespace velmora
