/*
 * Loads the sealed grant of a target from the bridge's targets directory and checks it, including
 * the vault directory it points at. A grant with a storage binding is checked against a managed
 * root: two marker files, the objects directory, two entries and a 360-byte header with a copy. A
 * grant without one is checked against a 132-byte vault.qbf header. list_targets runs load_grant
 * over every grant file and keeps the ones that pass.
 */
#include "vault_targets.hpp"

#include <cstring>

#include "bridge_fs.hpp"
#include "quarrybox_transfer.hpp"
#include "support/crypto.hpp"
#include "age_encryption.hpp"

namespace quarrybox::transfer {

namespace {

using K = TransferErrorKind;

// Reads four bytes as a little-endian value. For example, bytes 68 01 00 00 give 360.
std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Needs exactly 360 bytes with the eight-byte marker, and the words 1, 360 and 4 at offsets 8, 12
// and 16. vault_id must equal the hex of bytes 32 to 47, the storage id the hex of bytes 48 to 63,
// and the whole header must hash to the binding's digest.
bool valid_managed_header(std::string_view h, std::string_view vault_id,
                          const ManagedBinding& binding) {
  return h.size() == 360 && h.substr(0, 8) == std::string_view("QBKIVOK\0", 8) &&
         le32(h.data() + 8) == 1 && le32(h.data() + 12) == 360 && le32(h.data() + 16) == 4 &&
         hex_encode(h.substr(32, 16)) == vault_id &&
         hex_encode(h.substr(48, 16)) == binding.storage_id &&
         velmora::crypto::sha256_hex(h) == binding.header_sha256;
}

Status check_managed_root(const CheckedDirectory& root, std::string_view vault_id,
                          const ManagedBinding& binding) {
  if (binding.profile != 4 || binding.storage_id.size() != 32 || binding.header_sha256.size() != 64)
    return K::Invalid;
  // If either marker file is present, the root is refused with Conflict.
  for (const char* marker : {".kivo-create-incomplete", ".kivo-copy-incomplete"}) {
    auto present = root.probe(marker);
    if (!present) return present.error();
    if (*present) return K::Conflict;
  }
  QB_TRY(root.child("objects"));
  // Both entries must be readable by metadata, whose failure is returned, and neither may be a
  // directory.
  for (const char* name : {"writer.lock", "registry.sqlite"}) {
    auto facts = root.metadata(name);
    if (!facts) return facts.error();
    if (facts->type == EntryType::directory) return K::Path;
  }
  bool valid = false;
  // Only one of the header and its copy needs to validate. A missing or unreadable one simply does
  // not count, and if neither validates the result is Conflict.
  for (const char* name : {"KIVO-HEADER", "KIVO-HEADER.copy"}) {
    auto present = root.probe(name);
    if (!present) return present.error();
    if (!*present) continue;
    auto facts = root.metadata(name);
    if (!facts) return facts.error();
    if (facts->type == EntryType::directory) return K::Path;
    auto bytes = root.read(name, kManagedHeaderLimit);
    if (bytes && valid_managed_header(bytes->view(), vault_id, binding)) valid = true;
  }
  return valid ? ok_status() : Status(K::Conflict);
}

}  // namespace

// Accepts only lowercase text of 36 characters, with dashes at 8, 13, 18 and 23 and '4' at 14,
// such as 0f8fad5b-d9cb-469f-a165-70867728950e. Uppercase digits are Invalid.
Status check_canonical_id(std::string_view t) {
  if (t.size() != 36) return K::Invalid;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return K::Invalid;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return K::Invalid;
    }
  }
  if (t[14] != '4') return K::Invalid;  // the version nibble
  return ok_status();
}

std::uint64_t grant_payload_limit(const Grant& grant) {
  return grant.version == 2 ? kMaxPayloadBytes : kMaxPayloadBytesV1;
}

Result<CheckedDirectory> open_vault_root(const fs::path& path, std::string_view vault_id,
                                         const std::optional<ManagedBinding>& binding) {
  auto root = CheckedDirectory::open(path);
  if (!root) return root.error();
  if (binding) {
    QB_TRY(check_managed_root(*root, vault_id, *binding));
    return root;
  }
  // Without a binding, vault.qbf must be 132 bytes, start with its marker, hold 1 at offset 8 and
  // carry vault_id as the hex of bytes 12 to 27. Any mismatch is Conflict.
  auto header = root->read("vault.qbf", kVaultHeaderLimit);
  if (!header) return header.error();
  const std::string_view h = header->view();
  if (h.size() != 132 || h.substr(0, 8) != std::string_view("QBF1HDR\0", 8) ||
      le32(h.data() + 8) != 1 || hex_encode(h.substr(12, 16)) != vault_id)
    return K::Conflict;
  return root;
}

Status check_vault_root(const fs::path& root, std::string_view vault_id,
                        const std::optional<ManagedBinding>& binding) {
  QB_TRY(open_vault_root(root, vault_id, binding));
  return ok_status();
}

Result<Grant> load_grant(const CheckedDirectory& bridge, std::string_view target_id,
                         LocalKeySource& keys) {
  // The id is checked before it becomes part of a file name.
  QB_TRY(check_canonical_id(target_id));
  auto targets = bridge.child_if_present("targets");
  if (!targets) return targets.error();
  if (!*targets) return K::UnknownTarget;
  const std::string file = std::string(target_id) + ".bin";
  auto present = (*targets)->probe(file);
  if (!present) return present.error();
  if (!*present) return K::UnknownTarget;
  // Result has no default constructor, so the grant starts as Invalid. The block ends the sealed
  // and unprotected buffers before the checks below.
  Result<Grant> grant = K::Invalid;
  {
    auto sealed = (*targets)->read(file, kGrantFileLimit);
    if (!sealed) return sealed.error();
    auto plain = protect_local_data(sealed->view(), ProtectDirection::unprotect, keys);
    if (!plain) return plain.error();
    grant = parse_grant(plain->view());
  }
  if (!grant) return grant.error();
  const Grant& g = *grant;
  // Version 1 needs nothing more, version 2 needs a storage binding, and any other version is
  // Invalid.
  if (g.version == 1) {
  } else if (g.version == 2) {
    if (!g.storage) return K::Invalid;
  } else {
    return K::Invalid;
  }
  if (g.id != target_id) return K::Invalid;
  if (g.purpose && *g.purpose != "velmora") return K::Invalid;
  QB_TRY(check_canonical_id(g.id));
  QB_TRY(decode_hex_key(g.capability.view()));  // the decoded key is wiped at once
  QB_TRY(parse_age_recipient(g.recipient));
  // The file-system check comes last, after the text checks.
  QB_TRY(check_vault_root(g.root, g.vault_id, g.storage));
  return grant;
}

Result<Grant> load_grant(const fs::path& bridge, std::string_view target_id, LocalKeySource& keys) {
  QB_TRY(check_canonical_id(target_id));
  auto dir = CheckedDirectory::open_if_present(bridge);
  if (!dir) return dir.error();
  if (!*dir) return K::UnknownTarget;
  return load_grant(**dir, target_id, keys);
}

Result<std::vector<TargetInfo>> list_targets(LocalKeySource& keys) {
  auto bridge = bridge_root();
  if (!bridge) return bridge.error();
  std::vector<TargetInfo> out;
  auto dir = CheckedDirectory::open_if_present(*bridge);
  if (!dir) return dir.error();
  // A missing bridge or targets directory gives an empty list, not an error.
  if (!*dir) return out;
  auto targets = (*dir)->child_if_present("targets");
  if (!targets) return targets.error();
  if (!*targets) return out;
  auto files = (*targets)->list("bin", 32, 1048576);
  if (!files) return files.error();
  for (const std::string& file : *files) {
    auto grant = load_grant(**dir, fs::path(file).stem().native(), keys);
    // A grant failing any load_grant check, including a file stem that is not a canonical id, is
    // left out silently.
    if (!grant) continue;
    out.push_back({grant->id, grant->label, grant_payload_limit(*grant)});
  }
  return out;
}

}  // namespace quarrybox::transfer
