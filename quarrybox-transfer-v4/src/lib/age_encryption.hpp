#pragma once
// The age file-encryption format (age-encryption.org/v1) with X25519 recipients:
// Bech32 recipient and identity texts, the X25519 stanza, HKDF-SHA256 over HMAC,
// and the ChaCha20-Poly1305 STREAM payload in 64 KiB chunks. Binary, not armored.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "secret_buffer.hpp"
#include "transfer_error.hpp"

namespace quarrybox::transfer {

using X25519Key = std::array<std::uint8_t, 32>;

// "age1…" (lower case, or all upper case as Bech32 allows): 32-byte public key.
Result<X25519Key> parse_age_recipient(std::string_view text);
std::string format_age_recipient(const X25519Key& public_key);

// "AGE-SECRET-KEY-1…": the 32-byte secret scalar.
Result<SecretBytes> parse_age_identity(std::string_view text);
SecretBytes format_age_identity(std::string_view secret);
X25519Key age_public_key(std::string_view secret);
// A new identity's secret scalar.
SecretBytes new_age_identity();

// Encrypts to one recipient; fails (Authentication) when the recipient is a
// low-order point.
Result<SecretBytes> age_encrypt(std::string_view plaintext, const X25519Key& recipient);
// Invalid for a malformed file; Authentication when no stanza opens with the
// identity or any tag does not verify.
Result<SecretBytes> age_decrypt(std::string_view ciphertext, std::string_view identity_secret);

// Makes libsodium ready (once per process; later calls are cheap). Without it no
// cipher can run safely, so a failure ends the process, as a failed random source does.
void require_sodium();

// HKDF-SHA256 (RFC 5869) giving 32 bytes.
SecretBytes hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info);

}  // namespace quarrybox::transfer
