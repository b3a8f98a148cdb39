// The program with a test release origin, the test run's update key and an
// installer that only records what it was handed, to drive a whole update
// from the windows. All three come from this executable's own arguments:
//   --update-origin=https://localhost:PORT  --update-key=BASE64
//   --update-record-dir=DIR
// The installer writes DIR/installer.json ({"sha256","size","version","mode"})
// and reports success, after which the program exits with status 0; the
// status the program ends with is written to DIR/exit-status, since the
// WebDriver that starts it does not report it.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_updates/manifest.hpp"
#include "shell/gtk/shell_main.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace {

std::error_code write_record(const std::filesystem::path& path, std::string_view text) {
  return velmora::write_file_atomic(path, text, velmora::unique_temp_path(path));
}

class FileRecordingInstaller : public velmora::platform::UpdateInstaller {
 public:
  explicit FileRecordingInstaller(std::filesystem::path dir) : dir_(std::move(dir)) {}
  bool start(std::string_view bytes, const std::string& version, const std::string& install_mode,
             std::string* error) override {
    velmora::json::OrderedJson record;
    record["sha256"] = velmora::crypto::sha256_hex(bytes);
    record["size"] = bytes.size();
    record["version"] = version;
    record["mode"] = install_mode;
    if (auto failed = write_record(dir_ / "installer.json", record.dump())) {
      if (error) *error = failed.message();
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
};

// The value of "--NAME=VALUE" when `arg` is that option.
std::optional<std::string> option(std::string_view arg, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  if (arg.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(arg.substr(prefix.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string origin, key, record_dir;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (auto v = option(argv[i], "update-origin")) {
      origin = *v;
    } else if (auto k = option(argv[i], "update-key")) {
      key = *k;
    } else if (auto d = option(argv[i], "update-record-dir")) {
      record_dir = *d;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (origin.empty() || key.empty() || record_dir.empty()) {
    std::fputs(
        "update_test_app: --update-origin, --update-key and --update-record-dir are needed\n",
        stderr);
    return 2;
  }
  FileRecordingInstaller installer(record_dir);
  velmora::lib::StartupSteps steps;
  steps.update_installer = &installer;
  steps.adjust_context = [&](velmora::config::AppContext& context) {
    context.config.updater.endpoints = {origin + std::string(velmora::app_updates::kManifestPath)};
    context.config.updater.pubkey = key;
  };
  rest.push_back(nullptr);
  const int status =
      velmora::shell::gtk::shell_main(static_cast<int>(rest.size()) - 1, rest.data(), steps);
  (void)write_record(std::filesystem::path(record_dir) / "exit-status", std::to_string(status));
  return status;
}
