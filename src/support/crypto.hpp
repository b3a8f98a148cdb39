#pragma once
// Hashes, MACs, encodings and identifiers (OpenSSL underneath).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
Digest hmac_sha256(std::string_view key, std::string_view data);

std::string hex_lower(const std::uint8_t* data, std::size_t size);
inline std::string hex_lower(const Digest& d) { return hex_lower(d.data(), d.size()); }
std::optional<Bytes> hex_decode(std::string_view hex);  // either case, even length

// Standard alphabet with padding. Decoding is strict: no white space, no missing or
// extra padding, no non-zero trailing bits, no URL-safe characters.
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);
// Base64 as mail readers take it, for text from outside that must be read
// rather than refused: never fails (see the definition for what it forgives).
std::string base64_decode_lenient(std::string_view text);

// Random version 4 UUID from the system's random source, hyphenated lower case.
std::string uuid_v4();
// Cryptographically secure random bytes; aborts the process if the source fails.
void random_bytes(std::uint8_t* out, std::size_t size);

// Overwrites memory in a way the compiler cannot drop (for passwords).
void wipe(void* data, std::size_t size);
inline void wipe(std::string& s) {
  wipe(s.data(), s.size());
  s.clear();
}

}  // namespace velmora::crypto
