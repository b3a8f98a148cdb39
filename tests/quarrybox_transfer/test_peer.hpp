#pragma once
// The vault application's side of the bridge, as a test peer: it provisions vault
// roots and grants, imports queued packets and writes receipts, with knobs for the
// adverse cases. test_peer_main.cpp runs it as a process of its own, so that its
// locks are really held by another process.

#include <filesystem>
#include <string>
#include <vector>

#include "local_protection.hpp"
#include "secret_buffer.hpp"
#include "transfer_records.hpp"

namespace quarrybox::test_peer {

namespace fs = std::filesystem;
using transfer::Grant;
using transfer::LocalKeySource;
using transfer::Result;
using transfer::SecretBytes;
using transfer::Status;

struct VaultOptions {
  bool managed = false;       // a managed storage root instead of vault.qbf
  std::uint32_t version = 1;  // the grant's profile
  bool make_queue = true;     // the queue directory inbox-lab/bridge-queue
};

struct Vault {
  std::string target_id;
  fs::path root;
  fs::path identity_file;  // the age identity in age-keygen's file form
  std::string recipient;
  std::string capability;
};

// Makes a vault root under `root` and writes its grant into the bridge's targets/.
Result<Vault> provision(const fs::path& bridge, const fs::path& root, const VaultOptions& options,
                        LocalKeySource& keys);
// Protects and writes a grant file as the vault application would.
Status write_grant(const fs::path& bridge, const Grant& grant, LocalKeySource& keys);
// Protects and writes bytes under a name (grants, receipts, damaged records).
Status write_protected(const fs::path& path, std::string_view plain, LocalKeySource& keys);

enum class ReceiptMode { good, wrong_fingerprint, malformed, none };

// One file the import took in, as the vault would store it.
struct ImportedFile {
  std::string deposit_id;
  std::string name;
  std::string media_type;
  std::string sha256;  // of the decrypted bytes
};

struct ImportOptions {
  ReceiptMode receipt = ReceiptMode::good;
  bool use_age_command = false;                   // decrypt with `age -d` in place of our decryptor
  std::vector<ImportedFile>* imported = nullptr;  // when set, each imported file is added
};

// Imports every packet of the vault's queue under the queue lock: checks the MAC,
// decrypts, checks the request against its packet and its own digest, writes the
// receipt and removes the packet. Answers the number imported; a packet that
// fails a check stays and fails the import (Authentication/Invalid).
Result<int> import_queue(const fs::path& bridge, const Vault& vault, const ImportOptions& options,
                         LocalKeySource& keys);

// Adversity: fill the vault's queue with other files, take the queue away, or
// flip one byte in the middle of a file (a protected blob).
void fill_queue(const Vault& vault, int files);
void remove_queue(const Vault& vault);
void corrupt_file(const fs::path& path);

}  // namespace quarrybox::test_peer
