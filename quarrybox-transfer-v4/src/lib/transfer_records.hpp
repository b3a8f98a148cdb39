#pragma once
// The JSON records of one deposit and of a vault grant. Written compactly with the
// keys in declared order; read strictly (any key order, white space between tokens,
// every listed key required unless optional, no other key, no key twice, integers
// only as plain unsigned digits within their width). Any reading fault is Invalid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secret_buffer.hpp"
#include "transfer_error.hpp"

namespace quarrybox::transfer {

inline constexpr std::string_view kRequestProfile = "orrisfield.kivo-transfer/1";
inline constexpr std::string_view kMediaMessage = "message/rfc822";
inline constexpr std::string_view kMediaAttachment = "application/octet-stream";

inline constexpr std::uint64_t kMaxPayloadBytes = 26214400;
inline constexpr std::uint64_t kMaxPayloadBytesV1 = 8388608;
inline constexpr std::uint64_t kMaxRequestBytes = 35651584;
inline constexpr std::uint64_t kMaxCiphertextBytes = 35717120;
inline constexpr std::uint64_t kMaxCiphertextText = 47622828;
inline constexpr std::uint64_t kMaxPacketBytes = 47626924;

// The plaintext that is encrypted to the target. Only the vault side reads it.
struct DepositRequest {
  std::uint32_t version = 1;
  std::string target_id;
  std::string deposit_id;
  SecretBytes name;
  std::string media_type;
  std::uint64_t byte_length = 0;
  std::string sha256;
  SecretBytes data;  // decoded file bytes
};

struct Wire {
  std::uint32_t version = 1;
  std::string target_id;
  std::string deposit_id;
  std::string ciphertext;  // Base64 text
  std::string auth;        // 64 hex digits
};

struct Spool {
  std::uint32_t version = 1;
  std::string fingerprint;
  Wire wire;
};

struct CompactReceipt {
  std::uint32_t version = 1;
  std::string target_id;
  std::string deposit_id;
  std::string fingerprint;
  std::string cipher_digest;
};

struct ManagedBinding {
  std::uint32_t profile = 4;
  std::string storage_id;
  std::string header_sha256;
};

struct Grant {
  std::uint32_t version = 1;
  std::string id;
  std::string label;
  std::string vault_id;
  std::string root;
  std::string recipient;
  SecretBytes capability;  // key material, as its 64-digit text
  std::optional<ManagedBinding> storage;
  std::optional<std::string> purpose;
};

// Computes byte length, SHA-256 and Base64 from the payload. Invalid when the
// name is not UTF-8. The caller applies the size limit.
Result<SecretBytes> serialize_deposit_request(std::string_view target_id,
                                              std::string_view deposit_id, std::string_view name,
                                              std::string_view media_type,
                                              std::string_view payload);
// Over kMaxPacketBytes: Limit.
Result<SecretBytes> serialize_wire(const Wire& wire);
Result<SecretBytes> serialize_spool(const Spool& spool);
Result<SecretBytes> serialize_receipt(const CompactReceipt& receipt);
Result<SecretBytes> serialize_grant(const Grant& grant);

Result<DepositRequest> parse_deposit_request(std::string_view text);
Result<Wire> parse_wire(std::string_view text);
Result<Spool> parse_spool(std::string_view text);
Result<CompactReceipt> parse_receipt(std::string_view text);
Result<Grant> parse_grant(std::string_view text);

}  // namespace quarrybox::transfer
