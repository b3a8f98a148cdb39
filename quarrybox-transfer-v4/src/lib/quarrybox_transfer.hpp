#pragma once
// The public entries of the vault transfer library. Each is a plain blocking call
// that forms the bridge directory afresh, starts no thread, keeps no state between
// calls and answers its result or one TransferErrorKind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_protection.hpp"
#include "transfer_error.hpp"

namespace quarrybox::transfer {

// The 24-byte domain label that starts every transfer MAC; the vault side uses
// the very same text.
inline constexpr std::string_view kMacDomainLabel = "quarrybox-transfer-mac/1";
static_assert(kMacDomainLabel.size() == 24);

struct TargetInfo {
  std::string id;
  std::string label;
  std::uint64_t max_payload_bytes = 0;
};

inline constexpr std::string_view kStateImported = "imported_receipt";
inline constexpr std::string_view kStateQueued = "queued_unverified";
inline constexpr std::string_view kStatePrepared = "prepared";

struct RequestStatus {
  std::string target_id;
  std::string deposit_id;
  std::string state;
};

// The usable targets in ascending order of their identifiers; a grant that fails
// any check is left out. No lock, no write.
Result<std::vector<TargetInfo>> list_targets(LocalKeySource& keys);

// Deposits one file: "imported_receipt" or "queued_unverified".
Result<RequestStatus> deposit_file(LocalKeySource& keys, std::string_view target_id,
                                   std::string_view deposit_id, std::string_view name,
                                   std::string_view media_type, std::string_view payload);
// Delivers a spooled deposit again: "imported_receipt" or "queued_unverified".
Result<RequestStatus> resume_request(LocalKeySource& keys, std::string_view target_id,
                                     std::string_view deposit_id);
// Read-only: nothing known, or "imported_receipt", "queued_unverified", "prepared".
Result<std::optional<RequestStatus>> read_request_state(LocalKeySource& keys,
                                                        std::string_view target_id,
                                                        std::string_view deposit_id);

}  // namespace quarrybox::transfer
