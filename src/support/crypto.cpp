/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256, random bytes and memory wiping, and implements hex and
 * base64 by hand. Hash, MAC and random failures abort the process instead of returning an error,
 * so callers always get a full result. Base64 has a strict decoder that accepts exactly the text
 * base64_encode produces and a lenient one that skips what it cannot read. uuid_v4 builds on
 * random_bytes and hex_lower.
 */
#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

namespace velmora::crypto {

namespace {

// Digit tables indexed by a 4-bit and a 6-bit value; hex_value and b64_value below invert them.
const char kHex[] = "0123456789abcdef";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// OpenSSL wants a real pointer even for empty input.
const unsigned char* bytes_of(std::string_view s) {
  // A static byte gives a valid address for empty input; the size passed with it is zero, so it is
  // never read.
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and reports the length written; any length other than 32 also
  // counts as failure.
  if (EVP_Digest(bytes_of(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();  // only an allocation failure inside OpenSSL gets here
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // HMAC takes the key length as an int, so a longer key is refused before the cast could truncate
  // it. An empty key is allowed.
  if (key.size() > static_cast<std::size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(data), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0xA5 gives "a5".
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view hex) {
  // Odd length is refused before any work; an empty string decodes to an empty vector.
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  std::string out;
  // Four characters per started 3-byte group: 4 input bytes reserve (6 / 3) * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits, then emits four 6-bit indexes from the top down.
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two leftover bytes give two or three characters plus padding, keeping the length a
  // multiple of 4: 5 bytes encode to 8 characters.
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Padding counts only at the very end; an '=' anywhere else fails in b64_value below.
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t data_chars = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k < data_chars) {
        d = b64_value(text[i + k]);
        if (d < 0) return std::nullopt;  // also '=' in the middle
      }
      // Padded positions add zero bits, so v always holds 24 bits and the byte shifts below match
      // a full group.
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // data_chars of 2, 3 or 4 yields 1, 2 or 3 bytes. Example: "QQ==" gives v = 0x410000 and the
    // single byte 0x41; "QR==" leaves 0x1000 in the padded bits and is refused by the check below.
    out.push_back(static_cast<char>(v >> 16 & 0xff));
    if (data_chars >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (data_chars == 4) out.push_back(static_cast<char>(v & 0xff));
    // The bits the padding stands for must be zero, so every byte string has
    // exactly one encoding.
    if (data_chars == 2 && (v & 0xffff) != 0) return std::nullopt;
    if (data_chars == 3 && (v & 0xff) != 0) return std::nullopt;
  }
  return out;
}

// Base64 text as lenient readers take it: characters outside the alphabet are
// skipped, "=" ends a group wherever it stands (two encoded pieces joined into
// one word), missing padding is no fault and the bits a short group leaves over
// are dropped, whatever their value.
std::string base64_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  const auto flush = [&] {
    // A group of n characters holds 6n bits: two give one byte (bits >> 4), three give two (bits
    // >> 10, bits >> 2), one gives none.
    if (count >= 2) out.push_back(static_cast<char>(bits >> (6 * count - 8) & 0xff));
    if (count >= 3) out.push_back(static_cast<char>(bits >> (6 * count - 16) & 0xff));
    bits = 0;
    count = 0;
  };
  for (char c : text) {
    if (c == '=') {
      flush();
      continue;
    }
    const int value = b64_value(c);
    if (value < 0) continue;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    // Four characters make 24 bits, exactly three bytes, and the group starts over.
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16 & 0xff));
      out.push_back(static_cast<char>(bits >> 8 & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  flush();
  return out;
}

void random_bytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    // RAND_bytes takes an int count, so large requests are filled in 1 MiB chunks.
    const int chunk = size > (1u << 20) ? (1 << 20) : static_cast<int>(size);
    if (RAND_bytes(out, chunk) != 1) std::abort();  // no safe way to go on without randomness
    out += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

std::string uuid_v4() {
  std::uint8_t b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The 32 hex digits are split 8-4-4-4-12 into the hyphenated form.
  std::string hex = hex_lower(b, sizeof b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

void wipe(void* data, std::size_t size) {
  // A null pointer or zero size does nothing.
  if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace velmora::crypto
