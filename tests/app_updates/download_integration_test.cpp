// The download over real HTTPS on loopback: the kit's file server for the
// ordinary path and the reuse of a verified file, a scripted server with the
// kit's certificate for bodies that must be refused.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app_updates/commands.hpp"
#include "app_updates/download.hpp"
#include "app_updates/progress_window.hpp"
#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/runtime.hpp"
#include "app_updates/texts.hpp"
#include "release_fixture.hpp"
#include "update_program.hpp"
#include "testkit/command_harness.hpp"
#include "testkit/file_faults.hpp"
#include "testkit/scripted_server.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {
namespace {

using testing::ReleaseFixture;

// The English side of a bilingual text; each test forces English first.
std::string en(BiText t) { return std::string(t.en); }

using Program = testing::UpdateProgram;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Puts the release (manifest, signature, artifact) under the kit's file
// server; answers the folder to remove afterwards.
std::filesystem::path serve_release(const testkit::MailEnv& env, const ReleaseFixture& f) {
  // Serves manifest sequence 1, its signature and the artifact under the version folder; the
  // caller removes the returned releases folder.
  const std::filesystem::path releases = std::filesystem::path(env.get("MAILENV_WWW")) / "releases";
  const auto beta = releases / "velmora" / "beta";
  std::filesystem::create_directories(beta / f.version);
  const std::string manifest = ReleaseFixture::text(f.manifest(1));
  testkit::write_file(beta / "latest.json", manifest);
  testkit::write_file(beta / "latest.json.sig", f.manifest_signature(manifest));
  testkit::write_file(beta / f.version / ("Velmora_" + f.version + "_x64-setup.exe"), f.artifact);
  return releases;
}

TEST(UpdateDownload, DownloadVerifyReuseAndCacheHygiene) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  VELMORA_REQUIRE_MAILENV(env);
  ReleaseFixture f;
  f.origin = "https://localhost:" + std::to_string(env.https_port());
  f.now = now_seconds();
  // 3 MiB whose bytes cycle through i×7 mod 256, so a misplaced or repeated chunk changes the
  // hash.
  f.artifact = std::string(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < f.artifact.size(); ++i) f.artifact[i] = static_cast<char>(i * 7);
  const std::filesystem::path releases = serve_release(env, f);
  const std::string artifact_path = "/releases/velmora/beta/0.1.46/Velmora_0.1.46_x64-setup.exe";

  // The cache is seeded before the first check: an older installer name, an abandoned temporary
  // name and an unrelated file.
  Program p(f);
  // A stale installer and an abandoned download go; other files stay.
  std::filesystem::create_directories(p.cache());
  const std::string stale = "0.1.44-" + std::string(64, 'e') + ".exe";
  for (const auto& name : {stale, temp_download_name(), std::string("notes.txt")})
    testkit::write_file(p.cache() / name, "old");

  ASSERT_EQ(p.call("check_app_update")["status"], "available");
  // Only events from the download itself are examined below.
  p.h.host.clear_events();
  const auto ready = p.call("download_app_update");
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["downloadedBytes"], f.artifact.size());
  // Installers are cached as version, dash, SHA-256 of the bytes, ".exe".
  const std::string final_name = "0.1.46-" + crypto::sha256_hex(f.artifact) + ".exe";
  // The stale installer and abandoned download are removed; the unrelated notes.txt stays.
  EXPECT_EQ(p.cache_names(), (std::set<std::string>{final_name, "notes.txt"}));
  EXPECT_EQ(testkit::read_file(p.cache() / final_name), f.artifact);

  std::vector<std::string> statuses;
  std::uint64_t last_bytes = 0;
  for (const auto& e : p.h.host.events_named(std::string(kAppUpdateEvent))) {
    if (e.target != "main") continue;
    const std::string status = e.payload["status"];
    // Consecutive repeats collapse, so many progress events read as one "downloading".
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    last_bytes = e.payload["downloadedBytes"];
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"downloading", "verifying", "ready"}));
  EXPECT_EQ(last_bytes, f.artifact.size());

  // The second download makes no request and goes straight to "ready".
  const auto log_size = std::filesystem::file_size(env.get("MAILENV_HTTPS_LOG"));
  p.h.host.clear_events();
  const auto again = p.call("download_app_update");
  EXPECT_EQ(again["status"], "ready");
  EXPECT_NE(again["runId"], ready["runId"]);
  std::ifstream log(env.get("MAILENV_HTTPS_LOG"));
  log.seekg(static_cast<std::streamoff>(log_size));
  std::string line;
  while (std::getline(log, line)) EXPECT_EQ(line.find(artifact_path), std::string::npos) << line;
  // Reuse skips verification events entirely.
  for (const auto& e : p.h.host.events_named(std::string(kAppUpdateEvent)))
    EXPECT_NE(e.payload["status"], "verifying");

  // A link planted at the final name is never followed: a fresh download replaces it.
  std::filesystem::remove(p.cache() / final_name);
  testkit::write_file(p.cache() / "elsewhere", f.artifact);
  // The final name is replaced by a link to a faithful copy.
  std::filesystem::create_symlink(p.cache() / "elsewhere", p.cache() / final_name);
  EXPECT_EQ(p.call("download_app_update")["status"], "ready");
  EXPECT_FALSE(std::filesystem::is_symlink(p.cache() / final_name));

  // The cache directory as a link is refused.
  std::filesystem::remove_all(p.cache());
  std::filesystem::create_directories(p.h.temp / "other");
  // The cache directory itself is now a link to another folder.
  std::filesystem::create_directory_symlink(p.h.temp / "other", p.cache());
  const auto refused = p.call("download_app_update");
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["error"], en(texts::kInvalidDirectory));
  // This refusal is retryable, unlike the check refusals.
  EXPECT_TRUE(refused["canRetry"].get<bool>());

  std::filesystem::remove_all(releases);
}

// Serves the manifest, its signature and one artifact answer by path.
class ReleaseServer {
 public:
  // Answers on the scripted server's threads, so the response and pause maps are guarded by
  // mutex_; unknown paths get 404.
  ReleaseServer(const testkit::MailEnv& env)
      : server_(
            testing::ServerTls::modern, [this](testing::Peer& peer) { serve(peer); },
            (env.dir() / "tls" / "server.crt").string(),
            (env.dir() / "tls" / "server.key").string()) {}
  std::uint16_t port() const { return server_.port(); }
  // Setting a response clears any pause for that path.
  void set(const std::string& path, std::string response) {
    std::lock_guard lock(mutex_);
    responses_[path] = std::move(response);
    pauses_.erase(path);
  }
  // The fixture's release served from here and dated now.
  void date_release(ReleaseFixture& f) const {
    f.origin = "https://localhost:" + std::to_string(port());
    f.now = now_seconds();
  }
  // The manifest at its address and its signature beside it.
  void set_manifest(const ReleaseFixture& f, const std::string& manifest) {
    set("/releases/velmora/beta/latest.json", ok(manifest));
    set("/releases/velmora/beta/latest.json.sig", ok(f.manifest_signature(manifest)));
  }
  // The response in 16 KiB pieces with `pause` after each.
  void set_slow(const std::string& path, std::string response, std::chrono::milliseconds pause) {
    set(path, std::move(response));
    // Runs after set, which erases the pause, so the pause survives.
    std::lock_guard lock(mutex_);
    pauses_[path] = pause;
  }
  // With Connection: close, the client cannot reuse the connection for the next request.
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void serve(testing::Peer& peer) {
    auto request = peer.read_line();
    while (auto line = peer.read_line()) {
      if (line->empty()) break;
    }
    // A connection that sent no request line gets no answer.
    if (!request) return;
    // Assumes a request line of the form "GET /path HTTP/1.1": skips the four characters "GET "
    // and stops at the next space.
    const auto path = request->substr(4, request->find(' ', 4) - 4);
    std::string response;
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(mutex_);
      response = responses_.count(path) ? responses_[path] : "HTTP/1.1 404 Not Found\r\n\r\n";
      if (pauses_.count(path)) pause = pauses_[path];
    }
    if (pause.count() == 0) {
      peer.write(response);
      return;
    }
    // The response goes out in 16 KiB pieces; a failed write, such as the client having gone,
    // stops the sending.
    constexpr std::size_t kPiece = 16 * 1024;
    for (std::size_t at = 0; at < response.size(); at += kPiece) {
      if (!peer.write(std::string_view(response).substr(at, kPiece))) return;
      std::this_thread::sleep_for(pause);
    }
  }
  std::mutex mutex_;
  std::map<std::string, std::string> responses_;
  std::map<std::string, std::chrono::milliseconds> pauses_;
  testing::ScriptedServer server_;
};

TEST(UpdateDownload, RefusedBodiesLeaveNothingBehind) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  VELMORA_REQUIRE_MAILENV(env);
  ReleaseServer server(env);
  ReleaseFixture f;
  server.date_release(f);
  const std::string artifact_path = "/releases/velmora/beta/0.1.46/Velmora_0.1.46_x64-setup.exe";
  // Same length as the artifact, different bytes.
  const std::string other(f.artifact.size(), 'y');
  // No Content-Length, so the body ends only when the server closes the connection.
  const std::string no_length = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

  struct Row {
    const char* name;
    std::string response;
    std::function<void(json::OrderedJson&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"declared length differs",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nxxxxx", nullptr,
       en(texts::kSizeMismatch)},
      {"one byte too long", no_length + f.artifact + "z", nullptr, en(texts::kServerFileTooLarge)},
      {"dropped mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.artifact.size()) +
           "\r\nConnection: close\r\n\r\n" + f.artifact.substr(0, 100),
       nullptr, en(texts::kDownloadInterrupted)},
      {"short without a length", no_length + f.artifact.substr(1), nullptr,
       en(texts::kIncompleteOrChecksum)},
      {"same length, other bytes", ReleaseServer::ok(other), nullptr,
       en(texts::kIncompleteOrChecksum)},
      {"right hash, signature over other bytes", ReleaseServer::ok(f.artifact),
       [&](json::OrderedJson& m) {
         m["platforms"]["windows-x86_64"]["signature"] = f.signer.sign_release(other, f.version);
       },
       en(texts::kDownloadedSignatureInvalid)},
      {"a redirect",
       "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       nullptr, en(texts::kInvalidServerFile)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = f.manifest(1);
    // Only the signature row changes the manifest before it is served.
    if (row.change) row.change(m);
    server.set_manifest(f, ReleaseFixture::text(m));
    server.set(artifact_path, row.response);
    Program p(f);
    ASSERT_EQ(p.call("check_app_update")["status"], "available");
    const auto result = p.call("download_app_update");
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["error"], row.error);
    EXPECT_EQ(result["failedPhase"], "downloading");
    EXPECT_TRUE(result["canRetry"].get<bool>());
    // No row leaves a partial or refused file in the cache.
    EXPECT_TRUE(p.cache_names().empty());

    // A retry with the right body succeeds.
    server.set(artifact_path, ReleaseServer::ok(f.artifact));
    // Retried only for rows with an unchanged manifest; with a signature over other bytes, the
    // right body would still be refused.
    if (!row.change) {
      EXPECT_EQ(p.call("download_app_update")["status"], "ready");
    }
  }
}

// The disk refusing the file part-way: the transfer stops with the write's
// text, nothing is left behind, and a retry with room succeeds.
TEST(UpdateDownload, AFailedWriteStopsTheDownload) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  VELMORA_REQUIRE_MAILENV(env);
  ReleaseServer server(env);
  ReleaseFixture f;
  server.date_release(f);
  f.artifact = std::string(3 * 1024 * 1024, 'w');
  server.set_manifest(f, ReleaseFixture::text(f.manifest(1)));
  server.set("/releases/velmora/beta/0.1.46/Velmora_0.1.46_x64-setup.exe",
             ReleaseServer::ok(f.artifact));

  Program p(f);
  ASSERT_EQ(p.call("check_app_update")["status"], "available");
  json::Json result;
  {
    // The write limit of 1 MiB applies only inside this scope, so the retry below has room for the
    // 3 MiB file.
    testing::FileSizeLimit limit(1024 * 1024);
    result = p.call("download_app_update");
  }
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["error"], en(texts::kCannotSaveFile));
  EXPECT_EQ(result["failedPhase"], "downloading");
  EXPECT_TRUE(result["canRetry"].get<bool>());
  EXPECT_TRUE(p.cache_names().empty());
  EXPECT_EQ(p.call("download_app_update")["status"], "ready");
}

// A cancel while the body still arrives: "cancelled" without an error text,
// no installer to hand on, and the partial download removed.
TEST(UpdateDownload, CancelDuringTheBodyLeavesNothingBehind) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  VELMORA_REQUIRE_MAILENV(env);
  ReleaseServer server(env);
  ReleaseFixture f;
  server.date_release(f);
  // 1 MiB in 16 KiB pieces is 64 pieces.
  f.artifact = std::string(1024 * 1024, 'a');
  server.set_manifest(f, ReleaseFixture::text(f.manifest(1)));
  // 64 pieces, 20 ms apart: the cancel lands well inside the body.
  server.set_slow("/releases/velmora/beta/0.1.46/Velmora_0.1.46_x64-setup.exe",
                  ReleaseServer::ok(f.artifact), std::chrono::milliseconds(20));

  Program p(f);
  ASSERT_EQ(p.call("check_app_update")["status"], "available");
  // Runs on its own thread so the cancel can be issued while the body arrives.
  auto download = std::async(std::launch::async, [&] { return p.call("download_app_update"); });
  auto& manager = *p.h.app.try_state<UpdateManager>();
  const auto received = [&] { return update_status_snapshot(manager)->downloadedBytes; };
  // Polls for up to 400 × 5 ms = 2 s until the first bytes are counted.
  for (int i = 0; i < 400 && received() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(received(), 0u);
  // The cancel must land after some bytes and before all of them.
  ASSERT_LT(received(), f.artifact.size());
  p.call("cancel_app_update");

  const auto result = download.get();
  EXPECT_EQ(result["status"], "cancelled");
  EXPECT_TRUE(result["error"].is_null());
  EXPECT_TRUE(p.cache_names().empty());
  // A cancelled download leaves nothing to install.
  EXPECT_EQ(p.h.call("install_app_update"), "error " + en(texts::kDownloadFirst));
}

// check → "available" → download → "ready" → install → the windows confirm →
// the installer receives the artifact's bytes and the program exits with 0;
// a file swapped, changed in its last byte, cut short or replaced by a link
// after "ready" is refused; a window that never confirms keeps the program
// after 30 s.
TEST(UpdateDownload, InstallHandsTheVerifiedBytesOverAfterEveryWindowConfirmed) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  VELMORA_REQUIRE_MAILENV(env);
  ReleaseFixture f;
  f.origin = "https://localhost:" + std::to_string(env.https_port());
  f.now = now_seconds();
  // Several MiB, so that the file is checked in more than one read.
  f.artifact = std::string(3 * 1024 * 1024, 'x') + "installer";
  const std::filesystem::path releases = serve_release(env, f);

  enum class Ending {
    confirmed,
    swapped,
    last_byte_changed,
    cut_short,
    linked,
    never_confirmed,
    confirmed_at_29s,
    cancelled_while_saving,
    hand_over_fails,
  };
  for (Ending ending :
       {Ending::confirmed, Ending::swapped, Ending::last_byte_changed, Ending::cut_short,
        Ending::linked, Ending::never_confirmed, Ending::confirmed_at_29s,
        Ending::cancelled_while_saving, Ending::hand_over_fails}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Program p(f);
    // The returned clock drives the exit guard, so the 30 s limit is reached without waiting.
    auto clock = p.with_desktop_exit();

    ASSERT_EQ(p.call("check_app_update")["status"], "available");
    ASSERT_EQ(p.call("download_app_update")["status"], "ready");
    const std::string final_name = "0.1.46-" + crypto::sha256_hex(f.artifact) + ".exe";
    const std::filesystem::path installer = p.cache() / final_name;
    std::string changed = f.artifact;
    std::optional<BiText> refusal;
    switch (ending) {
      case Ending::swapped:
        // Same size, different bytes: reported as an installer mismatch.
        testkit::write_file(installer, std::string(f.artifact.size(), 'q'));
        refusal = texts::kInstallerMismatch;
        break;
      case Ending::last_byte_changed:
        // Flips the lowest bit of the last byte only.
        changed.back() ^= 1;
        testkit::write_file(installer, changed);
        refusal = texts::kInstallerMismatch;
        break;
      case Ending::cut_short:
        // One byte short: reported as incomplete rather than mismatched.
        std::filesystem::resize_file(installer, f.artifact.size() - 1);
        refusal = texts::kDownloadedIncomplete;
        break;
      case Ending::linked:
        // The link leads to a faithful copy, and is still not followed.
        std::filesystem::rename(installer, p.cache() / "elsewhere");
        std::filesystem::create_symlink(p.cache() / "elsewhere", installer);
        refusal = texts::kDownloadedIncomplete;
        break;
      default:
        break;
    }
    const auto installing = p.call("install_app_update");
    // A refused install must not start the exit; an accepted one starts it exactly once.
    const auto prepare = p.h.host.events_named("velmra:prepare-exit");
    if (refusal) {
      EXPECT_EQ(installing["status"], "error");
      EXPECT_EQ(installing["error"], en(*refusal));
      EXPECT_EQ(installing["failedPhase"], "installing");
      EXPECT_TRUE(prepare.empty());
      EXPECT_TRUE(p.h.update_installer.records().empty());
      continue;
    }
    EXPECT_EQ(installing["status"], "installing");
    ASSERT_EQ(prepare.size(), 1u);
    if (ending == Ending::never_confirmed) {
      // At 29 s the install is still under way; at 30 s the guard returns it to "ready" with the
      // guard's text and no exit.
      clock->advance(std::chrono::seconds(29));
      EXPECT_EQ(p.call("read_app_update")["status"], "installing");
      clock->advance(std::chrono::seconds(1));
      const auto back = p.call("read_app_update");
      EXPECT_EQ(back["status"], "ready");
      EXPECT_EQ(back["error"], en(desktop_runtime::texts::kGuardTimedOutUpdate));
      EXPECT_FALSE(p.h.host.exit_code());
      EXPECT_TRUE(p.h.update_installer.records().empty());
      continue;
    }
    const std::string exit_id = prepare[0].payload.get<std::string>();
    // Cancelled after the exit was prepared but before any confirmation.
    if (ending == Ending::cancelled_while_saving) {
      EXPECT_EQ(p.call("cancel_app_update")["status"], "ready");
      // A late confirmation finds no exit to continue.
      (void)desktop_runtime::confirm_exit(p.h.app, "main", exit_id);
      // The clock passes the guard's limit and the sleep lets posted work run; the state must stay
      // "ready" with no exit.
      clock->advance(std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(p.call("read_app_update")["status"], "ready");
      EXPECT_FALSE(p.h.host.exit_code());
      EXPECT_TRUE(p.h.update_installer.records().empty());
      continue;
    }
    // Confirmed one second before the guard's limit.
    if (ending == Ending::confirmed_at_29s) clock->advance(std::chrono::seconds(29));
    if (ending == Ending::hand_over_fails) p.h.update_installer.fail_with("refused");
    ASSERT_TRUE(desktop_runtime::confirm_exit(p.h.app, "main", exit_id));
    if (ending == Ending::hand_over_fails) {
      // The failure is recorded first and announced just after: wait for both.
      json::Json failed;
      const auto announced = [&] {
        return !p.h.host.events_named(std::string(desktop_runtime::kDesktopErrorEvent)).empty();
      };
      // Polls for up to 500 × 10 ms = 5 s until the failure is both recorded and announced.
      for (int i = 0; i < 500 && (failed["status"] != "error" || !announced()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failed = p.call("read_app_update");
      }
      EXPECT_EQ(failed["error"], en(texts::kCouldNotStartInstaller));
      EXPECT_EQ(failed["failedPhase"], "installing");
      EXPECT_TRUE(failed["canRetry"].get<bool>());
      EXPECT_FALSE(p.h.host.events_named(std::string(desktop_runtime::kDesktopErrorEvent)).empty());
      EXPECT_FALSE(p.h.host.exit_code());
      // The retry goes through the whole exit again and succeeds.
      p.h.update_installer.fail_with("");
      ASSERT_EQ(p.call("install_app_update")["status"], "installing");
      const auto again = p.h.host.events_named("velmra:prepare-exit");
      // The retry prepares a second exit, confirmed by its own id.
      ASSERT_EQ(again.size(), 2u);
      ASSERT_TRUE(
          desktop_runtime::confirm_exit(p.h.app, "main", again[1].payload.get<std::string>()));
    }
    // Waits for up to 2 s for the exit code.
    for (int i = 0; i < 200 && !p.h.host.exit_code(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.h.host.exit_code(), 0);
    if (ending == Ending::confirmed_at_29s) {
      // The guard's moment passes without effect on the install under way.
      clock->advance(std::chrono::seconds(1));
      const auto after = p.call("read_app_update");
      EXPECT_EQ(after["status"], "installing");
      EXPECT_TRUE(after["error"].is_null());
      EXPECT_TRUE(p.h.host.events_named(std::string(desktop_runtime::kDesktopErrorEvent)).empty());
    }
    const auto records = p.h.update_installer.records();
    // Exactly one hand-over, with the artifact's hash, size, version and the passive install mode.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sha256, crypto::sha256_hex(f.artifact));
    EXPECT_EQ(records[0].size, f.artifact.size());
    EXPECT_EQ(records[0].version, "0.1.46");
    EXPECT_EQ(records[0].install_mode, "passive");
  }
  std::filesystem::remove_all(releases);
}

// The progress window drives a whole attempt: a failed download is retried
// there without opening the window again, "Restart" installs, a failed
// hand-over is retried as an install, and the confirmed exit hands the
// verified bytes over.
TEST(UpdateDownload, TheProgressWindowRetriesAndRestarts) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  VELMORA_REQUIRE_MAILENV(env);
  ReleaseServer server(env);
  ReleaseFixture f;
  server.date_release(f);
  const std::string artifact_path = "/releases/velmora/beta/0.1.46/Velmora_0.1.46_x64-setup.exe";
  server.set_manifest(f, ReleaseFixture::text(f.manifest(1)));
  // The first download gets same-length wrong bytes, so it fails the checksum.
  server.set(artifact_path, ReleaseServer::ok(std::string(f.artifact.size(), 'y')));

  Program p(f);
  (void)p.with_desktop_exit();
  const std::string label(kProgressWindowLabel);
  // Calls passed this window come from the progress window itself.
  const core::Window progress{label, "velmora://localhost/index.html?updater"};
  const auto act = [&](const json::Json& run_id, const std::string& action) {
    const std::string answer =
        p.h.call("app_update_window_action",
                 json::Json{{"runId", run_id}, {"action", action}}.dump(), progress);
    // Answers of the form "ok " plus JSON are parsed; any other answer is returned as a JSON
    // string for comparison.
    return answer.substr(0, 3) == "ok " ? json::Json::parse(answer.substr(3)) : json::Json(answer);
  };
  // Confirms the latest exit for the install and waits until it has run.
  const auto confirm = [&](std::size_t exits) {
    const auto prepare = p.h.host.events_named("velmra:prepare-exit");
    ASSERT_EQ(prepare.size(), exits);
    ASSERT_TRUE(
        desktop_runtime::confirm_exit(p.h.app, "main", prepare.back().payload.get<std::string>()));
    for (int i = 0; i < 300 && p.call("read_app_update")["status"] == "installing"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };

  ASSERT_EQ(p.call("check_app_update")["status"], "available");
  const auto failed = p.call("download_app_update");
  ASSERT_EQ(failed["error"], en(texts::kIncompleteOrChecksum));
  ASSERT_TRUE(p.h.host.window(label) && p.h.host.window(label)->visible);
  // Closing the progress window only hides it.
  EXPECT_FALSE(p.h.host.request_close(label));  // hidden, kept

  server.set(artifact_path, ReleaseServer::ok(f.artifact));
  p.h.host.clear_events();
  const auto ready = act(failed["runId"], "retry");
  ASSERT_EQ(ready["status"], "ready") << ready;
  // The retry is a new attempt with its own run id; the window is hidden with no visibility event.
  EXPECT_NE(ready["runId"], failed["runId"]);
  EXPECT_FALSE(p.h.host.window(label)->visible);
  EXPECT_TRUE(p.h.host.events_named(std::string(kUpdateWindowVisibleEvent)).empty());

  // Actions carrying a run id other than the current attempt's are refused.
  EXPECT_EQ(act(failed["runId"], "restart"), "error " + en(texts::kAttemptNotCurrent));
  p.h.update_installer.fail_with("refused");
  // "restart" installs, with the hand-over set to fail.
  EXPECT_EQ(act(ready["runId"], "restart")["status"], "installing");
  confirm(1);
  const auto refused = p.call("read_app_update");
  ASSERT_EQ(refused["error"], en(texts::kCouldNotStartInstaller));
  ASSERT_TRUE(refused["canRetry"].get<bool>());
  EXPECT_FALSE(p.h.host.exit_code());

  p.h.update_installer.fail_with("");
  // "retry" after a failed hand-over installs again rather than downloading.
  EXPECT_EQ(act(refused["runId"], "retry")["status"], "installing");
  confirm(2);
  for (int i = 0; i < 200 && !p.h.host.exit_code(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p.h.host.exit_code(), 0);
  const auto records = p.h.update_installer.records();
  ASSERT_EQ(records.size(), 1u);
  // Only the successful hand-over is recorded, with the verified bytes' hash.
  EXPECT_EQ(records[0].sha256, crypto::sha256_hex(f.artifact));
}

}  // namespace
}  // namespace velmora::app_updates
