// The update check over real HTTPS on loopback: the kit's file server for the
// ordinary path and the refusals it can show, a scripted server with the
// kit's certificate for misbehaviour (an encoded body, a stall).

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_updates/check.hpp"
#include "app_updates/texts.hpp"
#include "release_fixture.hpp"
#include "update_program.hpp"
#include "testkit/command_harness.hpp"
#include "testkit/scripted_server.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {
namespace {

using testing::ReleaseFixture;

// The English side of a bilingual text; SetUp forces English, so errors compare against it.
std::string en(BiText t) { return std::string(t.en); }

using Program = testing::UpdateProgram;

// Each test gets the kit's HTTPS origin and an empty beta release folder under the kit's web root.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_language::UI_LANGUAGE_ENGLISH = true;
    auto env = testkit::load_mailenv();
    // An ASSERT in SetUp ends the test before the body runs when the kit's servers are absent.
    ASSERT_TRUE(env) << "test servers are not running";
    env_ = *env;
    f.origin = "https://localhost:" + std::to_string(env_.https_port());
    // Manifests are dated with the current calendar seconds.
    f.now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
    beta_ = std::filesystem::path(env_.get("MAILENV_WWW")) / "releases" / "velmora" / "beta";
    std::filesystem::create_directories(beta_);
  }
  void TearDown() override {
    std::error_code ec;
    // Removes beta_'s grandparent, the whole releases tree, ignoring errors.
    std::filesystem::remove_all(beta_.parent_path().parent_path(), ec);
  }
  // Serves the manifest and a signature over `signed_bytes` (the manifest by default).
  void serve(const std::string& manifest, std::optional<std::string> signature = {}) {
    testkit::write_file(beta_ / "latest.json", manifest);
    testkit::write_file(beta_ / "latest.json.sig",
                        signature ? *signature : f.manifest_signature(manifest));
  }

  testkit::MailEnv env_;
  ReleaseFixture f;
  std::filesystem::path beta_;
};

TEST_F(UpdateCheck, ANewerSignedReleaseIsAvailableAndAccepted) {
  // The second argument is false in the later case that ends in the updater-unavailable text.
  Program p(f, true);
  const std::string manifest = ReleaseFixture::text(f.manifest(3));
  serve(manifest);

  const auto first = p.call("check_app_update");
  EXPECT_EQ(first["status"], "available");
  EXPECT_EQ(first["latestVersion"], "0.1.46");
  EXPECT_EQ(first["totalBytes"], f.artifact.size());
  EXPECT_EQ(first["notes"], "Fixes.");
  EXPECT_TRUE(parse_rfc3339(first["checkedAt"].get<std::string>()));
  // Compared as exact text: the accepted sequence, the SHA-256 of the served manifest bytes and
  // the version, in this key order.
  EXPECT_EQ(p.h.read_data_file("app-updates.json"),
            R"({"automatic":true,"accepted_sequence":3,"accepted_manifest_sha256":")" +
                crypto::sha256_hex(manifest) + R"(","accepted_version":"0.1.46"})");
  // "checking" was published first, one revision before.
  const auto events = p.h.host.events_named(std::string(kAppUpdateEvent));
  std::vector<std::string> main_statuses;
  for (const auto& e : events) {
    if (e.target == "main") main_statuses.push_back(e.payload["status"]);
  }
  EXPECT_EQ(main_statuses, (std::vector<std::string>{"checking", "available"}));

  // The same publication again is accepted; the revision grows by one per publication.
  const auto second = p.call("check_app_update");
  EXPECT_EQ(second["status"], "available");
  // Each check publishes twice, "checking" then the result, so two checks are two revisions apart.
  EXPECT_EQ(second["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>() + 2);
  EXPECT_NE(second["runId"], first["runId"]);
}

TEST_F(UpdateCheck, Refusals) {
  testkit::UpdateSigner other;
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string status;
    std::string error;
  };
  // Accepted before each row: sequence 5 of version 0.1.46.
  const std::string accepted = ReleaseFixture::text(f.manifest(5));
  // Builds a manifest for another version whose artifact address and release signature match that
  // version, so only the version comparison can refuse it.
  const auto with_version = [&](const char* version, std::uint64_t sequence) {
    ReleaseFixture g;
    g.origin = f.origin;
    g.now = f.now;
    g.version = version;
    auto m = f.manifest(sequence);
    m["version"] = version;
    m["platforms"]["windows-x86_64"] = [&] {
      auto e = f.windows_entry();
      e["url"] = *artifact_address(f.origin, kWindowsPlatform, version);
      e["signature"] = f.signer.sign_release(f.artifact, version);
      return e;
    }();
    return ReleaseFixture::text(m);
  };
  const std::vector<Row> rows = {
      {"signed by another key",
       [&] {
         // The manifest is well formed and newer, but its signature comes from an unrelated
         // signer.
         serve(ReleaseFixture::text(f.manifest(6)),
               other.sign(ReleaseFixture::text(f.manifest(6)), {}));
       },
       "error", en(texts::kSignatureInvalid)},
      {"signature over other bytes",
       [&] { serve(ReleaseFixture::text(f.manifest(6)), f.manifest_signature(accepted)); }, "error",
       en(texts::kSignatureInvalid)},
      {"a redirect",
       [&] {
         serve(ReleaseFixture::text(f.manifest(6)));
         // Going by the row names, this side file makes the kit's file server answer the manifest
         // with the status written in it.
         testkit::write_file(beta_ / "latest.json.__status__", "302");
       },
       "error", en(texts::kInvalidServerFile)},
      {"not found",
       [&] {
         serve(ReleaseFixture::text(f.manifest(6)));
         testkit::write_file(beta_ / "latest.json.__status__", "404");
       },
       "error", en(texts::kInvalidServerFile)},
      {"a body of 65,537 bytes",
       [&] {
         const std::string m = ReleaseFixture::text(f.manifest(6));
         // Spaces pad the valid manifest to exactly one byte over kManifestLimit.
         serve(m + std::string(kManifestLimit + 1 - m.size(), ' '));
       },
       "error", en(texts::kFileTooLarge)},
      {"a lower sequence", [&] { serve(ReleaseFixture::text(f.manifest(4))); }, "error",
       en(texts::kOlderMetadata)},
      {"the same sequence, other bytes", [&] { serve(accepted + " "); }, "error",
       en(texts::kOlderMetadata)},
      {"a version rollback", [&] { serve(with_version("0.1.40", 6)); }, "error",
       en(texts::kRollback)},
      {"no file for this device",
       [&] {
         // Only an Android entry remains, so nothing matches this device.
         auto m = f.manifest(6);
         m["platforms"] = json::OrderedJson::object();
         m["platforms"]["android-aarch64"] = f.android_entry();
         serve(ReleaseFixture::text(m));
       },
       "error", en(texts::kNoFileForDevice)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Program p(f, true);
    p.h.write_data_file("app-updates.json",
                        R"({"automatic":true,"accepted_sequence":5,"accepted_manifest_sha256":")" +
                            crypto::sha256_hex(accepted) + R"(","accepted_version":"0.1.46"})");
    load_update_preferences(p.h.app);
    std::error_code ec;
    // A status file left by an earlier row must not affect this one.
    std::filesystem::remove(beta_ / "latest.json.__status__", ec);
    row.setup();
    const auto result = p.call("check_app_update");
    EXPECT_EQ(result["status"], row.status);
    EXPECT_EQ(result["error"], row.error);
    // Every refusal fails in the checking phase, cannot be retried, and leaves no offer.
    EXPECT_EQ(result["failedPhase"], "checking");
    EXPECT_FALSE(result["canRetry"].get<bool>());
    EXPECT_FALSE(p.h.app.try_state<UpdateManager>()->state.lock()->offer);
  }
  // Without an error code, so a stray status file left behind makes the test throw.
  std::filesystem::remove(beta_ / "latest.json.__status__");
}

TEST_F(UpdateCheck, NotNewerIsUpToDateAndALinuxBuildStopsBeforeDownloading) {
  {
    Program p(f, true);
    // A release at 0.1.45 must read as up to date, with no size to download.
    ReleaseFixture same;
    same.origin = f.origin;
    same.now = f.now;
    same.version = "0.1.45";
    serve(ReleaseFixture::text(same.manifest(1)));
    const auto result = p.call("check_app_update");
    EXPECT_EQ(result["status"], "upToDate");
    EXPECT_TRUE(result["totalBytes"].is_null());
    EXPECT_EQ(result["latestVersion"], "0.1.45");
  }
  {
    // No installer hand-over: a newer release ends in the updater's text,
    // the manifest still accepted, nothing offered.
    Program p(f, false);
    // A newer sequence 2, served to a program built without the installer hand-over.
    serve(ReleaseFixture::text(f.manifest(2)));
    const auto result = p.call("check_app_update");
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["error"], en(texts::kUpdaterUnavailable));
    // The manifest is accepted at sequence 2 even though the check ends in an error.
    EXPECT_NE(p.h.read_data_file("app-updates.json").find("\"accepted_sequence\":2"),
              std::string::npos);
    EXPECT_FALSE(update_popup_offer(*p.h.app.try_state<UpdateManager>()));
  }
}

// A server that answers every request with `response`, or stalls after it.
class RawServer {
 public:
  // For each connection, reads request lines up to the blank one, writes the canned response, and
  // optionally holds the connection for 5 s.
  RawServer(const testkit::MailEnv& env, std::string response, bool stall)
      : server_(
            testing::ServerTls::modern,
            [response, stall](testing::Peer& peer) {
              while (auto line = peer.read_line()) {
                if (line->empty()) break;
              }
              peer.write(response);
              if (stall) std::this_thread::sleep_for(std::chrono::seconds(5));
            },
            (env.dir() / "tls" / "server.crt").string(),
            (env.dir() / "tls" / "server.key").string()) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  testing::ScriptedServer server_;
};

// Each row must end in under 5 s, so the client gives up before the server's stall ends.
TEST_F(UpdateCheck, EncodedOrStalledAnswers) {
  struct Row {
    const char* name;
    std::string response;
    bool stall;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", false,
       en(texts::kEncodingChanged)},
      {"stall after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", true,
       en(texts::kReadInterrupted)},
      {"silence", "", true, en(texts::kCannotConnect)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server(env_, row.response, row.stall);
    ReleaseFixture g;
    g.origin = "https://localhost:" + std::to_string(server.port());
    Program p(g, true);
    const auto started = std::chrono::steady_clock::now();
    const auto result = p.call("check_app_update");
    EXPECT_EQ(result["error"], row.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace velmora::app_updates
