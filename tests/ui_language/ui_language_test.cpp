// The interface language: detection, start-up, the stored preference and the
// two commands with their window checks, event and window titles.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testkit/command_harness.hpp"
#include "testkit/file_faults.hpp"
#include "platform/linux/linux_services.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora {
namespace {

using testing::CommandHarness;
using ui_language::english;
using ui_language::set_ui_language_flag;

// A local app window other than "main". The read command accepts it, but the set command refuses
// it.
const core::Window kCompose{"compose", "velmora://localhost/index.html?compose=1"};

class UiLanguage : public ::testing::Test {
 protected:
  // The language flag is process-wide, so each test starts from Polish. That is why refusals and
  // other messages come back in Polish.
  void SetUp() override { ASSERT_TRUE(set_ui_language_flag("pl").ok()); }
};

// A 2048-byte settings file: the object followed by white space.
std::string padded(const std::string& object, std::size_t size) {
  // `size` must be at least object.size(). The cases below show that 2048 bytes are accepted and
  // 2049 rejected.
  return object + std::string(size - object.size(), ' ');
}

// The first tag whose primary subtag is pl or en decides, compared without regard to case. "pl_PL"
// does not match, because only '-' separates subtags. "plk" and "enx" are skipped, while "pl-"
// counts. Empty tags are skipped, and a list with no match gives English. A 40000-character tag
// makes the result English even though "pl" follows it.
TEST_F(UiLanguage, FirstPolishOrEnglishPreferredLanguageDecides) {
  struct Case {
    std::vector<std::string> tags;
    const char* language;
  } cases[] = {
      {{"de-DE", "pl-PL", "en-US"}, "pl"},
      {{"de-DE"}, "en"},
      {{"EN-gb"}, "en"},
      {{"PL"}, "pl"},
      {{"pl_PL"}, "en"},
      {{"pl_PL", "pl"}, "pl"},
      {{"plk", "enx", "pl-"}, "pl"},
      {{"", "en", "pl"}, "en"},
      {{}, "en"},
      {{std::string(40000, 'x'), "pl"}, "en"},  // beyond what the system call returns
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui_language::language_from_tags(c.tags), c.language)
        << ::testing::PrintToString(c.tags);
  }
}

// LC_ALL outranks LANG, and a LANGUAGE list outranks both: its first pl or en entry decides, so
// "de" is skipped. "C" gives English.
TEST_F(UiLanguage, StartUpUsesTheLinuxLocaleWhenNothingIsStored) {
  struct Case {
    std::map<std::string, std::string> env;
    bool english;
  } cases[] = {
      {{{"LANG", "pl_PL.UTF-8"}}, false},
      {{{"LANG", "de_DE"}}, true},
      {{{"LANG", "C"}}, true},
      {{{"LC_ALL", "pl_PL.UTF-8"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LANGUAGE", "de:pl:en"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LANGUAGE", "en_GB:pl"}, {"LANG", "pl_PL.UTF-8"}}, true},
  };
  for (const auto& c : cases) {
    platform::linux_desktop::EnvSystemLanguages system([&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    testkit::TempDir temp;
    platform::fake::FakeFolders folders(temp.path());
    core::App app(core::AppServices{.folders = &folders, .system_languages = &system});
    // The flag starts opposite to the expected result, so a pass shows that init moved it.
    ASSERT_TRUE(set_ui_language_flag(c.english ? "pl" : "en").ok());
    ui_language::init_ui_language(app);
    EXPECT_EQ(english(), c.english) << ::testing::PrintToString(c.env);
  }
}

// A stored file must be at most 2048 bytes and be an object with exactly preference and language,
// in any order. An explicit preference must equal language, while "system" uses the detected
// language whatever is stored. Any other file falls back silently to the system language. In every
// case the file is left byte for byte and no event is sent.
TEST_F(UiLanguage, StartUpPrefersTheStoredSettingAndFallsBackSilently) {
  struct Case {
    std::string file;
    std::vector<std::string> system;
    bool english;
  } cases[] = {
      {R"({"preference":"en","language":"en"})", {"pl-PL"}, true},
      {R"({"preference":"pl","language":"pl"})", {"en-US"}, false},
      {R"({"language":"pl","preference":"pl"})", {"en-US"}, false},  // member order is free
      {R"({"preference":"system","language":"pl"})", {"en-US"}, true},
      {padded(R"({"preference":"en","language":"en"})", 2048), {"pl-PL"}, true},
      // Invalid files: the system language.
      {padded(R"({"preference":"en","language":"en"})", 2049), {"pl-PL"}, false},
      {R"({"preference":"en","language":"pl"})", {"pl-PL"}, false},
      {R"({"preference":"en","language":"en","x":1})", {"pl-PL"}, false},
      {R"({"preference":"en","language":"en","language":"en"})", {"pl-PL"}, false},
      {R"({"preference":"en"})", {"pl-PL"}, false},
      {R"({"preference":"EN","language":"en"})", {"pl-PL"}, false},
      {R"({"preference":"en","language":1})", {"pl-PL"}, false},
      {R"(["en","en"])", {"pl-PL"}, false},
      {"not json", {"en-US"}, true},
  };
  for (const auto& c : cases) {
    CommandHarness h(c.system);
    h.write_data_file("ui-language.json", c.file);
    ASSERT_TRUE(set_ui_language_flag(c.english ? "pl" : "en").ok());
    ui_language::init_ui_language(h.app);
    EXPECT_EQ(english(), c.english) << c.file.substr(0, 70);
    EXPECT_EQ(h.read_data_file("ui-language.json"), c.file);
    EXPECT_TRUE(h.host.events().empty());
  }
}

// Reading works from a non-main local window. It applies the language it answers, including the
// splash title, and without a file it writes nothing, not even the data directory. A "system" file
// is re-detected on each read, but it is never rewritten or announced.
TEST_F(UiLanguage, ReadCommandAppliesAndAnswersTheSettingsInEffect) {
  CommandHarness h({"de-DE", "en-GB"});
  h.host.add_window("main", "velmora://localhost/index.html");
  h.host.add_window("splash", "velmora://localhost/index.html?splash=1");

  // No file: the system's language, applied, nothing written.
  EXPECT_EQ(h.call("read_ui_language_settings", "{}", kCompose),
            R"(ok {"preference":"system","language":"en"})");
  EXPECT_TRUE(english());
  EXPECT_EQ(h.host.window("splash")->title, "Velmora — starting");
  EXPECT_FALSE(std::filesystem::exists(h.data_dir()));

  // A "system" file takes the language detected now and is not rewritten.
  const std::string stored = R"({"preference":"system","language":"pl"})";
  h.write_data_file("ui-language.json", stored);
  EXPECT_EQ(h.call("read_ui_language_settings"), R"(ok {"preference":"system","language":"en"})");
  // Changing the detected languages shows that the stored "pl" under "system" is not what decides.
  h.languages.set({"pl-PL"});
  EXPECT_EQ(h.call("read_ui_language_settings"), R"(ok {"preference":"system","language":"pl"})");
  EXPECT_FALSE(english());
  EXPECT_EQ(h.host.window("splash")->title, "Velmora — uruchamianie");
  EXPECT_EQ(h.read_data_file("ui-language.json"), stored);
  EXPECT_TRUE(h.host.events_named("velmora:language").empty());
}

// Oversized, mismatched or duplicated files, a remote URL and an unknown URL are refused each with
// its own message, and the flag stays Polish. A directory at the file path is refused as
// unreadable.
TEST_F(UiLanguage, ReadCommandRefusals) {
  struct Case {
    std::string file;  // empty: none
    core::Window window;
    std::string answer;
  } cases[] = {
      {padded(R"({"preference":"en","language":"en"})", 2049), testing::main_window(),
       "error Ustawienia języka są zbyt duże."},
      {R"({"preference":"en","language":"pl"})", testing::main_window(),
       "error Nieprawidłowe ustawienia języka."},
      {R"({"preference":"en","language":"en","preference":"en"})", testing::main_window(),
       "error Nieprawidłowe ustawienia języka."},
      {"", core::Window{"main", "https://example.com/"},
       "error Ustawienia języka wymagają lokalnego okna Velmory."},
      {"", core::Window{"main", std::nullopt}, "error Nie można potwierdzić okna aplikacji."},
  };
  for (const auto& c : cases) {
    CommandHarness h({"en-US"});
    if (!c.file.empty()) h.write_data_file("ui-language.json", c.file);
    EXPECT_EQ(h.call("read_ui_language_settings", "{}", c.window), c.answer) << c.file;
    EXPECT_FALSE(english());  // the flag did not move
  }
  CommandHarness h;
  std::filesystem::create_directories(h.data_file("ui-language.json"));
  EXPECT_EQ(h.call("read_ui_language_settings"), "error Nie można odczytać ustawień języka.");
}

// Unlike a stored file, the command's arguments may carry extra members ("x"); they are dropped
// from the answer and from the file. Setting writes the two-member file and switches the flag. It
// retitles each window by label, with unknown labels getting "Velmora", updates the tooltip and
// broadcasts the settings to "*".
TEST_F(UiLanguage, SetCommandStoresAppliesAndAnnounces) {
  CommandHarness h({"pl-PL"});
  const std::map<std::string, std::pair<std::string, std::string>> titles = {
      {"main", {"Velmora", "Velmora"}},
      {"splash", {"Velmora — starting", "Velmora — uruchamianie"}},
      {"tray-menu", {"Velmora — quick menu", "Velmora — szybkie menu"}},
      {"compose", {"New message — Velmora", "Nowa wiadomość — Velmora"}},
      {"mail-notification", {"New mail — Velmora", "Nowa poczta — Velmora"}},
      {"update-notification", {"Velmora", "Velmora"}},
      {"app-update-progress", {"Velmora", "Velmora"}},
      {"something-else", {"Velmora", "Velmora"}},
  };
  for (const auto& [label, _] : titles) h.host.add_window(label, "velmora://localhost/index.html");

  EXPECT_EQ(h.call("set_ui_language_settings", R"({"preference":"en","language":"en","x":0})"),
            R"(ok {"preference":"en","language":"en"})");
  EXPECT_EQ(h.read_data_file("ui-language.json"), R"({"preference":"en","language":"en"})");
  EXPECT_TRUE(english());
  for (const auto& [label, title] : titles) EXPECT_EQ(h.host.window(label)->title, title.first);
  EXPECT_EQ(h.host.tooltip(), "Velmora · checking mail every 2 minutes");
  auto events = h.host.events_named("velmora:language");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload, (json::Json{{"preference", "en"}, {"language", "en"}}));

  // "system" needs a valid language too; the stored one is the detected one.
  EXPECT_EQ(h.call("set_ui_language_settings", R"({"preference":"system","language":"en"})"),
            R"(ok {"preference":"system","language":"pl"})");
  EXPECT_EQ(h.read_data_file("ui-language.json"), R"({"preference":"system","language":"pl"})");
  EXPECT_FALSE(english());
  for (const auto& [label, title] : titles) EXPECT_EQ(h.host.window(label)->title, title.second);
  EXPECT_EQ(h.host.tooltip(), "Velmora · poczta sprawdzana co 2 minuty");
  EXPECT_EQ(h.host.events_named("velmora:language").size(), 2u);
  EXPECT_EQ(h.data_dir_names(), std::vector<std::string>{"ui-language.json"});

  // Without a tray icon the titles still change.
  h.host.set_tray_icon(false);
  EXPECT_EQ(h.call("set_ui_language_settings", R"({"preference":"en","language":"en"})"),
            R"(ok {"preference":"en","language":"en"})");
  EXPECT_EQ(h.host.window("compose")->title, "New message — Velmora");
}

// Only the main window may set the language, and only when it is local with a known URL. Values
// are checked case-sensitively, with preference matching language and "system" needing pl or en.
// Each refusal leaves the file, the flag, the events and the never-set main title untouched.
TEST_F(UiLanguage, SetCommandRefusalsChangeNothing) {
  const std::string old = R"({"preference":"pl","language":"pl"})";
  struct Case {
    std::string args;
    core::Window window;
    std::string answer;
  } cases[] = {
      {R"({"preference":"en","language":"en"})", kCompose,
       "error Język zmienisz w głównym oknie Velmory."},
      {R"({"preference":"en","language":"en"})", core::Window{"main", "https://evil.example/"},
       "error Ustawienia języka wymagają lokalnego okna Velmory."},
      {R"({"preference":"en","language":"en"})", core::Window{"main", std::nullopt},
       "error Nie można potwierdzić okna aplikacji."},
      {R"({"preference":"EN","language":"en"})", testing::main_window(),
       "error Nieprawidłowe ustawienia języka."},
      {R"({"preference":"pl","language":"en"})", testing::main_window(),
       "error Nieprawidłowe ustawienia języka."},
      {R"({"preference":"system","language":"de"})", testing::main_window(),
       "error Nieprawidłowe ustawienia języka."},
      {R"({"preference":"en"})", testing::main_window(),
       "error invalid args `language` for command `set_ui_language_settings`: command "
       "set_ui_language_settings missing required key language"},
      {R"({"preference":1,"language":"en"})", testing::main_window(),
       "error invalid args `preference` for command `set_ui_language_settings`: invalid type: "
       "integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    CommandHarness h({"en-US"});
    h.host.add_window("main", "velmora://localhost/index.html");
    h.write_data_file("ui-language.json", old);
    EXPECT_EQ(h.call("set_ui_language_settings", c.args, c.window), c.answer) << c.args;
    EXPECT_EQ(h.read_data_file("ui-language.json"), old);
    EXPECT_FALSE(english());
    EXPECT_TRUE(h.host.events().empty());
    EXPECT_EQ(h.host.window("main")->title, "");
  }
}

// Three failures, one for each step: the directory cannot be created because "appdata" is a file;
// the file is written but cannot be moved over a directory; or the write itself fails under a
// 10-byte size limit. Each failure changes nothing in flag, titles or events. The last two also
// leave no temporary file behind.
TEST_F(UiLanguage, AFailedWriteKeepsFileFlagTitlesAndSilence) {
  const std::string old = R"({"preference":"pl","language":"pl"})";
  const std::string set_en = R"({"preference":"en","language":"en"})";
  {
    // The directory cannot be created.
    CommandHarness h;
    testkit::write_file(h.temp.path() / "appdata", "a file");
    EXPECT_EQ(h.call("set_ui_language_settings", set_en), "error Nie można zapisać języka.");
    EXPECT_FALSE(english());
    EXPECT_TRUE(h.host.events().empty());
  }
  {
    // The move fails: a directory sits at the final name.
    CommandHarness h;
    std::filesystem::create_directories(h.data_file("ui-language.json") / "x");
    EXPECT_EQ(h.call("set_ui_language_settings", set_en), "error Nie można utrwalić języka.");
    EXPECT_EQ(h.data_dir_names(), std::vector<std::string>{"ui-language.json"});
    EXPECT_FALSE(english());
    EXPECT_TRUE(h.host.events().empty());
  }
  {
    // Writing fails.
    CommandHarness h;
    h.host.add_window("compose", "velmora://localhost/index.html");
    h.write_data_file("ui-language.json", old);
    {
      testing::FileSizeLimit limit(10);
      EXPECT_EQ(h.call("set_ui_language_settings", set_en), "error Nie można utrwalić języka.");
    }
    EXPECT_EQ(h.read_data_file("ui-language.json"), old);
    EXPECT_EQ(h.data_dir_names(), std::vector<std::string>{"ui-language.json"});
    EXPECT_FALSE(english());
    EXPECT_EQ(h.host.window("compose")->title, "");
    EXPECT_TRUE(h.host.events().empty());
  }
}

// 16 threads: i % 3 == 2 reads (five threads), the rest set "en" for odd i and "pl" for even i.
// Afterwards the file, the flag and the main title must all agree with the last language event, so
// the set operations and their events cannot interleave.
TEST_F(UiLanguage, ConcurrentCommandsLeaveFileFlagAndLastEventInAgreement) {
  CommandHarness h;
  h.host.add_window("main", "velmora://localhost/index.html");
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&h, i] {
      if (i % 3 == 2) {
        EXPECT_TRUE(h.call("read_ui_language_settings").starts_with("ok "));
      } else {
        const std::string lang = i % 2 ? "en" : "pl";
        EXPECT_EQ(h.call("set_ui_language_settings",
                         R"({"preference":")" + lang + R"(","language":")" + lang + "\"}"),
                  R"(ok {"preference":")" + lang + R"(","language":")" + lang + "\"}");
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto events = h.host.events_named("velmora:language");
  ASSERT_FALSE(events.empty());
  // The last broadcast in arrival order is taken as the setting that won.
  const std::string last = events.back().payload["language"];
  EXPECT_EQ(h.read_data_file("ui-language.json"),
            R"({"preference":")" + last + R"(","language":")" + last + "\"}");
  EXPECT_EQ(english(), last == "en");
  EXPECT_EQ(h.host.window("main")->title, "Velmora");
}

}  // namespace
}  // namespace velmora
