// The content fingerprint: which keys count, and the canonical text they are
// written in.

#include <gtest/gtest.h>

#include "mail_submission/fingerprint.hpp"
#include "support/crypto.hpp"

namespace velmora::mail_submission {
namespace {

using json::Json;

std::string fp(const Json& record, const std::string& account = "a1") {
  auto r = content_fingerprint(account, record);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

TEST(ContentFingerprint, CanonicalText) {
  Json record = Json::parse(R"({"subject":"Hi","body":["Hello"],"recipients":[]})");
  const std::string example =
      R"({"account":"a1","attachments":null,"body":["Hello"],"cc":null,"inReplyTo":null,)"
      R"("recipients":[],"subject":"Hi"})";
  EXPECT_EQ(*canonical_content_text("a1", record), example);
  EXPECT_EQ(fp(record), crypto::sha256_hex(example));

  // Nested keys in byte order; the escapes; solidus and non-ASCII raw; numbers.
  Json nested = Json::parse(
      "{\"subject\":\"a\\\"b\\\\c\\u0001\\b\\t\\n\\f\\r/\xc5\xbc\",\"recipients\":[{\"name\":\"N\","
      "\"email\":\"x@y\",\"Z\":1.5,\"a\":10}],\"references\":[\"<a@b>\"]}");
  EXPECT_EQ(
      *canonical_content_text("a1", nested),
      "{\"account\":\"a1\",\"attachments\":null,\"body\":null,\"cc\":null,\"inReplyTo\":null,"
      "\"recipients\":[{\"Z\":1.5,\"a\":10,\"email\":\"x@y\",\"name\":\"N\"}],"
      "\"references\":[\"<a@b>\"],\"subject\":\"a\\\"b\\\\c\\u0001\\b\\t\\n\\f\\r/\xc5\xbc\"}");
}

TEST(ContentFingerprint, WhichChangesCount) {
  const Json base = Json::parse(
      R"({"id":"m1","account":"a1","subject":"Hi","body":["Hello","World"],)"
      R"("recipients":[{"email":"x@example.test","name":"X"}],)"
      R"("attachments":[{"name":"f.txt","data":"data:text/plain;base64,eA==","size":1}],)"
      R"("folder":"drafts","preview":"Hello","sender":"Ja","email":"me@example.test"})");
  const std::string reference = fp(base);

  // Interface keys and key order do not count.
  Json same = Json::parse(
      R"({"email":"other@example.test","preview":"x","folder":"sent","sender":"?","unread":true,)"
      R"("attachments":[{"size":1,"data":"data:text/plain;base64,eA==","name":"f.txt"}],)"
      R"("recipients":[{"name":"X","email":"x@example.test"}],"body":["Hello","World"],)"
      R"("subject":"Hi","account":"ignored","id":"m2"})");
  EXPECT_EQ(fp(same), reference);

  // References missing, null and [] are the same; cc missing and null too, [] is not.
  Json refs = base;
  refs["references"] = nullptr;
  EXPECT_EQ(fp(refs), reference);
  refs["references"] = Json::array();
  EXPECT_EQ(fp(refs), reference);
  refs["references"] = Json::array({"<a@b>"});
  EXPECT_NE(fp(refs), reference);
  Json cc = base;
  cc["cc"] = nullptr;
  EXPECT_EQ(fp(cc), reference);
  cc["cc"] = Json::array();
  EXPECT_NE(fp(cc), reference);

  // Content, an attachment's own keys and the account all count.
  Json body = base;
  body["body"][1] = "World!";
  EXPECT_NE(fp(body), reference);
  Json size = base;
  size["attachments"][0]["size"] = 2;
  EXPECT_NE(fp(size), reference);
  EXPECT_NE(fp(base, "a2"), reference);
  EXPECT_EQ(reference.size(), 64u);
}

}  // namespace
}  // namespace velmora::mail_submission
