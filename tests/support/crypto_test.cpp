/*
 * Checks the crypto helpers against fixed expected outputs: SHA-256, HMAC-SHA-256, hex and Base64
 * encoding and decoding, random UUIDs, and memory wiping. Hex and Base64 decoding return an empty
 * optional for malformed input, and the Base64 tests require exact padding and zero trailing bits.
 * is_uuid_v4 is a local checker for the UUID format, tested against a non-random UUID before it is
 * used on generated ones.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::crypto {
namespace {

// Flags a hex literal that fails to decode and returns an empty string, so that case fails without
// ending the test.
std::string unhex(std::string_view h) {
  auto b = hex_decode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

TEST(Crypto, Sha256KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The hex digest and hex_lower of the raw digest must agree, covering both entry points.
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size();
    EXPECT_EQ(hex_lower(sha256(c.input)), c.hex);
  }
}

TEST(Crypto, HmacSha256KnownVectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* hex;
  };
  const std::vector<Case> cases = {
      // RFC 4231 test cases 1, 2, 4, 6 (key longer than the block) and 7.
      {"rfc4231-1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231-2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231-4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"rfc4231-6", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"rfc4231-7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.hex) << c.name;
  }
}

TEST(Crypto, HexDecode) {
  // Decoding accepts either case, while hex_lower always outputs lower case.
  EXPECT_EQ(hex_decode("00fFaB"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(hex_decode(""), Bytes{});
  // Odd lengths, non-hex characters, blanks and a 0x prefix are all refused.
  for (const char* bad : {"0", "abc", "0g", "  ", "0x00"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
  const std::uint8_t raw[] = {0x01, 0xab, 0xff};
  EXPECT_EQ(hex_lower(raw, 3), "01abff");
}

TEST(Crypto, Base64RoundTripAndRfc4648Vectors) {
  struct Case {
    std::string plain;
    const char* encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain) << c.encoded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Round-tripping all 256 byte values covers every input byte through encode and decode.
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Crypto, Base64DecodeIsStrict) {
  // Each entry below must be refused outright; the last ends in non-ASCII bytes outside the
  // alphabet.
  const std::vector<const char*> refused = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zg===",     // extra padding
      "Zm8",       // missing padding
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Zm 9v",     // white space
      "Zm9v\n",    // line break
      "-_-_",      // URL-safe alphabet
      "Zm9v=",     // padding after a full group
      "Z===",      // too much padding
      "====",      // padding only
      "Zg==Zg==",  // padding in the middle
      "Z=g=",      // padding before data
      "Zm9v\xc3\xa9",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

// 8-4-4-4-12 lower-case hex digits, version nibble 4, variant bits 10.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The third group must start with 4, and the fourth group's first digit being 8, 9, a or b means
  // its top two bits are 10.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Crypto, UuidV4Form) {
  // This well-formed UUID has version digit 1, so the checker must reject it, proving it tests
  // more than the layout.
  EXPECT_FALSE(is_uuid_v4("123e4567-e89b-12d3-a456-426614174000"));  // the checker itself
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  // All 200 generated ids are distinct.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, WipeZeroesMemory) {
  std::string secret = "hunter2-password";
  char* raw = secret.data();
  const std::size_t size = secret.size();
  // Zeroes in place through the raw pointer; the string keeps its size, so the bytes can still be
  // read back.
  wipe(raw, size);
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(raw[i], '\0');
  std::string other = "secret";
  // The string overload also leaves the string empty, not just zeroed.
  wipe(other);
  EXPECT_TRUE(other.empty());
  wipe(nullptr, 0);  // harmless
}

}  // namespace
}  // namespace velmora::crypto
