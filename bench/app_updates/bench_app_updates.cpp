// Downloads and verifies a 200 MiB signed installer from the kit's HTTPS peer
// through the program's own path (check_app_update, then
// download_app_update: streaming hash and signature, fsync, the whole-file
// proof before "ready"), paired in each round with curl fetching the same
// file from the same server into the same folder.
//
// Reported per round: curl's time, the program's time to "ready", and the
// part of it spent streaming (until "verifying"). Memory: the resident size
// just before the download, the largest growth seen while the body streams
// (sampled every 2 ms), and the largest growth over the whole command
// (VmHWM after resetting it, so nothing is missed between samples).
//
// Goals: the program within 1.5x curl's time; growth while streaming under
// 32 MiB, since the body goes to disk piece by piece.
//
// Run it inside the kit's namespace, holding the integration lock (it writes
// the release under the kit's web root, as the integration tests do):
//   MAILENV_DIR=... flock /tmp/velmora-integration.lock
//     tests/servers/testns.sh build/bench/app_updates/bench_app_updates [rounds]
// (one command line).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../process_memory.hpp"
#include "app_updates/manager.hpp"
#include "app_updates/update_files.hpp"
#include "app_updates/release_fixture.hpp"
#include "testkit/command_harness.hpp"
#include "ui_language/ui_language.hpp"

using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kArtifactSize = 200u * 1024 * 1024;

// The release folder under the kit's web root, removed on every way out.
std::filesystem::path served_releases;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_app_updates: %s\n", why.c_str());
  if (!served_releases.empty()) std::filesystem::remove_all(served_releases);
  std::exit(1);
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

std::uint64_t vm_kib(const std::string& key) {
  if (auto kib = bench::vm_kib(key)) return *kib;
  die("no " + key + " in /proc/self/status");
}

void reset_peak() {
  if (!bench::reset_peak()) die("cannot reset VmHWM");
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Incompressible bytes, quickly.
std::string artifact_bytes() {
  std::string out(kArtifactSize, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

struct Round {
  double curl = 0, program = 0, streaming = 0;
  std::uint64_t streaming_growth_kib = 0, command_growth_kib = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto env = testkit::load_mailenv();
  if (!env) die("the test servers are not running (MAILENV_ENV)");
  ui_language::UI_LANGUAGE_ENGLISH = true;

  testing::ReleaseFixture f;
  f.origin = "https://localhost:" + std::to_string(env->https_port());
  f.now = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count();
  f.artifact = artifact_bytes();
  served_releases = std::filesystem::path(env->get("MAILENV_WWW")) / "releases";
  const auto beta = served_releases / "velmora" / "beta";
  std::filesystem::create_directories(beta / f.version);
  const std::string manifest = testing::ReleaseFixture::text(f.manifest(1));
  const std::string file_name = "Velmora_" + f.version + "_x64-setup.exe";
  testkit::write_file(beta / "latest.json", manifest);
  testkit::write_file(beta / "latest.json.sig", f.manifest_signature(manifest));
  testkit::write_file(beta / f.version / file_name, f.artifact);
  const std::string final_name =
      app_updates::installer_file_name(f.version, crypto::sha256_hex(f.artifact));
  const std::string url = f.origin + "/releases/velmora/beta/" + f.version + "/" + file_name;
  // Only the program's own buffers may count from here on.
  std::string().swap(f.artifact);
  malloc_trim(0);

  testing::CommandHarness h({"en-US"}, true);
  app_updates::register_update_manager(
      h.app,
      {"0.1.45", f.origin + std::string(app_updates::kManifestPath), f.signer.public_key_setting(),
       true, "passive"},
      system_clock());
  app_updates::load_update_preferences(h.app);
  h.host.add_window("main", "velmora://localhost/index.html");
  auto& manager = *h.app.try_state<app_updates::UpdateManager>();
  const auto cache = h.folders.app_cache_dir() / "velmora-updates";
  const auto curl_out = h.folders.app_cache_dir() / "curl.out";
  std::filesystem::create_directories(h.folders.app_cache_dir());

  if (h.call("check_app_update").find("\"available\"") == std::string::npos)
    die("the check did not find the release");

  std::printf("artifact %zu MiB, %d rounds\n", kArtifactSize >> 20, rounds);
  std::printf("%-6s %9s %11s %12s %7s %14s %12s\n", "round", "curl s", "program s", "streaming s",
              "ratio", "stream +MiB", "total +MiB");
  std::vector<Round> results;
  for (int r = 0; r < rounds; ++r) {
    Round round;
    std::filesystem::remove(curl_out);
    auto start = Steady::now();
    if (std::system(("curl -sS --fail -o '" + curl_out.string() + "' '" + url + "'").c_str()) != 0)
      die("curl failed");
    round.curl = seconds_since(start);
    std::filesystem::remove(curl_out);

    std::filesystem::remove(cache / final_name);
    h.host.clear_events();
    malloc_trim(0);
    const std::uint64_t before = vm_kib("VmRSS");
    reset_peak();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> streaming_peak{before};
    std::atomic<double> streaming_seconds{0};
    start = Steady::now();
    std::thread sampler([&] {
      bool streaming = false;
      while (!stop) {
        const std::uint64_t rss = vm_kib("VmRSS");
        auto s = app_updates::update_status_snapshot(manager);
        if (s && s->status == app_updates::UpdatePhase::downloading) {
          streaming = true;
          if (rss > streaming_peak) streaming_peak = rss;
        } else if (streaming) {
          streaming = false;
          streaming_seconds = seconds_since(start);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const std::string answer = h.call("download_app_update");
    round.program = seconds_since(start);
    stop = true;
    sampler.join();
    if (answer.find("\"status\":\"ready\"") == std::string::npos) die("download: " + answer);
    round.streaming = streaming_seconds;
    round.streaming_growth_kib = streaming_peak - before;
    round.command_growth_kib = vm_kib("VmHWM") - before;
    std::printf("%-6d %9.3f %11.3f %12.3f %7.2f %14.1f %12.1f\n", r + 1, round.curl, round.program,
                round.streaming, round.program / round.curl, mib(round.streaming_growth_kib),
                mib(round.command_growth_kib));
    results.push_back(round);
  }

  std::vector<double> curl, program, ratio;
  std::uint64_t streaming_growth = 0, command_growth = 0;
  for (const auto& r : results) {
    curl.push_back(r.curl);
    program.push_back(r.program);
    ratio.push_back(r.program / r.curl);
    streaming_growth = std::max(streaming_growth, r.streaming_growth_kib);
    command_growth = std::max(command_growth, r.command_growth_kib);
  }
  std::printf("median: curl %.3f s, program %.3f s, ratio %.2f (goal <= 1.50)\n", median(curl),
              median(program), median(ratio));
  std::printf("largest growth: while streaming %.1f MiB (goal < 32), whole command %.1f MiB\n",
              mib(streaming_growth), mib(command_growth));
  std::filesystem::remove_all(served_releases);
  return 0;
}
