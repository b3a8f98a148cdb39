// The shell's rules without a display: navigation, links for the system's
// handler, context menu items, event names, the waiting events, and download names and files.

#include <gtest/gtest.h>

#include <fstream>

#include "shell/gtk/context_menu.hpp"
#include "shell/gtk/event_hub.hpp"
#include "shell/gtk/policy.hpp"
#include "testkit/testkit.hpp"

namespace velmora::shell::gtk {
namespace {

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

TEST(Navigation, MailLinksGoBackToThePage) {
  EXPECT_TRUE(is_mail_link_request("velmora-mail-link", true, true));
  EXPECT_FALSE(is_mail_link_request("velmora-mail-link", true, false));  // not the user's click
  EXPECT_FALSE(is_mail_link_request("velmora-mail-link", false, true));  // not a window request
  EXPECT_FALSE(is_mail_link_request("_blank", true, true));
  EXPECT_FALSE(is_mail_link_request("", true, true));
}

TEST(ExternalLinks, SchemeChecks) {
  EXPECT_TRUE(may_open_externally("HTTP://Example.org:8080/a b"));
  EXPECT_TRUE(may_open_externally("tel:+48123456789"));
  EXPECT_FALSE(may_open_externally("https://"));
  EXPECT_FALSE(may_open_externally("https://user@example.org/"));
  EXPECT_FALSE(may_open_externally("ftp://example.org/"));
  EXPECT_FALSE(may_open_externally("https://example.org/\n"));
  EXPECT_TRUE(may_open_externally("https://example.org/" + std::string(8192 - 20, 'a')));
  EXPECT_FALSE(may_open_externally("https://example.org/" + std::string(8192 - 19, 'a')));
}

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

TEST(EventNames, Valid) {
  EXPECT_TRUE(is_valid_event_name("velmora:language"));
  EXPECT_TRUE(is_valid_event_name("quon:real-mail-changed"));
  EXPECT_TRUE(is_valid_event_name("a/b_c"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("bad name"));
  EXPECT_FALSE(is_valid_event_name("x');alert(1)//"));
}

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
  EXPECT_FALSE(hub.emit("main", "a", 6));
  EXPECT_EQ(hub.listen("main", "a", 1).size(), 1u);
  hub.unlisten("main", "a", 1);
  EXPECT_FALSE(hub.emit("main", "a", 7));
  hub.forget("main");
  EXPECT_EQ(hub.waiting("main"), 0u);
}

TEST(EventHub, TheWaitingQueueIsBounded) {
  EventHub hub;
  for (int i = 0; i < 300; ++i) hub.emit("main", "x", i);
  EXPECT_EQ(hub.waiting("main"), EventHub::kMaxWaiting);
  auto due = hub.listen("main", "x", 1);
  EXPECT_EQ(due.front().payload, 300 - static_cast<int>(EventHub::kMaxWaiting));
}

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
  EXPECT_EQ(nlohmann::json::parse(ascii_json_text(text)), nlohmann::json::parse(text));
}

}  // namespace
}  // namespace velmora::shell::gtk
