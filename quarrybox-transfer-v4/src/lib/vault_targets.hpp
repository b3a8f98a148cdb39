#pragma once
// Identifiers, grants and vault roots.

#include <filesystem>
#include <optional>
#include <string_view>

#include "bridge_fs.hpp"
#include "local_protection.hpp"
#include "transfer_error.hpp"
#include "transfer_records.hpp"

namespace quarrybox::transfer {

// Exactly a version-4 UUID in its 36-character lower-case hyphenated form.
Status check_canonical_id(std::string_view text);

// Reads, unprotects and checks the grant B/targets/<target_id>.bin, then its vault
// root. UnknownTarget when the file is absent.
Result<Grant> load_grant(const std::filesystem::path& bridge, std::string_view target_id,
                         LocalKeySource& keys);
Result<Grant> load_grant(const CheckedDirectory& bridge, std::string_view target_id,
                         LocalKeySource& keys);

Status check_vault_root(const std::filesystem::path& root, std::string_view vault_id,
                        const std::optional<ManagedBinding>& binding);
// The checked vault root, left open for the steps inside it.
Result<CheckedDirectory> open_vault_root(const std::filesystem::path& root,
                                         std::string_view vault_id,
                                         const std::optional<ManagedBinding>& binding);

// 8 MiB for a version-1 grant, 25 MiB for version 2.
std::uint64_t grant_payload_limit(const Grant& grant);

}  // namespace quarrybox::transfer
