// The SMTP client against the test kit's Dovecot submission service (implicit
// TLS on the submissions port), reached by its dotted test name.

#include <gtest/gtest.h>

#include <filesystem>

#include "net/smtp.hpp"
#include "support/crypto.hpp"
#include "testkit/testkit.hpp"

namespace velmora::net::smtp {
namespace {

const std::string kHost = "smtp.velmora.test";

std::uint16_t port(const testkit::MailEnv& env) {
  return static_cast<std::uint16_t>(env.submissions_port());
}

TEST(SmtpIntegration, SubmitsThroughDovecotAndTheRelayCapturesIt) {
  VELMORA_REQUIRE_MAILENV(env);
  const std::string marker = "smtp-client-" + crypto::uuid_v4();
  const std::string message = "From: " + env.user() + "\r\nTo: " + env.user2() +
                              "\r\nSubject: " + marker + "\r\nMessage-ID: <" + marker +
                              "@example.test>\r\n\r\n" + ".first line starts with a dot\r\nend\r\n";
  auto reply =
      submit(kHost, port(env), {env.user(), env.password()}, {env.user(), {env.user2()}}, message);
  ASSERT_FALSE(failed(reply)) << error_of(reply).detail;
  EXPECT_EQ(std::get<Reply>(reply).code, 250);

  // The relay wrote the message as the server received it: the dot-stuffing
  // was undone and the content is intact.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(env.get("MAILENV_OUTBOX"))) {
    if (entry.path().extension() != ".eml") continue;
    std::string captured = testkit::read_file(entry.path());
    if (captured.find(marker) == std::string::npos) continue;
    found = true;
    EXPECT_NE(captured.find("\r\n\r\n.first line starts with a dot\r\nend\r\n"), std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST(SmtpIntegration, SignInCheckAndRefusals) {
  VELMORA_REQUIRE_MAILENV(env);
  EXPECT_FALSE(failed(check_sign_in(kHost, port(env), {env.user(), env.password()})));

  auto wrong = check_sign_in(kHost, port(env), {env.user(), env.password() + "x"});
  ASSERT_TRUE(failed(wrong));
  EXPECT_EQ(error_of(wrong).phase, Phase::auth);
  EXPECT_TRUE(error_of(wrong).refused());

  // A recipient the relay refuses: 550 at RCPT, nothing delivered.
  auto refused = submit(kHost, port(env), {env.user(), env.password()},
                        {env.user(), {"someone@reject.test"}}, "Subject: x\r\n\r\nx\r\n");
  ASSERT_TRUE(failed(refused));
  EXPECT_EQ(error_of(refused).phase, Phase::rcpt);
  EXPECT_EQ(error_of(refused).code, 550);
  EXPECT_FALSE(error_of(refused).uncertain());

  // Nobody listening: a connect failure, never uncertain.
  auto closed = submit(kHost, 1, {env.user(), env.password()}, {env.user(), {env.user2()}}, "x");
  ASSERT_TRUE(failed(closed));
  EXPECT_EQ(error_of(closed).phase, Phase::connect);
  EXPECT_FALSE(error_of(closed).uncertain());

  // The certificate must name the host.
  auto wrong_name = check_sign_in("wrong.velmora.test", port(env), {env.user(), env.password()});
  ASSERT_TRUE(failed(wrong_name));
  EXPECT_EQ(error_of(wrong_name).phase, Phase::connect);
  EXPECT_EQ(error_of(wrong_name).network, NetErrorKind::certificate);
}

}  // namespace
}  // namespace velmora::net::smtp
