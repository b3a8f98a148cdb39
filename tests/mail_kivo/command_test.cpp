// The three vault commands through the real dispatcher, with a bridge whose
// key lives in the (memory) credential store as the program keeps it: the
// window checks, discovery, the attachment options, the export's refusals,
// the retry registry and the busy flag shared by the export and the listing.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "bridge_fs.hpp"
#include "core/exit_flag.hpp"
#include "fixture.hpp"
#include "lib/command_table.hpp"
#include "local_protection.hpp"
#include "mail_kivo/export_command.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "support/crypto.hpp"
#include "testkit/command_harness.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_kivo {
namespace {

namespace qt = quarrybox::transfer;
namespace tp = quarrybox::test_peer;

// Wraps raw bytes as a base64 data URL, the form in which the fixture's stored record carries
// attachment data. The option listing reports the decoded sizes, so the two attachments show as 3
// and 70.
std::string data_url(const std::string& bytes) {
  return "data:application/octet-stream;base64," + crypto::base64_encode(bytes);
}

// Runs a fake app whose commands go through the real dispatcher with every library command
// registered. Its database holds one local message, "local:m1", with two attachments, and its
// credential store is in memory, shared by the app and the vault key source.
class KivoCommands : public ::testing::Test {
 protected:
  KivoCommands()
      : folders_(dir_.path()),
        app_(core::AppServices{.host = &host_, .folders = &folders_, .credentials = &credentials_}),
        dispatcher_(app_),
        keys_(credentials_) {
    // The tests compare error text, so the interface language must be English. It is a global, so
    // the destructor switches it back.
    ui_language::UI_LANGUAGE_ENGLISH = true;
    ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    // The commands look these states up through the app. The export waits on EngineGate, and the
    // busy-flag test holds that gate on purpose.
    app_.manage(std::make_shared<core::StorageLock>());
    app_.manage(std::make_shared<mail_engine::EngineGate>());
    lib::register_commands(dispatcher_);
    // open_mail_store needs the directory to exist before it creates the database file there.
    std::filesystem::create_directories(folders_.app_data_dir());
    auto db = mail_store::open_mail_store(folders_.app_data_dir() / "mail.sqlite3");
    EXPECT_TRUE(db);
    // The second attachment has no name, so the option listing shows it as "załącznik", with an
    // index that follows its stored position.
    Json record = {{"id", "local:m1"},
                   {"account", "acc"},
                   {"attachments", Json::array({Json{{"name", "a.txt"}, {"data", data_url("abc")}},
                                                Json{{"data", data_url(std::string(70, 'z'))}}})}};
    EXPECT_TRUE(mail_store::upsert_message(*db, record));
  }
  // Undoes the environment variable and the global language flag, so later tests start from the
  // usual state.
  ~KivoCommands() override {
    ::unsetenv("LOCALAPPDATA");
    ui_language::UI_LANGUAGE_ENGLISH = false;
  }

  // Builds the bridge directory under the LOCALAPPDATA set in the constructor, which is where
  // discovery looks. Each vault gets its own uuid-named root. Its key is written through keys_
  // into credentials_, which the app also uses.
  tp::Vault make_vault() {
    const auto bridge = dir_ / "local" / "Orrisfield" / "KivoBridge" / "v1";
    EXPECT_TRUE(qt::ensure_directory(bridge).ok());
    auto vault = tp::provision(bridge, dir_ / ("vault-" + crypto::uuid_v4()), {}, keys_);
    EXPECT_TRUE(vault.ok());
    return *vault;
  }

  // The promise sits behind a shared_ptr so the answer lambda can be copied and can outlive this
  // frame. The returned future resolves when the handler answers, which for the export may be much
  // later.
  std::future<std::string> call_async(const std::string& name, const Json& args,
                                      core::Window window = testing::main_window()) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    core::Call c{name, args, std::move(window),
                 [promise](core::Answer a) { promise->set_value(testing::print_answer(a)); }};
    EXPECT_TRUE(dispatcher_.invoke_handler(std::move(c)));
    return future;
  }
  std::string call(const std::string& name, const Json& args,
                   core::Window window = testing::main_window()) {
    auto future = call_async(name, args, std::move(window));
    // A handler that never answers gives "no answer" after 30 s. That string then fails the
    // comparison instead of hanging the test.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return future.get();
  }
  // A null attachmentIndices asks for no attachment selection. The registry records that as null,
  // which is different from any index list.
  Json export_args(const std::string& target, const std::string& request, const Json& indices) {
    return {{"messageId", "local:m1"},
            {"targetId", target},
            {"requestId", request},
            {"attachmentIndices", indices}};
  }

  // The initialisers depend on this declaration order. folders_ reads dir_, app_ takes pointers to
  // host_, folders_ and credentials_, dispatcher_ needs app_, and keys_ needs credentials_.
  testkit::TempDir dir_;
  testing::TrayHost host_;
  platform::fake::FakeFolders folders_;
  platform::fake::MemoryCredentialStore credentials_;
  core::App app_;
  core::Dispatcher dispatcher_;
  qt::SecretStoreKeySource keys_;
};

// Each command refuses a non-main window label and a main label on a foreign URL. It does so
// before the arguments are checked: target "t" exists nowhere, yet the answer is still the window
// error.
TEST_F(KivoCommands, WindowChecksComeFirst) {
  const std::string main_only =
      "error Export to Kivo is only available in Velmora's main local window.";
  const core::Window compose{"compose", "velmora://localhost/index.html"};
  const core::Window elsewhere{"main", "https://example.com/"};
  for (const auto& window : {compose, elsewhere}) {
    EXPECT_EQ(call("kivo_discover_targets", Json::object(), window), main_only);
    EXPECT_EQ(call("kivo_message_options", {{"messageId", "local:m1"}}, window), main_only);
    EXPECT_EQ(call("kivo_export_message",
                   export_args("t", "00112233-4455-4677-8899-aabbccddeeff", nullptr), window),
              main_only);
  }
  // A window with no URL fails a separate, earlier check with its own message.
  EXPECT_EQ(call("kivo_discover_targets", Json::object(), core::Window{"main", std::nullopt}),
            "error Cannot verify the action source.");
  // A refusal at the window check never claims the busy flag.
  EXPECT_FALSE(kivo_export_state(app_).busy.load());
}

TEST_F(KivoCommands, DiscoveryAndAttachmentOptions) {
  // With no vault provisioned, discovery still reports support but lists no targets.
  EXPECT_EQ(call("kivo_discover_targets", Json::object()), R"(ok {"supported":true,"targets":[]})");
  const auto vault = make_vault();
  // The label is built from the first four characters of the target id. 8388608 is the vault's
  // payload limit that discovery reports.
  EXPECT_EQ(call("kivo_discover_targets", Json::object()),
            R"(ok {"supported":true,"targets":[{"id":")" + vault.target_id + R"(","label":")" +
                "Skarbiec " + vault.target_id.substr(0, 4) + R"(","maxPayloadBytes":8388608}]})");
  EXPECT_EQ(call("kivo_message_options", {{"messageId", "local:m1"}}),
            R"(ok [{"index":0,"name":"a.txt","size":3},{"index":1,"name":"załącznik","size":70}])");
  EXPECT_EQ(call("kivo_message_options", {{"messageId", "local:none"}}),
            "error This message is no longer available. Refresh the mailbox.");
  // A failed listing leaves the flag free.
  EXPECT_FALSE(kivo_export_state(app_).busy.load());
}

TEST_F(KivoCommands, ExportRefusalsAndTheRetryRegistry) {
  const auto vault = make_vault();
  const std::string id = "00112233-4455-4677-8899-aabbccddeeff";
  const Json two = Json::array({1, 0});
  const std::string answer = call("kivo_export_message", export_args(vault.target_id, id, two));
  // a.txt comes first even though the indices were given as {1,0}, so files follow stored order,
  // not request order.
  ASSERT_TRUE(answer.starts_with(R"(ok {"files":[{"name":"a.txt","requestId":")")) << answer;
  EXPECT_NE(answer.find(R"("status":"queued_unverified","message":null})"), std::string::npos);
  // The same selection in another order is a retry, answered from the
  // library; another one is refused.
  std::string repeat = answer;
  // Builds the expected retry answer: the first answer with each file name swapped for "Previous
  // export N" in the order the files were listed.
  for (const std::string name : {"a.txt", "załącznik"}) {
    repeat.replace(repeat.find(name), name.size(),
                   name == "a.txt" ? "Previous export 1" : "Previous export 2");
  }
  // The same id with {0,1} matches the recorded {1,0}, so the registry compares selections without
  // regard to order.
  EXPECT_EQ(call("kivo_export_message", export_args(vault.target_id, id, Json::array({0, 1}))),
            repeat);
  const std::string other =
      "error This identifier belongs to another export. Keep your previous selection when "
      "retrying.";
  // A subset, a whole-message request or a different target all count as another selection under
  // the same id.
  EXPECT_EQ(call("kivo_export_message", export_args(vault.target_id, id, Json::array({0}))), other);
  EXPECT_EQ(call("kivo_export_message", export_args(vault.target_id, id, nullptr)), other);
  EXPECT_EQ(call("kivo_export_message", export_args(crypto::uuid_v4(), id, two)), other);

  EXPECT_EQ(call("kivo_export_message", export_args(vault.target_id, "not-an-id", two)),
            "error Invalid export identifier.");
  // This uses a fresh id so the registry plays no part: the repeated index alone causes the
  // refusal.
  EXPECT_EQ(call("kivo_export_message",
                 export_args(vault.target_id, crypto::uuid_v4(), Json::array({2, 2}))),
            "error Select 1 to 100 different attachments.");

  // Refused while quitting, and recorded normally once that is over.
  auto exiting = std::make_shared<core::ExitFlag>();
  // Managing an ExitFlag that is set makes the export refuse. Clearing it lets the same id through
  // with an ok answer.
  exiting->exiting = true;
  app_.manage(exiting);
  const std::string later = crypto::uuid_v4();
  EXPECT_EQ(call("kivo_export_message", export_args(vault.target_id, later, two)),
            "error Velmora is quitting. Export to Kivo was not started.");
  exiting->exiting = false;
  EXPECT_TRUE(
      call("kivo_export_message", export_args(vault.target_id, later, two)).starts_with("ok"));
  EXPECT_FALSE(kivo_export_state(app_).busy.load());
}

// Fills the registry's 128 slots directly. The 129th new id is refused, but known ids are still
// checked against their recorded selection once the registry is full.
TEST_F(KivoCommands, RegistryHoldsOneHundredTwentyEightIdsAndNeverShrinks) {
  KivoExportState state;
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    ids.push_back(crypto::uuid_v4());
    ASSERT_TRUE(check_export_retry(state, ids.back(), "sel" + std::to_string(i)));
  }
  auto refused = check_export_retry(state, crypto::uuid_v4(), "sel");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The session operation limit was reached. Restart Velmora after exports finish.");
  EXPECT_TRUE(check_export_retry(state, ids[5], "sel5"));
  EXPECT_FALSE(check_export_retry(state, ids[5], "sel6"));

  // The selection is a compact JSON array of message id, target and indices. The quote, newline,
  // control byte and backslash are escaped, while the non-ASCII letter stays as UTF-8.
  EXPECT_EQ(*export_selection("m\"1\n\x01\\ż", "t", std::vector<std::uint64_t>{0, 2}),
            "[\"m\\\"1\\n\\u0001\\\\ż\",\"t\",[0,2]]");
  EXPECT_EQ(*export_selection("m", "t", std::nullopt), R"(["m","t",null])");
  // A byte that is not valid UTF-8 makes the selection fail instead of being escaped.
  EXPECT_EQ(export_selection("m\xff", "t", std::nullopt).error(),
            "Cannot verify the export selection.");
}

TEST_F(KivoCommands, BusyFlagIsSharedAndReleasedByItsOwner) {
  const auto vault = make_vault();
  // The export waits for the gate that this test holds.
  auto gate = app_.try_state<mail_engine::EngineGate>()->handle();
  auto held = std::make_optional(gate->lock());
  auto running = call_async("kivo_export_message",
                            export_args(vault.target_id, crypto::uuid_v4(), Json::array({0})));
  // Polls for up to 200 × 10 ms = 2 s until the export has set the flag.
  for (int i = 0; i < 200 && !kivo_export_state(app_).busy.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string busy = "error An export to Kivo is already running. Wait for it to finish.";
  // The listing and a second export share the flag and are refused. Discovery does not use it and
  // still answers.
  EXPECT_EQ(call("kivo_message_options", {{"messageId", "local:m1"}}), busy);
  EXPECT_EQ(call("kivo_export_message",
                 export_args(vault.target_id, crypto::uuid_v4(), Json::array({1}))),
            busy);
  EXPECT_TRUE(call("kivo_discover_targets", Json::object()).starts_with("ok"));
  // Releasing the lock lets the export finish and free the flag, so the listing then works.
  held.reset();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(running.get().starts_with("ok"));
  EXPECT_TRUE(call("kivo_message_options", {{"messageId", "local:m1"}}).starts_with("ok"));

  // A task dropped before it ran still clears the flag.
  KivoExportState state;
  {
    // A claim holds the flag, so a second claim fails while the first is alive.
    auto claim = claim_busy(state);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(claim_busy(state));
    // The claim is moved into a function that is destroyed without running. Its destruction alone
    // frees the flag.
    UniqueFunction<void()> never_run([owned = std::move(*claim)] {});
  }
  EXPECT_TRUE(claim_busy(state));
}

}  // namespace
}  // namespace velmora::mail_kivo
