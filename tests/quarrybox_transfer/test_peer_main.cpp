// The test peer as a process of its own:
//   quarrybox_test_peer hold-lock DIR
//       takes DIR/.LOCK, writes "locked" to standard output and keeps the lock
//       until standard input closes.
//   quarrybox_test_peer import KEY_FILE TARGET_ID ROOT IDENTITY_FILE CAPABILITY_FILE
//       [good|wrong|malformed|none] [age]
//       imports the queue of the vault at ROOT ($LOCALAPPDATA gives the bridge)
//       and prints the number of imported packets.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bridge_fs.hpp"
#include "test_peer.hpp"

namespace tp = quarrybox::test_peer;
namespace qt = quarrybox::transfer;

int main(int argc, char** argv) {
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
    qt::KeyFileSource keys(argv[2]);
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
    auto n = tp::import_queue(*bridge, vault, options, keys);
    if (!n) {
      std::printf("%s\n", std::string(qt::debug_name(n.error())).c_str());
      return 1;
    }
    std::printf("%d\n", *n);
    return 0;
  }
  std::fprintf(stderr, "usage: quarrybox_test_peer hold-lock DIR | import ...\n");
  return 64;
}
