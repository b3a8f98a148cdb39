/*
 * Seals and opens the user's local transfer files with XChaCha20-Poly1305 under one 32-byte key,
 * which each call fetches from a LocalKeySource. SecretStoreKeySource keeps the key as hex in the
 * credential store and makes it on first use. KeyFileSource reads it raw from a strictly checked
 * file. protect_local_data asks the source for the key only after its size checks pass. A sealed
 * blob is laid out as magic, nonce, then ciphertext with tag.
 */
#include "local_protection.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "age_encryption.hpp"
#include "bridge_fs.hpp"
#include "support/crypto.hpp"

namespace quarrybox::transfer {

namespace {

using K = TransferErrorKind;

// A blob: the magic, the random nonce, then the sealed bytes with their tag.
constexpr std::string_view kMagic = "QBP1";
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKey = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// Fills 32 fresh random bytes in place inside a SecretBytes, so the key never sits in an unwiped
// buffer.
Result<SecretBytes> new_random_key() {
  SecretBytes key;
  velmora::crypto::random_bytes(reinterpret_cast<std::uint8_t*>(key.extend(kKey)), kKey);
  return key;
}

}  // namespace

Result<SecretBytes> SecretStoreKeySource::key() {
  using velmora::platform::CredentialStatus;
  auto found = store_.lookup(kKeyService, kKeyAccount);
  // Only a missing item starts key creation; every other status falls through to the ok check
  // below and answers Protection.
  if (found.status == CredentialStatus::not_found) {
    auto fresh = new_random_key();
    std::string text = hex_encode(fresh->view());
    auto stored = store_.store(kKeyService, kKeyAccount, "Orrisfield bridge data key", text);
    // The hex copy is an ordinary string, so it is wiped by hand once the store has it.
    velmora::crypto::wipe(text);
    if (stored.status != CredentialStatus::ok) return K::Protection;
    // Read back what the service holds: when two programs made a key at once, the
    // one stored last is the one both go on with.
    found = store_.lookup(kKeyService, kKeyAccount);
  }
  if (found.status != CredentialStatus::ok) {
    velmora::crypto::wipe(found.secret);
    return K::Protection;
  }
  // A stored value that fails to decode, for example one of the wrong length, answers Protection
  // like a missing key.
  auto key = decode_hex_key(found.secret);
  velmora::crypto::wipe(found.secret);
  if (!key) return K::Protection;
  return std::move(key).value();
}

Result<SecretBytes> KeyFileSource::key() {
  // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps the open from
  // hanging on a FIFO, which the S_ISREG test then turns away.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return K::Protection;
  struct stat st {};
  SecretBytes key;
  // The file must be regular, owned by the effective user, have no group or other permission bits,
  // and hold exactly 32 bytes.
  bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKey);
  if (good) {
    char* dst = key.extend(kKey);
    // A short read also answers Protection; the partly filled key is wiped when it leaves scope.
    good = ::read(fd, dst, kKey) == static_cast<ssize_t>(kKey);
  }
  ::close(fd);
  if (!good) return K::Protection;
  return key;
}

Status KeyFileSource::create(const std::filesystem::path& path) {
  auto key = new_random_key();
  // O_EXCL makes an existing file, link or not, fail with Io instead of being overwritten; the
  // mode gives owner-only access.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return K::Io;
  const bool good =
      ::write(fd, key->data(), kKey) == static_cast<ssize_t>(kKey) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !good) return K::Io;
  return ok_status();
}

Result<SecretBytes> protect_local_data(std::string_view bytes, ProtectDirection direction,
                                       LocalKeySource& keys) {
  if (bytes.empty() || bytes.size() > kProtectedDataLimit) return K::Limit;
  require_sodium();
  const auto* ad = reinterpret_cast<const unsigned char*>(kMagic.data());
  if (direction == ProtectDirection::protect) {
    // Example: 100 input bytes give 4 + 24 + 100 + 16 = 144 output bytes.
    const std::size_t out_size = kMagic.size() + kNonce + bytes.size() + kTag;
    if (out_size > kProtectedDataLimit) return K::Limit;
    auto key = keys.key();
    if (!key) return key.error();
    SecretBytes out;
    out.reserve(out_size);
    // The magic is also the associated data, so changing the header makes decryption fail.
    out.append(kMagic);
    auto* nonce = reinterpret_cast<unsigned char*>(out.extend(kNonce));
    velmora::crypto::random_bytes(nonce, kNonce);
    auto* sealed = reinterpret_cast<unsigned char*>(out.extend(bytes.size() + kTag));
    unsigned long long sealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed, &sealed_len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ad,
        kMagic.size(), nullptr, nonce, key->bytes());
    return out;
  }
  // Anything shorter than magic, nonce and tag (44 bytes), or with another prefix, is refused
  // before the key is fetched.
  if (bytes.size() < kMagic.size() + kNonce + kTag || bytes.substr(0, kMagic.size()) != kMagic)
    return K::Protection;
  auto key = keys.key();
  if (!key) return key.error();
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data()) + kMagic.size();
  const auto* sealed = nonce + kNonce;
  const std::size_t sealed_len = bytes.size() - kMagic.size() - kNonce;
  SecretBytes out;
  auto* plain = reinterpret_cast<unsigned char*>(out.extend(sealed_len - kTag));
  unsigned long long plain_len = 0;
  // A wrong key or any altered byte fails the tag check here and answers Protection.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &plain_len, nullptr, sealed, sealed_len, ad,
                                                 kMagic.size(), nonce, key->bytes()) != 0)
    return K::Protection;
  return out;
}

}  // namespace quarrybox::transfer
