// The test peer as a process of its own:
//   quarrybox_test_peer hold-lock DIR
//       takes DIR/.LOCK, writes "locked" to standard output and keeps the lock
//       until standard input closes.
//   quarrybox_test_peer import KEY_FILE TARGET_ID ROOT IDENTITY_FILE CAPABILITY_FILE
//       [good|wrong|malformed|none] [age]
//       imports the queue of the vault at ROOT ($LOCALAPPDATA gives the bridge)
//       and prints the number of imported packets, then one line per imported
//       file: its deposit id, the SHA-256 of its bytes, its media type, its name.
//   quarrybox_test_peer provision KEY_FILE ROOT
//       makes a vault root at ROOT with its grant, its age identity in
//       ROOT.age-identity and its capability in ROOT.capability, and prints
//       the target id.
// KEY_FILE "secret-service" takes the per-user key from the Secret Service,
// as the program does; any other value names a test key file.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bridge_fs.hpp"
#include "platform/linux/linux_services.hpp"
#include "test_peer.hpp"

namespace tp = quarrybox::test_peer;
namespace qt = quarrybox::transfer;

namespace {

// The key source a command line names; `store` must outlive it.
std::unique_ptr<qt::LocalKeySource> key_source(const char* name,
                                               velmora::platform::CredentialStore& store) {
  if (std::strcmp(name, "secret-service") == 0) {
    return std::make_unique<qt::SecretStoreKeySource>(store);
  }
  return std::make_unique<qt::KeyFileSource>(name);
}

}  // namespace

int main(int argc, char** argv) {
  velmora::platform::linux_desktop::SecretServiceStore store;
  if (argc == 4 && std::strcmp(argv[1], "provision") == 0) {
    auto keys = key_source(argv[2], store);
    auto bridge = qt::bridge_root();
    if (!bridge || !qt::ensure_directory(*bridge)) return 2;
    const std::filesystem::path root = argv[3];
    auto vault = tp::provision(*bridge, root, {}, *keys);
    if (!vault) {
      std::printf("%s\n", std::string(qt::debug_name(vault.error())).c_str());
      return 1;
    }
    std::filesystem::rename(vault->identity_file, root.string() + ".age-identity");
    std::ofstream(root.string() + ".capability") << vault->capability << "\n";
    std::printf("%s\n", vault->target_id.c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "hold-lock") == 0) {
    auto lock = qt::lock_directory(argv[2]);
    if (!lock) {
      std::printf("%s\n", std::string(qt::debug_name(lock.error())).c_str());
      return 2;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc >= 7 && std::strcmp(argv[1], "import") == 0) {
    auto keys = key_source(argv[2], store);
    tp::Vault vault;
    vault.target_id = argv[3];
    vault.root = argv[4];
    vault.identity_file = argv[5];
    std::ifstream cap(argv[6]);
    std::getline(cap, vault.capability);
    tp::ImportOptions options;
    const std::string mode = argc > 7 ? argv[7] : "good";
    options.receipt = mode == "wrong"       ? tp::ReceiptMode::wrong_fingerprint
                      : mode == "malformed" ? tp::ReceiptMode::malformed
                      : mode == "none"      ? tp::ReceiptMode::none
                                            : tp::ReceiptMode::good;
    options.use_age_command = argc > 8 && std::strcmp(argv[8], "age") == 0;
    auto bridge = qt::bridge_root();
    if (!bridge) return 2;
    std::vector<tp::ImportedFile> imported;
    options.imported = &imported;
    auto n = tp::import_queue(*bridge, vault, options, *keys);
    if (!n) {
      std::printf("%s\n", std::string(qt::debug_name(n.error())).c_str());
      return 1;
    }
    std::printf("%d\n", *n);
    for (const tp::ImportedFile& file : imported) {
      std::printf("%s %s %s %s\n", file.deposit_id.c_str(), file.sha256.c_str(),
                  file.media_type.c_str(), file.name.c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "usage: quarrybox_test_peer hold-lock DIR | import ... | provision ...\n");
  return 64;
}
