/*
 * Reads minisign keys and signatures and checks them. Both arrive as base64 of the whole file;
 * after decoding, lines_of splits the text and decode_exact checks each line's decoded size. Data
 * is hashed with BLAKE2b-512 through SignedDigestStream. verify_digest then needs both the Ed25519
 * signature over that digest and the global signature over the signature plus the trusted comment.
 * StreamingVerifier keeps a key, a signature and a running digest for data read in pieces.
 */
#include "app_updates/signature.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "app_updates/semver.hpp"
#include "app_updates/texts.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Initialised once. sodium_init gives -1 on failure, and that result is remembered, so every later
// verification fails.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The lines of a minisign file; a final line feed is allowed, "\r\n" too.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  // A final line feed adds no empty line ("a\nb\n" gives two lines), but a blank line inside the
  // text counts and fails the line-count checks.
  while (!s.empty()) {
    const auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Sizes in use: 42 bytes for a key line (2 algorithm, 8 id, 32 key), 74 for a signature line (2,
// 8, 64), and 64 for the global signature.
std::optional<std::string> decode_exact(std::string_view b64, std::size_t size) {
  auto decoded = crypto::base64_decode(b64);
  if (!decoded || decoded->size() != size) return std::nullopt;
  return decoded;
}

// Ed25519 over the BLAKE2b-512 digest, then the global signature.
bool verify_digest(const UpdatePublicKey& key, const UpdateSignature& sig,
                   const SignedDigest& digest) {
  // A legacy signature or a signature with another key's id fails here, before any Ed25519 work.
  if (!sodium_ready() || !sig.prehashed || sig.key_id != key.key_id) return false;
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return false;
  // The global signature covers the raw signature bytes followed by the trusted comment, so
  // neither can change without breaking it.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  return crypto_sign_verify_detached(sig.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global.data()),
                                     global.size(), key.key.data()) == 0;
}

}  // namespace

// A constructor that throws gets no destructor call, so the context is freed here; OpenSSL accepts
// a null context.
SignedDigestStream::SignedDigestStream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_blake2b512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();  // nothing but a failed allocation stops these two
  }
}

SignedDigestStream::~SignedDigestStream() { EVP_MD_CTX_free(ctx_); }

void SignedDigestStream::update(std::string_view chunk) {
  EVP_DigestUpdate(ctx_, chunk.data(), chunk.size());
}

SignedDigest SignedDigestStream::finish() {
  SignedDigest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &size);
  return digest;
}

SignedDigest signed_digest_of(std::string_view data) {
  SignedDigestStream stream;
  stream.update(data);
  return stream.finish();
}

// Input that is not base64 gives kKeyUnavailable; every later fault, including text that is not
// UTF-8, gives kInvalidKey.
Result<UpdatePublicKey> load_update_public_key(std::string_view configured) {
  auto file = crypto::base64_decode(trim(configured));
  if (!file) return fail(text(texts::kKeyUnavailable));
  const auto lines = lines_of(*file);
  if (!utf8::valid(*file) || lines.size() != 2 || !starts_with(lines[0], kUntrusted))
    return fail(text(texts::kInvalidKey));
  auto raw = decode_exact(lines[1], 42);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(text(texts::kInvalidKey));
  UpdatePublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view signature_text) {
  // The limit applies to the base64 text before trimming or decoding.
  if (signature_text.size() > kSignatureLimit) return fail(text(texts::kSignatureTooLarge));
  const auto invalid = [] { return fail(text(texts::kInvalidSignatureFormat)); };
  auto file = crypto::base64_decode(trim(signature_text));
  if (!file || !utf8::valid(*file)) return invalid();
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return invalid();
  auto sig = decode_exact(lines[1], 74);
  auto global = decode_exact(lines[3], 64);
  if (!sig || !global || (*sig)[0] != 'E') return invalid();
  UpdateSignature out;
  // 'ED' is the prehashed kind. 'Ed' is read with prehashed left false, and verify_digest refuses
  // it later.
  if ((*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[1] != 'd') {
    return invalid();
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // The trusted comment is kept untrimmed; lines_of has already dropped any trailing '\r'.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Status verify_manifest_signature(std::string_view data, std::string_view signature_text,
                                 std::string_view configured_key) {
  return verify_prehashed_signature(signed_digest_of(data), signature_text, configured_key);
}

Status verify_prehashed_signature(const SignedDigest& digest, std::string_view signature_text,
                                  std::string_view configured_key) {
  // The key is checked first, so a bad key is reported even when the signature is also malformed.
  auto key = load_update_public_key(configured_key);
  if (!key) return key.failure();
  auto sig = parse_update_signature(signature_text);
  if (!sig) return sig.failure();
  if (!verify_digest(*key, *sig, digest)) return fail(text(texts::kSignatureInvalid));
  return {};
}

// Only the first "version:" field counts, even if it does not parse. Every leading 'v' is dropped,
// so "vv1.2.3" reads as 1.2.3. Build metadata must match too: "1.2.3+b" against approved "1.2.3"
// fails.
Status check_signed_version(const UpdateSignature& signature, std::string_view approved) {
  std::optional<SemVer> signed_version;
  std::string_view rest = signature.trusted_comment;
  while (true) {
    const auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (starts_with(field, "version:")) {
      field.remove_prefix(8);
      while (!field.empty() && field.front() == 'v') field.remove_prefix(1);
      signed_version = parse_semver(field);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  const auto wanted = parse_semver(approved);
  if (!signed_version || !wanted || !(*signed_version == *wanted))
    return fail(text(texts::kSignedVersionMismatch));
  return {};
}

struct StreamingVerifier::Impl {
  UpdatePublicKey key;
  UpdateSignature signature;
  SignedDigestStream digest;
};

StreamingVerifier::StreamingVerifier() : impl_(std::make_unique<Impl>()) {}
StreamingVerifier::~StreamingVerifier() = default;

Result<std::unique_ptr<StreamingVerifier>> StreamingVerifier::start(
    const UpdatePublicKey& key, const UpdateSignature& signature) {
  // These are verify_digest's key and kind tests, made before any data is hashed.
  if (!sodium_ready() || !signature.prehashed || signature.key_id != key.key_id)
    return fail(text(texts::kInvalidFileSignature));
  // The code uses new rather than std::make_unique because the constructor is private.
  std::unique_ptr<StreamingVerifier> v(new StreamingVerifier());
  v->impl_->key = key;
  v->impl_->signature = signature;
  return v;
}

void StreamingVerifier::update(std::string_view chunk) { impl_->digest.update(chunk); }

// EVP_DigestFinal_ex ends the digest, so finish is called once, after the last update.
bool StreamingVerifier::finish() {
  return verify_digest(impl_->key, impl_->signature, impl_->digest.finish());
}

}  // namespace velmora::app_updates
