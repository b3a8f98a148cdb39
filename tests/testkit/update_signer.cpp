/*
 * Produces minisign-format keys and signatures with libsodium for tests. The constructor makes an
 * Ed25519 key pair and a random 8-byte key id. public_key_file and signature_file wrap these in
 * the text formats, and the base64 methods wrap those files once more for settings and manifests.
 */
#include "testkit/update_signer.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "support/crypto.hpp"

namespace velmora::testkit {

namespace {

std::string bytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

UpdateSigner::UpdateSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  // The key id and public key later fill the 42-byte key line that public_key_file builds from
  // "Ed", 8 bytes of id and 32 bytes of key.
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

// Wipes the secret key so it does not stay in freed memory.
UpdateSigner::~UpdateSigner() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

std::string UpdateSigner::public_key_file() const {
  const std::string raw = "Ed" + bytes(key_id_.data(), 8) + bytes(public_key_.data(), 32);
  return "untrusted comment: minisign public key\n" + crypto::base64_encode(raw) + "\n";
}

std::string UpdateSigner::public_key_setting() const {
  return crypto::base64_encode(public_key_file());
}

std::string UpdateSigner::signature_file(std::string_view data, const Options& options) const {
  std::string message(data);
  std::string algorithm = "Ed";
  // A prehashed signature signs the 64-byte BLAKE2b digest of the data and is marked "ED"; the
  // legacy "Ed" form signs the data itself.
  if (options.prehashed) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message = bytes(digest, sizeof digest);
    algorithm = "ED";
  }
  std::uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key_.data());
  // The global signature covers the data signature followed by the trusted comment. With
  // corrupt_global it also signs an extra "!" that the written comment lacks, so it fails to
  // verify.
  std::string global_message = bytes(sig, 64) + options.trusted_comment;
  if (options.corrupt_global) global_message += "!";
  std::uint8_t global[64];
  crypto_sign_detached(global, nullptr,
                       reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key_.data());
  return "untrusted comment: signature from minisign secret key\n" +
         crypto::base64_encode(algorithm + bytes(key_id_.data(), 8) + bytes(sig, 64)) +
         "\ntrusted comment: " + options.trusted_comment + "\n" +
         crypto::base64_encode(bytes(global, 64)) + "\n";
}

std::string UpdateSigner::sign(std::string_view data, const Options& options) const {
  return crypto::base64_encode(signature_file(data, options));
}

std::string UpdateSigner::sign_release(std::string_view data, std::string_view version) const {
  Options options;
  options.trusted_comment = "timestamp:1700000000\tversion:" + std::string(version);
  return sign(data, options);
}

}  // namespace velmora::testkit
