// The shell's rules without a display: navigation, links for the system's
// handler, context menu items, event names, the waiting events, and download names and files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "shell/gtk/answer_stream.hpp"
#include "shell/gtk/context_menu.hpp"
#include "shell/gtk/event_hub.hpp"
#include "shell/gtk/policy.hpp"
#include "testkit/testkit.hpp"

namespace velmora::shell::gtk {
namespace {

// Only the dev origins set dev_url, and only there is it allowed. Allowed: the own origin with or
// without a path or query, about:blank, about:srcdoc and own-origin blobs. Refused: look-alike or
// other velmora hosts. https opens externally only with a gesture, whether in the same or a new
// window. data:, file:, javascript: and URLs with credentials are refused even with a gesture. The
// own page in a new window is refused too.
TEST(Navigation, Table) {
  const Origins release;
  Origins dev;
  dev.dev_url = "http://localhost:1420/";
  struct Case {
    std::string uri;
    bool new_window, gesture;
    const Origins* origins;
    Navigation want;
  };
  const Case cases[] = {
      {"velmora://localhost/index.html?compose=1", false, false, &release, Navigation::allow},
      {"velmora://localhost", false, false, &release, Navigation::allow},
      {"about:blank", false, false, &release, Navigation::allow},
      {"about:srcdoc", false, false, &release, Navigation::allow},
      {"blob:velmora://localhost/123e4567-e89b-42d3-a456-426614174000", false, false, &release,
       Navigation::allow},
      {"velmora://localhost.evil.org/x", false, false, &release, Navigation::refuse},
      {"velmora://evil/index.html", false, false, &release, Navigation::refuse},
      {"http://localhost:1420/index.html", false, false, &release, Navigation::refuse},
      {"http://localhost:1420/index.html", false, false, &dev, Navigation::allow},
      {"data:text/html,<script>1</script>", false, true, &release, Navigation::refuse},
      {"https://example.org/", false, false, &release, Navigation::refuse},
      {"https://example.org/", false, true, &release, Navigation::open_externally},
      {"https://example.org/", true, true, &release, Navigation::open_externally},
      {"velmora://localhost/index.html", true, true, &release, Navigation::refuse},
      {"mailto:someone@example.org", true, true, &release, Navigation::open_externally},
      {"file:///etc/passwd", false, true, &release, Navigation::refuse},
      {"javascript:alert(1)", false, true, &release, Navigation::refuse},
      {"https://user:pw@example.org/", false, true, &release, Navigation::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.uri, c.new_window, c.gesture, *c.origins), c.want) << c.uri;
  }
}

// Only the exact frame name with both flags true counts; any other name, _blank or empty included,
// is not a mail link.
TEST(Navigation, MailLinksGoBackToThePage) {
  EXPECT_TRUE(is_mail_link_request("velmora-mail-link", true, true));
  EXPECT_FALSE(is_mail_link_request("velmora-mail-link", true, false));  // not the user's click
  EXPECT_FALSE(is_mail_link_request("velmora-mail-link", false, true));  // not a window request
  EXPECT_FALSE(is_mail_link_request("_blank", true, true));
  EXPECT_FALSE(is_mail_link_request("", true, true));
}

TEST(ExternalLinks, SchemeChecks) {
  // The scheme matches in any letter case; ports and spaces in the path are accepted.
  EXPECT_TRUE(may_open_externally("HTTP://Example.org:8080/a b"));
  EXPECT_TRUE(may_open_externally("tel:+48123456789"));
  // Refused: a URL with no host, one with user info, an unlisted scheme, and one ending in a
  // control character.
  EXPECT_FALSE(may_open_externally("https://"));
  EXPECT_FALSE(may_open_externally("https://user@example.org/"));
  EXPECT_FALSE(may_open_externally("ftp://example.org/"));
  EXPECT_FALSE(may_open_externally("https://example.org/\n"));
  // The prefix is 20 characters, so these URLs are 8192 and 8193 characters long; 8192 is the
  // longest accepted.
  EXPECT_TRUE(may_open_externally("https://example.org/" + std::string(8192 - 20, 'a')));
  EXPECT_FALSE(may_open_externally("https://example.org/" + std::string(8192 - 19, 'a')));
}

// Copy, copy link, cut, paste, select all and spelling guesses stay; opening, downloading,
// navigation, inspection, custom and no-action items go.
TEST(ContextMenu, KeepsOnlyCopyingAndEditingItems) {
  for (auto action :
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS}) {
    EXPECT_TRUE(menu_action_allowed(action)) << action;
  }
  for (auto action :
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION}) {
    EXPECT_FALSE(menu_action_allowed(action)) << action;
  }
}

// kept_menu_entries returns one flag per entry; a separator is kept only between two kept items,
// and never twice in a row.
TEST(ContextMenu, SeparatorsOnlyBetweenKeptItems) {
  const MenuEntry sep{WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, true};
  const MenuEntry open{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, false};
  const MenuEntry download{WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, false};
  const MenuEntry copy_link{WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, false};
  const MenuEntry copy{WEBKIT_CONTEXT_MENU_ACTION_COPY, false};
  const MenuEntry inspect{WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, false};
  struct Case {
    std::vector<MenuEntry> menu;
    std::vector<bool> want;
  };
  // Trace of the second case: the leading separator and open go, and both separators before copy
  // go because nothing kept precedes them. Copy and the separator after it stay. Download and the
  // separator after it go. copy_link stays, and the trailing separator goes.
  const Case cases[] = {
      // A link with a selection: the link's copy item and the selection's copy stay.
      {{open, open, download, copy_link, sep, copy, sep, inspect},
       {false, false, false, true, true, true, false, false}},
      // Dropped items leave no separator first, last or twice in a row.
      {{sep, open, sep, sep, copy, sep, download, sep, copy_link, sep},
       {false, false, false, false, true, true, false, false, true, false}},
      // Nothing safe: nothing stays (the menu is then not shown).
      {{open, sep, download, sep, inspect}, {false, false, false, false, false}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_menu_entries(c.menu), c.want);
}

// Letters, colon, hyphen, slash and underscore pass; empty names, spaces and quoting or bracket
// characters are refused.
TEST(EventNames, Valid) {
  EXPECT_TRUE(is_valid_event_name("velmora:language"));
  EXPECT_TRUE(is_valid_event_name("quon:real-mail-changed"));
  EXPECT_TRUE(is_valid_event_name("a/b_c"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("bad name"));
  EXPECT_FALSE(is_valid_event_name("x');alert(1)//"));
}

// Events emitted with no listener return false and wait. listen returns the waiting events of that
// name in emit order and leaves the others ("b") waiting.
TEST(EventHub, WaitingEventsGoToTheFirstListenerOfTheirName) {
  EventHub hub;
  EXPECT_FALSE(hub.emit("main", "a", 1));
  EXPECT_FALSE(hub.emit("main", "b", 2));
  EXPECT_FALSE(hub.emit("main", "a", 3));
  auto due = hub.listen("main", "a", 7);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].payload, 1);
  EXPECT_EQ(due[1].payload, 3);
  EXPECT_EQ(hub.waiting("main"), 1u);
  EXPECT_TRUE(hub.emit("main", "a", 4));
  EXPECT_FALSE(hub.emit("compose", "a", 5)) << "listeners are per window";
  // A new page starts without listeners; waiting events stay.
  hub.page_changed("main");
  // page_changed dropped the listener, so this event waits again and the next listen takes just
  // that one.
  EXPECT_FALSE(hub.emit("main", "a", 6));
  EXPECT_EQ(hub.listen("main", "a", 1).size(), 1u);
  // After unlisten, emit queues again; forget then drops the window's waiting events.
  hub.unlisten("main", "a", 1);
  EXPECT_FALSE(hub.emit("main", "a", 7));
  hub.forget("main");
  EXPECT_EQ(hub.waiting("main"), 0u);
}

// 300 events overflow the queue, which stays at kMaxWaiting by dropping the oldest; the first
// delivered payload is therefore 300 - kMaxWaiting.
TEST(EventHub, TheWaitingQueueIsBounded) {
  EventHub hub;
  for (int i = 0; i < 300; ++i) hub.emit("main", "x", i);
  EXPECT_EQ(hub.waiting("main"), EventHub::kMaxWaiting);
  auto due = hub.listen("main", "x", 1);
  EXPECT_EQ(due.front().payload, 300 - static_cast<int>(EventHub::kMaxWaiting));
}

// Only the last path component survives, with either slash. Dot names, empty names and a trailing
// slash become "download". A leading dot, control characters (DEL and newline included) and
// trailing dots and spaces are removed. Non-ASCII letters stay.
TEST(DownloadNames, AreSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {".bashrc", "bashrc"},
      {"a\x01"
       "b\x7f"
       "c\n.txt",
       "abc.txt"},
      {"name.txt. . ", "name.txt"},
      {"dir/", "download"},
      {"zażółć.txt", "zażółć.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_download_name(in), want) << in;
  EXPECT_LE(safe_download_name(std::string(300, 'x')).size(), 200u);
  // Shortened names keep their extension and whole characters.
  const std::pair<std::string, std::string> long_names[] = {
      {std::string(300, 'x') + ".txt", std::string(196, 'x') + ".txt"},
      {std::string(195, 'x') + "ż.pdf", std::string(195, 'x') + ".pdf"},
      {std::string(300, 'x') + "." + std::string(40, 'e'), std::string(200, 'x')},
      {std::string(200, 'x'), std::string(200, 'x')},
  };
  for (const auto& [in, want] : long_names) EXPECT_EQ(safe_download_name(in), want) << in.size();
}

TEST(DownloadFiles, NeverOverwrite) {
  testkit::TempDir dir;
  const auto folder = dir.path() / "Downloads";
  std::string error;
  auto first = reserve_download_path(folder, "notes.txt", &error);
  ASSERT_TRUE(first) << error;
  { std::ofstream(*first) << "keep"; }
  // A reservation claims the name even with nothing written, so the third call gets (2) while
  // notes (1).txt is still unwritten.
  auto second = reserve_download_path(folder, "notes.txt", &error);
  auto third = reserve_download_path(folder, "notes.txt", &error);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(first->filename(), "notes.txt");
  EXPECT_EQ(second->filename(), "notes (1).txt");
  EXPECT_EQ(third->filename(), "notes (2).txt");
  std::ifstream in(*first);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  // A dangling link with the wanted name is not followed.
  std::filesystem::create_symlink(dir.path() / "elsewhere", folder / "link.txt");
  auto linked = reserve_download_path(folder, "link.txt", &error);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->filename(), "link (1).txt");
  // The link's target still does not exist, so nothing was created through the link.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(ReplyText, AsciiJsonText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"ok":null})", R"({"ok":null})"},
      {R"({"ok":"Zażółć \"x\"\n"})", R"({"ok":"Za\u017c\u00f3\u0142\u0107 \"x\"\n"})"},
      // Outside the Basic Multilingual Plane: a surrogate pair.
      {"{\"ok\":\"\xF0\x9F\x93\xA7\"}", R"({"ok":"\ud83d\udce7"})"},
      // Invalid UTF-8 (a lone continuation byte, a cut sequence) becomes U+FFFD.
      {"[\"a\x80"
       "b\xC5\"]",
       R"(["a\ufffdb\ufffd"])"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_json_text(c.in), c.want) << c.in;
  // The text stays the same JSON value.
  const std::string text = R"({"ok":{"subject":"Spotkanie – jaźń 📧","n":[1,2]}})";
  // Both texts parse to equal values, so only the spelling changes.
  EXPECT_EQ(nlohmann::json::parse(ascii_json_text(text)), nlohmann::json::parse(text));
}

TEST(AnswerTokens, SingleUseForTheAskingWindowAndPageWhileFresh) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  const std::string page = "velmora://localhost/index.html";
  AnswerTokens tokens;
  auto offer = [&](Clock::time_point at) {
    return tokens.offer({"main", page, "read_real_mail", nlohmann::json::object(), at});
  };

  const std::string token = offer(t0);
  // Each offer yields a new 32-character lower-case hex token; take succeeds for the same window
  // and page within kLifetime and returns the offer.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(offer(t0), token);

  auto taken = tokens.take(token, "main", page, t0 + std::chrono::seconds(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->command, "read_real_mail");
  EXPECT_FALSE(tokens.take(token, "main", page, t0)) << "a token is used once";

  struct Case {
    const char* label;
    std::string page;
    Clock::duration age;
  };
  const Case refused[] = {
      {"compose", page, {}},                                              // another window
      {"main", page + "?splash=1", {}},                                   // another page
      {"main", page, AnswerTokens::kLifetime + std::chrono::seconds(1)},  // stale
  };
  // Each refused row uses a fresh offer made at t0: another window, the page with a query added,
  // or an age one second past kLifetime.
  for (const Case& c : refused) {
    const std::string t = offer(t0);
    EXPECT_FALSE(tokens.take(t, c.label, c.page, t0 + c.age)) << c.label << " " << c.page;
    // Refused once, gone for good: the right caller cannot use it afterwards.
    EXPECT_FALSE(tokens.take(t, "main", page, t0));
  }
  EXPECT_FALSE(tokens.take("", "main", page, t0));

  // Offers never fetched do not pile up.
  const std::size_t before = tokens.size();
  // An offer made three lifetimes later clears every expired offer and leaves only itself;
  // `before` is printed with a failure.
  offer(t0 + AnswerTokens::kLifetime * 3);
  EXPECT_EQ(tokens.size(), 1u) << before;
}

// A missing Origin is allowed, and so is the exact own origin, which matches without the page
// URL's trailing slash. "null", the dev server, a look-alike host and an empty string are refused.
TEST(AnswerTokens, OnlyTheOwnOriginMayFetch) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true},  // a same-origin GET may carry none
      {"velmora://localhost", true},
      {"null", false},  // a sandboxed frame of received mail
      {"http://localhost:1420", false},
      {"velmora://localhost.evil", false},
      {"", false},
  };
  for (const auto& [origin, allowed] : cases) {
    EXPECT_EQ(answer_request_origin_allowed(origin, "velmora://localhost/"), allowed)
        << (origin ? origin : "(none)");
  }
}

TEST(PieceQueue, HandsOverPiecesInOrderAcrossReadsThenTheEnd) {
  PieceQueue queue;
  char buf[8];
  std::size_t n = 0;
  // An empty queue that has not finished reports empty, not end.
  EXPECT_EQ(queue.read(buf, sizeof buf, n), PieceQueue::Read::empty);
  ASSERT_TRUE(queue.push("abcde"));
  ASSERT_TRUE(queue.push("fghijkl"));
  std::string got;
  ASSERT_EQ(queue.read(buf, 3, n), PieceQueue::Read::data);
  got.append(buf, n);
  // After reading "abc", an 8-byte read returns "de" from the first piece and "fghijk" from the
  // second; after finish, the last "l" still comes before end.
  ASSERT_EQ(queue.read(buf, sizeof buf, n), PieceQueue::Read::data);  // spans both pieces
  got.append(buf, n);
  queue.finish();
  ASSERT_EQ(queue.read(buf, sizeof buf, n), PieceQueue::Read::data);
  got.append(buf, n);
  EXPECT_EQ(got, "abcdefghijkl");
  EXPECT_EQ(queue.read(buf, sizeof buf, n), PieceQueue::Read::end);

  // A failure wins over bytes not yet read: the text is not whole.
  PieceQueue failing;
  ASSERT_TRUE(failing.push("{\"accounts\":"));
  failing.fail();
  EXPECT_EQ(failing.read(buf, sizeof buf, n), PieceQueue::Read::failed);
}

TEST(PieceQueue, AWriterAheadOfItsReaderWaitsAndAClosedReaderReleasesIt) {
  // The limit is 10 unread bytes. After the 10 x are read, "more" goes in (4 unread), then 20 y
  // are taken because 4 is under the limit, even though this overshoots to 24. "late" then blocks
  // until close, which makes it and any later push return false.
  PieceQueue queue(10);
  ASSERT_TRUE(queue.push(std::string(10, 'x')));
  std::atomic<int> stage{0};
  std::atomic<bool> last_taken{true};
  std::thread writer([&] {
    EXPECT_TRUE(queue.push("more"));  // waits: the limit's worth is unread
    stage = 1;
    EXPECT_TRUE(queue.push(std::string(20, 'y')));  // under the limit again: taken
    stage = 2;
    last_taken = queue.push("late");  // waits until the reader goes
    stage = 3;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After 50 ms the writer is still blocked on "more".
  EXPECT_EQ(stage.load(), 0);
  char buf[16];
  std::size_t n = 0;
  ASSERT_EQ(queue.read(buf, 10, n), PieceQueue::Read::data);
  while (stage.load() < 2) std::this_thread::yield();
  // Another 50 ms still at stage 2 shows that "late" is blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 2);
  queue.close();
  writer.join();
  EXPECT_FALSE(last_taken.load());
  EXPECT_FALSE(queue.push("after")) << "nobody reads any more";
}

}  // namespace
}  // namespace velmora::shell::gtk
