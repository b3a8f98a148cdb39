/*
 * Encrypts and decrypts age v1 files for one X25519 recipient. Encryption draws a 16-byte file key
 * and an ephemeral key pair. It wraps the file key under an HKDF key from the shared secret, and
 * authenticates the header with an HMAC keyed from the file key. It then writes a random 16-byte
 * nonce and the payload as ChaCha20-Poly1305 chunks under a key derived from that nonce.
 * Decryption reads the header line by line and unwraps the first X25519 stanza that opens with the
 * identity. It checks the header MAC, then decrypts the chunks in order. The Bech32, unpadded
 * Base64, HMAC and nonce helpers serve both directions and the key text formats.
 */
#include "age_encryption.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/crypto.hpp"

namespace quarrybox::transfer {

namespace {

using K = TransferErrorKind;

constexpr std::string_view kIntro = "age-encryption.org/v1";
constexpr std::string_view kStanzaInfo = "age-encryption.org/v1/X25519";
// Plaintext bytes per payload chunk. Each chunk adds a `kTag`-byte tag.
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::string_view as_view(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// --- Bech32 (BIP 173), without its 90-character limit, as age uses it ---

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                           0x2a1462b3};
  // Folds each 5-bit value into the checksum. `top` holds the bits shifted out above bit 25, and
  // each set bit mixes in one generator.
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// The human-readable part takes part in the checksum as the high 3 bits of each character, a 0,
// then the low 5 bits of each character.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Regroups bytes into 5-bit values, zero-padding the last one. For example, 32 bytes are 256 bits,
// giving 51 full groups plus 1 bit, so 52 values.
std::string bech32_encode(std::string_view hrp, std::string_view data) {
  std::vector<std::uint8_t> five;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      five.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) five.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  // Six zero values hold the checksum's place. XOR with 1 makes `polymod` of the full text come
  // out as 1, which `bech32_decode` checks.
  values.insert(values.end(), 6, 0);
  const std::uint32_t mod = polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (std::uint8_t v : five) out += kBech32[v];
  for (int i = 0; i < 6; ++i) out += kBech32[(mod >> (5 * (5 - i))) & 31];
  velmora::crypto::wipe(five.data(), five.size());
  velmora::crypto::wipe(values.data(), values.size());
  return out;
}

// Decodes a Bech32 text whose human-readable part must equal `hrp` (lower case).
Result<SecretBytes> bech32_decode(std::string_view text, std::string_view hrp) {
  // Only printable ASCII is accepted, and upper and lower case may not be mixed.
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return K::Invalid;
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return K::Invalid;
  // The data alphabet has no '1', so the last '1' is the separator. At least six checksum
  // characters must follow it: "a1" plus six characters gives sep 1 and size 8, which passes.
  const auto sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) return K::Invalid;
  std::string prefix(text.substr(0, sep));
  for (char& c : prefix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (prefix != hrp) return K::Invalid;
  std::vector<std::uint8_t> values = hrp_expand(prefix);
  const std::size_t data_start = values.size();
  for (char c : text.substr(sep + 1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const char* p = std::char_traits<char>::find(kBech32, 32, c);
    if (!p) return K::Invalid;
    values.push_back(static_cast<std::uint8_t>(p - kBech32));
  }
  const bool checksum_ok = polymod(values) == 1;
  SecretBytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding_ok = true;
  // The last six values are the checksum and are not decoded. Twelve bits of the accumulator are
  // enough, since at most 12 are pending at once.
  for (std::size_t i = data_start; i + 6 < values.size(); ++i) {
    acc = ((acc << 5) | values[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be fewer than 5 and all zero. For example, 52 values are 260 bits, which
  // gives 32 bytes plus 4 zero bits.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) padding_ok = false;
  velmora::crypto::wipe(values.data(), values.size());
  acc = 0;
  if (!checksum_ok || !padding_ok) return K::Invalid;
  return out;
}

// --- unpadded standard Base64, as the age header writes it ---

std::string b64_raw(std::string_view bytes) {
  std::string s = velmora::crypto::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Unpadded text never has a length of 1 mod 4, and an '=' in it is refused. The text is padded
// before going to the ordinary decoder.
Result<std::string> b64_raw_decode(std::string_view text) {
  if (text.size() % 4 == 1) return K::Invalid;
  for (char c : text)
    if (c == '=') return K::Invalid;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  auto out = velmora::crypto::base64_decode(padded);
  if (!out) return K::Invalid;
  return std::move(*out);
}

SecretBytes hmac(std::string_view key, std::string_view data) {
  auto d = velmora::crypto::hmac_sha256(key, data);
  SecretBytes out(as_view(d.data(), d.size()));
  velmora::crypto::wipe(d.data(), d.size());
  return out;
}

// Bytes 3 to 10 hold the counter, big-endian, and bytes 0 to 2 stay zero. The last byte marks the
// final chunk, so counter 1 that is not last gives 0x01 in byte 10 and 0 in byte 11.
void stream_nonce(unsigned char nonce[12], std::uint64_t counter, bool last) {
  for (int i = 0; i < 11; ++i) nonce[i] = 0;
  for (int i = 10; i >= 3; --i) {
    nonce[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  nonce[11] = last ? 1 : 0;
}

// The header text the MAC covers ends at "---", without the space and MAC that follow. The 32-byte
// wrapped key is 43 Base64 characters, so the stanza body fits on one line.
std::string header_mac_input(std::string_view share_b64, std::string_view body_b64) {
  std::string h(kIntro);
  h += "\n-> X25519 ";
  h += share_b64;
  h += '\n';
  h += body_b64;
  h += "\n---";
  return h;
}

}  // namespace

// A failed initialisation ends the process instead of returning an error.
void require_sodium() {
  if (sodium_init() < 0) std::abort();
}

// Extract: prk = HMAC(salt, ikm). Expand gives only the first block, HMAC(prk, info || 0x01), so
// the output is always 32 bytes.
SecretBytes hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info) {
  SecretBytes prk = hmac(salt, ikm);
  SecretBytes block;
  block.reserve(info.size() + 1);
  block.append(info);
  block.push_back('\x01');
  return hmac(prk.view(), block.view());
}

// Any Bech32 text with the "age" prefix and a valid checksum passes if it carries exactly 32
// bytes.
Result<X25519Key> parse_age_recipient(std::string_view text) {
  auto bytes = bech32_decode(text, "age");
  if (!bytes || bytes->size() != 32) return K::Invalid;
  X25519Key key{};
  std::copy(bytes->bytes(), bytes->bytes() + 32, key.begin());
  return key;
}

std::string format_age_recipient(const X25519Key& public_key) {
  return bech32_encode("age", as_view(public_key.data(), public_key.size()));
}

Result<SecretBytes> parse_age_identity(std::string_view text) {
  auto bytes = bech32_decode(text, "age-secret-key-");
  if (!bytes || bytes->size() != 32) return K::Invalid;
  return std::move(bytes).value();
}

// Upper-cased, since Bech32 allows all upper case and `bech32_decode` lower-cases the prefix
// before comparing it.
SecretBytes format_age_identity(std::string_view secret) {
  std::string text = bech32_encode("age-secret-key-", secret);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  SecretBytes out(text);
  velmora::crypto::wipe(text);
  return out;
}

// Reads 32 bytes from `secret`, so callers must pass at least that many.
X25519Key age_public_key(std::string_view secret) {
  require_sodium();
  X25519Key pub{};
  crypto_scalarmult_base(pub.data(), reinterpret_cast<const unsigned char*>(secret.data()));
  return pub;
}

SecretBytes new_age_identity() {
  SecretBytes secret;
  velmora::crypto::random_bytes(reinterpret_cast<std::uint8_t*>(secret.extend(32)), 32);
  return secret;
}

// A fresh ephemeral key on each call makes each wrap key single-use, which is why the all-zero
// nonce is used for the 16-byte file key.
Result<SecretBytes> age_encrypt(std::string_view plaintext, const X25519Key& recipient) {
  require_sodium();
  SecretBytes file_key;
  velmora::crypto::random_bytes(reinterpret_cast<std::uint8_t*>(file_key.extend(16)), 16);
  SecretBytes ephemeral = new_age_identity();
  X25519Key share = age_public_key(ephemeral.view());
  SecretBytes shared;
  // libsodium returns nonzero when the result is all zeros, for example with a low-order
  // recipient.
  if (crypto_scalarmult(reinterpret_cast<unsigned char*>(shared.extend(32)), ephemeral.bytes(),
                        recipient.data()) != 0)
    return K::Authentication;
  // salt = ephemeral public share || recipient key, in that order. `age_decrypt` rebuilds it the
  // same way from the stanza and its own public key.
  std::string salt(as_view(share.data(), 32));
  salt.append(as_view(recipient.data(), 32));
  SecretBytes wrap_key = hkdf_sha256(shared.view(), salt, kStanzaInfo);
  unsigned char body[16 + kTag];
  const unsigned char zero_nonce[12] = {0};
  crypto_aead_chacha20poly1305_ietf_encrypt(body, nullptr, file_key.bytes(), 16, nullptr, 0,
                                            nullptr, zero_nonce, wrap_key.bytes());
  std::string header =
      header_mac_input(b64_raw(as_view(share.data(), 32)), b64_raw(as_view(body, sizeof body)));
  SecretBytes mac_key = hkdf_sha256(file_key.view(), {}, "header");
  SecretBytes mac = hmac(mac_key.view(), header);
  header += ' ';
  header += b64_raw(mac.view());
  header += '\n';

  // An empty plaintext still gets one chunk, holding only its tag. 65536 bytes give one full chunk
  // marked last; 65537 give two, the second holding 1 byte.
  const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunk - 1) / kChunk;
  SecretBytes out;
  out.reserve(header.size() + 16 + plaintext.size() + chunks * kTag);
  out.append(header);
  // The payload nonce follows the header directly and salts the payload key.
  auto* nonce = reinterpret_cast<unsigned char*>(out.extend(16));
  velmora::crypto::random_bytes(nonce, 16);
  SecretBytes payload_key = hkdf_sha256(file_key.view(), as_view(nonce, 16), "payload");
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t off = i * kChunk;
    const std::size_t len = std::min(kChunk, plaintext.size() - off);
    unsigned char chunk_nonce[12];
    stream_nonce(chunk_nonce, i, i + 1 == chunks);
    auto* dst = reinterpret_cast<unsigned char*>(out.extend(len + kTag));
    crypto_aead_chacha20poly1305_ietf_encrypt(
        dst, nullptr, reinterpret_cast<const unsigned char*>(plaintext.data()) + off, len, nullptr,
        0, nullptr, chunk_nonce, payload_key.bytes());
  }
  return out;
}

Result<SecretBytes> age_decrypt(std::string_view ct, std::string_view identity_secret) {
  require_sodium();
  std::size_t pos = 0;
  // Each header line must end with '\n'. If one is missing, parsing stops with Invalid.
  auto next_line = [&](std::string_view& line) {
    const auto nl = ct.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = ct.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != kIntro) return K::Invalid;
  const X25519Key own = age_public_key(identity_secret);
  SecretBytes file_key;
  for (;;) {
    const std::size_t line_start = pos;
    if (!next_line(line)) return K::Invalid;
    // The MAC line ends the header. Without an unwrapped file key by then, no stanza opened with
    // this identity.
    if (line.substr(0, 4) == "--- ") {
      // The MAC covers the header up to and including "---".
      if (file_key.empty()) return K::Authentication;
      // `line_start + 3` covers the header up to and including "---", matching `header_mac_input`.
      const std::string_view covered = ct.substr(0, line_start + 3);
      SecretBytes mac_key = hkdf_sha256(file_key.view(), {}, "header");
      SecretBytes expected = hmac(mac_key.view(), covered);
      auto given = b64_raw_decode(line.substr(4));
      if (!given || given->size() != 32) return K::Invalid;
      if (sodium_memcmp(given->data(), expected.data(), 32) != 0) return K::Authentication;
      break;
    }
    if (line.substr(0, 3) != "-> ") return K::Invalid;
    std::vector<std::string_view> args;
    std::string_view rest = line.substr(3);
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      args.push_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    // Body lines are full 64-character lines until the first shorter one, which may be empty.
    std::string body;
    for (;;) {
      std::string_view body_line;
      if (!next_line(body_line)) return K::Invalid;
      body += body_line;
      if (body_line.size() < 64) break;
    }
    // Other stanza types, and any stanza after a key was found, are skipped once their body has
    // been read.
    if (args.size() != 2 || args[0] != "X25519" || !file_key.empty()) continue;
    auto share = b64_raw_decode(args[1]);
    auto wrapped = b64_raw_decode(body);
    if (!share || share->size() != 32 || !wrapped || wrapped->size() != 16 + kTag)
      return K::Invalid;
    SecretBytes shared;
    if (crypto_scalarmult(reinterpret_cast<unsigned char*>(shared.extend(32)),
                          reinterpret_cast<const unsigned char*>(identity_secret.data()),
                          reinterpret_cast<const unsigned char*>(share->data())) != 0)
      return K::Authentication;
    std::string salt = *share;
    salt.append(as_view(own.data(), 32));
    SecretBytes wrap_key = hkdf_sha256(shared.view(), salt, kStanzaInfo);
    const unsigned char zero_nonce[12] = {0};
    SecretBytes key;
    // A wrap that fails to open leaves `file_key` empty, so later stanzas are still tried.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(key.extend(16)), nullptr, nullptr,
            reinterpret_cast<const unsigned char*>(wrapped->data()), wrapped->size(), nullptr, 0,
            zero_nonce, wrap_key.bytes()) == 0)
      file_key = std::move(key);
  }
  if (ct.size() - pos < 16) return K::Invalid;
  SecretBytes payload_key = hkdf_sha256(file_key.view(), ct.substr(pos, 16), "payload");
  pos += 16;
  SecretBytes out;
  out.reserve(ct.size() - pos);
  std::uint64_t counter = 0;
  for (;;) {
    const std::size_t left = ct.size() - pos;
    if (left < kTag) return K::Invalid;
    // Each full chunk is `kChunk + kTag` bytes, and the chunk that reaches the end is the last
    // one. A 65536-byte file gives 65552 bytes here, which is one last chunk.
    const std::size_t len = std::min(left, kChunk + kTag);
    const bool last = len == left;
    // A tag-only final chunk is allowed only as the first chunk, for an empty file.
    if (last && len == kTag && counter > 0) return K::Invalid;  // only an empty file ends empty
    unsigned char chunk_nonce[12];
    stream_nonce(chunk_nonce, counter, last);
    auto* dst = reinterpret_cast<unsigned char*>(out.extend(len - kTag));
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            dst, nullptr, nullptr, reinterpret_cast<const unsigned char*>(ct.data()) + pos, len,
            nullptr, 0, chunk_nonce, payload_key.bytes()) != 0)
      return K::Authentication;
    pos += len;
    ++counter;
    if (last) break;
  }
  return out;
}

}  // namespace quarrybox::transfer
