#pragma once
// Minisign public keys and signatures (libsodium underneath).
//
// A signature file is four lines: an untrusted comment, the signature (two
// algorithm bytes, the key id, 64 Ed25519 bytes), the trusted comment and the
// global signature over signature ‖ trusted comment. Only the prehashed kind
// ("ED": Ed25519 over the BLAKE2b-512 digest of the data) is accepted; the
// older kind over the raw data is read but never verifies.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/text.hpp"

struct evp_md_ctx_st;

namespace velmora::app_updates {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

inline constexpr std::size_t kSignatureLimit = 16'384;

// The BLAKE2b-512 digest of the data, which a prehashed signature signs.
using SignedDigest = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// The digest of data that arrives in pieces. OpenSSL's BLAKE2b-512 gives the
// same digest as libsodium's unkeyed 64-byte one and runs markedly faster,
// which counts for an installer of 200 MiB.
class SignedDigestStream {
 public:
  SignedDigestStream();  // std::bad_alloc when OpenSSL cannot allocate
  ~SignedDigestStream();
  SignedDigestStream(const SignedDigestStream&) = delete;
  SignedDigestStream& operator=(const SignedDigestStream&) = delete;
  void update(std::string_view chunk);
  SignedDigest finish();

 private:
  evp_md_ctx_st* ctx_;
};

SignedDigest signed_digest_of(std::string_view data);

// The configured key: standard base64 of a minisign public-key file, trimmed.
Result<UpdatePublicKey> load_update_public_key(std::string_view configured);

// Standard base64 of a minisign signature file, at most 16,384 bytes, trimmed.
Result<UpdateSignature> parse_update_signature(std::string_view text);

// The signature over `data` with the configured key, by the minisign rules.
Status verify_manifest_signature(std::string_view data, std::string_view signature_text,
                                 std::string_view configured_key);

// The same for data known by its digest.
Status verify_prehashed_signature(const SignedDigest& digest, std::string_view signature_text,
                                  std::string_view configured_key);

// The first "version:" field of the trusted comment (tab-separated, any
// leading "v" dropped) equals `approved` in every part, build included.
Status check_signed_version(const UpdateSignature& signature, std::string_view approved);

// A signature checked over data that arrives in pieces.
class StreamingVerifier {
 public:
  // Refuses ("Invalid update file signature.") another key or the older kind.
  static Result<std::unique_ptr<StreamingVerifier>> start(const UpdatePublicKey& key,
                                                          const UpdateSignature& signature);
  ~StreamingVerifier();
  void update(std::string_view chunk);
  // True when the signature and the global signature hold.
  bool finish();

 private:
  StreamingVerifier();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::app_updates
