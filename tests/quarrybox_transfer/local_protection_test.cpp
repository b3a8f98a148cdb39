/*
 * Tests protect_local_data with two key sources: a key file made fresh in a temporary directory,
 * and the secret-store source over an in-memory credential store. The cases cover a round trip,
 * refusal of a wrong key or any changed byte, size bounds checked before the cipher runs, the key
 * file's permission and link rules, and store failures reported as Protection.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "local_protection.hpp"
#include "platform/fake/fake_services.hpp"
#include "testkit/testkit.hpp"

namespace quarrybox::transfer {
namespace {

using K = TransferErrorKind;
using velmora::testkit::TempDir;
namespace fs = std::filesystem;

// Each Keys holds its own freshly created key, so two instances give two different keys. The
// source is built on the path before the constructor body creates the file; a KeyFileSource on a
// missing path only fails when it is used, as the missing case below shows.
struct Keys {
  TempDir dir;
  KeyFileSource source{dir / "key"};
  Keys() { EXPECT_TRUE(KeyFileSource::create(dir / "key").ok()); }
};

Result<SecretBytes> protect(std::string_view b, LocalKeySource& k) {
  return protect_local_data(b, ProtectDirection::protect, k);
}
Result<SecretBytes> unprotect(std::string_view b, LocalKeySource& k) {
  return protect_local_data(b, ProtectDirection::unprotect, k);
}

TEST(LocalProtection, RoundTripsAndRefusesAnotherKeyOrAChangedByte) {
  Keys mine, other;
  const std::string plain = "{\"version\":1,\"ząb\":\"x\"}";
  auto sealed = protect(plain, mine.source);
  ASSERT_TRUE(sealed.ok());
  EXPECT_GT(sealed->size(), plain.size());
  EXPECT_EQ(sealed->view().find("version"), std::string_view::npos);
  EXPECT_EQ(unprotect(sealed->view(), mine.source)->view(), plain);
  EXPECT_EQ(unprotect(sealed->view(), other.source).error(), K::Protection);
  // Flipping the low bit of the first, the eleventh or the last byte must each break the check, so
  // no part of the sealed form goes unauthenticated.
  for (std::size_t at : {std::size_t{0}, std::size_t{10}, sealed->size() - 1}) {
    std::string damaged(sealed->view());
    damaged[at] = static_cast<char>(damaged[at] ^ 1);
    EXPECT_EQ(unprotect(damaged, mine.source).error(), K::Protection) << at;
  }
  // Input too short to hold the sealed framing is refused as Protection, not Limit.
  EXPECT_EQ(unprotect("short", mine.source).error(), K::Protection);
}

TEST(LocalProtection, SizeBoundsComeBeforeAnyCrypto) {
  Keys k;
  const std::string at_limit(kProtectedDataLimit, 'x');
  EXPECT_EQ(protect("", k.source).error(), K::Limit);
  EXPECT_EQ(unprotect("", k.source).error(), K::Limit);
  // One byte over the bound is refused as Limit before any decryption is tried.
  EXPECT_EQ(unprotect(at_limit + "x", k.source).error(), K::Limit);
  EXPECT_EQ(unprotect(at_limit, k.source).error(), K::Protection);  // reached the cipher
  // The protected form is longer than its input, so near the bound protecting fails.
  EXPECT_EQ(protect(at_limit, k.source).error(), K::Limit);
  // Sealing adds 44 bytes: an input of kProtectedDataLimit - 100 bytes seals to
  // kProtectedDataLimit - 56, under the bound, while an input at the bound would come out 44 over
  // it.
  EXPECT_EQ(protect(std::string_view(at_limit).substr(100), k.source)->size(),
            kProtectedDataLimit - 100 + 44);
}

TEST(LocalProtection, KeyFileMustBePrivateAndNoLink) {
  Keys k;
  // A symbolic link to a valid key file is refused, as is a missing file; after chmod 0644 the
  // otherwise good file is refused too.
  fs::create_symlink(k.dir / "key", k.dir / "link");
  KeyFileSource linked(k.dir / "link");
  EXPECT_EQ(protect("x", linked).error(), K::Protection);
  KeyFileSource missing(k.dir / "missing");
  EXPECT_EQ(protect("x", missing).error(), K::Protection);
  ::chmod((k.dir / "key").c_str(), 0644);
  EXPECT_EQ(protect("x", k.source).error(), K::Protection);
  EXPECT_EQ(KeyFileSource::create(k.dir / "key").error(), K::Io);  // never replaced
}

// The program's key source: made on first use, the same key afterwards, and
// Protection (never another source) while the store fails.
TEST(LocalProtection, SecretStoreKeyIsMadeOnceAndFailureIsProtection) {
  velmora::platform::fake::MemoryCredentialStore store;
  SecretStoreKeySource keys(store);
  auto sealed = protect("spool", keys);
  ASSERT_TRUE(sealed.ok());
  // One item in the store after the first protect shows the key was made on first use; the
  // unprotect that follows must find that same key.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(unprotect(sealed->view(), keys)->view(), "spool");
  store.fail_with("no service");
  EXPECT_EQ(unprotect(sealed->view(), keys).error(), K::Protection);
  EXPECT_EQ(protect("spool", keys).error(), K::Protection);
}

}  // namespace
}  // namespace quarrybox::transfer
