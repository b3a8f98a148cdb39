/*
 * Tests the transfer record readers and writers: the strict receipt reader, the compact and
 * ordered output of the deposit request, wire and spool writers together with their readers, a
 * time limit against hostile JSON shapes, and how grants treat optional and unknown keys. Every
 * refusal is expected to be Invalid, except the oversized wire, which is Limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "transfer_records.hpp"

namespace quarrybox::transfer {
namespace {

using K = TransferErrorKind;

// Fixed UUID-shaped ids so that the expected serializer output can be written out in full.
const std::string kTarget = "0b7c3f1e-5a2d-4c1b-8e9f-1a2b3c4d5e6f";
const std::string kDeposit = "9d8c7b6a-5f4e-4d3c-ab2a-0f1e2d3c4b5a";

TEST(Receipt, StrictReaderAcceptsOnlyTheRecord) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string fp(64, 'a');
  const Case cases[] = {
      {"reordered with white space",
       " {\n\t\"cipher_digest\" : \"\" ,\r\n\"fingerprint\":\"" + fp +
           "\", \"deposit_id\":\"d\",\"target_id\":\"t\",\"version\":1}\n ",
       true},
      {"version 2 still parses (the caller refuses it)",
       R"({"version":2,"target_id":"t","deposit_id":"d","fingerprint":"f","cipher_digest":"c"})",
       true},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"version":1,"target_id":"t","deposit_id":"d","fingerprint":"f","cipher_digest":"c"})",
       false},
      {"sixth key",
       R"({"version":1,"target_id":"t","deposit_id":"d","fingerprint":"f","cipher_digest":"c","x":1})",
       false},
      {"missing cipher_digest",
       R"({"version":1,"target_id":"t","deposit_id":"d","fingerprint":"f"})", false},
      {"key twice",
       R"({"version":1,"version":1,"target_id":"t","deposit_id":"d","fingerprint":"f","cipher_digest":"c"})",
       false},
      {"trailing data",
       R"({"version":1,"target_id":"t","deposit_id":"d","fingerprint":"f","cipher_digest":"c"}x)",
       false},
      {"two objects",
       R"({"version":1,"target_id":"t","deposit_id":"d","fingerprint":"f","cipher_digest":"c"}{})",
       false},
      {"array form", R"([1,"t","d","f","c"])", false},
      {"invalid UTF-8 in a string",
       "{\"version\":1,\"target_id\":\"\xC3\",\"deposit_id\":\"d\",\"fingerprint\":\"f\","
       "\"cipher_digest\":\"c\"}",
       false},
  };
  // Version must be a plain non-negative integer that fits: a decimal point, an exponent, a minus
  // sign, 2^32 (one past the 32-bit maximum) and a quoted number are each refused.
  for (const char* version : {"1.0", "1e0", "-1", "4294967296", "\"1\""}) {
    const std::string text =
        std::string(R"({"version":)") + version +
        R"(,"target_id":"t","deposit_id":"d","fingerprint":"f","cipher_digest":"c"})";
    EXPECT_EQ(parse_receipt(text).error(), K::Invalid) << version;
  }
  for (const Case& c : cases) {
    auto r = parse_receipt(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // The error kind is checked only when a refusal was both expected and seen; an unexpected
    // success has already been reported by the ok check.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), K::Invalid) << c.name;
    }
  }
}

TEST(Records, WritersAreCompactOrderedAndReadBack) {
  auto one = serialize_deposit_request(kTarget, kDeposit, "zażółć \"x\"\n", kMediaAttachment, "A");
  ASSERT_TRUE(one.ok());
  // The writer's exact bytes: fixed key order, no white space, the quote and newline in the name
  // escaped, byte_length 1 and "A" base64-encoded as QQ==.
  EXPECT_EQ(
      one->view(),
      R"({"version":1,"profile":"orrisfield.kivo-transfer/1","target_id":")" + kTarget +
          R"(","deposit_id":")" + kDeposit +
          R"(","name":"zażółć \"x\"\n","media_type":"application/octet-stream",)"
          R"("byte_length":1,"sha256":"559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd","data":"QQ=="})");
  auto twice =
      serialize_deposit_request(kTarget, kDeposit, "zażółć \"x\"\n", kMediaAttachment, "A");
  // Writing the same input twice must give identical bytes.
  EXPECT_TRUE(*one == *twice);
  auto back = parse_deposit_request(one->view());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->name.view(), "zażółć \"x\"\n");
  EXPECT_EQ(back->data.view(), "A");
  // A name that is not valid UTF-8 is refused before anything is written.
  EXPECT_EQ(serialize_deposit_request(kTarget, kDeposit, "\xFF", kMediaMessage, "").error(),
            K::Invalid);
  // Empty data still writes byte_length 0, a digest and an empty data string.
  auto empty = serialize_deposit_request(kTarget, kDeposit, "e", kMediaMessage, "");
  EXPECT_NE(
      empty->view().find(
          R"("byte_length":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","data":""})"),
      std::string_view::npos);

  // A spool wraps a wire packet with its own version and fingerprint; the writer nests the exact
  // wire serialization.
  Spool spool{1, std::string(64, 'f'), Wire{1, kTarget, kDeposit, "QQ==", std::string(64, 'a')}};
  auto wire = serialize_wire(spool.wire);
  auto json = serialize_spool(spool);
  ASSERT_TRUE(wire.ok() && json.ok());
  EXPECT_EQ(json->view(), R"({"version":1,"fingerprint":")" + std::string(64, 'f') +
                              R"(","wire":)" + std::string(wire->view()) + "}");
  auto parsed = parse_spool(json->view());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->wire.auth, spool.wire.auth);
  EXPECT_EQ(parsed->wire.ciphertext, "QQ==");

  // A nested packet without auth is not a spool entry.
  std::string without_auth(json->view());
  // Removes 74 characters: ,"auth" is 7, the colon 1, then 66 for the quoted 64-character auth.
  // This works only because the writer puts no white space between tokens.
  without_auth.replace(without_auth.find(R"(,"auth")"), 8 + 66, "");
  EXPECT_EQ(parse_spool(without_auth).error(), K::Invalid);

  // A ciphertext of kMaxPacketBytes characters pushes the whole packet past the bound, so writing
  // it is refused as Limit.
  Wire huge{1, kTarget, kDeposit, std::string(kMaxPacketBytes, 'A'), std::string(64, 'a')};
  EXPECT_EQ(serialize_wire(huge).error(), K::Limit);
}

// Planted records shaped to cost far more than their size: each is answered in
// time linear in its size (the bound leaves room for a loaded machine; the figures
// are in the benchmark). A record's largest legitimate string still reads.
TEST(Records, HostileShapesAreAnsweredInLinearTime) {
  // A packet's text up to the opening quote of its ciphertext; each case appends a body and the
  // closing "}.
  const std::string wire_head = R"({"version":1,"target_id":")" + kTarget + R"(","deposit_id":")" +
                                kDeposit + R"(","auth":")" + std::string(64, 'a') +
                                R"(","ciphertext":")";
  auto spool_around = [](const std::string& wire) {
    return R"({"version":1,"fingerprint":")" + std::string(64, 'f') + R"(","wire":)" + wire + "}";
  };
  std::string many_keys = "{";
  // Keys k0 to k159999 with the last comma turned into the closing brace.
  for (int i = 0; i < 160'000; ++i) many_keys += "\"k" + std::to_string(i) + "\":0,";
  many_keys.back() = '}';
  std::string zeros = "[";
  while (zeros.size() < 8 * 1024 * 1024) zeros += "0,";
  zeros.back() = ']';
  std::string escapes;
  while (escapes.size() < 8 * 1024 * 1024) escapes += "\\u00e9\\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Six shapes must be refused and two large but legitimate ciphertexts must be accepted.
  const Case cases[] = {
      {"160,000 keys", many_keys, false},
      {"160,000 keys in the packet", spool_around(many_keys), false},
      {"nested 500,000 deep", std::string(500'000, '[') + std::string(500'000, ']'), false},
      {"objects nested 200,000 deep",
       [] {
         std::string s;
         // Each level opens an object under the key "wire", the key a spool reader descends into.
         for (int i = 0; i < 200'000; ++i) s += "{\"wire\":";
         return s + "0" + std::string(200'000, '}');
       }(),
       false},
      {"8 MiB array of zeros", zeros, false},
      {"8 MiB array in the packet", spool_around(zeros), false},
      {"40 MB ciphertext", spool_around(wire_head + std::string(40'000'000, 'A') + "\"}"), true},
      {"8 MiB of escapes", spool_around(wire_head + escapes + "\"}"), true},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto spool = parse_spool(c.text);
    // The limit is 2 ms per KiB, capped at 5 s: the 1,000,000-byte nesting case gets about 1.95 s,
    // and every 8 MiB or larger case gets 5 s.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(spool.ok(), c.ok) << c.name;
    if (!spool.ok()) {
      EXPECT_EQ(spool.error(), K::Invalid) << c.name;
    }
    // A few milliseconds per kilobyte at the very most, and never over 5 s.
    EXPECT_LT(seconds, std::min(5.0, 0.002 * static_cast<double>(c.text.size()) / 1024)) << c.name;
  }
}

// A null storage or purpose must read the same as an absent one; a managed storage object needs
// all three of its fields.
TEST(Grant, NullOptionalsReadLikeAbsentOnesAndUnknownKeysAreRefused) {
  const std::string base =
      R"({"version":1,"id":"i","label":"L","vault_id":"v","root":"/r","recipient":"age1x","capability":"c")";
  auto plain = parse_grant(base + "}");
  auto nulls = parse_grant(base + R"(,"storage":null,"purpose":null})");
  ASSERT_TRUE(plain.ok() && nulls.ok());
  EXPECT_FALSE(nulls->storage.has_value());
  EXPECT_FALSE(nulls->purpose.has_value());
  auto managed = parse_grant(
      base +
      R"(,"storage":{"profile":4,"storage_id":"s","header_sha256":"h"},"purpose":"velmora"})");
  ASSERT_TRUE(managed.ok());
  EXPECT_EQ(managed->storage->storage_id, "s");
  EXPECT_EQ(*managed->purpose, "velmora");
  // Refused: an unknown key, storage without header_sha256, storage given as a string, purpose
  // given as a number, and a grant holding only its version.
  for (const std::string& bad :
       {base + R"(,"comment":"x"})", base + R"(,"storage":{"profile":4,"storage_id":"s"}})",
        base + R"(,"storage":"x"})", base + R"(,"purpose":1})", std::string(R"({"version":1})")})
    EXPECT_EQ(parse_grant(bad).error(), K::Invalid) << bad;
}

}  // namespace
}  // namespace quarrybox::transfer
