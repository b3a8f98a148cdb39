// Attachment downloads: what a registration accepts, the tracker's limits, and
// every way a wait can end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "attachment_download/attachment_download.hpp"
#include "attachment_download/commands.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora {
namespace {

using namespace attachment_download;
using namespace std::chrono_literals;

// A blob address on the app's own origin with a UUID path, which is the shape registration
// accepts.
const char kBlob[] = "blob:velmora://localhost/123e4567-e89b-42d3-a456-426614174000";

// A clock the tests move by hand.
std::atomic<std::int64_t> g_offset_ms{0};
// Steady time shifted by g_offset_ms. Tests move deadlines by changing the offset instead of
// sleeping.
std::chrono::steady_clock::time_point test_clock() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_offset_ms.load());
}

class Downloads : public ::testing::Test {
 protected:
  // English is set because expected errors are compared as English text; the offset is reset and
  // the shifted clock installed for each test.
  Downloads() : runtime(), tracker(runtime) {
    ui_language::UI_LANGUAGE_ENGLISH = true;
    g_offset_ms = 0;
    set_clock_for_tests(&test_clock);
  }
  // Passing nullptr takes the test clock out again after each test.
  ~Downloads() override { set_clock_for_tests(nullptr); }

  core::Window main_window() { return {"main", std::string("velmora://localhost/index.html")}; }
  // Returns the new id on success or "error: " plus the message, so one string comparison covers
  // both.
  std::string reg(const std::string& url) {
    auto r = register_attachment_download(main_window(), tracker, url);
    return r.ok() ? r.value().get<std::string>() : "error: " + r.error();
  }
  // Starts a wait and answers a future of its printed answer.
  std::future<std::string> wait(const std::string& id) {
    // The promise is held by shared_ptr inside the reply callback, so it lives as long as the
    // callback does; success is printed as "null".
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    wait_attachment_download(main_window(), tracker, id,
                             core::Reply("wait_attachment_download", [done](core::Answer a) {
                               done->set_value(a.ok() ? "null" : "error: " + a.error());
                             }));
    return result;
  }

  Runtime runtime;
  DownloadTracker tracker;
};

TEST_F(Downloads, RegistrationChecks) {
  struct Case {
    std::string window_label;
    std::optional<std::string> window_url;
    std::string url;
    std::string want;  // "id" or the error
  };
  const std::string page = "velmora://localhost/index.html";
  const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
  // The scheme matches case-insensitively, and both the custom scheme and http localhost forms
  // pass. Over-long, non-ASCII and unparsable text is invalid; non-blob, fragment and query
  // addresses are not local. Foreign origins, non-UUID paths, user info or a port are refused. A
  // development page accepts blobs of its own origin, where an explicit :80 equals the page's
  // default http port.
  const Case cases[] = {
      {"main", page, kBlob, "id"},
      {"main", page, "BLOB:velmora://localhost/" + uuid + "", "id"},
      {"main", page, "blob:http://velmora.localhost/" + uuid, "id"},
      {"compose", page, kBlob, "error: Downloads are available in Velmora's main window."},
      {"main", std::nullopt, kBlob, "error: Cannot identify the download window."},
      {"main", page, "blob:velmora://localhost/" + std::string(513, 'a'),
       "error: Invalid file identifier."},
      {"main", page, "blob:velmora://localhost/zażółć", "error: Invalid file identifier."},
      {"main", page, "not a url", "error: Invalid file identifier."},
      {"main", page, "https://example.org/" + uuid,
       "error: A local attachment is required for this download."},
      {"main", page, "data:text/plain,hello",
       "error: A local attachment is required for this download."},
      {"main", page, std::string(kBlob) + "#frag",
       "error: A local attachment is required for this download."},
      {"main", page, std::string(kBlob) + "?q",
       "error: A local attachment is required for this download."},
      {"main", page, "blob:https://example.org/" + uuid,
       "error: The attachment does not belong to this Velmora window."},
      {"main", page, "blob:velmora://localhost/not-a-uuid",
       "error: The attachment does not belong to this Velmora window."},
      {"main", page, "blob:velmora://user@localhost/" + uuid,
       "error: The attachment does not belong to this Velmora window."},
      {"main", page, "blob:http://velmora.localhost:8080/" + uuid,
       "error: The attachment does not belong to this Velmora window."},
      {"main", "http://127.0.0.1:8000/", "blob:http://127.0.0.1:8000/" + uuid, "id"},
      {"main", "http://127.0.0.1/", "blob:http://127.0.0.1:80/" + uuid, "id"},
  };
  for (const auto& c : cases) {
    // A fresh tracker per case, so an earlier success cannot trigger the duplicate-address error.
    DownloadTracker fresh(runtime);
    auto r = register_attachment_download(core::Window{c.window_label, c.window_url}, fresh, c.url);
    const std::string got = r.ok() ? "id" : "error: " + r.error();
    EXPECT_EQ(got, c.want) << c.url;
    if (r.ok()) {
      // 36 is the length of a hyphenated UUID (8+4+4+4+12 digits plus 4 hyphens).
      EXPECT_EQ(r.value().get<std::string>().size(), 36u);
    }
  }
}

TEST_F(Downloads, TheSameUrlTwiceAndTheLimitOfSixteen) {
  const std::string id = reg(kBlob);
  EXPECT_EQ(reg(kBlob), "error: This file is already being downloaded.");
  // Fifteen more distinct addresses (last two digits 01 to 15) bring the count to sixteen.
  for (int i = 1; i < 16; ++i) {
    char url[128];
    std::snprintf(url, sizeof url,
                  "blob:velmora://localhost/123e4567-e89b-42d3-a456-4266141740%02d", i);
    ASSERT_EQ(reg(url).size(), 36u) << i;
  }
  const std::string seventeenth = "blob:velmora://localhost/aaaaaaaa-e89b-42d3-a456-426614174000";
  EXPECT_EQ(reg(seventeenth), "error: Wait for previous downloads to finish.");
  // 300 seconds later every old registration is purged by the next one.
  g_offset_ms = 300'000;
  // 300,000 ms is 300 s. The next registration purges all older ones, so both the refused
  // seventeenth and the former duplicate kBlob are now accepted.
  EXPECT_EQ(reg(seventeenth).size(), 36u);
  EXPECT_EQ(reg(kBlob).size(), 36u);
  (void)id;
}

// on_download_event finds the tracker through the App, so the tracker is managed by an App instead
// of the fixture's.
TEST_F(Downloads, AnOutcomeBeforeTheWaitIsAnsweredAtOnce) {
  core::AppServices services;
  core::App app(services);
  app.manage(std::make_shared<DownloadTracker>(app.runtime()));
  auto& shared = *app.try_state<DownloadTracker>();
  auto r = register_attachment_download(main_window(), shared, kBlob);
  ASSERT_TRUE(r.ok());
  const std::string id = r.value().get<std::string>();
  // Another window's download of the same URL, and unregistered URLs, change nothing.
  on_download_event(app, "compose", {platform::DownloadEvent::Kind::finished, kBlob, {}, false});
  on_download_event(
      app, "main",
      {platform::DownloadEvent::Kind::finished, "blob:velmora://localhost/x", {}, false});
  // A request for the registered address from the registering window returns true.
  EXPECT_TRUE(
      on_download_event(app, "main", {platform::DownloadEvent::Kind::requested, kBlob, {}, false}));
  // A download the program did not start writes nothing: another address, or
  // the same address asked for by another window.
  for (const auto& [window, url] : std::vector<std::pair<std::string, std::string>>{
           {"main", "blob:velmora://localhost/123e4567-e89b-42d3-a456-426614174001"},
           {"main", "http://example.org/file.txt"},
           {"compose", kBlob}}) {
    EXPECT_FALSE(
        on_download_event(app, window, {platform::DownloadEvent::Kind::requested, url, {}, false}))
        << window << " " << url;
  }
  // The outcome arrives before any wait; the wait started afterwards answers "null" at once
  // instead of blocking.
  on_download_event(app, "main", {platform::DownloadEvent::Kind::finished, kBlob, {}, true});
  std::promise<std::string> done;
  wait_attachment_download(main_window(), shared, id, core::Reply("wait", [&](core::Answer a) {
                             done.set_value(a.ok() ? "null" : a.error());
                           }));
  EXPECT_EQ(done.get_future().get(), "null");
}

TEST_F(Downloads, AFailedDownload) {
  const std::string id = reg(kBlob);
  auto answer = wait(id);
  std::shared_ptr<DownloadEntry> entry;
  {
    // The entry is copied out under the tracker lock, and the shared_ptr keeps it alive after the
    // guard is released.
    auto guard = tracker.entries.lock();
    entry = guard->at(id);
  }
  finish_download(*entry, DownloadStatus::Failed);
  // The failure ends the running wait. The next wait no longer finds the id, so the entry is gone
  // once its outcome is answered.
  EXPECT_EQ(answer.get(), "error: The download was interrupted or cancelled.");
  EXPECT_EQ(wait(id).get(), "error: Cannot find this download.");
}

TEST_F(Downloads, ACancelEndsARunningWaitAndASecondWaitIsRefused) {
  const std::string id = reg(kBlob);
  auto first = wait(id);
  // Gives the first wait time to start, so the second is seen as a duplicate.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wait(id).get(), "error: The app is already waiting for this file.");
  // Cancelling ends the running wait with the wait-ended text instead of a download outcome.
  ASSERT_TRUE(cancel_attachment_download(main_window(), tracker, id).ok());
  EXPECT_EQ(first.get(), "error: Waiting for the download has ended.");
  // After the wait a cancel changes nothing and still answers null.
  EXPECT_TRUE(cancel_attachment_download(main_window(), tracker, id).ok());
  // A cancel from another window is refused with the main-window text, even for a known id.
  EXPECT_EQ(
      cancel_attachment_download({"compose", std::string("velmora://localhost/")}, tracker, id)
          .error(),
      "Downloads are available in Velmora's main window.");
}

TEST_F(Downloads, TheDeadlineCountsFromRegistration) {
  const std::string id = reg(kBlob);
  // The wait starts 299 s after registration. Moving to 300 s makes it time out within 5 s of real
  // time, so the deadline counts from registration and not from the wait.
  g_offset_ms = 299'000;
  auto answer = wait(id);
  g_offset_ms = 300'000;
  EXPECT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "error: Cannot confirm the download. Check your Downloads folder.");
}

TEST_F(Downloads, ALateFinishedEventRecordsExpired) {
  const std::string id = reg(kBlob);
  std::shared_ptr<DownloadEntry> entry;
  {
    auto guard = tracker.entries.lock();
    entry = guard->at(id);
  }
  // 301 s is past the 300 s deadline, so a completion this late is recorded as Expired.
  g_offset_ms = 301'000;
  finish_download(*entry, DownloadStatus::Completed);
  EXPECT_EQ(entry->status, DownloadStatus::Expired);
  finish_download(*entry, DownloadStatus::Failed);  // leaves Pending once only
  EXPECT_EQ(entry->status, DownloadStatus::Expired);
}

TEST_F(Downloads, TheMobileCommandAlwaysRefuses) {
  core::AppServices services;
  core::App app(services);
  std::promise<std::string> done;
  // On this platform the mobile save always answers the Android-only refusal.
  save_mobile_attachment(app, "a.txt", "data",
                         core::Reply("save_mobile_attachment", [&](core::Answer a) {
                           done.set_value(a.ok() ? "null" : a.error());
                         }));
  EXPECT_EQ(done.get_future().get(), "This download method is only available in the Android app.");
}

}  // namespace
}  // namespace velmora
