// Our age encryption against itself and against Debian's `age` command.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "age_encryption.hpp"
#include "bridge_fs.hpp"
#include "testkit/testkit.hpp"

namespace quarrybox::transfer {
namespace {

using K = TransferErrorKind;
using velmora::testkit::TempDir;

// Returns the command's whole standard output. An abnormal exit or a nonzero status replaces that
// output with "failed: " and the command, so no comparison against the expected output can pass.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "failed: " + command;
  return out;
}

// A fixed byte sequence that depends on the position. For example, i = 7 gives (917 + 1) & 0xff =
// 150.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The inputs are 22 bytes of 0x0b, a salt of the 13 bytes 0x00 to 0x0c and an info of the 10 bytes
// 0xf0 to 0xf9. The 64 hex digits checked are a 32-byte output.
TEST(Hkdf, MatchesTheFirstBlockOfRfc5869CaseOne) {
  const std::string ikm(22, '\x0b');
  std::string salt, info;
  for (int i = 0; i <= 0x0c; ++i) salt += static_cast<char>(i);
  for (int i = 0xf0; i <= 0xf9; ++i) info += static_cast<char>(i);
  EXPECT_EQ(hex_encode(hkdf_sha256(ikm, salt, info).view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

// A recipient has 62 characters after the "age1" prefix. All upper case is accepted, but mixed
// case, one changed character, a truncated text, a bare prefix, a wrong first character, an
// identity text and an empty string are all Invalid.
TEST(AgeRecipient, ParsesBech32AndRefusesDamage) {
  const SecretBytes secret = new_age_identity();
  const std::string text = format_age_recipient(age_public_key(secret.view()));
  ASSERT_EQ(text.size(), 62u);
  EXPECT_EQ(text.substr(0, 4), "age1");
  EXPECT_EQ(*parse_age_recipient(text), age_public_key(secret.view()));
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(parse_age_recipient(upper).ok());
  std::string mixed = text;
  // The search starts after the prefix and looks for a letter, since digits have no case to
  // change.
  const std::size_t letter = mixed.find_first_of("abcdefghijklmnopqrstuvwxyz", 4);
  mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
  std::string changed = text;
  // Swapping q and p always makes the character differ from what it was.
  changed[10] = changed[10] == 'q' ? 'p' : 'q';
  const std::string identity(format_age_identity(secret.view()).view());
  for (const std::string& bad : {mixed, changed, text.substr(0, 61), std::string("age1"),
                                 "x" + text.substr(1), identity, std::string()})
    EXPECT_EQ(parse_age_recipient(bad).error(), K::Invalid) << bad;
  EXPECT_EQ(parse_age_identity(identity)->view(), secret.view());
}

TEST(AgeEncryption, RoundTripsAtChunkEdgesAndRefusesDamage) {
  const SecretBytes secret = new_age_identity();
  const X25519Key recipient = age_public_key(secret.view());
  // The sizes sit on either side of the 65536-byte chunk. Flipping the last byte damages the final
  // chunk's tag, so decryption fails with Authentication.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    const std::string plain = pattern(n);
    auto ct = age_encrypt(plain, recipient);
    ASSERT_TRUE(ct.ok()) << n;
    EXPECT_EQ(age_decrypt(ct->view(), secret.view())->view(), plain) << n;
    std::string damaged(ct->view());
    damaged[damaged.size() - 1] ^= 1;
    EXPECT_EQ(age_decrypt(damaged, secret.view()).error(), K::Authentication) << n;
    // Cutting a full final chunk off leaves a stream without its last chunk.
    if (n > 65536 && n % 65536 != 0) {
      // Removes the partial final chunk, that is its n % 65536 plain bytes plus a 16-byte tag. For
      // n = 200000 that is 3392 + 16 = 3408 bytes, leaving three full chunks with no final one.
      // 65536 is skipped because it has no partial chunk.
      const std::string cut(ct->view().substr(0, ct->size() - n % 65536 - 16));
      EXPECT_FALSE(age_decrypt(cut, secret.view()).ok()) << n;
    }
  }
  auto ct = age_encrypt("x", recipient);
  const SecretBytes other = new_age_identity();
  EXPECT_EQ(age_decrypt(ct->view(), other.view()).error(), K::Authentication);
  X25519Key low_order{};  // the zero point gives an all-zero shared secret
  EXPECT_EQ(age_encrypt("x", low_order).error(), K::Authentication);
}

// Debian's age decrypts what we write, at the chunk edges and for a multi-MiB
// request; age-keygen's recipients parse, and what `age` writes we decrypt.
TEST(AgeEncryption, InteroperatesWithTheAgeCommand) {
  TempDir t;
  const fs::path key = t / "key.txt";
  ASSERT_EQ(run("age-keygen -o " + key.string() + " 2>/dev/null"), "");
  const std::string recipient_text = run("age-keygen -y " + key.string());
  ASSERT_FALSE(recipient_text.empty());
  // Drops the trailing newline that age-keygen -y prints.
  auto recipient = parse_age_recipient(recipient_text.substr(0, recipient_text.size() - 1));
  ASSERT_TRUE(recipient.ok()) << recipient_text;
  // 3 MiB + 17 spans many chunks and ends in a 17-byte partial one.
  for (std::size_t n : {0u, 65535u, 65536u, 65537u, 3u * 1024 * 1024 + 17}) {
    const std::string plain = pattern(n);
    auto ct = age_encrypt(plain, *recipient);
    ASSERT_TRUE(ct.ok());
    const fs::path file = t / ("ct" + std::to_string(n));
    std::ofstream(file, std::ios::binary)
        .write(ct->data(), static_cast<std::streamsize>(ct->size()));
    // Comparing with == means a failure reports only n, not megabytes of output.
    EXPECT_TRUE(run("age -d -i " + key.string() + " " + file.string()) == plain) << n;
  }
  std::ifstream in(key);
  std::string line, identity;
  // Comment lines in the key file are skipped. The last line with the identity prefix is the one
  // kept.
  while (std::getline(in, line))
    if (line.rfind("AGE-SECRET-KEY-1", 0) == 0) identity = line;
  auto secret = parse_age_identity(identity);
  ASSERT_TRUE(secret.ok());
  const std::string plain = pattern(70000);
  std::ofstream(t / "plain", std::ios::binary)
      .write(plain.data(), static_cast<std::streamsize>(plain.size()));
  // age -r encrypts the file to the recipient and writes the result to standard output. 70000
  // bytes span two chunks.
  const std::string theirs = run("age -r " + recipient_text.substr(0, recipient_text.size() - 1) +
                                 " " + (t / "plain").string());
  EXPECT_EQ(age_decrypt(theirs, secret->view())->view(), plain);
}

}  // namespace
}  // namespace quarrybox::transfer
